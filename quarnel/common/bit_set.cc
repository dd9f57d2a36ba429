// BitSet. One writer at a time.
#include "quarnel/common/bit_set.h"

#include <fmt/format.h>

#include "quarnel/common/binary_serializable.h"
#include "src/util/error.h"

namespace quarnel {

namespace {

// Stores one bit per value in 64-bit words: value / 64 picks the word and value % 64 the bit
// inside it. The member count is kept beside the words, so a change to a word has to adjust len_
// in the same call. Bounds checks look at the word index, not the value, so callers must keep
// values below the maximum themselves.
std::uint32_t num_words(std::uint32_t max_value) {
  // Widened to 64 bits because max_value + 63 could wrap in 32. 0 gives 0 words, 64 gives 1, 65
  // gives 2.
  return static_cast<std::uint32_t>((static_cast<std::uint64_t>(max_value) + 63) / 64);
}

}  // namespace

BitSet BitSet::with_max_value(std::uint32_t max_value) {
  BitSet set;
  set.tinysets_.assign(num_words(max_value), TinySet::empty());
  set.max_value_ = max_value;
  return set;
}

BitSet BitSet::with_max_value_and_full(std::uint32_t max_value) {
  BitSet set;
  set.tinysets_.assign(num_words(max_value), TinySet::full());
  // For 70 the last word keeps 70 % 64 = 6 low bits, matching len_. Multiples of 64 need no mask,
  // and skipping them also keeps back() off the empty vector when max_value is 0.
  if (max_value % 64 != 0) set.tinysets_.back() = TinySet::range_lower(max_value % 64);
  set.len_ = max_value;
  set.max_value_ = max_value;
  return set;
}

void BitSet::insert(std::uint32_t value) {
  const std::uint32_t bucket = value / 64;
  VX_INVARIANT(bucket < tinysets_.size(),
               fmt::format("bit {} outside a set of max value {}", value, max_value_));
  // Inserting a member again returns false here, so duplicates leave the count alone.
  len_ += tinysets_[bucket].insert_mut(value % 64) ? 1 : 0;
}

void BitSet::remove(std::uint32_t value) {
  const std::uint32_t bucket = value / 64;
  VX_INVARIANT(bucket < tinysets_.size(),
               fmt::format("bit {} outside a set of max value {}", value, max_value_));
  len_ -= tinysets_[bucket].remove_mut(value % 64) ? 1 : 0;
}

bool BitSet::contains(std::uint32_t value) const {
  const std::uint32_t bucket = value / 64;
  VX_INVARIANT(bucket < tinysets_.size(),
               fmt::format("bit {} outside a set of max value {}", value, max_value_));
  return tinysets_[bucket].contains(value % 64);
}

std::optional<std::uint32_t> BitSet::first_non_empty_bucket(std::uint32_t bucket) const {
  for (std::size_t i = bucket; i < tinysets_.size(); ++i) {
    if (!tinysets_[i].is_empty()) return static_cast<std::uint32_t>(i);
  }
  return std::nullopt;
}

void BitSet::clear() {
  for (TinySet& word : tinysets_) word.clear();
  len_ = 0;
}

void BitSet::intersect_update(std::span<const std::uint8_t> words) {
  VX_INVARIANT(words.size() >= tinysets_.size() * 8,
               fmt::format("{} bytes cannot hold the {} words of the set", words.size(),
                           tinysets_.size()));
  len_ = 0;
  for (std::size_t i = 0; i < tinysets_.size(); ++i) {
    std::uint64_t other = 0;
    // Goes from the highest byte down, so the first byte ends up lowest whatever the host's byte
    // order.
    for (int b = 7; b >= 0; --b) other = (other << 8) | words[i * 8 + static_cast<std::size_t>(b)];
    tinysets_[i] = tinysets_[i].intersect(TinySet(other));
    len_ += tinysets_[i].len();
  }
}

io::Result<void> BitSet::serialize(Write& writer) const {
  VX_RETURN_IF_ERROR(binary_serialize(max_value_, writer));
  for (TinySet word : tinysets_) VX_RETURN_IF_ERROR(binary_serialize(word.bits(), writer));
  return writer.flush();
}

}  // namespace quarnel
