// Construction of the multi-vector encoder from its seeded stream, and the
// encoding itself. Every dot product goes through the shared distance kernel
// so that encodings are bit-identical on every processor tier.
#include "src/vector/muvera/encoder.h"

#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "src/distance/ops.h"
#include "src/vector/muvera/rng.h"

namespace vorbix {

namespace {

constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();
constexpr uint64_t kProjectionSeedOffset = 1'000'000;
// The projection and the hyperplanes are drawn in full when the encoder is
// built, also from settings read back from a storage file: far beyond any
// useful encoder (token_dim 4096 with d_proj 255 draws about a million), and
// small enough that damaged settings cannot exhaust memory or time at open.
constexpr uint64_t kMaxDrawnFloats = uint64_t{1} << 24;

util::Error invalid(std::string message) {
  return util::Error::invalid_argument(std::move(message));
}

}  // namespace

std::vector<TokenView> token_views(const TokenList& tokens) {
  std::vector<TokenView> views;
  views.reserve(tokens.size());
  for (const auto& t : tokens) views.emplace_back(t);
  return views;
}

util::Result<MuveraEncoder> MuveraEncoder::create(uint64_t token_dim,
                                                  const MultiVectorConfig& config) {
  if (config.d_proj && *config.d_proj > token_dim) {
    return std::unexpected(invalid(
        fmt::format("d_proj ({}) cannot exceed token_dim ({})", *config.d_proj, token_dim)));
  }
  if (config.repetitions == 0) {
    return std::unexpected(invalid("repetitions must be greater than 0"));
  }
  const uint64_t proj_dim = config.d_proj ? *config.d_proj : token_dim;
  // repetitions x 2^partition_bits x proj_dim, refused before it can overflow.
  const auto too_large = [&] {
    return invalid(fmt::format("partition_bits {} too large: fde_dim would exceed u32::MAX",
                               config.partition_bits));
  };
  if (config.partition_bits >= 32) return std::unexpected(too_large());
  uint64_t fde_dim = uint64_t{config.repetitions} << config.partition_bits;  // < 2^40
  if (proj_dim != 0 && fde_dim > kU32Max / proj_dim) return std::unexpected(too_large());
  fde_dim *= proj_dim;
  if (fde_dim == 0) return std::unexpected(invalid("fde_dim must be greater than 0"));
  // With a projection the token dimension is not bounded by fde_dim; keep the
  // projection's size computable.
  if (token_dim > kU32Max) {
    return std::unexpected(
        invalid(fmt::format("token_dim {} too large: must be at most u32::MAX", token_dim)));
  }
  // Neither product can overflow: d_proj < 2^8, partition_bits < 2^5, both dimensions < 2^32.
  const uint64_t drawn = (config.d_proj ? uint64_t{*config.d_proj} * token_dim : 0) +
                         uint64_t{config.repetitions} * config.partition_bits * proj_dim;
  if (drawn > kMaxDrawnFloats) {
    return std::unexpected(
        invalid(fmt::format("MUVERA settings too large: the encoder would draw {} floats (max {})",
                            drawn, kMaxDrawnFloats)));
  }

  MuveraEncoder e;
  e.config_ = config;
  e.token_dim_ = token_dim;
  e.proj_dim_ = proj_dim;
  e.fde_dim_ = fde_dim;
  if (config.d_proj) {
    const uint64_t p = *config.d_proj;
    const float scale = 1.0f / std::sqrt(static_cast<float>(p));
    auto rng = ChaCha12Rng::seed_from_u64(config.seed + kProjectionSeedOffset);
    e.projection_.resize(p * token_dim);
    for (float& v : e.projection_) {
      v = static_cast<float>(sample_standard_normal(rng)) * scale;
    }
  }
  e.hyperplanes_.resize(uint64_t{config.repetitions} * config.partition_bits * proj_dim);
  const std::size_t per_repetition = std::size_t{config.partition_bits} * proj_dim;
  for (uint64_t r = 0; r < config.repetitions; ++r) {
    auto rng = ChaCha12Rng::seed_from_u64(config.seed + r);
    float* planes = e.hyperplanes_.data() + r * per_repetition;
    for (std::size_t i = 0; i < per_repetition; ++i) {
      planes[i] = static_cast<float>(sample_standard_normal(rng));
    }
  }
  return e;
}

TokenView MuveraEncoder::hyperplane(std::size_t r, std::size_t j) const {
  return TokenView(hyperplanes_).subspan((r * config_.partition_bits + j) * proj_dim_, proj_dim_);
}

std::optional<TokenView> MuveraEncoder::projection_row(std::size_t i) const {
  if (projection_.empty()) return std::nullopt;
  return TokenView(projection_).subspan(i * token_dim_, token_dim_);
}

std::vector<float> MuveraEncoder::encode(std::span<const TokenView> tokens, AggMode mode) const {
  std::vector<float> out(fde_dim_, 0.0f);
  if (tokens.empty()) return out;
  const std::size_t proj = proj_dim_;
  const unsigned bits = config_.partition_bits;
  const std::size_t partitions = std::size_t{1} << bits;

  // Projected tokens, computed once for all repetitions.
  std::vector<float> projected;
  std::vector<TokenView> xs;
  xs.reserve(tokens.size());
  if (!projection_.empty()) {
    projected.resize(tokens.size() * proj);
    for (std::size_t t = 0; t < tokens.size(); ++t) {
      for (std::size_t i = 0; i < proj; ++i) {
        projected[t * proj + i] = distance::dot_product(*projection_row(i), tokens[t]);
      }
    }
    for (std::size_t t = 0; t < tokens.size(); ++t) {
      xs.emplace_back(projected.data() + t * proj, proj);
    }
  } else {
    xs.assign(tokens.begin(), tokens.end());
  }

  std::vector<uint32_t> counts(partitions);
  for (std::size_t r = 0; r < config_.repetitions; ++r) {
    float* block = out.data() + r * partitions * proj;
    std::fill(counts.begin(), counts.end(), 0);
    for (const TokenView& x : xs) {
      // Hyperplane 0 is the most significant bit; a NaN product gives 0.
      uint32_t code = 0;
      for (unsigned j = 0; j < bits; ++j) {
        code = (code << 1) | (distance::dot_product(hyperplane(r, j), x) > 0.0f ? 1u : 0u);
      }
      const uint32_t partition = code ^ (code >> 1);
      float* cell = block + partition * proj;
      for (std::size_t d = 0; d < proj; ++d) cell[d] += x[d];
      ++counts[partition];
    }
    if (mode == AggMode::Average) {
      for (std::size_t p = 0; p < partitions; ++p) {
        if (counts[p] == 0) continue;
        const float inv = 1.0f / static_cast<float>(counts[p]);
        float* cell = block + p * proj;
        for (std::size_t d = 0; d < proj; ++d) cell[d] *= inv;
      }
    }
  }
  return out;
}

}  // namespace vorbix
