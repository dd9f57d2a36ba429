// What the store calls on the storage file of a persistent store: typed
// write-ahead log appends, sync and length, the quantization mode, and the
// checkpoint. The persistence layer implements it; entry bytes and checksums
// are its own. Called only under the exclusive store lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/util/fs.h"
#include "src/vector/store/store_error.h"

namespace vorbix {

class VectorStore;

// A position in the write-ahead log (wal_mark, wal_rollback).
struct WalMark {
  uint64_t end_offset = 0;
  uint64_t entry_count = 0;

  friend bool operator==(const WalMark&, const WalMark&) = default;
};

// One InsertNode entry of a batch (wal_append_inserts); views, alive for the call.
struct WalInsert {
  std::string_view id;
  std::span<const float> vector;
  std::string_view metadata_json;
  // Written with its text (wal_append_insert_with_text), the text inline unless absent.
  bool with_text = false;
  std::optional<std::string_view> inline_text;
};

// The sizes of one logged record write: the id's bytes, the vector's length, the metadata's
// compact JSON bytes and, for a write with its text, the bytes of a text that is not the
// metadata's "text" (the log carries it inline).
struct LoggedRecordSize {
  std::size_t id_bytes = 0;
  std::size_t dimensions = 0;
  std::size_t metadata_bytes = 0;
  bool with_text = false;
  std::optional<std::size_t> inline_text_bytes;
};

// A change of a record's text that the log holds: the record written with this text, or (none)
// the record deleted.
struct LoggedTextChange {
  std::string id;
  std::optional<std::string> text;
};

class StorageFile {
 public:
  virtual ~StorageFile() = default;

  // Whether the log and the storage files could take a record of these sizes and read it back;
  // otherwise the error names the limit it passes. Writes check before they change anything.
  [[nodiscard]] virtual StoreResult<void> check_record_fits(const LoggedRecordSize& size) const {
    return {};
  }
  // The same for an edge: its three strings and its metadata's JSON bytes (0 for none).
  [[nodiscard]] virtual StoreResult<void> check_edge_fits(std::string_view from_id,
                                                          std::string_view to_id,
                                                          std::string_view edge_type,
                                                          std::size_t metadata_bytes) const {
    return {};
  }

  // One InsertNode entry (the record id, its vector and its metadata as JSON
  // text). Not synced. A failed append leaves no entry behind.
  [[nodiscard]] virtual StoreResult<void> wal_append_insert(std::string_view id,
                                                            std::span<const float> vector,
                                                            std::string_view metadata_json) = 0;
  // The InsertNode entry of a record whose write also queued its text in the text index, marked
  // so, so that an open after a crash can give the text to the index again: the text follows
  // unless `inline_text` is absent, which says the metadata's "text" string is the text.
  [[nodiscard]] virtual StoreResult<void> wal_append_insert_with_text(
      std::string_view id, std::span<const float> vector, std::string_view metadata_json,
      std::optional<std::string_view> inline_text) = 0;
  // The entries in order, as the single appends above would write them. Not synced. A failed
  // append leaves none of them behind. This default appends one by one and cuts the log back
  // on a failure; a storage file may write them at once.
  [[nodiscard]] virtual StoreResult<void> wal_append_inserts(std::span<const WalInsert> entries);
  // One DeleteNode entry.
  [[nodiscard]] virtual StoreResult<void> wal_append_delete(std::string_view id) = 0;
  // One InsertEdge entry; `metadata_json` absent for an edge without metadata.
  [[nodiscard]] virtual StoreResult<void> wal_append_insert_edge(
      std::string_view from_id, std::string_view to_id, std::string_view edge_type, float weight,
      std::optional<std::string_view> metadata_json) = 0;
  // One DeleteEdge entry.
  [[nodiscard]] virtual StoreResult<void> wal_append_delete_edge(std::string_view from_id,
                                                                 std::string_view to_id,
                                                                 std::string_view edge_type) = 0;
  // A full sync of the log; the error carries the operating system's text.
  [[nodiscard]] virtual StoreResult<void> wal_sync() = 0;
  // The log's current end, for a call that appends several entries and must
  // leave none of them behind when one append or the sync fails.
  virtual WalMark wal_mark() const = 0;
  // Cuts the log back to `mark`: the entries appended since are gone and the
  // entry count is what it was (timestamps stay used).
  [[nodiscard]] virtual StoreResult<void> wal_rollback(const WalMark& mark) = 0;
  // Entries appended since the log was last truncated.
  virtual uint64_t wal_len() const = 0;
  // Records SQ8 mode in the in-memory configuration and header (written at
  // the next flush). Cannot fail.
  virtual void put_quantization_mode() = 0;
  // Makes the log redundant and truncates it, reading what it needs from
  // `store` (dirty slots, side indexes). Returns the first error.
  [[nodiscard]] virtual StoreResult<void> checkpoint(VectorStore& store) = 0;
  // Fails unless the folder of the storage file is still the one the store was opened in: a
  // call that makes files of the store (its text index, a collection) checks it first, so that
  // a folder moved or replaced meanwhile is never made again at the old path.
  [[nodiscard]] virtual StoreResult<void> check_folder() const { return {}; }
  // The file system every file of the store goes through, its text index's included.
  virtual std::shared_ptr<util::FileSystem> file_system() const = 0;
  // Where the store's text index lives.
  virtual std::string text_index_dir() const = 0;
  // The changes of texts the log holds, in log order: since the log is emptied only after a
  // text commit, they are every text change that the last commit may lack. Entries that cannot
  // be read back are left out, as an open leaves them out.
  [[nodiscard]] virtual StoreResult<std::vector<LoggedTextChange>> logged_text_changes() {
    return store_error("This storage keeps no log of texts");
  }
};

// The segment directory of a store on `storage_path`: the path's text with
// ".segments" appended, nothing else.
inline std::string segments_dir_for(std::string_view storage_path) {
  std::string dir(storage_path);
  dir += ".segments";
  return dir;
}

}  // namespace vorbix
