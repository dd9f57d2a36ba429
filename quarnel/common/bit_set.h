// TinySet (one 64-bit word of a bit set) and BitSet (a fixed-size set of document numbers in
// [0, max_value)). Plain values; one writer at a time, concurrent readers are safe.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "quarnel/common/io_error.h"
#include "quarnel/common/write.h"

namespace quarnel {

class TinySet {
 public:
  constexpr TinySet() = default;
  constexpr explicit TinySet(std::uint64_t bits) : bits_(bits) {}

  static constexpr TinySet empty() { return TinySet(0); }
  static constexpr TinySet full() { return TinySet(~std::uint64_t{0}); }
  static constexpr TinySet singleton(std::uint32_t bit) { return TinySet(std::uint64_t{1} << bit); }
  // The bits below `upper` (upper in 0..=64).
  static constexpr TinySet range_lower(std::uint32_t upper) {
    return TinySet(upper >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << upper) - 1);
  }

  constexpr std::uint64_t bits() const { return bits_; }
  constexpr bool is_empty() const { return bits_ == 0; }
  constexpr bool contains(std::uint32_t bit) const { return ((bits_ >> bit) & 1) != 0; }
  constexpr std::uint32_t len() const { return static_cast<std::uint32_t>(std::popcount(bits_)); }
  constexpr TinySet intersect(TinySet other) const { return TinySet(bits_ & other.bits_); }
  constexpr TinySet insert(std::uint32_t bit) const { return TinySet(bits_ | (std::uint64_t{1} << bit)); }
  // Sets the bit; true when it was clear.
  constexpr bool insert_mut(std::uint32_t bit) {
    const bool was_clear = !contains(bit);
    bits_ |= std::uint64_t{1} << bit;
    return was_clear;
  }
  // Clears the bit; true when it was set.
  constexpr bool remove_mut(std::uint32_t bit) {
    const bool was_set = contains(bit);
    bits_ &= ~(std::uint64_t{1} << bit);
    return was_set;
  }
  // Removes and returns the lowest set bit; none when empty.
  constexpr std::optional<std::uint32_t> pop_lowest() {
    if (bits_ == 0) return std::nullopt;
    const auto lowest = static_cast<std::uint32_t>(std::countr_zero(bits_));
    bits_ &= bits_ - 1;
    return lowest;
  }
  constexpr void clear() { bits_ = 0; }

  friend constexpr bool operator==(TinySet, TinySet) = default;

 private:
  std::uint64_t bits_ = 0;
};

class BitSet {
 public:
  // Every bit clear; ceil(max_value / 64) words.
  static BitSet with_max_value(std::uint32_t max_value);
  // Every value below max_value set; the last word keeps only its max_value mod 64 low bits.
  static BitSet with_max_value_and_full(std::uint32_t max_value);

  // The caller keeps values below max_value; a value outside the words throws
  // InvariantViolation.
  void insert(std::uint32_t value);
  void remove(std::uint32_t value);
  bool contains(std::uint32_t value) const;

  std::uint64_t len() const { return len_; }
  std::uint32_t max_value() const { return max_value_; }
  std::uint32_t num_buckets() const { return static_cast<std::uint32_t>(tinysets_.size()); }
  TinySet tinyset(std::uint32_t bucket) const { return tinysets_.at(bucket); }
  const std::vector<TinySet>& tinysets() const { return tinysets_; }
  // The first word at or after `bucket` with a set bit, or none.
  std::optional<std::uint32_t> first_non_empty_bucket(std::uint32_t bucket) const;
  void clear();
  // Keeps the members that are also set in `words`: the u64 words of a set over the same
  // documents, little-endian, at least one per word of this set (InvariantViolation
  // otherwise). A word-wise AND; len becomes the number of members left.
  void intersect_update(std::span<const std::uint8_t> words);

  // u32 max_value, then every word as u64, little-endian; then a flush.
  [[nodiscard]] io::Result<void> serialize(Write& writer) const;

  friend bool operator==(const BitSet&, const BitSet&) = default;

 private:
  std::vector<TinySet> tinysets_;
  std::uint64_t len_ = 0;
  std::uint32_t max_value_ = 0;
};

}  // namespace quarnel
