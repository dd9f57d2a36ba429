// ReadOnlyBitSet. Immutable; thread-safe.
#include "quarnel/src/core/read_only_bit_set.h"

#include <bit>

#include <fmt/format.h>

namespace quarnel {

// Reads a bit set in place from file bytes. open() checks the layout once and strips the header,
// so data_ holds just the words and the other methods rely on their count fitting max_value_.
// len() and iter() go through word(), which masks the tail; contains() checks the bound itself and
// then reads a single byte.
Result<ReadOnlyBitSet> ReadOnlyBitSet::open(OwnedBytes data) {
  if (data.len() < 4) {
    return std::unexpected(QuarnelError(DataCorruption::comment_only(fmt::format(
        "Bit set of {} bytes is shorter than its 4-byte header", data.len()))));
  }
  // Reading moves data past the header, so the lengths below are those of the word area.
  const std::uint32_t max_value = *data.read_u32();
  if (data.len() % 8 != 0) {
    return std::unexpected(QuarnelError(DataCorruption::comment_only(fmt::format(
        "Bit set words take {} bytes, which is not a multiple of 8", data.len()))));
  }
  // Widened before adding, since 63 could overflow 32 bits. 64 needs one word, 65 two, 0 none.
  const std::uint64_t expected = (static_cast<std::uint64_t>(max_value) + 63) / 64;
  if (data.len() / 8 != expected) {
    return std::unexpected(QuarnelError(DataCorruption::comment_only(
        fmt::format("Bit set of max value {} needs {} words but holds {}", max_value, expected,
                    data.len() / 8))));
  }
  return ReadOnlyBitSet(std::move(data), max_value);
}

std::uint64_t ReadOnlyBitSet::word(std::size_t index) const {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    value |= static_cast<std::uint64_t>(data_[index * 8 + i]) << (8 * i);
  }
  // Bits at or above max_value do not count, whatever the file holds.
  const std::uint64_t first = static_cast<std::uint64_t>(index) * 64;
  if (first + 64 > max_value_) {
    // With max_value 130, word 2 starts at 128, so keep is 2 and the mask is binary 11. Shifting
    // by 64 would be undefined, hence the separate case for 0.
    const std::uint64_t keep = max_value_ - first;
    value &= keep == 0 ? 0 : (~std::uint64_t{0} >> (64 - keep));
  }
  return value;
}

bool ReadOnlyBitSet::contains(std::uint32_t doc) const {
  if (doc >= max_value_) return false;
  // Words are little-endian, so doc 129 is bit 1 of byte 16.
  return ((data_[doc / 8] >> (doc % 8)) & 1) != 0;
}

std::uint64_t ReadOnlyBitSet::len() const {
  std::uint64_t count = 0;
  for (std::size_t i = 0; i < data_.len() / 8; ++i) count += std::popcount(word(i));
  return count;
}

std::vector<std::uint32_t> ReadOnlyBitSet::iter() const {
  std::vector<std::uint32_t> members;
  for (std::size_t i = 0; i < data_.len() / 8; ++i) {
    std::uint64_t bits = word(i);
    while (bits != 0) {
      members.push_back(static_cast<std::uint32_t>(i * 64 + std::countr_zero(bits)));
      // Clears the lowest set bit, so the loop runs once per member.
      bits &= bits - 1;
    }
  }
  return members;
}

}  // namespace quarnel
