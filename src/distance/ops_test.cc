// Distance kernels: golden values whose rounding pins the chunked operation
// order, bit identity of every tier this processor has with the default tier,
// tier selection, and the distances built on the kernels.
#include "src/distance/ops.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <vector>

#include "src/distance/tiers.h"
#include "src/util/cpu.h"
#include "src/util/test_seed.h"

namespace vorbix::distance {
namespace {

constexpr float kTwo24 = 16777216.0f;  // 2^24: adding 1 to it is a tie

uint32_t bits(float x) { return std::bit_cast<uint32_t>(x); }

// Bit equality, with every NaN equal to every NaN.
bool same(float x, float y) { return (std::isnan(x) && std::isnan(y)) || bits(x) == bits(y); }

std::vector<Tier> available_tiers() {
  std::vector<Tier> tiers;
  for (Tier t : kAllTiers) {
    if (tier_available(t, util::cpu_features())) tiers.push_back(t);
  }
  return tiers;
}

// The plain loop the chunked algorithm must differ from on the golden inputs.
float naive_dot(const std::vector<float>& a, const std::vector<float>& b) {
  float r = -0.0f;
  for (std::size_t i = 0; i < a.size(); ++i) r = r + a[i] * b[i];
  return r;
}

struct Golden {
  const char* name;
  std::vector<float> a;
  std::vector<float> b;
  float dot;
};

// Products are exact except those of q = 1 + 2^-12 with itself
// (1 + 2^-11 + 2^-24, which a separate multiply rounds to 1 + 2^-11).
std::vector<Golden> goldens() {
  const float q = 1.0f + 0x1p-12f;
  std::vector<Golden> out;
  // Four lanes summed in order: 2^24 + 1 ties to 2^24, - 2^24 gives 0, - 1
  // gives -1 (a tree gives 0, reversed lanes 1); the remainder then fuses
  // q*q - 1 = 2^-11 + 2^-24 exactly (a separate multiply gives 2^-11).
  out.push_back({"length 5", {kTwo24, 1, -kTwo24, -1, q}, {1, 1, 1, 1, q}, 0x1p-11f + 0x1p-24f});
  // One 16-lane chunk in accumulator 0: the lanes absorb the fourteen 1s into
  // 2^24, so the sum is 2^24 - (2^24 - 2) = 2. Eight lanes give 15, four 13,
  // a tree 15.
  {
    std::vector<float> a(16, 1.0f);
    a[0] = kTwo24;
    a[15] = -(kTwo24 - 2);
    out.push_back({"length 16", a, std::vector<float>(16, 1.0f), 2.0f});
  }
  // Four 16-lane chunks, one per accumulator, remainder 6. Lane 0 combines
  // ((2^24 + 1) + 1) - 2^24 = 0 (pairing the accumulators gives 1); lane 1 is
  // -1 + RN(q*q) = 2^-11 (one fused accumulator would keep 2^-24 more); lane 2
  // is -1. Lane sum -1 + 2^-11, then the remainder fuses q*q onto it:
  // 2^-10 + 2^-24.
  {
    std::vector<float> a(70, 0.0f), b(70, 1.0f);
    a[0] = kTwo24;
    a[16] = 1;
    a[32] = 1;
    a[48] = -kTwo24;
    a[1] = -1;
    a[17] = q;
    b[17] = q;
    a[2] = -1;
    a[64] = q;
    b[64] = q;
    out.push_back({"length 70", a, b, 0x1p-10f + 0x1p-24f});
  }
  return out;
}

TEST(KernelsTest, GoldenValuesPinTheOperationOrderOnEveryTier) {
  const std::vector<Golden> cases = goldens();
  for (const Golden& g : cases) {
    if (g.a.size() != 16) {
      // Proof that the case discriminates: the plain loop rounds differently.
      EXPECT_NE(bits(naive_dot(g.a, g.b)), bits(g.dot)) << g.name;
    }
    EXPECT_EQ(bits(dot_product(g.a, g.b)), bits(g.dot)) << g.name << ": " << dot_product(g.a, g.b);
    for (Tier t : available_tiers()) {
      EXPECT_EQ(bits(tier_kernels(t).dot_product(g.a.data(), g.b.data(), g.a.size())), bits(g.dot))
          << g.name << " on " << tier_name(t);
    }
  }
  // Squared distance, length 5: the lanes give 2^-24 and the remainder fuses
  // (1 + 2^-12)^2 onto it exactly, 1 + 2^-11 + 2^-23; a separate multiply
  // rounds to 1 + 2^-11 and the add then ties back to it.
  const std::vector<float> a = {1.0f + 0x1p-12f, 1, 1, 1, 2.0f + 0x1p-12f};
  const std::vector<float> b = {1, 1, 1, 1, 1};
  for (Tier t : available_tiers()) {
    EXPECT_EQ(bits(tier_kernels(t).l2_distance_squared(a.data(), b.data(), 5)),
              bits(1.0f + 0x1p-11f + 0x1p-23f))
        << tier_name(t);
  }
}

TEST(KernelsTest, ShortAndEmptyInputs) {
  const float x[] = {1, 2, 3};
  const float y[] = {4, 5, 6};
  for (Tier t : available_tiers()) {
    const TierKernels& k = tier_kernels(t);
    SCOPED_TRACE(std::string(tier_name(t)));
    EXPECT_EQ(bits(k.dot_product(x, y, 0)), bits(-0.0f));
    EXPECT_EQ(bits(k.norm_squared(x, 0)), bits(-0.0f));
    EXPECT_EQ(bits(k.l2_distance_squared(x, y, 0)), bits(-0.0f));
    EXPECT_EQ(k.dot_product(x, y, 3), 32.0f);
    EXPECT_EQ(k.norm_squared(x, 3), 14.0f);
    EXPECT_EQ(k.l2_distance_squared(x, y, 3), 27.0f);
  }
  EXPECT_EQ(bits(dot_product(std::span<const float>(), std::span<const float>())), bits(-0.0f));
}

// Random inputs of every length 0..300 mixing ordinary values, subnormals,
// magnitudes spread over 2^-60..2^60, cancelling pairs, near-equal vectors,
// and now and then an infinity, a NaN or a product that overflows.
TEST(KernelsTest, EveryTierIsBitIdenticalToTheDefaultTier) {
  const uint32_t seed = util::test_seed();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::uniform_int_distribution<int> pick(0, 99);
  std::uniform_int_distribution<int> exponent(-60, 60);

  auto value = [&](int mode) -> float {
    const int p = pick(rng);
    if (mode == 4 && p < 3) {
      const float specials[] = {INFINITY, -INFINITY, NAN, 3e38f, -3e38f};
      return specials[p + (pick(rng) % 3)];
    }
    switch (mode) {
      case 0:
        return normal(rng);
      case 1:
        return p < 40 ? normal(rng) * 1e-39f : normal(rng);  // subnormals
      case 2:
        return std::ldexp(normal(rng), exponent(rng));  // mixed magnitudes
      default:
        return std::ldexp(normal(rng), exponent(rng) / 4);
    }
  };

  const std::vector<Tier> tiers = available_tiers();
  const TierKernels& ref = tier_kernels(Tier::kDefault);
  std::vector<float> buf_a(310), buf_b(310);
  std::size_t compared = 0;
  for (std::size_t n = 0; n <= 300; ++n) {
    for (int trial = 0; trial < 12; ++trial) {
      const int mode = trial % 5;
      // Unaligned starts on purpose.
      const std::size_t off = pick(rng) % 4;
      float* a = buf_a.data() + off;
      float* b = buf_b.data() + (pick(rng) % 4);
      for (std::size_t i = 0; i < n; ++i) a[i] = value(mode);
      for (std::size_t i = 0; i < n; ++i) {
        const int p = pick(rng);
        if (p < 30) {
          b[i] = a[i] * (1.0f + std::ldexp(normal(rng), -20));  // near-equal: l2 cancels
        } else if (p < 45 && i > 0) {
          b[i] = -a[i - 1] * b[i - 1] / (a[i] == 0 ? 1.0f : a[i]);  // dot terms cancel
        } else {
          b[i] = value(mode);
        }
      }
      const float want_dot = ref.dot_product(a, b, n);
      const float want_norm = ref.norm_squared(a, n);
      const float want_l2 = ref.l2_distance_squared(a, b, n);
      ASSERT_TRUE(same(dot_product(a, b, n), want_dot)) << "public dot, n=" << n;
      ASSERT_TRUE(same(norm_squared(a, n), want_norm)) << "public norm, n=" << n;
      ASSERT_TRUE(same(l2_distance_squared(a, b, n), want_l2)) << "public l2, n=" << n;
      ASSERT_TRUE(same(want_norm, ref.dot_product(a, a, n))) << "norm is dot(v, v), n=" << n;
      for (Tier t : tiers) {
        const TierKernels& k = tier_kernels(t);
        ASSERT_TRUE(same(k.dot_product(a, b, n), want_dot))
            << tier_name(t) << " dot n=" << n << " trial " << trial;
        ASSERT_TRUE(same(k.norm_squared(a, n), want_norm))
            << tier_name(t) << " norm n=" << n << " trial " << trial;
        ASSERT_TRUE(same(k.l2_distance_squared(a, b, n), want_l2))
            << tier_name(t) << " l2 n=" << n << " trial " << trial;
        ++compared;
      }
    }
  }
  std::printf("tiers compared: %zu (active %s)\n", tiers.size(),
              std::string(tier_name(active_tier())).c_str());
  EXPECT_GT(compared, 0u);
}

TEST(KernelsTest, TierSelection) {
  const util::CpuFeatures none{};
  const util::CpuFeatures sse{.sse3 = true, .ssse3 = true, .sse41 = true};
  util::CpuFeatures avx2 = sse;
  avx2.avx = avx2.avx2 = avx2.fma = avx2.f16c = true;
  util::CpuFeatures avx512 = avx2;
  avx512.avx512f = true;
  util::CpuFeatures avx2_no_fma = avx2;
  avx2_no_fma.fma = false;
  util::CpuFeatures avx512_no_f16c = avx512;
  avx512_no_f16c.f16c = false;
  util::CpuFeatures no_ssse3 = avx512;
  no_ssse3.ssse3 = false;

  struct Case {
    util::CpuFeatures features;
    Tier tier;
  } cases[] = {
      {none, Tier::kDefault},     {sse, Tier::kSse41},         {avx2, Tier::kAvx2},
      {avx512, Tier::kAvx512},    {avx2_no_fma, Tier::kSse41}, {avx512_no_f16c, Tier::kAvx2},
      {no_ssse3, Tier::kDefault},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tier_name(select_tier(c.features)), tier_name(c.tier)) << util::describe(c.features);
  }
}

TEST(DistancesTest, EuclideanAndCosine) {
  const std::vector<float> origin = {0, 0}, p = {3, 4};
  EXPECT_EQ(l2_distance(origin, p), 5.0f);
  std::vector<float> v(37);
  for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::ldexp(1.0f + i, int(i % 9) - 4);
  EXPECT_EQ(l2_distance_squared(v, v), 0.0f);
  EXPECT_EQ(l2_distance(v, v), 0.0f);

  const std::vector<float> x = {1, 0}, y = {0, 1}, zero = {0, 0};
  EXPECT_EQ(cosine_distance(x, y), 1.0f);
  EXPECT_EQ(cosine_distance(p, p), 0.0f);
  EXPECT_EQ(cosine_distance_precomputed(p, p, 5.0f), 0.0f);
  EXPECT_TRUE(std::isnan(cosine_distance(zero, x)));
  EXPECT_TRUE(std::isnan(cosine_distance(x, zero)));
  EXPECT_TRUE(std::isnan(cosine_distance_precomputed(x, y, 0.0f)));  // b is not zero
  EXPECT_TRUE(std::isnan(cosine_distance_precomputed(x, zero, 1.0f)));
}

}  // namespace
}  // namespace vorbix::distance
