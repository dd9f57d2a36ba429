// The storage file of a persistent store as the store core sees it: the store's `StorageFile`
// seam over a `VorbFile`, and the record source through which the storage file reads the
// store's record table. Not thread-safe: the store's exclusive lock covers every call, except
// the record source's const reads, which the storage file may make from the worker pool.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "src/util/fs.h"
#include "src/util/json.h"
#include "src/vector/store/record_store.h"
#include "src/vector/store/storage_file.h"
#include "src/vector/store/vector_store.h"
#include "src/vorb/record_source.h"
#include "src/vorb/vorb_file.h"

namespace vorbix {

// Read-only view of a RecordStore for the storage file's writers.
class StoreRecordSource final : public vorb::RecordSource {
 public:
  explicit StoreRecordSource(const RecordStore& records) : records_(records) {}

  uint32_t slot_count() const override { return static_cast<uint32_t>(records_.slot_count()); }
  uint32_t live_count() const override { return static_cast<uint32_t>(records_.len()); }
  uint32_t dimensions() const override { return static_cast<uint32_t>(records_.dimensions()); }
  const util::Bitmap& deleted() const override { return records_.deleted(); }
  std::size_t id_count() const override { return records_.len(); }
  void for_each_id(
      const std::function<void(std::string_view id, uint32_t slot)>& f) const override;
  bool ids_in_slot_order() const override { return true; }
  void for_each_id_in(
      uint32_t begin, uint32_t end,
      const std::function<void(std::string_view id, uint32_t slot)>& f) const override;
  bool has_record(uint32_t slot) const override { return records_.has_record(slot); }
  std::span<const float> vector(uint32_t slot) const override;
  bool has_metadata(uint32_t slot) const override { return records_.has_metadata(slot); }
  // The table holds the text already: a copy, no writing.
  std::expected<std::string, util::JsonError> metadata_text(uint32_t slot) const override {
    return records_.get_metadata(slot).dump();
  }
  std::optional<std::string_view> stored_metadata_text(uint32_t slot) const override {
    return records_.get_metadata(slot).text();
  }

 private:
  const RecordStore& records_;
};

// Which in-memory state the files on disk hold, for the flush that may skip everything when
// nothing changed since: the store's change count when its last durable write (a full flush, or
// an open that found nothing to replay) finished.
struct DurableState {
  bool valid = false;
  uint64_t change_count = 0;
  // The segment manager as saved or loaded, by identity.
  const hnsw::SegmentManager* manager = nullptr;
};

class VorbStorage final : public StorageFile {
 public:
  // The most entry bytes one write of wal_append_inserts builds in memory.
  static constexpr std::size_t kWalBatchBytes = 8 << 20;

  // `segments_dir` is the store's segment directory (segments_dir_for of its path), `text_dir`
  // its text index folder (text_index_dir_for of its path).
  VorbStorage(std::unique_ptr<vorb::VorbFile> file, std::shared_ptr<util::FileSystem> fs,
              std::string segments_dir, std::string text_dir);
  // Waits for every background merge of this process that may still write into the segment
  // directory (the store's own, and orphans of managers it replaced), and only then closes the
  // storage file, which ends the lock: once another handle can open the store, nothing of this
  // one writes in its files. A merge waited for leaves its result for the next open.
  ~VorbStorage() override;

  vorb::VorbFile& file() { return *file_; }
  const vorb::VorbFile& file() const { return *file_; }
  const std::shared_ptr<util::FileSystem>& fs() const { return fs_; }

  // The log's limits (vorb::check_insert_sizes, vorb::check_edge_sizes), which the records
  // snapshot's equal.
  StoreResult<void> check_record_fits(const LoggedRecordSize& size) const override;
  StoreResult<void> check_edge_fits(std::string_view from_id, std::string_view to_id,
                                    std::string_view edge_type,
                                    std::size_t metadata_bytes) const override;
  StoreResult<void> wal_append_insert(std::string_view id, std::span<const float> vector,
                                      std::string_view metadata_json) override;
  StoreResult<void> wal_append_insert_with_text(
      std::string_view id, std::span<const float> vector, std::string_view metadata_json,
      std::optional<std::string_view> inline_text) override;
  // In writes of at most kWalBatchBytes each, cut back to the start when one fails.
  StoreResult<void> wal_append_inserts(std::span<const WalInsert> entries) override;
  StoreResult<void> wal_append_delete(std::string_view id) override;
  StoreResult<void> wal_append_insert_edge(std::string_view from_id, std::string_view to_id,
                                           std::string_view edge_type, float weight,
                                           std::optional<std::string_view> metadata_json) override;
  StoreResult<void> wal_append_delete_edge(std::string_view from_id, std::string_view to_id,
                                           std::string_view edge_type) override;
  StoreResult<void> wal_sync() override;
  WalMark wal_mark() const override;
  StoreResult<void> wal_rollback(const WalMark& mark) override;
  // The log's entry count; with the testing trigger set, a count at or above it reads as just
  // past the store's checkpoint threshold.
  uint64_t wal_len() const override;
  void put_quantization_mode() override { file_->put_quantization_mode(1); }
  // The store's log checkpoint (checkpoint_store_wal).
  StoreResult<void> checkpoint(VectorStore& store) override;
  StoreResult<void> check_folder() const override;
  std::shared_ptr<util::FileSystem> file_system() const override { return fs_; }
  std::string text_index_dir() const override { return text_dir_; }
  // Read from the log's entries since its last truncation.
  StoreResult<std::vector<LoggedTextChange>> logged_text_changes() override;

  // Lets tests reach the log checkpoint after `entries` log entries instead of 10,000; the
  // store's own constant is unchanged. 0 turns it off.
  void set_checkpoint_trigger_for_testing(uint64_t entries) { test_trigger_ = entries; }

  DurableState& durable() { return durable_; }
  const DurableState& durable() const { return durable_; }
  // The files now hold `store` as it is (valid), or an unknown state of it (not valid).
  void note_durable(const VectorStore& store, bool valid = true);

 private:
  std::unique_ptr<vorb::VorbFile> file_;
  std::shared_ptr<util::FileSystem> fs_;
  std::string segments_dir_;  // normalised
  std::string text_dir_;
  uint64_t test_trigger_ = 0;
  DurableState durable_;
};

// The storage of a persistent store, or null for an in-memory one (or a store whose storage
// seam is not a storage file, as in the store's own tests).
VorbStorage* vorb_storage(VectorStore& store);
const VorbStorage* vorb_storage(const VectorStore& store);

// A store error carrying the storage error's text.
StoreError to_store_error(const vorb::StorageError& error);

// A log entry's metadata; none when it has none or its JSON cannot be read.
std::optional<util::Json> parse_logged_metadata(const std::optional<std::vector<uint8_t>>& bytes);
// The text a logged set gave the text index: carried by the entry, or the metadata's "text".
std::optional<std::string> logged_text(const vorb::WalInsertData& data,
                                       const std::optional<util::Json>& metadata);

}  // namespace vorbix
