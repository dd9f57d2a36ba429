// Tests of the seeded stream: the ChaCha block function against its published
// test vector, golden normals that freeze the stream, the ziggurat tables,
// the fixed exp/log and the shape of the normal distribution.
// Single-threaded.
#include "src/vector/muvera/rng.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <vector>

#include <gtest/gtest.h>

namespace vorbix {
namespace {

TEST(ChaChaTest, BlockFunctionMatchesThePublishedVector) {
  // The quarter round's and the 20-round block's vectors from the ChaCha
  // standard (key 00..1f, block counter 1, nonce 00000009 0000004a 00000000).
  std::array<uint32_t, 16> in = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574,
                                 0x03020100, 0x07060504, 0x0b0a0908, 0x0f0e0d0c,
                                 0x13121110, 0x17161514, 0x1b1a1918, 0x1f1e1d1c,
                                 0x00000001, 0x09000000, 0x4a000000, 0x00000000};
  const std::array<uint32_t, 16> want = {0xe4e7f110, 0x15593bd1, 0x1fdd0f50, 0xc47120a3,
                                         0xc7f4d1c7, 0x0368c033, 0x9aaa2204, 0x4e6cd4c3,
                                         0x466482d2, 0x09aa9f07, 0x05d7c214, 0xa2028bd9,
                                         0xd19c12b5, 0xb94e16de, 0xe883d0cb, 0x4e3c50a2};
  EXPECT_EQ(chacha_block(in, 20), want);
}

TEST(ChaChaTest, StreamIsKeyedByPcg32AndCountsBlocks) {
  auto rng = ChaCha12Rng::seed_from_u64(42);
  uint64_t state = 42;
  for (uint32_t word : rng.key()) {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    EXPECT_EQ(word, pcg32_output(state));
  }
  // Word i of block b is the 12-round block function over counter b.
  std::array<uint32_t, 16> in = {0x61707865, 0x3320646e, 0x79622d32, 0x6b206574};
  std::copy(rng.key().begin(), rng.key().end(), in.begin() + 4);
  std::vector<uint32_t> want;
  for (uint32_t block = 0; block < 3; ++block) {
    in[12] = block;
    auto out = chacha_block(in, 12);
    want.insert(want.end(), out.begin(), out.end());
  }
  std::vector<uint32_t> got;
  for (int i = 0; i < 48; ++i) got.push_back(rng.next_u32());
  EXPECT_EQ(got, want);
}

// The stream is frozen: planes are never stored and a reopened store redraws
// them from its seed. Changing any value here breaks every stored encoding.
TEST(SeededNormalsTest, GoldenValues) {
  struct Case {
    uint64_t seed;
    uint64_t bits[16];
  };
  const Case cases[] = {
      {0ULL,
       {0x3fb6378784ba0d8eULL, 0x3ff4601921402077ULL, 0xbff19165d245ac57ULL,
        0x3fd241906ab34406ULL, 0xbff6b7c7e4bf1582ULL, 0xbfddf43105c6bae0ULL,
        0xbfef6bd9187f9d22ULL, 0x3fe9ffc931053631ULL, 0xbfd66fbc55eb1859ULL,
        0xbfe910ba303eedbdULL, 0x3ff22218b94f70a3ULL, 0x3ff798a792dd7317ULL,
        0xbfb456cd00335e79ULL, 0xbfe5af5beb29a654ULL, 0xbfe95a407a7b7970ULL,
        0xc00108eab3a2f5bcULL}},
      {42ULL,
       {0x3ff252e1898cead9ULL, 0x400053ae53d0eb32ULL, 0x3ff7338721784140ULL,
        0xbfe0d819f8f7e99eULL, 0x3f7e1c7d038ee6d6ULL, 0x3fceee2f827c774eULL,
        0x3ffa3a7fecb52ec8ULL, 0xbfe932cac10cdf2dULL, 0xbfcc6388156da148ULL,
        0xbfe1460dad54b0ebULL, 0xbf8ae7a28064b848ULL, 0xbffcaeb212babe84ULL,
        0x3ff5e7d97f1ccf56ULL, 0xbfbe4ed1f7e1fb63ULL, 0x3ff871b5d6b3d84eULL,
        0x3ff2e64875a8c86bULL}},
      {18446744073709551615ULL,
       {0x3ff1d765915b3450ULL, 0x3fd3273f03d41ab7ULL, 0xbfe3a6d11cc3cc67ULL,
        0xbffa941d9b8bb9a7ULL, 0xbfe8e7da1ec02b57ULL, 0x3fe4296fc75e1f35ULL,
        0xbfe2378a1f27350cULL, 0xbfd05571bb41c2d5ULL, 0x3fe810c451e4d82dULL,
        0xbfafdaf617cb3843ULL, 0xbff6d3277b35909bULL, 0xbff434c6787391a7ULL,
        0x3feb2c6a6f83751fULL, 0xbf83f1aabf5357e8ULL, 0xbff437a327a01705ULL,
        0xbfe1f0285f94cf2bULL}},
  };
  for (const Case& c : cases) {
    auto rng = ChaCha12Rng::seed_from_u64(c.seed);
    for (int i = 0; i < 16; ++i) {
      double v = sample_standard_normal(rng);
      EXPECT_EQ(std::bit_cast<uint64_t>(v), c.bits[i]) << "seed " << c.seed << " value " << i
                                                       << " = " << v;
    }
  }
}

TEST(SeededNormalsTest, ZigguratTablesAreConsistent) {
  const double r = kZigguratTailStart, v = kZigguratLayerArea;
  EXPECT_EQ(kZigguratX[1], r);
  EXPECT_EQ(kZigguratX[kZigguratLayers], 0.0);
  EXPECT_EQ(kZigguratF[kZigguratLayers], 1.0);
  EXPECT_NEAR(kZigguratX[0] * kZigguratF[1], v, v * 1e-13);
  // Base layer: the rectangle under f(r) plus the tail integral.
  EXPECT_NEAR(r * kZigguratF[1] + std::sqrt(M_PI / 2) * std::erfc(r / std::sqrt(2.0)), v, 1e-15);
  for (int i = 1; i < kZigguratLayers; ++i) {
    EXPECT_LT(kZigguratX[i + 1], kZigguratX[i]) << i;
    EXPECT_NEAR(kZigguratF[i], std::exp(-0.5 * kZigguratX[i] * kZigguratX[i]), 1e-15) << i;
    EXPECT_NEAR(kZigguratX[i] * (kZigguratF[i + 1] - kZigguratF[i]), v, v * 1e-9) << i;
  }
}

TEST(SeededNormalsTest, FixedExpAndLogAreAccurate) {
  // The system library serves only as the oracle here.
  for (double x = -745.0; x <= 709.0; x += 0.37) {
    double want = std::exp(x);
    if (want < 1e-300) continue;  // subnormal results: only checked loosely below
    EXPECT_NEAR(fixed_exp(x), want, want * 4e-16) << x;
  }
  for (double x = -7.0; x <= 0.0; x += 1.0 / 1024) {
    EXPECT_NEAR(fixed_exp(x), std::exp(x), std::exp(x) * 3e-16) << x;
  }
  EXPECT_EQ(fixed_exp(0.0), 1.0);
  EXPECT_EQ(fixed_exp(-1e6), 0.0);
  EXPECT_TRUE(std::isinf(fixed_exp(1e6)));
  EXPECT_TRUE(std::isnan(fixed_exp(NAN)));
  EXPECT_NEAR(fixed_exp(-740.0), std::exp(-740.0), 1e-323);

  for (double x : {1.0, 0.5, 2.0, 1e-300, 5e-324, 0.999999999, 1.0000001, 3.0, 1e300}) {
    EXPECT_NEAR(fixed_log(x), std::log(x), std::abs(std::log(x)) * 3e-16 + 1e-300) << x;
  }
  for (double u = 0x1p-53; u <= 1.0; u *= 1.0137) {
    EXPECT_NEAR(fixed_log(u), std::log(u), std::abs(std::log(u)) * 3e-16 + 1e-17) << u;
  }
  EXPECT_EQ(fixed_log(1.0), 0.0);
  EXPECT_TRUE(std::isinf(fixed_log(0.0)) && fixed_log(0.0) < 0);
  EXPECT_TRUE(std::isnan(fixed_log(-1.0)));
  EXPECT_TRUE(std::isnan(fixed_log(NAN)));
  EXPECT_TRUE(std::isinf(fixed_log(INFINITY)));
}

TEST(SeededNormalsTest, DistributionIsStandardNormal) {
  const int n = 1'000'000;
  auto rng = ChaCha12Rng::seed_from_u64(7);
  std::vector<double> xs(n);
  double sum = 0, sum_sq = 0;
  int beyond_r = 0;
  for (double& x : xs) {
    x = sample_standard_normal(rng);
    sum += x;
    sum_sq += x * x;
    beyond_r += std::abs(x) > kZigguratTailStart ? 1 : 0;
  }
  EXPECT_NEAR(sum / n, 0.0, 0.005);
  EXPECT_NEAR(sum_sq / n, 1.0, 0.005);
  // P(|X| > r) = erfc(r / sqrt 2) ~ 2.58e-4: about 258 hits, sd ~ 16.
  double expected_tail = std::erfc(kZigguratTailStart / std::sqrt(2.0)) * n;
  EXPECT_NEAR(beyond_r, expected_tail, 5 * std::sqrt(expected_tail));
  // Kolmogorov-Smirnov distance to the normal CDF; 1.95 / sqrt(n) is the
  // 0.1 % critical value.
  std::sort(xs.begin(), xs.end());
  double d = 0;
  for (int i = 0; i < n; ++i) {
    double cdf = 0.5 * std::erfc(-xs[i] / std::sqrt(2.0));
    d = std::max({d, std::abs(cdf - double(i) / n), std::abs(cdf - double(i + 1) / n)});
  }
  EXPECT_LT(d, 1.95 / std::sqrt(double(n)));
}

}  // namespace
}  // namespace vorbix
