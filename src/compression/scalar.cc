// SQ8 training, quantization and the integer dot product.
// Pure functions; safe to call from any number of threads.
#include "src/compression/scalar.h"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <compare>

#include "src/distance/ops.h"
#include "src/util/cpu.h"

namespace vorbix::compression {
namespace {

// Clamp first, then round half away from zero: converting NaN or an
// out-of-range float to an integer is undefined, so neither ever reaches the
// conversion.
inline uint8_t quantize_value(float x, float offset, float inv) {
  float v = (x - offset) * inv;
  if (std::isnan(v)) return 0;
  v = std::min(std::max(v, 0.0f), 255.0f);
  return static_cast<uint8_t>(std::round(v));
}

// Truncating a non-negative float that is known to be small.
inline uint64_t truncate_index(float x) { return static_cast<uint64_t>(x); }

}  // namespace

std::expected<ScalarParams, std::string> ScalarParams::train(
    std::span<const std::span<const float>> vectors) {
  if (vectors.empty()) return std::unexpected(std::string("Need at least one vector to train"));
  const uint64_t dims = vectors.front().size();
  for (const auto& v : vectors) {
    if (v.size() != dims) {
      return std::unexpected(std::string("All vectors must have same dimensions"));
    }
  }
  if (dims > kSq8MaxDimensions) {
    return std::unexpected(std::string("SQ8 quantization supports at most 65,535 dimensions"));
  }

  const uint64_t total = static_cast<uint64_t>(vectors.size()) * dims;
  std::vector<float> sample;
  if (total <= kSq8MaxSampleValues) {
    sample.reserve(total);
    for (const auto& v : vectors) sample.insert(sample.end(), v.begin(), v.end());
  } else {
    const uint64_t step = total / kSq8MaxSampleValues;
    sample.reserve(kSq8MaxSampleValues);
    for (uint64_t pos = 0; pos < total && sample.size() < kSq8MaxSampleValues; pos += step) {
      sample.push_back(vectors[pos / dims][pos % dims]);
    }
  }
  std::sort(sample.begin(), sample.end(),
            [](float a, float b) { return std::strong_order(a, b) < 0; });

  const uint64_t m = sample.size();
  // Both products in single precision: widening 0.01f to double would give
  // 999 instead of 1000 at 100,000 values.
  const float mf = static_cast<float>(m);
  const float lo_pos = mf * 0.01f;
  const float hi_pos = mf * 0.99f;
  const uint64_t lo_index = std::min(m - 1, truncate_index(lo_pos));
  const uint64_t hi_index = std::min(m - 1, truncate_index(hi_pos));
  const float lo = sample[lo_index];
  const float hi = sample[hi_index];

  ScalarParams params;
  params.dimensions = dims;
  if (hi - lo < kSq8DegenerateRange) {
    params.scale = 1.0f / 255.0f;
    params.offset = lo - 0.5f;
  } else {
    params.scale = (hi - lo) / 255.0f;
    params.offset = lo;
  }
  return params;
}

std::expected<ScalarParams, std::string> ScalarParams::train_across(
    std::span<const std::span<const float>> vectors) {
  if (vectors.empty()) return train(vectors);
  std::vector<std::span<const float>> sample;
  for (uint64_t pos : training_sample_positions(vectors.size(), vectors.front().size())) {
    sample.push_back(vectors[pos]);
  }
  return train(sample);
}

std::vector<uint64_t> training_sample_positions(uint64_t count, uint64_t dimensions) {
  // Whole vectors, so that the sample is not the same few dimensions of every vector, which a
  // stride over the values that divides by the dimensions would give.
  const uint64_t width = std::max<uint64_t>(1, dimensions);
  const uint64_t fit = std::max<uint64_t>(1, kSq8MaxSampleValues / width);
  const uint64_t taken = std::min(count, fit);
  std::vector<uint64_t> positions;
  positions.reserve(taken);
  for (uint64_t i = 0; i < taken; ++i) {
    positions.push_back(static_cast<uint64_t>(static_cast<unsigned __int128>(i) * count / taken));
  }
  return positions;
}

QuantizedVector ScalarParams::quantize(std::span<const float> vector) const {
  QuantizedVector out;
  out.data.resize(vector.size());
  const float inv = 1.0f / scale;
  int32_t sum = 0;
  float norm = -0.0f;
  for (size_t i = 0; i < vector.size(); ++i) {
    const uint8_t c = quantize_value(vector[i], offset, inv);
    out.data[i] = c;
    sum += c;
    const float v = static_cast<float>(c) * scale + offset;
    norm = norm + v * v;
  }
  out.sum = sum;
  out.norm_sq = norm;
  return out;
}

std::vector<float> ScalarParams::dequantize(std::span<const uint8_t> codes) const {
  std::vector<float> out(codes.size());
  dequantize_into(codes, out);
  return out;
}

void ScalarParams::dequantize_into(std::span<const uint8_t> codes, std::span<float> out) const {
  for (size_t i = 0; i < codes.size(); ++i) out[i] = static_cast<float>(codes[i]) * scale + offset;
}

QueryPrep ScalarParams::prepare_query(std::span<const float> query) const {
  QueryPrep prep;
  prep.quantized.resize(query.size());
  const float inv = 1.0f / scale;
  int32_t sum = 0;
  for (size_t i = 0; i < query.size(); ++i) {
    const uint8_t c = quantize_value(query[i], offset, inv);
    prep.quantized[i] = c;
    sum += c;
  }
  prep.sum = sum;
  prep.norm_sq = distance::norm_squared(query);
  return prep;
}

uint32_t int_dot_product_scalar(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  uint32_t sum = 0;
  const size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) sum += static_cast<uint32_t>(a[i]) * static_cast<uint32_t>(b[i]);
  return sum;
}

__attribute__((target("avx2"))) uint32_t int_dot_product_avx2(std::span<const uint8_t> a,
                                                               std::span<const uint8_t> b) {
  const size_t n = std::min(a.size(), b.size());
  const uint8_t* pa = a.data();
  const uint8_t* pb = b.data();
  size_t i = 0;
  // Each 32-bit lane takes at most 4 products of 255 * 255 per 32-byte step,
  // so for 65,535 dimensions a lane stays below 2^31; the final sum is taken
  // modulo 2^32, which is exact since the true total fits in 32 bits.
  __m256i acc = _mm256_setzero_si256();
  for (; i + 32 <= n; i += 32) {
    const __m256i va = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pa + i));
    const __m256i vb = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pb + i));
    const __m256i a_lo = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(va));
    const __m256i b_lo = _mm256_cvtepu8_epi16(_mm256_castsi256_si128(vb));
    const __m256i a_hi = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(va, 1));
    const __m256i b_hi = _mm256_cvtepu8_epi16(_mm256_extracti128_si256(vb, 1));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(a_lo, b_lo));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(a_hi, b_hi));
  }
  for (; i + 16 <= n; i += 16) {
    const __m128i va = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pa + i));
    const __m128i vb = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pb + i));
    acc = _mm256_add_epi32(acc, _mm256_madd_epi16(_mm256_cvtepu8_epi16(va), _mm256_cvtepu8_epi16(vb)));
  }
  alignas(32) uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), acc);
  uint32_t sum = 0;
  for (uint32_t lane : lanes) sum += lane;
  for (; i < n; ++i) sum += static_cast<uint32_t>(pa[i]) * static_cast<uint32_t>(pb[i]);
  return sum;
}

uint32_t int_dot_product(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  static const bool has_avx2 = util::cpu_features().avx2;
  return has_avx2 ? int_dot_product_avx2(a, b) : int_dot_product_scalar(a, b);
}

}  // namespace vorbix::compression
