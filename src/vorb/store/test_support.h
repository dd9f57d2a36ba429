// Test helpers for store persistence: scratch store paths, vectors and a model of the records
// a reopened store must hold, plus a recording text index with injectable failures. Test-only;
// not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/util/fault_fs.h"
#include "src/util/temp_dir.h"
#include "src/vector/store/vector_store.h"
#include "src/vorb/store/store_storage.h"

namespace vorbix::persist_testing {

// A distinct, non-zero vector for a number.
inline std::vector<float> vec(uint32_t n, uint32_t dims = 4) {
  std::vector<float> v(dims);
  for (uint32_t d = 0; d < dims; ++d) v[d] = static_cast<float>(n + 1) + 0.125f * d;
  return v;
}

// A shared pointer to a file system owned elsewhere.
inline std::shared_ptr<util::FileSystem> borrow(util::FileSystem& fs) {
  return std::shared_ptr<util::FileSystem>(&fs, [](util::FileSystem*) {});
}

// id -> (vector, metadata) of the live records.
using Model = std::map<std::string, std::pair<std::vector<float>, util::Json>>;

inline Model model_of(const VectorStore& store) {
  Model out;
  for (const auto& [slot, record] : store.records.iter_live()) {
    out[std::string(record.id)] = {
        std::vector<float>(record.vector.begin(), record.vector.end()),
        record.metadata.value_or(util::Json())};
  }
  return out;
}

// Records calls and fails on demand; shared with the test so that it outlives the store.
struct TextCalls {
  std::vector<std::pair<std::string, uint64_t>> opened;  // (dir, writer MB)
  uint64_t commits = 0;
  bool fail_open = false;
  bool fail_commit = false;
  bool uncommitted = false;
  std::vector<std::string> order;  // "commit" entries, interleaved by tests with their own
};

class FakeTextIndex final : public TextIndex {
 public:
  explicit FakeTextIndex(std::shared_ptr<TextCalls> calls) : calls_(std::move(calls)) {}
  void delete_document(std::string_view) override { calls_->uncommitted = true; }
  StoreResult<void> commit() override {
    ++calls_->commits;
    calls_->order.push_back("commit");
    if (calls_->fail_commit) return store_error("text commit failed");
    calls_->uncommitted = false;
    return {};
  }
  bool has_uncommitted_changes() const override { return calls_->uncommitted; }

 private:
  std::shared_ptr<TextCalls> calls_;
};

// Installs a directory factory for the life of the object.
class ScopedTextDirectory {
 public:
  explicit ScopedTextDirectory(std::shared_ptr<TextCalls> calls) {
    previous_ = TextIndex::set_directory_factory(
        [calls](const std::string& dir, uint64_t mb, const std::shared_ptr<util::FileSystem>& fs)
            -> StoreResult<std::unique_ptr<TextIndex>> {
          calls->opened.emplace_back(dir, mb);
          if (calls->fail_open) return store_error("writer lock held by another process");
          fs->create_dirs(dir).value();
          return std::make_unique<FakeTextIndex>(calls);
        });
  }
  ~ScopedTextDirectory() { TextIndex::set_directory_factory(std::move(previous_)); }
  ScopedTextDirectory(const ScopedTextDirectory&) = delete;
  ScopedTextDirectory& operator=(const ScopedTextDirectory&) = delete;

 private:
  TextIndex::DirectoryFactory previous_;
};

// Sizes and modification times of every file under a directory, for "nothing was written".
inline std::map<std::string, std::pair<uint64_t, int64_t>> file_states(const std::string& dir) {
  std::map<std::string, std::pair<uint64_t, int64_t>> out;
  util::FileSystem& fs = util::default_file_system();
  std::vector<std::string> pending{dir};
  while (!pending.empty()) {
    const std::string d = pending.back();
    pending.pop_back();
    auto listed = fs.list_dir(d);
    if (!listed) continue;
    const std::vector<std::string> names = std::move(*listed);
    for (const std::string& name : names) {
      const std::string p = util::join_path(d, name);
      auto stat = fs.stat(p);
      if (!stat) continue;  // removed meanwhile (a background merge's file)
      const util::FileStat st = *stat;
      if (st.is_directory) {
        pending.push_back(p);
      } else {
        out[p] = {st.size, st.mtime_ns};
      }
    }
  }
  return out;
}

// Removes a directory tree; a failure reports the error and every file left in the tree, so
// that a writer still busy in it is named.
inline ::testing::AssertionResult removed_all(const std::string& path) {
  auto removed = util::default_file_system().remove_all(path);
  if (removed) return ::testing::AssertionSuccess();
  auto failure = ::testing::AssertionFailure()
                 << "remove_all(" << path << "): " << removed.error().describe() << "; left:";
  for (const auto& [name, state] : file_states(path)) failure << ' ' << name;
  return failure;
}

}  // namespace vorbix::persist_testing
