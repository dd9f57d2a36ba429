// AliveBitSet: the live documents of one segment, a read view over the checked bit set of its
// delete file (bit doc % 8 of byte doc / 8 set means alive). Documents at or past the set's
// max_value are never alive, so a lookup cannot read outside the bytes. Immutable; safe to
// share between search threads.
#pragma once

#include <cstdint>
#include <span>

#include "quarnel/src/core/read_only_bit_set.h"

namespace quarnel {

class AliveBitSet {
 public:
  explicit AliveBitSet(ReadOnlyBitSet bitset)
      : bitset_(std::move(bitset)), num_alive_docs_(static_cast<std::uint32_t>(bitset_.len())) {}
  // All of `max_doc` documents alive except `deleted` (each below max_doc).
  static AliveBitSet for_test_from_deleted_docs(std::span<const std::uint32_t> deleted,
                                                std::uint32_t max_doc);

  bool is_alive(std::uint32_t doc) const { return bitset_.contains(doc); }
  std::uint32_t num_alive_docs() const { return num_alive_docs_; }
  const ReadOnlyBitSet& bitset() const { return bitset_; }

 private:
  ReadOnlyBitSet bitset_;
  std::uint32_t num_alive_docs_;
};

}  // namespace quarnel
