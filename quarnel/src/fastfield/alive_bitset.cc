// AliveBitSet. See alive_bitset.h.
#include "quarnel/src/fastfield/alive_bitset.h"

#include <vector>

#include "src/util/error.h"

namespace quarnel {

AliveBitSet AliveBitSet::for_test_from_deleted_docs(std::span<const std::uint32_t> deleted,
                                                    std::uint32_t max_doc) {
  const std::size_t num_words = (static_cast<std::size_t>(max_doc) + 63) / 64;
  std::vector<std::uint8_t> bytes(4 + 8 * num_words, 0);
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(max_doc >> (8 * i));
  for (std::uint32_t doc = 0; doc < max_doc; ++doc) bytes[4 + doc / 8] |= std::uint8_t(1u << (doc % 8));
  for (const std::uint32_t doc : deleted) {
    VX_INVARIANT(doc < max_doc, "a deleted document lies past the segment");
    bytes[4 + doc / 8] &= static_cast<std::uint8_t>(~(1u << (doc % 8)));
  }
  auto bitset = ReadOnlyBitSet::open(OwnedBytes::from_vec(std::move(bytes)));
  VX_INVARIANT(bitset.has_value(), "the alive bit set built for a test does not open");
  return AliveBitSet(std::move(*bitset));
}

}  // namespace quarnel
