// Tests of SQ8 training, quantization and the integer dot product.
#include "src/compression/scalar.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>

#include "src/util/cpu.h"

namespace vorbix::compression {
namespace {

// Vectors of `dims` values whose flattened position p holds total - 1 - p, so
// the sample arrives in descending order and must be sorted.
std::vector<std::vector<float>> descending_values(uint64_t count, uint64_t dims) {
  const uint64_t total = count * dims;
  std::vector<std::vector<float>> out(count, std::vector<float>(dims));
  for (uint64_t p = 0; p < total; ++p) out[p / dims][p % dims] = static_cast<float>(total - 1 - p);
  return out;
}

std::vector<std::span<const float>> spans(const std::vector<std::vector<float>>& v) {
  return {v.begin(), v.end()};
}

TEST(ScalarParamsTrain, PercentileIndicesAndSampling) {
  struct Case {
    uint64_t count, dims;
    float lo, hi;  // the sampled values at the two percentile indices
  };
  // Values are distinct, so a percentile value names its index in the sorted
  // sample: with T values sampled, value = T - 1 - position.
  const Case cases[] = {
      {256, 128, 327.0f, 32440.0f},       // T = 32,768: indices 327 and 32,440
      {1000, 100, 1000.0f, 99000.0f},     // T = 100,000: 1,000 and 99,000 in f32 arithmetic
      {1500, 100, 51000.0f, 149000.0f},   // T = 150,000: the first 100,000 values (149,999 down)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count * c.dims);
    auto vectors = descending_values(c.count, c.dims);
    auto params = ScalarParams::train(spans(vectors));
    ASSERT_TRUE(params.has_value()) << params.error();
    EXPECT_EQ(params->dimensions, c.dims);
    EXPECT_EQ(params->offset, c.lo);
    EXPECT_EQ(params->scale, (c.hi - c.lo) / 255.0f);
  }
}

TEST(ScalarParamsTrain, ConstantValuesGiveDegenerateRange) {
  std::vector<std::vector<float>> vectors(10, std::vector<float>(4, 3.0f));
  auto params = ScalarParams::train(spans(vectors));
  ASSERT_TRUE(params.has_value());
  EXPECT_EQ(params->scale, 1.0f / 255.0f);
  EXPECT_EQ(params->offset, 2.5f);
  // 1/scale is 254.99998 in f32, so 0.5 * that is 127.49999 and rounds down.
  EXPECT_EQ(params->quantize(std::vector<float>{3.0f}).data[0], 127);
}

TEST(ScalarParamsTrain, Errors) {
  EXPECT_EQ(ScalarParams::train({}).error(), "Need at least one vector to train");
  std::vector<std::vector<float>> ragged = {{1, 2}, {1, 2, 3}};
  EXPECT_EQ(ScalarParams::train(spans(ragged)).error(), "All vectors must have same dimensions");
  std::vector<std::vector<float>> wide = {std::vector<float>(65536, 1.0f)};
  EXPECT_EQ(ScalarParams::train(spans(wide)).error(),
            "SQ8 quantization supports at most 65,535 dimensions");
  std::vector<std::vector<float>> widest = {std::vector<float>(65535, 1.0f)};
  EXPECT_TRUE(ScalarParams::train(spans(widest)).has_value());
}

TEST(ScalarParamsQuantize, ClampsRoundsAndSums) {
  ScalarParams p{4, 0.5f, -1.0f};  // codes stand for -1.0, -0.5, ... 126.5
  const float nan = std::numeric_limits<float>::quiet_NaN();
  const float inf = std::numeric_limits<float>::infinity();
  std::vector<float> v = {-5.0f, 1000.0f, -0.75f, 0.0f, nan, inf, -inf, -0.5f};
  QuantizedVector q = p.quantize(v);
  // below the range -> 0, above -> 255, half away from zero, NaN -> 0
  EXPECT_EQ(q.data, (std::vector<uint8_t>{0, 255, 1, 2, 0, 255, 0, 1}));
  EXPECT_EQ(q.sum, 0 + 255 + 1 + 2 + 0 + 255 + 0 + 1);
  float norm = -0.0f;
  for (uint8_t c : q.data) {
    const float x = static_cast<float>(c) * 0.5f + -1.0f;
    norm = norm + x * x;
  }
  EXPECT_EQ(q.norm_sq, norm);
  EXPECT_EQ(p.dequantize(q.data)[1], 126.5f);

  QueryPrep prep = p.prepare_query(std::vector<float>{0.0f, 1.0f, 2.0f, 3.0f});
  EXPECT_EQ(prep.quantized, (std::vector<uint8_t>{2, 4, 6, 8}));
  EXPECT_EQ(prep.sum, 20);
  EXPECT_EQ(prep.norm_sq, 14.0f);  // of the float query, not of its codes
}

TEST(IntDotProduct, Avx2AndScalarAgree) {
  std::mt19937 rng(7);
  std::uniform_int_distribution<int> byte(0, 255);
  const bool avx2 = util::cpu_features().avx2;
  for (size_t n : {0, 1, 15, 16, 17, 31, 32, 33, 48, 63, 64, 100, 128, 384, 1000, 4099}) {
    std::vector<uint8_t> a(n), b(n);
    for (size_t i = 0; i < n; ++i) {
      a[i] = static_cast<uint8_t>(byte(rng));
      b[i] = static_cast<uint8_t>(byte(rng));
    }
    uint64_t exact = 0;
    for (size_t i = 0; i < n; ++i) exact += uint64_t{a[i]} * b[i];
    EXPECT_EQ(int_dot_product_scalar(a, b), exact) << n;
    EXPECT_EQ(int_dot_product(a, b), exact) << n;
    if (avx2) {
      EXPECT_EQ(int_dot_product_avx2(a, b), exact) << n;
    }
  }
  // The largest sum: 65,535 codes of 255 -> 4,261,413,375, still 32 bits.
  std::vector<uint8_t> full(65535, 255);
  EXPECT_EQ(int_dot_product_scalar(full, full), 4261413375u);
  if (avx2) {
    EXPECT_EQ(int_dot_product_avx2(full, full), 4261413375u);
  }
}

}  // namespace
}  // namespace vorbix::compression
