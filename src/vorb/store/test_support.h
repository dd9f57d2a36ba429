// Test helpers for store persistence: scratch store paths, vectors and a model of the records
// a reopened store must hold, plus a recording text index with injectable failures. Test-only;
// not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "src/util/coding.h"
#include "src/util/fault_fs.h"
#include "src/util/temp_dir.h"
#include "src/vector/store/store_parts.h"
#include "src/vector/store/vector_store.h"
#include "src/vorb/footer.h"
#include "src/vorb/header.h"
#include "src/vorb/manifest.h"
#include "src/vorb/store/store_storage.h"
#include "src/vorb/test_util.h"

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
  for (const auto& [slot, record] : store.parts().records.iter_live()) {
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

// Whether the storage file of `store` holds what encoding the whole store from scratch gives:
// the manifest's bytes are those of a manifest of the store's ids, metadata texts and
// tombstones, gathered slot by slot, and of every side index written whole (to_bytes), with
// the file's own sections and configuration; the multi-vector section is the stored floats.
// For a store on a path right after a flush that wrote: a reopened store may list the same
// edges in another order (that of its maps), so a file from before the reopen can differ.
inline ::testing::AssertionResult storage_file_is_the_whole_encoding(VectorStore& store) {
  const VorbStorage* storage = vorb_storage(store);
  if (storage == nullptr) return ::testing::AssertionFailure() << "no storage file";
  std::ifstream in(storage->file().path(), std::ios::binary);
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  if (file.size() < vorb::kMinFileSize) return ::testing::AssertionFailure() << "file too short";
  const auto footer =
      vorb::VorbFooter::from_bytes(std::span(file).last(vorb::kFooterSize));
  const auto prefix = vorb::ManifestHeader::from_bytes(
      std::span(file).subspan(footer.manifest_offset, vorb::kManifestPrefixSize));
  const std::span<const uint8_t> written =
      std::span(file).subspan(footer.manifest_offset + vorb::kManifestPrefixSize, prefix.length);
  auto decoded = vorb::VorbManifest::decode(written);
  if (!decoded) return ::testing::AssertionFailure() << "manifest: " << decoded.error().message();

  vorb::VorbManifest whole;
  whole.nodes = decoded->nodes;
  whole.config = decoded->config;
  const RecordStore& records = store.parts().records;
  whole.deleted = records.deleted();
  const StoreRecordSource source(records);
  source.for_each_id_in(0, source.slot_count(), [&](std::string_view id, uint32_t slot) {
    whole.id_to_index.emplace_back(id, slot);
  });
  std::vector<std::string> texts;
  texts.reserve(source.slot_count());
  for (uint32_t s = 0; s < source.slot_count(); ++s) {
    if (!source.has_record(s) || !source.has_metadata(s) || whole.deleted.contains(s)) continue;
    if (auto text = source.metadata_text(s)) {
      texts.push_back(std::move(*text));
      whole.metadata.emplace_back(s, std::string_view());
    }
  }
  for (std::size_t i = 0; i < texts.size(); ++i) whole.metadata[i].second = texts[i];
  whole.metadata_index = store.parts().metadata_index.to_bytes().value();
  if (store.parts().multivec_storage && store.parts().muvera_encoder) {
    whole.multivec_offsets = store.parts().multivec_storage->offsets_to_bytes();
    const std::vector<uint8_t> floats = store.parts().multivec_storage->vectors_to_bytes();
    bool found = false;
    for (const vorb::NodeLocation& node : decoded->nodes) {
      if (node.segment_type != vorb::SegmentType::MultiVectors) continue;
      found = true;
      if (!std::ranges::equal(std::span(file).subspan(node.offset, node.length), floats)) {
        return ::testing::AssertionFailure() << "multi-vector section differs";
      }
    }
    if (!found) return ::testing::AssertionFailure() << "no multi-vector section";
  }
  if (store.parts().sparse_index)
    whole.sparse_index_bytes = store.parts().sparse_index->to_bytes().value();
  if (store.parts().edge_store)
    whole.edge_store_bytes = store.parts().edge_store->to_bytes().value();

  // Each part first, to name the one that differs.
  const auto differs = [](const char* what) {
    return ::testing::AssertionFailure() << what << " differs";
  };
  if (decoded->metadata_index != whole.metadata_index) return differs("metadata index");
  if (decoded->multivec_offsets != whole.multivec_offsets) return differs("multi-vector offsets");
  if (decoded->sparse_index_bytes != whole.sparse_index_bytes) return differs("sparse index");
  if (decoded->edge_store_bytes != whole.edge_store_bytes) return differs("edge store");
  if (decoded->id_to_index != whole.id_to_index) return differs("id list");
  if (decoded->metadata != whole.metadata) return differs("metadata texts");
  if (!std::ranges::equal(whole.encode(), written)) return differs("manifest");
  return ::testing::AssertionSuccess();
}

// Whether the records snapshot of `store` (P.records, as a log checkpoint of a store without
// side data writes it) holds what writing it from scratch, field by field, gives.
inline ::testing::AssertionResult records_snapshot_is_the_whole_encoding(VectorStore& store) {
  const VorbStorage* storage = vorb_storage(store);
  if (storage == nullptr) return ::testing::AssertionFailure() << "no storage file";
  std::ifstream in(storage->file().records_path(), std::ios::binary);
  if (!in) return ::testing::AssertionFailure() << "no records snapshot";
  const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)),
                                  std::istreambuf_iterator<char>());
  const StoreRecordSource source(store.parts().records);
  std::vector<uint8_t> whole = {'V', 'R', 'E', 'C'};
  util::write_u32(whole, 2);
  util::write_u32(whole, static_cast<uint32_t>(source.id_count()));
  source.for_each_id([&](std::string_view id, uint32_t slot) {
    util::write_u32(whole, static_cast<uint32_t>(id.size()));
    util::write_bytes(whole, id);
    util::write_u32(whole, slot);
  });
  const std::vector<uint8_t> deleted = source.deleted().serialize();
  util::write_u32(whole, static_cast<uint32_t>(deleted.size()));
  util::write_bytes(whole, deleted);
  std::vector<std::pair<uint32_t, std::string>> texts;
  for (uint32_t s = 0; s < source.slot_count(); ++s) {
    if (source.has_record(s) && source.has_metadata(s)) {
      texts.emplace_back(s, source.metadata_text(s).value());
    }
  }
  util::write_u32(whole, static_cast<uint32_t>(texts.size()));
  for (const auto& [slot, text] : texts) {
    util::write_u32(whole, slot);
    util::write_u32(whole, static_cast<uint32_t>(text.size()));
    util::write_bytes(whole, text);
  }
  const std::vector<uint8_t> changed = storage->file().accumulated_dirty().serialize();
  util::write_u32(whole, static_cast<uint32_t>(changed.size()));
  util::write_bytes(whole, changed);
  // The log's epoch before the checkpoint emptied it, which the file alone still tells, then
  // the checksum.
  if (file.size() < 16) return ::testing::AssertionFailure() << "records snapshot too short";
  whole.insert(whole.end(), file.end() - 16, file.end() - 8);
  vorb::testing::append_records_checksum(whole);
  if (file != whole) {
    return ::testing::AssertionFailure()
           << "records snapshot differs (" << file.size() << " bytes against " << whole.size()
           << ")";
  }
  return ::testing::AssertionSuccess();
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
