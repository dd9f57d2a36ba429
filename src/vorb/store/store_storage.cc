// The store's storage-file seam over a VorbFile, and the record source over a RecordStore.
#include "src/vorb/store/store_storage.h"

#include "src/util/fault_fs.h"
#include "src/vector/hnsw/background_merge.h"
#include "src/vector/store/store_parts.h"
#include "src/vorb/store/persistence.h"

namespace vorbix {

// Live records only, in the order the record table iterates them, so deleted slots never reach
// `f`.
void StoreRecordSource::for_each_id(
    const std::function<void(std::string_view id, uint32_t slot)>& f) const {
  for (const auto& [slot, record] : records_.iter_live()) f(record.id, slot);
}

// Covers the half-open range [begin, end): with begin 4 and end 7 it looks at slots 4, 5 and 6.
// Adjacent ranges such as [0, 4) and [4, 7) therefore split the table with no slot visited twice,
// and begin >= end visits nothing.
void StoreRecordSource::for_each_id_in(
    uint32_t begin, uint32_t end,
    const std::function<void(std::string_view id, uint32_t slot)>& f) const {
  for (uint32_t slot = begin; slot < end; ++slot) {
    // Slots keep their numbers when a record is deleted, so a range can have gaps; the callback
    // sees the real slot number, not a position among the live ones.
    if (!records_.is_live(slot)) continue;
    if (const std::optional<RecordView> record = records_.get_by_slot(slot)) f(record->id, slot);
  }
}

// A slot for which the table gives no vector yields an empty span, not an error, so a caller has
// to check the size before reading elements.
std::span<const float> StoreRecordSource::vector(uint32_t slot) const {
  return records_.get_vector(slot).value_or(std::span<const float>());
}

// Only the message survives the conversion; anything else the storage error holds is dropped here.
StoreError to_store_error(const vorb::StorageError& error) { return StoreError(error.message()); }

// Absent bytes, zero-length bytes and malformed JSON all give the same nullopt, so a caller cannot
// tell an unreadable entry from one without metadata.
std::optional<util::Json> parse_logged_metadata(const std::optional<std::vector<uint8_t>>& bytes) {
  if (!bytes || bytes->empty()) return std::nullopt;
  auto value = util::json_parse(
      std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
  if (!value) return std::nullopt;
  return std::move(*value);
}

// The entry's own text wins, even when it is an empty string, because the test is for presence and
// not for content. Otherwise only a string under "text" in an object counts: {"text":"hi"} gives
// "hi", while {"text":5} or an array gives none.
std::optional<std::string> logged_text(const vorb::WalInsertData& data,
                                       const std::optional<util::Json>& metadata) {
  if (data.text) return data.text;
  if (!metadata || !metadata->is_object()) return std::nullopt;
  const auto it = metadata->find("text");
  if (it == metadata->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

namespace {

StoreResult<void> wrap(vorb::StorageResult<void> result) {
  if (!result) return std::unexpected(to_store_error(result.error()));
  return {};
}

}  // namespace

// The segment directory is normalised once here, and this form is the one the destructor hands to
// the merge wait.
VorbStorage::VorbStorage(std::unique_ptr<vorb::VorbFile> file,
                         std::shared_ptr<util::FileSystem> fs, std::string segments_dir,
                         std::string text_dir)
    : file_(std::move(file)),
      fs_(std::move(fs)),
      segments_dir_(util::normalize_path(segments_dir)),
      text_dir_(std::move(text_dir)) {}

// Members are destroyed in reverse order of declaration, which would release `fs_` before `file_`;
// the explicit reset turns that order round.
VorbStorage::~VorbStorage() {
  hnsw::wait_for_merges_writing_into(segments_dir_);
  // Before the file system goes: the storage file may still be closing a replaced file.
  file_.reset();
}

// Works from sizes alone, so a record can be refused before any log entry is built. The text
// mark's bytes count towards the limits too.
StoreResult<void> VorbStorage::check_record_fits(const LoggedRecordSize& size) const {
  return wrap(vorb::check_insert_sizes(
      {size.id_bytes, size.dimensions, size.metadata_bytes,
       vorb::text_mark_bytes(size.with_text, size.inline_text_bytes)}));
}

StoreResult<void> VorbStorage::check_edge_fits(std::string_view from_id, std::string_view to_id,
                                               std::string_view edge_type,
                                               std::size_t metadata_bytes) const {
  return wrap(
      vorb::check_edge_sizes(from_id.size(), to_id.size(), edge_type.size(), metadata_bytes));
}

StoreResult<void> VorbStorage::wal_append_insert(std::string_view id,
                                                 std::span<const float> vector,
                                                 std::string_view metadata_json) {
  return wrap(file_->wal_append_insert(id, vector, metadata_json));
}

StoreResult<void> VorbStorage::wal_append_insert_with_text(
    std::string_view id, std::span<const float> vector, std::string_view metadata_json,
    std::optional<std::string_view> inline_text) {
  return wrap(file_->wal_append_insert_with_text(id, vector, metadata_json, inline_text));
}

StoreResult<void> VorbStorage::wal_append_inserts(std::span<const WalInsert> entries) {
  // Taken before the first write, so a rollback to it undoes every batch of this call and leaves
  // earlier log entries alone.
  const vorb::Wal::Mark mark = file_->wal().mark();
  std::vector<vorb::WalEntry> built;
  std::size_t bytes = 0;
  // Writes the pending batch and empties it, whatever the outcome. On failure it also cuts back
  // the batches of this call that had already succeeded.
  const auto write_built = [&]() -> StoreResult<void> {
    auto written = file_->wal_append_entries(built);
    built.clear();
    bytes = 0;
    if (written) return {};
    // The failure is what the caller reports; a failed cut leaves the log refusing appends.
    (void)file_->wal().rollback(mark);
    return std::unexpected(to_store_error(written.error()));
  };
  for (const WalInsert& entry : entries) {
    // Stays empty when there is no inline text, which keeps that case distinct from an inline text
    // of zero bytes.
    std::optional<std::size_t> inline_bytes;
    if (entry.inline_text) inline_bytes = entry.inline_text->size();
    if (auto fits = vorb::check_insert_sizes(
            {entry.id.size(), entry.vector.size(), entry.metadata_json.size(),
             vorb::text_mark_bytes(entry.with_text, inline_bytes)});
        !fits) {
      // Nothing of this call is written: the entries built so far and those already written go.
      (void)file_->wal().rollback(mark);
      return std::unexpected(to_store_error(fits.error()));
    }
    built.push_back(entry.with_text
                        ? vorb::WalEntry::insert_node_with_text(
                              entry.id, entry.vector, entry.metadata_json, entry.inline_text)
                        : vorb::WalEntry::insert_node(entry.id, entry.vector, entry.metadata_json));
    // Counts the header as well as the payload, since both belong to the entry.
    bytes += vorb::kWalHeaderSize + built.back().data.size();
    if (bytes >= kWalBatchBytes) VX_RETURN_IF_ERROR(write_built());
  }
  // Writes the remainder that never reached the batch limit. An empty `entries` gets here with
  // nothing built and succeeds without touching the log.
  if (!built.empty()) VX_RETURN_IF_ERROR(write_built());
  return {};
}

StoreResult<void> VorbStorage::wal_append_delete(std::string_view id) {
  return wrap(file_->wal_append_delete(id));
}

StoreResult<void> VorbStorage::wal_append_insert_edge(
    std::string_view from_id, std::string_view to_id, std::string_view edge_type, float weight,
    std::optional<std::string_view> metadata_json) {
  return wrap(file_->wal_append_insert_edge(from_id, to_id, edge_type, weight, metadata_json));
}

StoreResult<void> VorbStorage::wal_append_delete_edge(std::string_view from_id,
                                                      std::string_view to_id,
                                                      std::string_view edge_type) {
  return wrap(file_->wal_append_delete_edge(from_id, to_id, edge_type));
}

StoreResult<void> VorbStorage::wal_sync() { return wrap(file_->wal_sync()); }

StoreResult<void> VorbStorage::check_folder() const { return wrap(file_->check_folder()); }

// Both fields must travel together: wal_rollback rebuilds the log's own mark from them, offset and
// entry count alike.
WalMark VorbStorage::wal_mark() const {
  const vorb::Wal::Mark mark = file_->wal().mark();
  return WalMark{mark.end_offset, mark.entry_count};
}

StoreResult<void> VorbStorage::wal_rollback(const WalMark& mark) {
  return wrap(file_->wal().rollback(vorb::Wal::Mark{mark.end_offset, mark.entry_count}));
}

uint64_t VorbStorage::wal_len() const {
  const uint64_t n = file_->wal_len();
  // With a trigger of 5, a count of 4 is returned as it is and 5 reads as kCheckpointAfterEntries
  // + 1. The max keeps a count that is already larger from being lowered.
  if (test_trigger_ != 0 && n >= test_trigger_) return std::max(n, kCheckpointAfterEntries + 1);
  return n;
}

StoreResult<void> VorbStorage::checkpoint(VectorStore& store) {
  return checkpoint_store_wal(store);
}

// Changes come out in log order and are not merged per id, so a reader must apply them in sequence
// for the last one to win. Setting "a" with text "x" and then deleting it gives {a, "x"} followed
// by {a, none}.
StoreResult<std::vector<LoggedTextChange>> VorbStorage::logged_text_changes() {
  auto entries = file_->pending_wal_entries();
  if (!entries) return std::unexpected(to_store_error(entries.error()));
  std::vector<LoggedTextChange> changes;
  for (const vorb::WalEntry& entry : *entries) {
    // An entry that fails its check is passed over, and the scan goes on with the next one.
    if (!entry.verify()) continue;
    if (entry.header.entry_type == vorb::WalEntryType::InsertNode) {
      auto data = vorb::parse_wal_insert(entry.data);
      // Inserts logged without the text mark did not go through the text index, so they add no
      // change even if their metadata has a "text" field.
      if (!data || !data->with_text) continue;
      std::optional<std::string> text = logged_text(*data, parse_logged_metadata(data->metadata));
      // A change without text stands for a deletion, so a marked insert whose text cannot be found
      // must be left out, not pushed with an empty optional.
      if (text) changes.push_back(LoggedTextChange{std::move(data->id), std::move(text)});
    } else if (entry.header.entry_type == vorb::WalEntryType::DeleteNode) {
      auto data = vorb::parse_wal_delete(entry.data);
      if (data) changes.push_back(LoggedTextChange{std::move(data->id), std::nullopt});
    }
  }
  return changes;
}

// Overwrites the whole state even when `valid` is false. The segment manager is kept as a bare
// pointer for comparing identity; it does not keep the manager alive.
void VorbStorage::note_durable(const VectorStore& store, bool valid) {
  durable_ = DurableState{valid, store.change_count(), store.parts().segments.get()};
}

VorbStorage* vorb_storage(VectorStore& store) {
  // dynamic_cast turns both a null storage file and one of another type into null, so callers need
  // just one check.
  return dynamic_cast<VorbStorage*>(store.storage_file());
}

const VorbStorage* vorb_storage(const VectorStore& store) {
  return dynamic_cast<const VorbStorage*>(store.storage_file());
}

}  // namespace vorbix
