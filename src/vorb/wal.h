// The write-ahead log P.wal and its meta file P.wal.meta (formats in doc/wal.md): entry
// builders, the `Wal` that appends, syncs, truncates and reads entries back, and the payload
// parsers. Not thread-safe: the store's exclusive lock covers every call on a `Wal`.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "src/util/coding.h"
#include "src/util/fs.h"
#include "src/vorb/storage_error.h"

namespace vorbix::vorb {

enum class WalEntryType : std::uint8_t {
  InsertNode = 1,
  DeleteNode = 2,
  InsertEdge = 3,
  DeleteEdge = 4,
  Checkpoint = 100,
};

// The mark after an InsertNode entry's metadata that says the record was written with its text
// (doc/wal.md). An entry without one, as every entry of an older log, is a plain set.
enum class WalTextForm : std::uint8_t {
  kInMetadata = 1,  // the text is the metadata's top-level "text" string
  kInline = 2,      // the text follows: u32 length, bytes
};

// The kind a stored type byte names, or nothing.
std::optional<WalEntryType> wal_entry_type_from_byte(std::uint8_t byte);

inline constexpr std::size_t kWalHeaderSize = 20;
inline constexpr std::size_t kWalMetaSize = 32;
// Limits the readers enforce. The writers refuse anything beyond them first (check_insert_sizes,
// check_edge_sizes), so that every entry written can be read back.
inline constexpr std::uint32_t kWalMaxDataLen = 104'857'600;
inline constexpr std::uint32_t kWalMaxStringLen = 65'536;
inline constexpr std::uint32_t kWalMaxVectorDim = 1'048'576;
inline constexpr std::uint32_t kWalMaxMetadataLen = 16'777'216;

// The sizes of one InsertNode entry's fields: the id's bytes, the vector's length, the
// metadata's bytes and what follows them for a write with its text (text_mark_bytes).
struct WalInsertSizes {
  std::size_t id_bytes = 0;
  std::size_t dimensions = 0;
  std::size_t metadata_bytes = 0;
  std::size_t text_mark_bytes = 0;
};
// The bytes of the text mark: none for a plain set, the mark alone for a text that is the
// metadata's "text", the mark and the text for one carried inline.
std::size_t text_mark_bytes(bool with_text, std::optional<std::size_t> inline_text_bytes);
// Invalid-data errors that name the limit passed, in this order: "Record id of {} bytes exceeds
// the limit of 65536 bytes", "Vector dimension {} exceeds the limit of 1048576", "Metadata of {}
// bytes exceeds the limit of 16777216 bytes", "Log entry of {} bytes exceeds the limit of
// 104857600 bytes".
[[nodiscard]] StorageResult<void> check_insert_sizes(const WalInsertSizes& sizes);
// "Edge source id", "Edge target id" and "Edge type" of {} bytes, then "Edge metadata" of {}
// bytes, each "exceeds the limit of {} bytes". An InsertEdge entry within these always fits.
[[nodiscard]] StorageResult<void> check_edge_sizes(std::size_t from_bytes, std::size_t to_bytes,
                                                   std::size_t type_bytes,
                                                   std::size_t metadata_bytes);

struct WalEntryHeader {
  WalEntryType entry_type = WalEntryType::InsertNode;
  std::uint64_t timestamp = 0;
  std::uint32_t data_len = 0;
  std::uint32_t checksum = 0;  // CRC-32 of the payload; 0 for an empty payload
};

// One log record. Owns its payload.
struct WalEntry {
  WalEntryHeader header;
  std::vector<std::uint8_t> data;

  // Builders: one allocation of exactly the payload length and one CRC; timestamp 0 (the
  // append supplies the real one). Metadata bytes are copied unchanged; empty means none.
  static WalEntry insert_node(std::string_view id, std::span<const float> vector,
                              std::span<const std::uint8_t> metadata);
  static WalEntry insert_node(std::string_view id, std::span<const float> vector,
                              std::string_view metadata);
  // The entry of a record whose write also gave its text to the text index: the text mark
  // follows the metadata, then the text itself unless `inline_text` is absent, which says that
  // the metadata's top-level "text" string is the text.
  static WalEntry insert_node_with_text(std::string_view id, std::span<const float> vector,
                                        std::string_view metadata,
                                        std::optional<std::string_view> inline_text);
  static WalEntry delete_node(std::string_view id);
  static WalEntry insert_edge(std::string_view from_id, std::string_view to_id,
                              std::string_view edge_type, float weight,
                              std::optional<std::span<const std::uint8_t>> metadata);
  static WalEntry delete_edge(std::string_view from_id, std::string_view to_id,
                              std::string_view edge_type);

  // True when the payload's CRC-32 equals the checksum.
  bool verify() const;
};

// Decoded payloads.
struct WalInsertData {
  std::string id;
  std::vector<float> vector;
  std::optional<std::vector<std::uint8_t>> metadata;
  // Written with its text: the text index got `text`, or the metadata's "text" string when
  // `text` is absent. False for a plain set and for every entry of a log without text marks.
  bool with_text = false;
  std::optional<std::string> text;
};
struct WalDeleteData {
  std::string id;
};
struct WalInsertEdgeData {
  std::string from_id;
  std::string to_id;
  std::string edge_type;
  float weight = 0;
  std::optional<std::vector<std::uint8_t>> metadata;
};
struct WalDeleteEdgeData {
  std::string from_id;
  std::string to_id;
  std::string edge_type;
};

// Payload parsers: fields in order, leftover bytes ignored. Short data is an unexpected-end
// error ("failed to fill whole buffer"); limits and bad UTF-8 are invalid-data errors.
[[nodiscard]] StorageResult<std::string> read_string_id(util::ByteReader& reader);
[[nodiscard]] StorageResult<WalInsertData> parse_wal_insert(std::span<const std::uint8_t> payload);
[[nodiscard]] StorageResult<WalDeleteData> parse_wal_delete(std::span<const std::uint8_t> payload);
[[nodiscard]] StorageResult<WalInsertEdgeData> parse_wal_insert_edge(
    std::span<const std::uint8_t> payload);
[[nodiscard]] StorageResult<WalDeleteEdgeData> parse_wal_delete_edge(
    std::span<const std::uint8_t> payload);

// The meta file's epoch: the u64 at offset 24 of a 32-byte file, as it lies there (unchecked);
// 0 for a file of any other length, a missing file or a read error.
std::uint64_t read_wal_meta(util::FileSystem& fs, const std::string& meta_path);

// The log. Each append is one frame (wal_frame.h) written with one positional write at a tracked
// end offset, so reading the log back never disturbs appends; the frame records where it starts
// and how long the log was at its last sync, which is what tells a torn last append from damage
// at the next open. A failed or short append is cut off again, so the log never keeps a partial
// frame that later ones would follow.
class Wal {
 public:
  // Opens or creates the log and its meta file (syncing the directory when it creates either),
  // reads the epoch from the meta file (a meta file that cannot be opened or read fails the
  // open, naming it) and walks the log (walk_log): a torn last append is cut off, damage fails
  // the open and leaves the log as it is. What the log then holds is synced before the first
  // append.
  [[nodiscard]] static StorageResult<Wal> open(util::FileSystem& fs, std::string path);

  Wal(Wal&&) noexcept;
  Wal& operator=(Wal&&) noexcept;
  ~Wal();

  // Writes the entry at the end of the log, as one frame, with the next timestamp, which is used
  // up even when the write fails. Not synced. Fails without writing after an unrecovered sync
  // failure.
  [[nodiscard]] StorageResult<void> append(WalEntry entry);
  // The entries in order, with consecutive timestamps (all used up even when the write fails),
  // in one write. Not synced. A failed write leaves none of them behind.
  [[nodiscard]] StorageResult<void> append_all(std::span<const WalEntry> entries);
  // Makes every appended entry durable (fdatasync). After a failure the log refuses appends and
  // syncs until a truncation succeeds: what the failed sync covered may not be on disk.
  [[nodiscard]] StorageResult<void> sync();
  // Empties the log durably, then raises the epoch and rewrites the meta file. A meta failure
  // puts the epoch back; the log stays empty. `next_timestamp` is kept.
  [[nodiscard]] StorageResult<void> truncate();

  // A point to return to when a call that appends several entries fails part-way.
  struct Mark {
    std::uint64_t end_offset = 0;
    std::uint64_t entry_count = 0;
  };
  Mark mark() const { return {end_offset_, entry_count_}; }
  // Cuts the log back to the mark and restores the count; timestamps stay used.
  [[nodiscard]] StorageResult<void> rollback(Mark mark);

  // The entries of the intact log (what the open kept and this process appended since), in file
  // order. Reads with positional reads only.
  [[nodiscard]] StorageResult<std::vector<WalEntry>> pending_entries();

  std::uint64_t next_timestamp() const { return next_timestamp_; }
  std::uint64_t entry_count() const { return entry_count_; }
  std::uint64_t truncation_epoch() const { return truncation_epoch_; }
  // Whether the meta file's record failed its check at open: a power loss tore it while a
  // truncation wrote it, so the log had just been emptied, and the epoch is unknown until
  // restore_epoch sets it.
  bool epoch_lost() const { return epoch_lost_; }
  // Writes `epoch` to the meta file (synced) and takes it as the current epoch.
  [[nodiscard]] StorageResult<void> restore_epoch(std::uint64_t epoch);
  std::uint64_t end_offset() const { return end_offset_; }
  // Lifts the next timestamp to at least `t` (never lowers it).
  void raise_next_timestamp(std::uint64_t t);

  const std::string& path() const { return path_; }
  std::string meta_path() const { return path_ + ".meta"; }

 private:
  Wal() = default;
  StorageResult<void> check_owner() const;
  StorageResult<void> write_meta(std::uint64_t epoch);

  util::FileSystem* fs_ = nullptr;
  std::unique_ptr<util::File> file_;
  std::unique_ptr<util::File> meta_file_;
  std::string path_;
  std::uint64_t next_timestamp_ = 0;
  std::uint64_t entry_count_ = 0;
  std::uint64_t truncation_epoch_ = 0;
  bool epoch_lost_ = false;
  std::uint64_t end_offset_ = 0;
  // The log's length at its last successful sync (or as the open synced it): every append
  // records it, so that a reader can tell bytes the writer knew durable.
  std::uint64_t synced_end_ = 0;
  // A failed append whose cut-back also failed: the bytes past end_offset_ must go before the
  // next append.
  bool tail_dirty_ = false;
  std::optional<StorageError> sync_failure_;
  pid_t owner_pid_ = 0;
  // Headers and payloads of the append in progress; kept between appends up to this size.
  static constexpr std::size_t kKeptScratchBytes = 1 << 20;
  std::vector<std::uint8_t> scratch_;
};

}  // namespace vorbix::vorb
