// Value sections of sstable blocks.
#include "quarnel/sstable/value.h"

#include <fmt/format.h>

#include "quarnel/sstable/vint.h"
#include "src/util/error.h"

namespace quarnel::sstable {

// Packs a block's values into varints and unpacks them again. Ranges within a block touch, so
// write keeps only their boundaries, serialize_block stores the first boundary and then the
// differences, and load rebuilds the ranges by running sums. Index sections are only read here,
// and void blocks take no bytes.
io::Result<void> ValueWriter::write(const RangeValue& value) {
  if (kind_ != ValueKind::kRange) return {};
  if (boundaries_.empty()) {
    boundaries_.push_back(value.start);
  } else if (value.start != boundaries_.back()) {
    return std::unexpected(io::Error(
        io::ErrorKind::kInvalidInput,
        fmt::format("range values must be contiguous: [{}, {}) after a range ending at {}",
                    value.start, value.end, boundaries_.back())));
  }
  if (value.end < value.start) {
    return std::unexpected(io::Error(io::ErrorKind::kInvalidInput,
                                     fmt::format("range value [{}, {}) ends before it starts",
                                                 value.start, value.end)));
  }
  boundaries_.push_back(value.end);
  return {};
}

void ValueWriter::serialize_block(std::vector<std::uint8_t>& out) const {
  if (kind_ != ValueKind::kRange) return;
  // [10, 20) and [20, 25) leave boundaries 10, 20, 25 and are written as 3, 10, 10, 5. A block
  // without values writes a single 0.
  vint::serialize_into_vec(boundaries_.size(), out);
  std::uint64_t previous = 0;
  for (std::size_t i = 0; i < boundaries_.size(); ++i) {
    // write refuses a range that ends before it starts, so the boundaries never fall and the
    // difference cannot wrap.
    vint::serialize_into_vec(i == 0 ? boundaries_[0] : boundaries_[i] - previous, out);
    previous = boundaries_[i];
  }
}

io::Result<std::size_t> ValueReader::load(std::span<const std::uint8_t> block) {
  ranges_.clear();
  addrs_.clear();
  if (kind_ == ValueKind::kVoid) return 0;
  std::span<const std::uint8_t> input = block;
  VX_ASSIGN_OR_RETURN(const std::uint64_t n, vint::deserialize_read(input));
  // Every varint takes at least one byte.
  const std::uint64_t varints = kind_ == ValueKind::kRange ? n : 1 + 2 * n;
  // `n` is also tested alone because 1 + 2 * n can wrap: n = 2^63 would give 1. Passing both tests
  // keeps the reservations below within the block's size.
  if (n > input.size() || varints > input.size()) {
    return std::unexpected(io::Error::invalid_data(
        fmt::format("sstable block announces {} values in {} bytes", n, input.size())));
  }
  if (kind_ == ValueKind::kRange) {
    if (n > 0) {
      VX_ASSIGN_OR_RETURN(std::uint64_t boundary, vint::deserialize_read(input));
      // n counts boundaries, one more than the ranges; the n > 0 test keeps n - 1 from wrapping.
      ranges_.reserve(static_cast<std::size_t>(n - 1));
      for (std::uint64_t i = 1; i < n; ++i) {
        VX_ASSIGN_OR_RETURN(const std::uint64_t delta, vint::deserialize_read(input));
        ranges_.push_back({boundary, boundary + delta});
        boundary += delta;
      }
    }
  } else {
    VX_ASSIGN_OR_RETURN(std::uint64_t start, vint::deserialize_read(input));
    std::uint64_t ordinal = 0;
    addrs_.reserve(static_cast<std::size_t>(n));
    for (std::uint64_t i = 0; i < n; ++i) {
      VX_ASSIGN_OR_RETURN(const std::uint64_t len, vint::deserialize_read(input));
      VX_ASSIGN_OR_RETURN(const std::uint64_t delta, vint::deserialize_read(input));
      ordinal += delta;
      // Blocks lie end to end, so lengths suffice: start 0 with pairs (100, 0) and (80, 7) gives
      // [0, 100) at ordinal 0 and [100, 180) at ordinal 7.
      addrs_.push_back({ordinal, start, start + len});
      start += len;
    }
  }
  return block.size() - input.size();
}

}  // namespace quarnel::sstable
