// SQ8 scalar quantization: one shared scale and offset per graph, one byte per
// dimension, and the exact integer dot product the approximate distance uses.
// Plain values and pure functions; safe to use from any number of threads.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace vorbix::compression {

// Training stops being buffered at this many vectors.
inline constexpr uint64_t kSq8TrainingVectors = 256;
// At most this many values are sampled for the percentiles.
inline constexpr uint64_t kSq8MaxSampleValues = 100000;
// A percentile range below this is degenerate (all values nearly equal).
inline constexpr float kSq8DegenerateRange = 1e-7f;
// The integer dot product of 65,535 codes of 255 still fits in 32 bits.
inline constexpr uint64_t kSq8MaxDimensions = 65535;

// A stored vector after quantization.
struct QuantizedVector {
  std::vector<uint8_t> data;
  int32_t sum = 0;      // sum of the codes
  float norm_sq = 0.0f;  // squared norm of the dequantized vector
};

// A query prepared once per search.
struct QueryPrep {
  std::vector<uint8_t> quantized;
  float norm_sq = 0.0f;  // squared norm of the float query (kernel sum)
  int32_t sum = 0;
};

// The quantizer: code c stands for c * scale + offset.
struct ScalarParams {
  uint64_t dimensions = 0;
  float scale = 0.0f;
  float offset = 0.0f;

  // Trains on the given vectors (1st and 99th percentile of a sample of at
  // most 100,000 values). Fails with the quantizer's message texts.
  [[nodiscard]] static std::expected<ScalarParams, std::string> train(
      std::span<const std::span<const float>> vectors);
  // Trains on whole vectors spread evenly over all of `vectors` (those at
  // training_sample_positions), for a quantizer built from a whole set at
  // once: the first vectors of a set need not range as the set does.
  [[nodiscard]] static std::expected<ScalarParams, std::string> train_across(
      std::span<const std::span<const float>> vectors);

  QuantizedVector quantize(std::span<const float> vector) const;
  std::vector<float> dequantize(std::span<const uint8_t> codes) const;
  // Writes the dequantized codes into out (out.size() == codes.size()).
  void dequantize_into(std::span<const uint8_t> codes, std::span<float> out) const;
  QueryPrep prepare_query(std::span<const float> query) const;

  friend bool operator==(const ScalarParams&, const ScalarParams&) = default;
};

// The positions, ascending, of the vectors a quantizer of `count` vectors of
// `dimensions` values is trained on by train_across: as many whole vectors as
// kSq8MaxSampleValues values hold (at least one, at most all), evenly spread.
std::vector<uint64_t> training_sample_positions(uint64_t count, uint64_t dimensions);

// Exact sum of a[i] * b[i] over equal-length code lists; picks the AVX2
// version when the processor has it. Both versions return the same value.
uint32_t int_dot_product(std::span<const uint8_t> a, std::span<const uint8_t> b);
uint32_t int_dot_product_scalar(std::span<const uint8_t> a, std::span<const uint8_t> b);
// Only call when the processor has AVX2.
uint32_t int_dot_product_avx2(std::span<const uint8_t> a, std::span<const uint8_t> b);

}  // namespace vorbix::compression
