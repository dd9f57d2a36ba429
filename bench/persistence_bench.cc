// Store persistence at 1,000,000 records of 128 floats: the first full flush, an incremental
// flush after 10,000 replaced records, a log-only checkpoint after 10,000 logged sets, a clean
// flush, and the open of a clean store, of a crashed one (records snapshot plus 10,000 log
// entries) and of one whose segments are gone. Baselines in the same run on the same disk: a
// raw sequential write + fsync of the same bytes, and sequential reads of the same files (warm,
// and cold where posix_fadvise allows). Options: --n N, --dir DIR, --opens K (clean opens). Single-threaded driver; the
// store uses the worker pool.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/side_bench_common.h"
#include "bench/vorb_bench_common.h"
#include "src/util/fs.h"
#include "src/vector/store/store_parts.h"
#include "src/vorb/store/persistence.h"
#include "src/vorb/store/store_storage.h"

namespace vorbix::bench {
namespace {

constexpr uint32_t kDims = 128;

std::vector<float> vector_of(uint64_t i) { return side_bench::hashed_vector(i, kDims); }

util::Json metadata_of(uint64_t i) {
  return util::Json{{"category", fmt::format("c{}", i % 97)}, {"score", (i % 1000) / 1000.0}};
}

// Every regular file under `dir` whose name starts with "db".
std::vector<std::string> family_files(const std::string& dir) {
  std::vector<std::string> out;
  util::FileSystem& fs = util::default_file_system();
  std::vector<std::string> pending{dir};
  while (!pending.empty()) {
    const std::string d = pending.back();
    pending.pop_back();
    auto names = fs.list_dir(d);
    if (!names) continue;
    for (const std::string& name : *names) {
      const std::string p = util::join_path(d, name);
      auto st = fs.stat(p);
      if (!st) continue;
      if (st->is_directory) {
        pending.push_back(p);
      } else if (name.rfind("db", 0) == 0 || d != dir) {
        out.push_back(p);
      }
    }
  }
  return out;
}

uint64_t total_bytes(const std::vector<std::string>& files) {
  uint64_t n = 0;
  for (const auto& f : files) {
    n += util::default_file_system().stat(f).value_or(util::FileStat{}).size;
  }
  return n;
}

// Sizes and modification times: what a flush that writes nothing leaves unchanged.
std::vector<std::pair<uint64_t, int64_t>> states(const std::vector<std::string>& files) {
  std::vector<std::pair<uint64_t, int64_t>> out;
  for (const auto& f : files) {
    const util::FileStat st = util::default_file_system().stat(f).value_or(util::FileStat{});
    out.emplace_back(st.size, st.mtime_ns);
  }
  return out;
}

// Raw sequential write + fsync of `bytes` bytes in 1 MiB pieces.
double raw_write_s(const std::string& path, uint64_t bytes) {
  std::vector<char> buf(1 << 20, 'x');
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const double t0 = now_s();
  for (uint64_t done = 0; done < bytes;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), bytes - done));
    if (::write(fd, buf.data(), n) != static_cast<ssize_t>(n)) break;
    done += n;
  }
  ::fsync(fd);
  const double t = now_s() - t0;
  ::close(fd);
  ::unlink(path.c_str());
  return t;
}

// Drops the files from the page cache where the kernel allows it; false when it did not.
bool drop_cache(const std::vector<std::string>& files) {
  bool ok = true;
  for (const auto& f : files) {
    const int fd = ::open(f.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    ::fdatasync(fd);
    ok = ::posix_fadvise(fd, 0, 0, POSIX_FADV_DONTNEED) == 0 && ok;
    ::close(fd);
  }
  return ok;
}

std::string fs_name(const std::string& dir) {
  struct statfs s{};
  if (::statfs(dir.c_str(), &s) != 0) return "unknown";
  switch (static_cast<unsigned long>(s.f_type)) {
    case 0xEF53: return "ext4";
    case 0x58465342: return "xfs";
    case 0x9123683E: return "btrfs";
    case 0x01021994: return "tmpfs";
    case 0x794C7630: return "overlayfs";
    default: return fmt::format("0x{:x}", static_cast<unsigned long>(s.f_type));
  }
}

VectorStore open_or_die(const std::string& path) {
  auto opened = open_store(path);
  if (!opened) {
    fmt::print(stderr, "open failed: {}\n", opened.error().message());
    std::exit(1);
  }
  return std::move(*opened);
}

// Waits for a background merge of the index, which a flush would otherwise wait for inside
// the measured time; reported apart, since it is graph work, not file work.
void drain(VectorStore& store, const char* what) {
  if (!store.parts().segments || !store.parts().segments->has_pending_merge()) return;
  const double t0 = now_s();
  store.drain_pending_merge();
  info(fmt::format("  (merge drained before {})", what), now_s() - t0, "s", "graph work");
}

void check(const StoreResult<void>& r, const char* what) {
  if (!r) {
    fmt::print(stderr, "{} failed: {}\n", what, r.error().message());
    std::exit(1);
  }
}

int run(int argc, char** argv) {
  uint64_t n = 1'000'000;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--n") n = std::strtoull(argv[i + 1], nullptr, 10);
  }
  const uint64_t changes = std::min<uint64_t>(10'000, n / 10);
  ScratchDir dir(argc, argv);
  const std::string path = dir.file("db");
  fmt::print("persistence_bench: {} records x {} floats, {} cores, file system {} ({})\n", n,
             kDims, std::thread::hardware_concurrency(), fs_name(dir.path()), dir.path());

  // The store in memory, then attached to the path.
  VectorStore store;
  {
    VectorStore mem = VectorStoreOptions::build({}).value();
    const double t0 = now_s();
    // One batch: one graph, so that no background merge of the index runs under the
    // measurements below (a flush waits for a running merge).
    std::vector<BatchItem> items;
    items.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
      items.push_back({record_id(static_cast<uint32_t>(i)), {vector_of(i)}, metadata_of(i)});
    }
    if (!mem.set_batch(std::move(items))) return 1;
    info("setup: batch insert", now_s() - t0, "s", "(not a target)");
    store = persist_store(std::move(mem), path).value();
  }

  // First full flush.
  drain(store, "first flush");
  double t0 = now_s();
  check(flush_store(store), "first flush");
  const double first_flush = now_s() - t0;
  const std::vector<std::string> files = family_files(dir.path());
  const uint64_t bytes = total_bytes(files);
  const double raw_write = raw_write_s(dir.file("raw.bin"), bytes);
  const double mb = static_cast<double>(bytes) / 1e6;
  measure("first full flush", first_flush, "s", raw_write, "<= 2x raw write");
  info("first full flush throughput", mb / first_flush, "MB/s",
       fmt::format("raw write {:.1f} MB/s, {:.1f} MB", mb / raw_write, mb));

  // Clean open: segments mapped (the graph holds exactly the live records).
  store = VectorStore();
  const std::vector<std::string> clean_files = family_files(dir.path());
  const double warm_read = read_files_s(clean_files);
  std::vector<double> opens;
  int open_runs = 3;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--opens") open_runs = std::atoi(argv[i + 1]);
  }
  for (int i = 0; i < open_runs; ++i) {
    t0 = now_s();
    VectorStore s = open_or_die(path);
    opens.push_back(now_s() - t0);
    if (i == 0 && s.parts().segments && s.parts().segments->frozen_count() == 0) {
      info("clean open road", 0, "", "REBUILT (segments not used)");
    }
  }
  const double clean_open = median(opens);
  measure("clean open (warm)", clean_open, "s", warm_read, "<= 3x raw read");
  if (drop_cache(clean_files)) {
    const double cold_read = read_files_s(clean_files);
    drop_cache(clean_files);
    t0 = now_s();
    { VectorStore s = open_or_die(path); }
    measure("clean open (cold)", now_s() - t0, "s", cold_read, "<= 3x raw read");
  } else {
    info("clean open (cold)", 0, "s", "posix_fadvise refused: not measured");
  }

  // Crash: a records snapshot plus logged sets of new records, then no flush.
  {
    store = open_or_die(path);
    for (uint64_t i = 0; i + 1 < changes; ++i) {
      if (!store.set(fmt::format("new-a-{}", i), vector_of(3 * n + i), metadata_of(i))) return 1;
    }
    check(checkpoint_store_wal(store), "checkpoint");  // P.records
    // One entry fewer than the log checkpoint's trigger.
    for (uint64_t i = 0; i + 1 < changes; ++i) {
      if (!store.set(fmt::format("new-b-{}", i), vector_of(4 * n + i), metadata_of(i))) return 1;
    }
    store = VectorStore();  // the crash: nothing flushed
    t0 = now_s();
    store = open_or_die(path);
    const double crash_open = now_s() - t0;
    measure("crash-recovery open (patch)", crash_open, "s", clean_open,
            fmt::format("<= clean + 0.5 s ({:+.3f} s)", crash_open - clean_open));
    if (store.parts().segments && store.parts().segments->frozen_count() == 0) {
      info("crash-recovery open road", 0, "", "REBUILT (not patched)");
    }
    check(flush_store(store), "flush");
  }

  // Incremental flush after replaced records.
  {
    std::vector<BatchItem> items;
    for (uint64_t i = 0; i < changes; ++i) {
      const uint64_t id = (i * 97) % n;
      items.push_back({record_id(static_cast<uint32_t>(id)), {vector_of(n + i)}, metadata_of(i)});
    }
    if (!store.set_batch(std::move(items))) return 1;
    drain(store, "incremental flush");
    t0 = now_s();
    check(flush_store(store), "incremental flush");
    const double t = now_s() - t0;
    measure(fmt::format("incremental flush ({} replaced)", changes), t, "s", raw_write,
            "(vs raw write of the whole family)");
  }

  // Log-only checkpoint after logged sets (the store's own trigger fires at the 10,000th).
  {
    const double l0 = now_s();
    for (uint64_t i = 0; i + 1 < changes; ++i) {
      const uint64_t id = (i * 131 + 7) % n;
      if (!store.set(record_id(static_cast<uint32_t>(id)), vector_of(2 * n + i), metadata_of(i))) {
        return 1;
      }
    }
    info(fmt::format("{} logged sets", changes - 1), now_s() - l0, "s", "(each synced)");
    t0 = now_s();
    check(checkpoint_store_wal(store), "log-only checkpoint");
    const double t = now_s() - t0;
    const double rows_floor =
        raw_write * static_cast<double>(changes * kDims * 4) / static_cast<double>(bytes);
    measure("log-only checkpoint", t, "s", rows_floor, "(floor: raw write of the changed rows)");
  }

  // Clean flush: nothing changed since a completed flush (and no merge running).
  {
    check(flush_store(store), "flush");
    store.drain_pending_merge();
    check(flush_store(store), "flush");
    const auto before = states(family_files(dir.path()));
    std::vector<double> times;
    for (int i = 0; i < 5; ++i) {
      t0 = now_s();
      check(flush_store(store), "clean flush");
      times.push_back(now_s() - t0);
    }
    const bool unchanged = states(family_files(dir.path())) == before;
    info("clean flush", median(times) * 1e3, "ms", "< 1 ms");
    info("clean flush bytes written", unchanged ? 0.0 : -1.0, "B",
         unchanged ? "0 (sizes and times kept)" : "FILES CHANGED");
  }
  store = VectorStore();

  // Rebuild: segments gone.
  {
    (void)util::default_file_system().remove_all(path + ".segments");
    t0 = now_s();
    { VectorStore s = open_or_die(path); }
    info("rebuild open", now_s() - t0, "s", "(reported, no target)");
  }
  return 0;
}

}  // namespace
}  // namespace vorbix::bench

int main(int argc, char** argv) { return vorbix::bench::run(argc, argv); }
