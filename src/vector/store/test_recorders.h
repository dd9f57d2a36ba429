// Test doubles for the store's two outside seams: a storage file that records
// typed log entries, syncs, rollbacks and checkpoints and can fail the Nth
// append or sync, and a text index that lists deletions. For tests only; not
// thread-safe.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "src/vector/store/store_test_support.h"
#include "src/vector/store/vector_store.h"

namespace vorbix::store_testing {

struct InsertNodeEntry {
  std::string id;
  std::vector<float> vector;
  std::string metadata_json;
  friend bool operator==(const InsertNodeEntry&, const InsertNodeEntry&) = default;
};
// An InsertNode entry marked as written with its text; the text itself when the entry carries
// it rather than the metadata.
struct InsertNodeWithTextEntry {
  InsertNodeEntry node;
  std::optional<std::string> inline_text;
  friend bool operator==(const InsertNodeWithTextEntry&, const InsertNodeWithTextEntry&) = default;
};
struct DeleteNodeEntry {
  std::string id;
  friend bool operator==(const DeleteNodeEntry&, const DeleteNodeEntry&) = default;
};
struct InsertEdgeEntry {
  std::string from_id, to_id, edge_type;
  float weight = 0.0f;
  std::optional<std::string> metadata_json;
  friend bool operator==(const InsertEdgeEntry&, const InsertEdgeEntry&) = default;
};
struct DeleteEdgeEntry {
  std::string from_id, to_id, edge_type;
  friend bool operator==(const DeleteEdgeEntry&, const DeleteEdgeEntry&) = default;
};
using LogEntry = std::variant<InsertNodeEntry, DeleteNodeEntry, InsertEdgeEntry, DeleteEdgeEntry,
                              InsertNodeWithTextEntry>;

// What the recorder saw; shared with the test so that it outlives the store.
struct StorageLog {
  std::vector<LogEntry> entries;
  uint64_t syncs = 0;
  uint64_t checkpoints = 0;
  uint64_t quantization_mode_calls = 0;
  // The log length as reported: a settable base plus the appends since.
  uint64_t wal_len = 0;
  // 1-based: the append or sync with this number (counted from the start)
  // fails; 0 never.
  uint64_t fail_append_at = 0;
  uint64_t fail_sync_at = 0;
  uint64_t appends_attempted = 0;
  uint64_t syncs_attempted = 0;
  // A checkpoint truncates the log (wal_len back to 0) unless it fails.
  bool fail_checkpoint = false;
  // Rollbacks that succeeded; a set flag makes every rollback fail instead.
  uint64_t rollbacks = 0;
  bool fail_rollback = false;
};

class StorageRecorder : public StorageFile {
 public:
  explicit StorageRecorder(std::shared_ptr<StorageLog> log) : log_(std::move(log)) {}

  StoreResult<void> wal_append_insert(std::string_view id, std::span<const float> vector,
                                      std::string_view metadata_json) override {
    return append(InsertNodeEntry{
        std::string(id), {vector.begin(), vector.end()}, std::string(metadata_json)});
  }
  StoreResult<void> wal_append_insert_with_text(
      std::string_view id, std::span<const float> vector, std::string_view metadata_json,
      std::optional<std::string_view> inline_text) override {
    std::optional<std::string> text;
    if (inline_text) text = std::string(*inline_text);
    return append(InsertNodeWithTextEntry{
        {std::string(id), {vector.begin(), vector.end()}, std::string(metadata_json)},
        std::move(text)});
  }
  StoreResult<void> wal_append_delete(std::string_view id) override {
    return append(DeleteNodeEntry{std::string(id)});
  }
  StoreResult<void> wal_append_insert_edge(std::string_view from_id, std::string_view to_id,
                                           std::string_view edge_type, float weight,
                                           std::optional<std::string_view> metadata) override {
    std::optional<std::string> json;
    if (metadata) json = std::string(*metadata);
    return append(InsertEdgeEntry{std::string(from_id), std::string(to_id), std::string(edge_type),
                                  weight, json});
  }
  StoreResult<void> wal_append_delete_edge(std::string_view from_id, std::string_view to_id,
                                           std::string_view edge_type) override {
    return append(
        DeleteEdgeEntry{std::string(from_id), std::string(to_id), std::string(edge_type)});
  }
  StoreResult<void> wal_sync() override {
    if (++log_->syncs_attempted == log_->fail_sync_at) return store_error("Input/output error");
    ++log_->syncs;
    return {};
  }
  // The mark is the recorded entry count (the offset plays no part here).
  WalMark wal_mark() const override { return {log_->entries.size(), log_->wal_len}; }
  StoreResult<void> wal_rollback(const WalMark& mark) override {
    if (log_->fail_rollback) return store_error("Input/output error");
    if (mark.end_offset < log_->entries.size()) log_->entries.resize(mark.end_offset);
    log_->wal_len = mark.entry_count;
    ++log_->rollbacks;
    return {};
  }
  uint64_t wal_len() const override { return log_->wal_len; }
  void put_quantization_mode() override { ++log_->quantization_mode_calls; }
  StoreResult<void> checkpoint(VectorStore& store) override {
    ++log_->checkpoints;
    if (log_->fail_checkpoint) return store_error("checkpoint failed");
    log_->wal_len = 0;
    return {};
  }
  std::shared_ptr<util::FileSystem> file_system() const override {
    return util::default_file_system_ptr();
  }
  std::string text_index_dir() const override { return "recorded/text_index"; }

 private:
  StoreResult<void> append(LogEntry entry) {
    // A failed append leaves nothing behind, as the real log guarantees.
    if (++log_->appends_attempted == log_->fail_append_at)
      return store_error("No space left on device");
    log_->entries.push_back(std::move(entry));
    ++log_->wal_len;
    return {};
  }

  std::shared_ptr<StorageLog> log_;
};

struct TextLog {
  std::vector<std::string> deletions;
  std::vector<TextSearchConfig> opened;  // configs the factory was called with
};

class TextRecorder : public TextIndex {
 public:
  explicit TextRecorder(std::shared_ptr<TextLog> log) : log_(std::move(log)) {}
  void delete_document(std::string_view id) override { log_->deletions.emplace_back(id); }

 private:
  std::shared_ptr<TextLog> log_;
};

// Installs a text factory for the life of the object; `fail` makes it refuse.
class ScopedTextFactory {
 public:
  explicit ScopedTextFactory(std::shared_ptr<TextLog> log, bool fail = false) {
    previous_ = TextIndex::set_in_memory_factory(
        [log, fail](const TextSearchConfig& config) -> StoreResult<std::unique_ptr<TextIndex>> {
          log->opened.push_back(config);
          if (fail) return store_error("text writer could not be created");
          return std::make_unique<TextRecorder>(log);
        });
  }
  ~ScopedTextFactory() { TextIndex::set_in_memory_factory(std::move(previous_)); }
  ScopedTextFactory(const ScopedTextFactory&) = delete;
  ScopedTextFactory& operator=(const ScopedTextFactory&) = delete;

 private:
  TextIndex::Factory previous_;
};

// A store built from `options` with a storage recorder (and a text recorder)
// attached, the way a persistent store holds its storage file.
struct RecordedStore {
  VectorStore store;
  std::shared_ptr<StorageLog> log = std::make_shared<StorageLog>();
  std::shared_ptr<TextLog> text = std::make_shared<TextLog>();

  explicit RecordedStore(VectorStoreOptions options = {}, bool persistent = true)
      : store(VectorStoreOptions::build(options).value()) {
    if (persistent) test_parts(store).storage = std::make_unique<StorageRecorder>(log);
    test_parts(store).text_index = std::make_unique<TextRecorder>(text);
  }
};

}  // namespace vorbix::store_testing
