// AliveBitSet: the read view of a segment's delete file (u32 max_value, then one u64 word per 64
// documents, a set bit meaning alive), checked against the segment it belongs to when opened;
// write_alive_bitset writes that file's body and intersect_alive_bitsets combines two views.
// Immutable; safe to share between threads. An AliveDocIter belongs to one thread.
// Byte layout: doc/quarnel-columnar.md.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "quarnel/common/bit_set.h"
#include "quarnel/common/io_error.h"
#include "quarnel/common/owned_bytes.h"
#include "quarnel/common/write.h"
#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/core/read_only_bit_set.h"

namespace quarnel {

// The alive documents of a set in increasing order, read word by word.
class AliveDocIter {
 public:
  explicit AliveDocIter(const ReadOnlyBitSet* bitset);
  std::optional<std::uint32_t> next();

 private:
  std::uint64_t load_word(std::uint32_t index) const;

  const ReadOnlyBitSet* bitset_;
  std::uint32_t num_words_ = 0;
  std::uint32_t word_index_ = 0;
  std::uint64_t current_ = 0;
};

class AliveBitSet {
 public:
  // A view of a checked bit set; the alive count is the number of its members.
  explicit AliveBitSet(ReadOnlyBitSet bitset)
      : bitset_(std::move(bitset)), num_alive_docs_(static_cast<std::uint32_t>(bitset_.len())) {}
  // All of `max_doc` documents alive except `deleted` (each below max_doc).
  static AliveBitSet for_test_from_deleted_docs(std::span<const std::uint32_t> deleted,
                                                std::uint32_t max_doc);

  // The delete file's bytes without the engine footer. Refused with DataCorruption (naming
  // `path` when given): fewer than 4 bytes, a word area that is not a multiple of 8 bytes, a
  // word count other than ceil(max_value / 64), and a max_value other than the segment's
  // `expected_max_doc`. Bits at or above max_value are ignored.
  [[nodiscard]] static Result<AliveBitSet> open(OwnedBytes bytes, std::uint32_t expected_max_doc,
                                                std::optional<std::string> path = std::nullopt);
  // The view of an in-memory set (its serialization, read back).
  static AliveBitSet from_bitset(const BitSet& bitset);

  // Bit row % 8 of byte row / 8 of the words; false for rows at or above max_value, so a
  // lookup never reads outside the bytes.
  bool is_alive(std::uint32_t row) const { return bitset_.contains(row); }
  bool is_deleted(std::uint32_t row) const { return !is_alive(row); }
  std::uint32_t num_alive_docs() const { return num_alive_docs_; }
  std::uint32_t max_value() const { return bitset_.max_value(); }
  AliveDocIter iter_alive() const { return AliveDocIter(&bitset_); }
  const ReadOnlyBitSet& bitset() const { return bitset_; }

 private:
  friend AliveBitSet intersect_alive_bitsets(const AliveBitSet&, const AliveBitSet&);
  AliveBitSet(ReadOnlyBitSet bitset, std::uint32_t num_alive_docs)
      : bitset_(std::move(bitset)), num_alive_docs_(num_alive_docs) {}

  ReadOnlyBitSet bitset_;
  std::uint32_t num_alive_docs_;
};

// The delete file's body: the set's serialization (u32 max_value, every word as u64), then a
// flush. The writer's errors are returned.
[[nodiscard]] io::Result<void> write_alive_bitset(const BitSet& alive, Write& writer);

// The documents alive in both sets, with their count: a word-wise AND. Sets of different
// max_value or length are a broken invariant (InvariantViolation); open() refuses files that
// could lead there.
AliveBitSet intersect_alive_bitsets(const AliveBitSet& left, const AliveBitSet& right);

}  // namespace quarnel
