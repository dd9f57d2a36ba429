// AliveBitSet, write_alive_bitset, intersect_alive_bitsets. Immutable views; thread-safe.
#include "quarnel/src/fastfield/alive_bitset.h"

#include <bit>
#include <vector>

#include <fmt/format.h>

#include "src/util/error.h"

namespace quarnel {

namespace {

// Turns the bytes of a delete file into 64-bit words and answers from them which documents are
// alive. Words are assembled byte by byte, lowest byte first, so the result does not depend on the
// machine's byte order or on alignment. Iteration and intersection both go through the masked form
// of a word, which keeps bits past the last document out of their results. Opening a file,
// converting an in-memory set and intersecting two sets all end in a checked bit set stored with
// its alive count.
std::uint64_t read_word(const OwnedBytes& words, std::uint32_t index) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    value |= static_cast<std::uint64_t>(words[std::size_t{index} * 8 + i]) << (8 * i);
  }
  return value;
}

// The word with the bits at or above max_value cleared.
std::uint64_t masked_word(const ReadOnlyBitSet& set, std::uint32_t index) {
  const std::uint64_t word = read_word(set.words(), index);
  const std::uint64_t first = std::uint64_t{index} * 64;
  if (first + 64 <= set.max_value()) return word;
  // With max_value 70, word 1 starts at 64, so keep is 6 and the shift by 58 leaves the mask 0x3F.
  // Zero is handled apart because shifting a 64-bit value by 64 is undefined.
  const std::uint64_t keep = set.max_value() - first;
  return keep == 0 ? 0 : word & (~std::uint64_t{0} >> (64 - keep));
}

std::uint32_t num_words_of(const ReadOnlyBitSet& set) {
  return static_cast<std::uint32_t>(set.words().len() / 8);
}

// Only a DataCorruption gains the path, and its comment is kept; other errors, or a call without a
// path, pass through unchanged.
QuarnelError with_path(QuarnelError error, const std::optional<std::string>& path) {
  const DataCorruption* corruption = error.get_if<DataCorruption>();
  if (corruption == nullptr || !path) return error;
  return QuarnelError(DataCorruption(*path, corruption->comment));
}

}  // namespace

// The iterator keeps only the pointer, so the bit set must outlive it and stay in place.
AliveDocIter::AliveDocIter(const ReadOnlyBitSet* bitset)
    : bitset_(bitset), num_words_(num_words_of(*bitset)) {
  if (num_words_ > 0) current_ = load_word(0);
}

std::uint64_t AliveDocIter::load_word(std::uint32_t index) const {
  return masked_word(*bitset_, index);
}

std::optional<std::uint32_t> AliveDocIter::next() {
  while (current_ == 0) {
    // Comparing the following index also ends a set without words, whose current_ is still 0.
    if (word_index_ + 1 >= num_words_) return std::nullopt;
    current_ = load_word(++word_index_);
  }
  const auto bit = static_cast<std::uint32_t>(std::countr_zero(current_));
  // Clears the lowest set bit so that each document is returned once: 0b101 gives bit 0, becomes
  // 0b100, then gives bit 2.
  current_ &= current_ - 1;
  return word_index_ * 64 + bit;
}

Result<AliveBitSet> AliveBitSet::open(OwnedBytes bytes, std::uint32_t expected_max_doc,
                                      std::optional<std::string> path) {
  auto bitset = ReadOnlyBitSet::open(std::move(bytes));
  if (!bitset) return std::unexpected(with_path(std::move(bitset).error(), path));
  // A file can be well formed and still cover a different number of documents than the segment, so
  // this check follows the parsing.
  if (bitset->max_value() != expected_max_doc) {
    const std::string comment =
        fmt::format("Delete file covers {} documents but its segment has {}",
                    bitset->max_value(), expected_max_doc);
    return std::unexpected(QuarnelError(DataCorruption(path, comment)));
  }
  const auto num_alive = static_cast<std::uint32_t>(bitset->len());
  return AliveBitSet(std::move(*bitset), num_alive);
}

AliveBitSet AliveBitSet::from_bitset(const BitSet& bitset) {
  VecWrite out;
  VX_INVARIANT(bitset.serialize(out).has_value(), "writing into memory cannot fail");
  auto view = ReadOnlyBitSet::open(OwnedBytes::from_vec(std::move(out).into_bytes()));
  VX_INVARIANT(view.has_value(), "a serialized bit set reads back");
  const auto num_alive = static_cast<std::uint32_t>(view->len());
  return AliveBitSet(std::move(*view), num_alive);
}

AliveBitSet AliveBitSet::for_test_from_deleted_docs(std::span<const std::uint32_t> deleted,
                                                    std::uint32_t max_doc) {
  BitSet alive = BitSet::with_max_value_and_full(max_doc);
  for (const std::uint32_t doc : deleted) {
    VX_INVARIANT(doc < max_doc, "a deleted document lies past the segment");
    alive.remove(doc);
  }
  return from_bitset(alive);
}

io::Result<void> write_alive_bitset(const BitSet& alive, Write& writer) {
  return alive.serialize(writer);
}

AliveBitSet intersect_alive_bitsets(const AliveBitSet& left, const AliveBitSet& right) {
  const ReadOnlyBitSet& a = left.bitset();
  const ReadOnlyBitSet& b = right.bitset();
  // Equal lengths let the loop below pair the words of both sets by index.
  VX_INVARIANT(a.max_value() == b.max_value() && a.words().len() == b.words().len(),
               fmt::format("alive sets of {} and {} documents ({} and {} bytes) cannot be "
                           "intersected",
                           a.max_value(), b.max_value(), a.words().len(), b.words().len()));
  const std::uint32_t num_words = num_words_of(a);
  std::vector<std::uint8_t> bytes;
  bytes.reserve(4 + std::size_t{num_words} * 8);
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<std::uint8_t>(a.max_value() >> (8 * i)));
  std::uint32_t num_alive = 0;
  for (std::uint32_t w = 0; w < num_words; ++w) {
    // Both sides are masked before the AND, so stray bits are neither counted nor written to the
    // new set.
    const std::uint64_t word = masked_word(a, w) & masked_word(b, w);
    num_alive += static_cast<std::uint32_t>(std::popcount(word));
    for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
  }
  auto view = ReadOnlyBitSet::open(OwnedBytes::from_vec(std::move(bytes)));
  VX_INVARIANT(view.has_value(), "an intersection of two checked sets reads back");
  return AliveBitSet(std::move(*view), num_alive);
}

}  // namespace quarnel
