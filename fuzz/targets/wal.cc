// Fuzz target of the write-ahead log P.wal and its meta file P.wal.meta: the open-time scan
// (a torn tail is cut to the last complete entry), the pending entries after the last
// Checkpoint and the four payload parsers, whose results (an insert's text mark included) must
// rebuild their own payloads. Mode
// bit 0 recomputes every entry's checksum; bit 1 gives a 32-byte meta file from the input,
// bit 2 a meta file of any length (bit 1 clear: none). Single-threaded.
#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "src/util/fs.h"
#include "src/vorb/wal.h"

namespace {

using vorbix::fuzz::ByteSpan;
using namespace vorbix::vorb;

bool has_prefix(ByteSpan payload, const std::vector<std::uint8_t>& rebuilt) {
  return rebuilt.size() <= payload.size() &&
         std::equal(rebuilt.begin(), rebuilt.end(), payload.begin());
}

ByteSpan meta_bytes(const std::optional<std::vector<std::uint8_t>>& metadata) {
  return metadata ? ByteSpan(*metadata) : ByteSpan();
}

// Parses a payload by its kind; a parsed payload rebuilt by its builder gives the bytes it was
// read from (parsers ignore what follows the last field).
void parse_entry(const WalEntry& entry) {
  const ByteSpan payload = entry.data;
  switch (entry.header.entry_type) {
    case WalEntryType::InsertNode: {
      auto parsed = parse_wal_insert(payload);
      if (!parsed) return;
      const auto rebuilds = [&](const WalEntry& rebuilt) {
        // The level byte is written 0 and ignored when read.
        std::vector<std::uint8_t> expected(
            payload.begin(), payload.begin() + std::min(payload.size(), rebuilt.data.size()));
        if (expected.size() > 4 + parsed->id.size()) expected[4 + parsed->id.size()] = 0;
        return has_prefix(expected, rebuilt.data);
      };
      const ByteSpan meta = meta_bytes(parsed->metadata);
      VORBIX_FUZZ_CHECK(rebuilds(WalEntry::insert_node(parsed->id, parsed->vector, meta)));
      if (parsed->with_text) {
        std::optional<std::string_view> text;
        if (parsed->text) text = *parsed->text;
        VORBIX_FUZZ_CHECK(rebuilds(WalEntry::insert_node_with_text(
            parsed->id, parsed->vector,
            std::string_view(reinterpret_cast<const char*>(meta.data()), meta.size()), text)));
      }
      return;
    }
    case WalEntryType::DeleteNode: {
      auto parsed = parse_wal_delete(payload);
      if (parsed) VORBIX_FUZZ_CHECK(has_prefix(payload, WalEntry::delete_node(parsed->id).data));
      return;
    }
    case WalEntryType::InsertEdge: {
      auto parsed = parse_wal_insert_edge(payload);
      if (!parsed) return;
      std::optional<ByteSpan> meta;
      if (parsed->metadata) meta = ByteSpan(*parsed->metadata);
      const WalEntry rebuilt = WalEntry::insert_edge(parsed->from_id, parsed->to_id,
                                                     parsed->edge_type, parsed->weight, meta);
      VORBIX_FUZZ_CHECK(has_prefix(payload, rebuilt.data));
      return;
    }
    case WalEntryType::DeleteEdge: {
      auto parsed = parse_wal_delete_edge(payload);
      if (!parsed) return;
      VORBIX_FUZZ_CHECK(has_prefix(
          payload, WalEntry::delete_edge(parsed->from_id, parsed->to_id, parsed->edge_type).data));
      return;
    }
    case WalEntryType::Checkpoint:
      return;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  vorbix::fuzz::FuzzInput input(data, size);
  const std::uint8_t mode = input.take_u8();
  std::optional<ByteSpan> meta;
  if ((mode & 2) != 0) meta = (mode & 4) != 0 ? input.take_sized() : input.take_bytes(32);
  vorbix::fuzz::Bytes log;
  const ByteSpan rest = input.take_rest();
  log.assign(rest.begin(), rest.end());
  if ((mode & 1) != 0) vorbix::fuzz::fix_wal_checksums(log);

  const std::string& dir = vorbix::fuzz::scratch_dir("wal");
  vorbix::fuzz::clear_dir(dir);
  const std::string path = dir + "/store.wal";
  vorbix::fuzz::write_file(path, log);
  if (meta) vorbix::fuzz::write_file(path + ".meta", *meta);

  vorbix::util::FileSystem& fs = vorbix::util::default_file_system();
  std::optional<Wal> wal;
  if (auto opened = Wal::open(fs, path)) {
    wal = std::move(*opened);
  } else {
    return 0;
  }
  // The scan cut any torn tail: what is left is whole entries. Reading them back succeeds, or
  // refuses a damaged entry that complete ones follow and leaves the file as it was.
  VORBIX_FUZZ_CHECK(wal->end_offset() <= log.size());
  const std::uint64_t scanned = wal->end_offset();
  auto pending = wal->pending_entries();
  if (!pending) {
    VORBIX_FUZZ_CHECK(pending.error().kind() == vorbix::vorb::StorageErrorKind::kInvalidData);
    VORBIX_FUZZ_CHECK(wal->end_offset() == scanned);
    return 0;
  }
  for (const WalEntry& entry : *pending) {
    VORBIX_FUZZ_CHECK(entry.verify());
    parse_entry(entry);
  }

  // An entry appended after the scan follows the last complete entry and reads back last.
  const std::uint64_t count = wal->entry_count();
  VORBIX_FUZZ_CHECK(wal->append(WalEntry::delete_node("fuzz-appended")).has_value());
  VORBIX_FUZZ_CHECK(wal->sync().has_value());
  VORBIX_FUZZ_CHECK(wal->entry_count() == count + 1);
  const std::uint64_t epoch = wal->truncation_epoch();
  wal.reset();
  auto reopened = Wal::open(fs, path);
  VORBIX_FUZZ_CHECK(reopened.has_value());
  wal = std::move(*reopened);
  VORBIX_FUZZ_CHECK(wal->entry_count() == count + 1);
  auto again = wal->pending_entries();
  VORBIX_FUZZ_CHECK(again.has_value() && !again->empty());
  auto last = parse_wal_delete(again->back().data);
  VORBIX_FUZZ_CHECK(last.has_value() && last->id == "fuzz-appended");

  // A truncation empties the log and raises the epoch, which the meta file then keeps.
  VORBIX_FUZZ_CHECK(wal->truncate().has_value());
  VORBIX_FUZZ_CHECK(wal->truncation_epoch() == epoch + 1);
  VORBIX_FUZZ_CHECK(read_wal_meta(fs, wal->meta_path()) == epoch + 1);
  return 0;
}
