// Tests of the multi-vector encoder: dimensions and refused settings, the
// planes drawn from the seeded stream, the partition and layout rules, and a
// golden encoding that freezes the whole construction. Single-threaded.
#include "src/vector/muvera/encoder.h"

#include <bit>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "src/distance/ops.h"
#include "src/vector/muvera/rng.h"

namespace vorbix {
namespace {

// Leaves pool_factor and max_tokens unset; create only copies them, so they have no influence on
// the tables or encodings checked here.
MultiVectorConfig Config(uint8_t repetitions, uint8_t partition_bits,
                         std::optional<uint8_t> d_proj, uint64_t seed = 42) {
  MultiVectorConfig c;
  c.repetitions = repetitions;
  c.partition_bits = partition_bits;
  c.d_proj = d_proj;
  c.seed = seed;
  return c;
}

// Deterministic tokens without any random source.
TokenList fixed_tokens(std::size_t count, std::size_t dim) {
  TokenList tokens(count, std::vector<float>(dim));
  for (std::size_t t = 0; t < count; ++t) {
    for (std::size_t d = 0; d < dim; ++d) {
      // The remainder is cast to int before 11 is subtracted, because in size_t a remainder below
      // 11 would wrap instead of going negative. Values run from -11/7 to 11/7: for t = 1, d = 0,
      // 131 % 23 is 16, which gives 5/7.
      tokens[t][d] = static_cast<float>(static_cast<int>((t * 131 + d * 17) % 23) - 11) / 7.0f;
    }
  }
  return tokens;
}

// Hashes the bit patterns and not the numeric values, so a change in the last bit of any float
// shows up, and so does 0.0 turning into -0.0, which operator== on the vectors would let pass.
uint64_t fnv1a(const std::vector<float>& values) {
  uint64_t h = 0xcbf29ce484222325ULL;
  for (float v : values) {
    uint32_t bits = std::bit_cast<uint32_t>(v);
    for (int i = 0; i < 4; ++i) {
      // Shifting takes the bytes from least to most significant, so the hash does not depend on
      // the byte order of the machine.
      h = (h ^ ((bits >> (8 * i)) & 0xff)) * 0x100000001b3ULL;
    }
  }
  return h;
}

TEST(MuveraEncoderTest, Dimensions) {
  struct Case {
    uint64_t token_dim;
    MultiVectorConfig config;
    uint64_t proj_dim, fde_dim;
  };
  // fde_dim is repetitions x 2^partition_bits x proj_dim: 8 x 16 x 16 = 2048 with the projection,
  // 8 x 16 x 128 = 16384 without. The last two cases come close to the u32 limit (255 x 2^24 is
  // 4278190080) but stay cheap, because create draws only the planes and the projection; a buffer
  // of fde_dim floats is first allocated by encode.
  const Case cases[] = {
      {128, Config(8, 4, 16), 16, 2048},
      {128, Config(8, 4, std::nullopt), 128, 16384},
      {128, Config(8, 4, 128), 128, 16384},  // d_proj equal to token_dim is accepted
      {3, Config(1, 0, std::nullopt), 3, 3},
      {1, Config(1, 31, std::nullopt), 1, uint64_t{1} << 31},
      {1, Config(255, 24, 1), 1, uint64_t{255} << 24},
  };
  for (const Case& c : cases) {
    auto e = MuveraEncoder::create(c.token_dim, c.config);
    ASSERT_TRUE(e.has_value()) << e.error().message;
    EXPECT_EQ(e->proj_dim(), c.proj_dim);
    EXPECT_EQ(e->fde_dimension(), c.fde_dim);
    EXPECT_EQ(e->token_dimension(), c.token_dim);
    EXPECT_EQ(e->config(), c.config);
  }
}

TEST(MuveraEncoderTest, RefusedSettings) {
  struct Case {
    uint64_t token_dim;
    MultiVectorConfig config;
    std::string error;
  };
  // The message depends on the order of the checks in create. The 2^40 token_dim gets past the
  // fde_dim check because d_proj makes proj_dim 16 and fde_dim only 16. The first drawn count is
  // 16 x 704775171 for the projection plus 8 x 4 x 16 = 512 for the planes; the second is 3 x 2^23
  // for the planes alone.
  const Case cases[] = {
      {128, Config(8, 4, 129), "d_proj (129) cannot exceed token_dim (128)"},
      {128, Config(0, 4, 16), "repetitions must be greater than 0"},
      {128, Config(8, 40, 16), "partition_bits 40 too large: fde_dim would exceed u32::MAX"},
      {128, Config(8, 32, 16), "partition_bits 32 too large: fde_dim would exceed u32::MAX"},
      {1, Config(1, 255, std::nullopt),
       "partition_bits 255 too large: fde_dim would exceed u32::MAX"},
      // 255 x 2^24 x 2 is just above u32::MAX.
      {2, Config(255, 24, std::nullopt),
       "partition_bits 24 too large: fde_dim would exceed u32::MAX"},
      {128, Config(8, 4, 0), "fde_dim must be greater than 0"},
      {0, Config(8, 4, std::nullopt), "fde_dim must be greater than 0"},
      {uint64_t{1} << 40, Config(1, 0, 16),
       "token_dim 1099511627776 too large: must be at most u32::MAX"},
      // The tables drawn at creation are bounded, so that settings read from a
      // damaged file cannot ask for a projection of 45 GB.
      {704775171, Config(8, 4, 16),
       "MUVERA settings too large: the encoder would draw 11276403248 floats (max 16777216)"},
      {uint64_t{1} << 23, Config(1, 3, std::nullopt),
       "MUVERA settings too large: the encoder would draw 25165824 floats (max 16777216)"},
  };
  for (const Case& c : cases) {
    auto e = MuveraEncoder::create(c.token_dim, c.config);
    ASSERT_FALSE(e.has_value()) << c.error;
    EXPECT_EQ(e.error().message, c.error);
    // None of these carries a word that would classify it as a value error.
    EXPECT_EQ(e.error().message.find("dimension"), std::string::npos);
  }
}

TEST(MuveraEncoderTest, PlanesComeFromTheSeededStream) {
  const uint64_t seed = 18446744073709551615ULL;  // the projection seed wraps to 999,999
  auto e = MuveraEncoder::create(4, Config(2, 3, 2, seed));
  ASSERT_TRUE(e.has_value());
  auto projection = ChaCha12Rng::seed_from_u64(999'999);
  const float scale = 1.0f / std::sqrt(2.0f);
  // One generator runs on through all projection rows, so the values must be consumed row by row,
  // as create fills them. Each draw is narrowed to float before scaling; scaling in double first
  // could round differently and break the exact comparison.
  for (std::size_t i = 0; i < 2; ++i) {
    const TokenView row = *e->projection_row(i);
    for (float v : row) {
      EXPECT_EQ(v, static_cast<float>(sample_standard_normal(projection)) * scale);
    }
  }
  // Unlike the projection, each repetition starts its own generator, and the planes of that
  // repetition share it in order of j.
  for (std::size_t r = 0; r < 2; ++r) {
    auto planes = ChaCha12Rng::seed_from_u64(seed + r);  // seed + 1 wraps to 0
    for (std::size_t j = 0; j < 3; ++j) {
      for (float v : e->hyperplane(r, j)) {
        EXPECT_EQ(v, static_cast<float>(sample_standard_normal(planes)));
      }
    }
  }
  // Without d_proj the projection table stays empty, which projection_row reports as nullopt for
  // any index.
  auto plain = MuveraEncoder::create(4, Config(1, 1, std::nullopt));
  EXPECT_FALSE(plain->projection_row(0).has_value());
}

TEST(MuveraEncoderTest, TokensLandInTheirGrayCodedPartition) {
  const std::size_t dim = 5;
  auto e = MuveraEncoder::create(dim, Config(3, 3, std::nullopt, 9));
  ASSERT_TRUE(e.has_value());
  const TokenList tokens = fixed_tokens(7, dim);
  const auto views = token_views(tokens);
  // Expected sums computed token by token from the planes.
  std::vector<float> want(e->fde_dimension(), 0.0f);
  // Repeats the bucket rule of encode with plain indexing. With 3 planes there are 8 partitions
  // per repetition, hence r * 8.
  for (std::size_t r = 0; r < 3; ++r) {
    for (const auto& x : views) {
      uint32_t code = 0;
      for (std::size_t j = 0; j < 3; ++j) {
        code = code * 2 + (distance::dot_product(e->hyperplane(r, j), x) > 0.0f ? 1 : 0);
      }
      // The Gray code makes consecutive codes differ in one bit: 3 becomes 2 (010) and 4 becomes 6
      // (110). A token with code 5 lands in partition 7, so for r = 1 and d = 2 its value goes to
      // index (8 + 7) * 5 + 2 = 77.
      uint32_t partition = code ^ (code >> 1);
      for (std::size_t d = 0; d < dim; ++d) want[(r * 8 + partition) * dim + d] += x[d];
    }
  }
  // Exact equality holds because both sides add the tokens in the same order and use the same dot
  // kernel; summing in another order could change the last bits.
  EXPECT_EQ(e->encode_query(views), want);
}

TEST(MuveraEncoderTest, AggregationModes) {
  const std::size_t dim = 6;
  const TokenList tokens = fixed_tokens(3, dim);
  const auto views = token_views(tokens);
  // One partition: the document block is the mean, the query block the sum.
  auto flat = MuveraEncoder::create(dim, Config(2, 0, std::nullopt));
  ASSERT_TRUE(flat.has_value());
  std::vector<float> sum(dim, 0.0f), mean(dim);
  for (const auto& t : tokens) {
    for (std::size_t d = 0; d < dim; ++d) sum[d] += t[d];
  }
  // Multiplies by the reciprocal as encode does, since dividing by 3 may round differently and the
  // comparison is exact.
  for (std::size_t d = 0; d < dim; ++d) mean[d] = sum[d] * (1.0f / 3.0f);
  // With no planes, every token falls into partition 0 of both repetitions, so the expected
  // encoding is the same block twice.
  std::vector<float> sum2 = sum, mean2 = mean;
  sum2.insert(sum2.end(), sum.begin(), sum.end());
  mean2.insert(mean2.end(), mean.begin(), mean.end());
  EXPECT_EQ(flat->encode_query(views), sum2);
  EXPECT_EQ(flat->encode_document(views), mean2);

  // A one-token document encodes like the same token as a query.
  auto e = MuveraEncoder::create(dim, Config(4, 3, 4));
  ASSERT_TRUE(e.has_value());
  const auto one = std::span(views).first(1);
  // With a single token every occupied cell has a count of 1, so averaging multiplies by 1.0 and
  // leaves the sum unchanged.
  EXPECT_EQ(e->encode_document(one), e->encode_query(one));
  // No tokens still gives a vector of full length, so callers need no special size for an empty
  // set.
  EXPECT_EQ(e->encode_document({}), std::vector<float>(e->fde_dimension(), 0.0f));
  EXPECT_EQ(e->encode_query({}), std::vector<float>(e->fde_dimension(), 0.0f));
}

TEST(MuveraEncoderTest, EqualSettingsEncodeIdentically) {
  const TokenList tokens = fixed_tokens(9, 32);
  const auto views = token_views(tokens);
  auto a = MuveraEncoder::create(32, Config(5, 4, 8, 1234));
  auto b = MuveraEncoder::create(32, Config(5, 4, 8, 1234));
  // Repetition seeds are seed + r, so 1234 and 1235 share four of their five plane seeds, each
  // shifted by one repetition. The encodings still differ, as the blocks are shifted and the
  // projections come from different seeds.
  auto c = MuveraEncoder::create(32, Config(5, 4, 8, 1235));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(a->encode_document(views), b->encode_document(views));
  EXPECT_EQ(a->encode_query(views), b->encode_query(views));
  EXPECT_NE(a->encode_document(views), c->encode_document(views));
}

// Freezes generator, projection, partitioning and layout together: stores
// hold encodings made with these planes.
TEST(MuveraEncoderTest, GoldenEncoding) {
  // This seed also covers wrapping: the projection seed and those of repetitions 1 to 7 all pass
  // the 64-bit limit.
  auto e = MuveraEncoder::create(128, Config(8, 4, 16, 18446744073709551615ULL));
  ASSERT_TRUE(e.has_value());
  const TokenList tokens = fixed_tokens(5, 128);
  const auto views = token_views(tokens);
  // Each hash covers all 8 x 16 x 16 = 2048 floats. A mismatch means that new encodings no longer
  // agree with those already stored, so the constants cannot simply be updated to make the test
  // pass.
  EXPECT_EQ(fnv1a(e->encode_document(views)), 4315014564244877177ULL);
  EXPECT_EQ(fnv1a(e->encode_query(views)), 5105944775771503562ULL);
}

}  // namespace
}  // namespace vorbix
