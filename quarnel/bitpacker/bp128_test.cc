// Tests of the BP128 block codec: the lane layout against a bit-by-bit reference and a pinned
// fixture, identical bytes from the SSE2 and scalar kernels at every width, and the fused
// delta, minus-one and prefix-sum decodings.
#include "quarnel/bitpacker/bp128.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <vector>

namespace quarnel::bitpacker {
namespace {

using Block = std::array<std::uint32_t, kBlockLen>;
using Bytes = std::vector<std::uint8_t>;

constexpr Bp128Isa kIsas[] = {Bp128Isa::kScalar, Bp128Isa::kSse2};

// The layout read literally: value i is value i / 4 of lane i % 4, at bits j*w.. of the lane's
// stream; word k of lane l is at bytes 16k + 4l, little-endian.
Bytes reference_pack(const Block& values, unsigned w) {
  Bytes out(16 * w, 0);
  for (unsigned i = 0; i < kBlockLen; ++i) {
    const unsigned lane = i % 4;
    for (unsigned b = 0; b < w; ++b) {
      if (((values[i] >> b) & 1) == 0) continue;
      const unsigned stream_bit = (i / 4) * w + b;
      const unsigned word = stream_bit / 32;
      const unsigned bit = stream_bit % 32;
      out[16 * word + 4 * lane + bit / 8] |= static_cast<std::uint8_t>(1u << (bit % 8));
    }
  }
  return out;
}

Block random_block(std::mt19937& rng, unsigned w) {
  Block b{};
  const std::uint32_t mask = w == 32 ? ~0u : (1u << w) - 1;
  for (auto& v : b) v = rng() & mask;
  if (w > 0) b[rng() % kBlockLen] = mask;  // the width is reached
  return b;
}

TEST(Bp128, LaneLayoutFixture) {
  Block values{};
  for (unsigned i = 0; i < kBlockLen; ++i) values[i] = i & 0xF;
  BlockEncoder encoder;
  const EncodedBlock block = encoder.compress_block_unsorted(values);
  ASSERT_EQ(block.num_bits, 4);
  ASSERT_EQ(block.bytes.size(), 64u);
  const Bytes first_word(block.bytes.begin(), block.bytes.begin() + 16);
  EXPECT_EQ(first_word, (Bytes{0x40, 0xC8, 0x40, 0xC8, 0x51, 0xD9, 0x51, 0xD9, 0x62, 0xEA, 0x62,
                               0xEA, 0x73, 0xFB, 0x73, 0xFB}));
}

TEST(Bp128, EveryWidthRoundTripsWithIdenticalBytesFromBothKernels) {
  const unsigned seed = 128;
  std::mt19937 rng(seed);
  for (unsigned w = 0; w <= 32; ++w) {
    for (int round = 0; round < 20; ++round) {
      const Block values = random_block(rng, w);
      ASSERT_EQ(block_num_bits(values), w);
      const Bytes expected = reference_pack(values, w);
      for (Bp128Isa isa : kIsas) {
        Bytes packed(kMaxPackedBlockLen + 16, 0xAA);
        bp128::pack(isa, static_cast<std::uint8_t>(w), values.data(), packed.data());
        ASSERT_EQ(Bytes(packed.begin(), packed.begin() + 16 * w), expected)
            << "width " << w << " isa " << int(isa) << " seed " << seed;
        ASSERT_EQ(packed[16 * w], 0xAA) << "nothing written past 16 * w bytes";
        Block back{};
        bp128::unpack(isa, static_cast<std::uint8_t>(w), packed.data(), back.data());
        ASSERT_EQ(back, values) << "width " << w << " isa " << int(isa);
      }
    }
  }
}

TEST(Bp128, StrictlySortedBlocksKeepTheirDocuments) {
  const unsigned seed = 7;
  std::mt19937 rng(seed);
  // (previous, largest gap): the first block of a term (none before, first doc 0 or not) and
  // later blocks, with gaps up to the full 32-bit range.
  const std::pair<std::uint32_t, std::uint32_t> cases[] = {
      {0xFFFFFFFFu, 0}, {0xFFFFFFFFu, 3}, {0xFFFFFFFFu, 1000}, {127, 1}, {5000, 1 << 20}};
  for (auto [previous, largest_gap] : cases) {
    Block docs{};
    std::uint32_t d = previous;
    for (auto& v : docs) v = d += 1 + (largest_gap == 0 ? 0 : rng() % (largest_gap + 1));
    for (Bp128Isa isa : kIsas) {
      BlockEncoder encoder(isa);
      const EncodedBlock block = encoder.compress_block_strictly_sorted(docs, previous);
      if (largest_gap == 0) {
        EXPECT_EQ(block.num_bits, 0) << "consecutive documents pack to nothing";
      }
      const Bytes bytes(block.bytes.begin(), block.bytes.end());
      for (Bp128Isa dec_isa : kIsas) {
        BlockDecoder decoder(dec_isa);
        EXPECT_EQ(decoder.uncompress_block_strictly_sorted(bytes, previous, block.num_bits),
                  bytes.size());
        EXPECT_EQ(decoder.output_len(), kBlockLen);
        EXPECT_TRUE(std::equal(docs.begin(), docs.end(), decoder.full_output()))
            << "previous " << previous << " isa " << int(isa) << "/" << int(dec_isa);
      }
    }
  }
}

TEST(Bp128, MinusOneFrequenciesAndPlainPrefixSums) {
  std::mt19937 rng(3);
  Block freqs{};
  for (auto& f : freqs) f = 1 + rng() % 300;
  Block ones;
  ones.fill(1);
  for (Bp128Isa isa : kIsas) {
    BlockEncoder encoder(isa);
    EXPECT_EQ(encoder.compress_block_minus_one(ones).num_bits, 0) << "all-1 frequencies";
    const EncodedBlock block = encoder.compress_block_minus_one(freqs);
    const Bytes bytes(block.bytes.begin(), block.bytes.end());
    BlockDecoder decoder(isa);
    decoder.uncompress_block_unsorted(bytes, block.num_bits, true);
    EXPECT_TRUE(std::equal(freqs.begin(), freqs.end(), decoder.full_output()));
    // The same bytes as plain gaps from 10: prefix sums without the + 1.
    decoder.uncompress_block_sorted(bytes, 10, block.num_bits);
    std::uint32_t expected = 10;
    for (std::size_t i = 0; i < kBlockLen; ++i) {
      expected += freqs[i] - 1;
      ASSERT_EQ(decoder.output(i), expected) << i;
    }
  }
}

TEST(BlockDecoder, VIntBlocksPadAndNeverReadPastTheirBytes) {
  BlockDecoder decoder = BlockDecoder::with_val(7);
  EXPECT_EQ(decoder.output_len(), 0u);
  EXPECT_EQ(decoder.output(127), 7u);
  // Gaps 3, 200, 1 from offset 10; the bytes hold three VInts of the four asked for.
  const Bytes gaps = {0x83, 0x48, 0x81, 0x81};
  EXPECT_EQ(decoder.uncompress_vint_sorted(gaps, 10, 4, 99), 4u);
  EXPECT_EQ(decoder.output_len(), 4u);
  EXPECT_EQ(std::vector<std::uint32_t>(decoder.full_output(), decoder.full_output() + 5),
            (std::vector<std::uint32_t>{13, 213, 214, 99, 99}));
  decoder.uncompress_vint_unsorted_until_end(gaps);
  EXPECT_EQ(decoder.output_len(), 3u);
  EXPECT_EQ(decoder.output_array()[1], 200u);
  EXPECT_EQ(decoder.output(3), 0u);
  const Bytes cut = {0x05, 0x05};  // no last byte
  decoder.uncompress_vint_unsorted(cut, 2, 1);
  EXPECT_EQ(decoder.output(0), 1u);
}

}  // namespace
}  // namespace quarnel::bitpacker
