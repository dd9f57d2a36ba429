// Shared pieces of the storage benchmarks: the measure line, medians, a scratch directory on
// the chosen file system, the record count flag, and a generated 1M-record source.
// Single-threaded setup.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "src/util/fs.h"
#include "src/vorb/record_source.h"

namespace vorbix::bench {

inline double now_s() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// One line per measure: name, value, unit, floor, ratio (value / floor).
inline void measure(const std::string& name, double value, const std::string& unit, double floor,
                    const std::string& target) {
  fmt::print("{:<36} {:>12.3f} {:<8} floor {:>12.3f}  ratio {:>6.3f}  target {}\n", name, value,
             unit, floor, floor > 0 ? value / floor : 0.0, target);
  std::fflush(stdout);
}
inline void info(const std::string& name, double value, const std::string& unit,
                 const std::string& target = "") {
  fmt::print("{:<36} {:>12.3f} {:<8} {}\n", name, value, unit, target);
  std::fflush(stdout);
}

// A scratch directory under --dir (default $TMPDIR or /tmp), removed at the end.
class ScratchDir {
 public:
  ScratchDir(int argc, char** argv) {
    std::string root = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "/tmp";
    for (int i = 1; i + 1 < argc; ++i) {
      if (std::string(argv[i]) == "--dir") root = argv[i + 1];
    }
    std::string tmpl = root + "/vorb-bench-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) {
      std::perror("mkdtemp");
      std::exit(1);
    }
    path_ = tmpl;
  }
  ~ScratchDir() { (void)util::default_file_system().remove_all(path_); }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The record count of "--records N", 1,000,000 without it.
inline std::uint32_t records_flag(int argc, char** argv) {
  std::uint32_t n = 1'000'000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--records") {
      n = static_cast<std::uint32_t>(std::stoul(argv[i + 1]));
    }
  }
  return n;
}

inline std::string record_id(std::uint32_t i) { return fmt::format("rec-{:07d}", i + 1); }

// N records of dimension D with ids "rec-0000001".. and metadata of about 60 bytes; ids, vectors
// and compact metadata texts are held, as a record table holds them (the rewrite borrows the
// id and text views until it has encoded them).
class GeneratedRecords final : public vorb::RecordSource {
 public:
  GeneratedRecords(std::uint32_t n, std::uint32_t dims)
      : n_(n), dims_(dims), data_(std::size_t{n} * dims) {
    for (std::size_t i = 0; i < data_.size(); ++i) data_[i] = static_cast<float>(i % 1013) * 0.5f;
    ids_.reserve(n);
    texts_.reserve(n);
    for (std::uint32_t i = 0; i < n; ++i) {
      ids_.push_back(record_id(i));
      texts_.push_back(fmt::format(R"({{"category":"c{}","score":{},"tag":"{}"}})", i % 97,
                                   (i % 1000) / 1000.0 + 0.0005, record_id(i)));
    }
  }
  std::uint32_t slot_count() const override { return n_; }
  std::uint32_t live_count() const override { return n_; }
  std::uint32_t dimensions() const override { return dims_; }
  const util::Bitmap& deleted() const override { return deleted_; }
  std::size_t id_count() const override { return n_; }
  void for_each_id(
      const std::function<void(std::string_view, std::uint32_t)>& f) const override {
    for (std::uint32_t i = 0; i < n_; ++i) f(ids_[i], i);
  }
  bool ids_in_slot_order() const override { return true; }
  void for_each_id_in(
      std::uint32_t begin, std::uint32_t end,
      const std::function<void(std::string_view, std::uint32_t)>& f) const override {
    for (std::uint32_t i = begin; i < std::min(end, n_); ++i) f(ids_[i], i);
  }
  bool has_record(std::uint32_t slot) const override { return slot < n_; }
  std::span<const float> vector(std::uint32_t slot) const override {
    return std::span<const float>(data_.data() + std::size_t{slot} * dims_, dims_);
  }
  bool has_metadata(std::uint32_t slot) const override { return true; }
  std::expected<std::string, util::JsonError> metadata_text(std::uint32_t slot) const override {
    return texts_[slot];
  }
  std::optional<std::string_view> stored_metadata_text(std::uint32_t slot) const override {
    return texts_[slot];
  }

 private:
  std::uint32_t n_, dims_;
  std::vector<float> data_;
  std::vector<std::string> ids_;
  std::vector<std::string> texts_;  // held like a record table's, as compact JSON
  util::Bitmap deleted_;
};

// Sequential 1 MiB reads of whole files: the floor of reading them at all.
inline double read_files_s(const std::vector<std::string>& paths) {
  std::vector<char> buf(1 << 20);
  const double t0 = now_s();
  for (const auto& p : paths) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    off_t off = 0;
    for (;;) {
      const ssize_t n = ::pread(fd, buf.data(), buf.size(), off);
      if (n <= 0) break;
      off += n;
    }
    ::close(fd);
  }
  return now_s() - t0;
}

}  // namespace vorbix::bench
