// sstable::Dictionary: an opened sorted-string table. It answers the key count, the ordinal of a
// key or of the next greater key, ordinal bounds for key bounds, the key of an ordinal, and
// ordered streams over key ranges and prefixes. Only the blocks a question needs are decoded.
// Immutable and cheap to copy (copies share the bytes and the index); safe to share between
// threads, every lookup has its own state.
// Byte layout: doc/quarnel-sstable.md.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "quarnel/common/bounds.h"
#include "quarnel/common/file_slice.h"
#include "quarnel/common/io_error.h"
#include "quarnel/sstable/delta_reader.h"
#include "quarnel/sstable/sstable_index.h"
#include "quarnel/sstable/streamer.h"
#include "quarnel/sstable/value.h"
#include "quarnel/sstable/writer.h"

namespace quarnel::sstable {

inline constexpr std::size_t kFooterLen = 20;

// The ordinal of a key that is present, or of the first greater key.
struct TermOrdHit {
  enum class Kind : std::uint8_t { kExact, kNext };
  Kind kind = Kind::kNext;
  std::uint64_t ordinal = 0;

  static TermOrdHit exact(std::uint64_t ordinal) { return {Kind::kExact, ordinal}; }
  static TermOrdHit next(std::uint64_t ordinal) { return {Kind::kNext, ordinal}; }
  friend bool operator==(const TermOrdHit&, const TermOrdHit&) = default;
};

class Dictionary {
 public:
  // A new table writer of the flavour.
  template <typename SST>
  static Writer builder(Write& destination) {
    return Writer(destination, SST::kValueKind);
  }

  // The whole table, its 20-byte footer last (u64 index offset, u64 key count, u32 version).
  // A table shorter than the footer fails with "failed to fill whole buffer" (unexpected end);
  // an index offset past the footer or a version-3 area under 8 bytes with invalid data; an
  // index that does not load with "SSTable corruption" (invalid data); a version other than 2
  // and 3 with "Unsupported sstable version, expected one of [2, 3], found {}" (other).
  [[nodiscard]] static io::Result<Dictionary> open(const FileSlice& file, ValueKind kind);
  template <typename SST>
  [[nodiscard]] static io::Result<Dictionary> open(const FileSlice& file) {
    return open(file, SST::kValueKind);
  }
  template <typename SST>
  [[nodiscard]] static io::Result<Dictionary> from_bytes(OwnedBytes bytes) {
    return open(FileSlice::from(std::move(bytes)), SST::kValueKind);
  }

  std::uint64_t num_terms() const { return num_terms_; }
  ValueKind value_kind() const { return kind_; }

  // Exact(ordinal) of a present key, else Next(ordinal of the first greater key). A key above
  // every key gives Next(2^64 - 1) in a table with a block index and Next(num_terms) in a
  // table of one block. Damaged blocks fail with invalid data.
  [[nodiscard]] io::Result<TermOrdHit> term_ord_or_next(std::span<const std::uint8_t> key) const;
  // The ordinal bounds of key bounds: a present key keeps its bound's kind, a missing lower key
  // becomes an included bound and a missing upper key an excluded one at the next key's ordinal.
  [[nodiscard]] io::Result<std::pair<Bound<std::uint64_t>, Bound<std::uint64_t>>> term_bounds_to_ord(
      const KeyBound& lower, const KeyBound& upper) const;
  // Writes the key of `ordinal` into `out`; false when ordinal >= num_terms.
  [[nodiscard]] io::Result<bool> ord_to_term(std::uint64_t ordinal, std::vector<std::uint8_t>& out) const;
  // The keys of ascending ordinals, reading each block once; false (after the keys before it)
  // at the first ordinal >= num_terms.
  [[nodiscard]] io::Result<bool> sorted_ords_to_term_cb(
      std::span<const std::uint64_t> ordinals,
      const std::function<void(std::span<const std::uint8_t>)>& callback) const;

  // A builder over every key; bounds narrow it.
  StreamerBuilder range() const { return StreamerBuilder(*this); }
  // The keys starting with `prefix`: included lower bound p, excluded upper bound p with its
  // last byte that is not 0xFF incremented and the bytes after it dropped (none when p is empty
  // or all 0xFF).
  StreamerBuilder prefix_range(std::span<const std::uint8_t> prefix) const;
  [[nodiscard]] io::Result<Streamer> stream() const { return range().into_stream(); }

  // A reader over the block at `addr`; an address outside the table fails with invalid data.
  [[nodiscard]] io::Result<DeltaReader> sstable_delta_reader_block(const BlockAddr& addr) const;
  // The bytes of blocks [first, last] (by number; none: from the start, to the end of the
  // blocks and the end marker).
  [[nodiscard]] io::Result<OwnedBytes> file_slice_for_range(std::optional<std::uint64_t> first_block,
                                                            std::optional<std::uint64_t> last_block) const;
  const SSTableIndex& sstable_index() const { return *sstable_index_; }

 private:
  Dictionary(FileSlice sstable_slice, std::shared_ptr<const SSTableIndex> index, std::uint64_t num_terms,
             ValueKind kind)
      : sstable_slice_(std::move(sstable_slice)),
        sstable_index_(std::move(index)),
        num_terms_(num_terms),
        kind_(kind) {}

  // The block holding `ordinal` (< num_terms) and its address.
  io::Result<BlockAddr> block_of_ord(std::uint64_t ordinal) const;

  FileSlice sstable_slice_;
  std::shared_ptr<const SSTableIndex> sstable_index_;
  std::uint64_t num_terms_ = 0;
  ValueKind kind_ = ValueKind::kVoid;
};

}  // namespace quarnel::sstable
