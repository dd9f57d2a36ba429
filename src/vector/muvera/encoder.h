// The multi-vector encoder: token sets to one fixed-dimensional encoding (FDE)
// by random-hyperplane partitions with Gray-coded buckets over several
// repetitions and an optional random projection. Read-only after creation and
// safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/util/error.h"

namespace vorbix {

// One token vector, viewed.
using TokenView = std::span<const float>;
// Owned token vectors, one per token.
using TokenList = std::vector<std::vector<float>>;

// Views of every token of `tokens`; valid while `tokens` is unchanged.
std::vector<TokenView> token_views(const TokenList& tokens);

struct MultiVectorConfig {
  uint8_t repetitions = 8;
  uint8_t partition_bits = 4;
  std::optional<uint8_t> d_proj = 16;
  uint64_t seed = 42;
  std::optional<uint8_t> pool_factor;
  std::optional<uint64_t> max_tokens;

  friend bool operator==(const MultiVectorConfig&, const MultiVectorConfig&) = default;
};

// How the tokens that fall into one partition are combined.
enum class AggMode : uint8_t { Sum = 0, Average = 1 };

class MuveraEncoder {
 public:
  // Draws the projection (seed + 1,000,000) and each repetition's hyperplanes
  // (seed + r) from the seeded stream. Fails with "d_proj ({}) cannot exceed
  // token_dim ({})", "repetitions must be greater than 0", "partition_bits {}
  // too large: fde_dim would exceed u32::MAX", "fde_dim must be greater than
  // 0", "token_dim {} too large: must be at most u32::MAX", or "MUVERA
  // settings too large: the encoder would draw {} floats (max {})" when the
  // projection and hyperplanes together exceed 2^24 floats.
  [[nodiscard]] static util::Result<MuveraEncoder> create(uint64_t token_dim,
                                                          const MultiVectorConfig& config);

  // fde_dim floats laid out repetition, partition, dimension; all zeros for
  // no tokens. Every token must have token_dim values (callers check).
  std::vector<float> encode(std::span<const TokenView> tokens, AggMode mode) const;
  std::vector<float> encode_query(std::span<const TokenView> tokens) const {
    return encode(tokens, AggMode::Sum);
  }
  std::vector<float> encode_document(std::span<const TokenView> tokens) const {
    return encode(tokens, AggMode::Average);
  }

  const MultiVectorConfig& config() const { return config_; }
  uint64_t token_dimension() const { return token_dim_; }
  uint64_t fde_dimension() const { return fde_dim_; }
  uint64_t proj_dim() const { return proj_dim_; }

  // Hyperplane j of repetition r, and projection row i (tests and tools).
  TokenView hyperplane(std::size_t r, std::size_t j) const;
  std::optional<TokenView> projection_row(std::size_t i) const;

 private:
  MuveraEncoder() = default;

  MultiVectorConfig config_;
  uint64_t token_dim_ = 0;
  uint64_t proj_dim_ = 0;
  uint64_t fde_dim_ = 0;
  // repetitions x partition_bits x proj_dim floats.
  std::vector<float> hyperplanes_;
  // d_proj x token_dim floats, empty without a projection.
  std::vector<float> projection_;
};

}  // namespace vorbix
