// Weighted reciprocal rank fusion of a vector ranking and a text ranking: a record gains, from
// each list holding it, the list's weight divided by the constant plus its one-based rank.
// Only ranks count. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

namespace vorbix::text {

// (record id, value) in rank order, best first: a distance in the vector list, a BM25 score in
// the text list.
using Candidate = std::pair<std::string, float>;

struct FusedHit {
  std::string id;
  float score = 0.0f;

  friend bool operator==(const FusedHit&, const FusedHit&) = default;
};

struct HybridResult {
  std::string id;
  float score = 0.0f;
  std::optional<float> keyword_score;   // the BM25 score of the id's last text position
  std::optional<float> semantic_score;  // the distance of the id's last vector position

  friend bool operator==(const HybridResult&, const HybridResult&) = default;
};

inline constexpr float kDefaultAlpha = 0.5f;
inline constexpr uint64_t kDefaultRrfK = 60;

// The `k` best fused ids, best first. alpha (the vector list's weight, 0.5 by default) is
// clamped to [0, 1]; rrf_k defaults to 60. Equal scores keep first-seen order.
std::vector<FusedHit> weighted_reciprocal_rank_fusion(std::span<const Candidate> vector_list,
                                                      std::span<const Candidate> text_list,
                                                      uint64_t k, std::optional<float> alpha,
                                                      std::optional<uint64_t> rrf_k);
// The same ranking with each id's subscores.
std::vector<HybridResult> weighted_reciprocal_rank_fusion_with_subscores(
    std::span<const Candidate> vector_list, std::span<const Candidate> text_list, uint64_t k,
    std::optional<float> alpha, std::optional<uint64_t> rrf_k);

}  // namespace vorbix::text
