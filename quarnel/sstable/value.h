// The values of sorted-string table keys, by flavour: `VoidSSTable` keys carry none,
// `RangeSSTable` keys a byte range [start, end); version-2 block indexes carry block addresses.
// ValueWriter buffers one block's values and serializes them; ValueReader loads them back from
// the front of a block. Values and readers belong to one thread.
// Byte layout: doc/quarnel-sstable.md.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "quarnel/common/io_error.h"
#include "quarnel/sstable/block_addr.h"

namespace quarnel::sstable {

enum class ValueKind : std::uint8_t {
  kVoid,
  kRange,
  // Read only: the entries of a version-2 block index.
  kIndex,
};

// The value of a RangeSSTable key; {0, 0} in other flavours.
struct RangeValue {
  std::uint64_t start = 0;
  std::uint64_t end = 0;

  friend bool operator==(const RangeValue&, const RangeValue&) = default;
};

// The two flavours the column store writes and reads.
struct VoidSSTable {
  static constexpr ValueKind kValueKind = ValueKind::kVoid;
};
struct RangeSSTable {
  static constexpr ValueKind kValueKind = ValueKind::kRange;
};

class ValueWriter {
 public:
  explicit ValueWriter(ValueKind kind) : kind_(kind) {}

  // Buffers the value of the key just inserted. In a range table a value must start where the
  // block's previous value ends (invalid input otherwise).
  [[nodiscard]] io::Result<void> write(const RangeValue& value);
  // Appends the block's value section: nothing, or varint n = values + 1, b0 and the deltas.
  void serialize_block(std::vector<std::uint8_t>& out) const;
  void clear() { boundaries_.clear(); }

 private:
  ValueKind kind_;
  std::vector<std::uint64_t> boundaries_;
};

class ValueReader {
 public:
  explicit ValueReader(ValueKind kind) : kind_(kind) {}

  // Reads the value section at the front of `block` and returns its length. Counts that do not
  // fit the bytes and varints cut short fail (invalid data).
  [[nodiscard]] io::Result<std::size_t> load(std::span<const std::uint8_t> block);
  // Values loaded; keys beyond them have none. Void tables have a value for every key.
  bool has_value(std::size_t idx) const {
    return kind_ == ValueKind::kVoid || idx < (kind_ == ValueKind::kRange ? ranges_.size() : addrs_.size());
  }
  RangeValue range(std::size_t idx) const { return kind_ == ValueKind::kRange ? ranges_[idx] : RangeValue{}; }
  const BlockAddr& block_addr(std::size_t idx) const { return addrs_[idx]; }
  ValueKind kind() const { return kind_; }

 private:
  ValueKind kind_;
  std::vector<RangeValue> ranges_;
  std::vector<BlockAddr> addrs_;
};

}  // namespace quarnel::sstable
