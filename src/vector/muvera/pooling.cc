// k-means token pooling and MaxSim. Distances come from precomputed squared
// norms and the shared dot kernel, in a fixed order of operations.
#include "src/vector/muvera/pooling.h"

#include <cmath>
#include <limits>

#include "src/distance/ops.h"
#include "src/util/pool.h"

namespace vorbix {

namespace {

// An upper limit: kmeans_clustering stops earlier once assignments settle.
constexpr int kLloydIterations = 10;

// The mean of the given tokens: their sum times the reciprocal of the count.
std::vector<float> mean_of(std::span<const TokenView> tokens, const std::vector<uint32_t>& members,
                           std::size_t dim) {
  // members must not be empty, or the reciprocal becomes infinite and the mean NaN; both callers
  // skip empty clusters.
  std::vector<float> mean(dim, 0.0f);
  for (uint32_t t : members) {
    for (std::size_t d = 0; d < dim; ++d) mean[d] += tokens[t][d];
  }
  const float inv = 1.0f / static_cast<float>(members.size());
  for (float& v : mean) v *= inv;
  return mean;
}

// First centroid: the largest squared norm; then repeatedly the token farthest
// from every centroid so far. Ties go to the later token.
TokenList kmeans_farthest_first_init(std::span<const TokenView> tokens, std::size_t k) {
  const std::size_t n = tokens.size();
  TokenList centroids;
  centroids.reserve(k);
  // Stays 0 if every norm is NaN, since no comparison then succeeds. Otherwise >= lets the later
  // of equal norms win: norms 4, 9, 9 select token 2.
  std::size_t first = 0;
  float best_norm = -std::numeric_limits<float>::infinity();
  for (std::size_t t = 0; t < n; ++t) {
    float norm = distance::norm_squared(tokens[t]);
    if (norm >= best_norm) {
      best_norm = norm;
      first = t;
    }
  }
  centroids.emplace_back(tokens[first].begin(), tokens[first].end());
  std::vector<float> min_distance(n, std::numeric_limits<float>::infinity());
  // min_distance already covers the earlier centroids, so each pass compares tokens with the
  // newest one only. For one-dimensional tokens 0, 1, 5 the first centroid is 5, the distances are
  // 25, 16, 0, and token 0 comes next. When all distances are 0 the same token can be picked
  // again; the duplicate centroid then loses every tie during clustering.
  while (centroids.size() < k) {
    const std::vector<float>& last = centroids.back();
    for (std::size_t t = 0; t < n; ++t) {
      float d = distance::l2_distance_squared(tokens[t], last);
      if (d < min_distance[t]) min_distance[t] = d;  // a NaN distance changes nothing
    }
    std::size_t next = 0;
    for (std::size_t t = 1; t < n; ++t) {
      if (min_distance[t] >= min_distance[next]) next = t;
    }
    centroids.emplace_back(tokens[next].begin(), tokens[next].end());
  }
  return centroids;
}

// Lloyd rounds; returns each token's cluster.
std::vector<uint32_t> kmeans_clustering(std::span<const TokenView> tokens, TokenList& centroids) {
  const std::size_t n = tokens.size();
  const std::size_t dim = tokens[0].size();
  std::vector<uint32_t> assignment(n, 0);
  // Token norms never change and are computed once; centroid norms must be refreshed whenever a
  // centroid moves.
  std::vector<float> token_norm(n);
  for (std::size_t t = 0; t < n; ++t) token_norm[t] = distance::norm_squared(tokens[t]);
  std::vector<float> centroid_norm(centroids.size());
  for (std::size_t c = 0; c < centroids.size(); ++c) {
    centroid_norm[c] = distance::norm_squared(centroids[c]);
  }
  std::size_t previous_changes = n;
  std::vector<std::vector<uint32_t>> members(centroids.size());
  for (int i = 0; i < kLloydIterations; ++i) {
    std::size_t changes = 0;
    for (std::size_t t = 0; t < n; ++t) {
      float best = std::numeric_limits<float>::infinity();
      uint32_t best_c = 0;
      for (std::size_t c = 0; c < centroids.size(); ++c) {
        // Expands the squared distance into norms and a dot product: for (1, 2) and (3, 0) it is 5
        // + 9 - 2 x 3 = 8. The strict comparison below gives ties to the lowest cluster index and
        // leaves a token with only NaN distances in cluster 0.
        float d = token_norm[t] + centroid_norm[c] -
                  2.0f * distance::dot_product(tokens[t], centroids[c]);
        if (d < best) {
          best = d;
          best_c = static_cast<uint32_t>(c);
        }
      }
      if (assignment[t] != best_c) ++changes;
      assignment[t] = best_c;
    }
    // Converged, or no longer improving after the first rounds.
    if (changes == 0 || (i >= 3 && changes >= previous_changes)) break;
    // Reached only if the round did not stop the loop, so the next round compares its changes with
    // this one's.
    previous_changes = changes;
    for (auto& m : members) m.clear();
    for (std::size_t t = 0; t < n; ++t) members[assignment[t]].push_back(static_cast<uint32_t>(t));
    for (std::size_t c = 0; c < centroids.size(); ++c) {
      if (members[c].empty()) continue;  // an empty cluster keeps its centroid
      centroids[c] = mean_of(tokens, members[c], dim);
      // Must follow the centroid's update, because the distance formula combines this norm with a
      // dot product against the new centroid.
      centroid_norm[c] = distance::norm_squared(centroids[c]);
    }
  }
  return assignment;
}

}  // namespace

TokenList pool_tokens(std::span<const TokenView> tokens, uint8_t pool_factor) {
  const std::size_t n = tokens.size();
  auto unchanged = [&] {
    TokenList copy;
    copy.reserve(n);
    for (const TokenView& t : tokens) copy.emplace_back(t.begin(), t.end());
    return copy;
  };
  if (pool_factor == 0) return unchanged();
  // Rounds up: 10 tokens with factor 4 give k = 3. Factor 1 gives k = n, and no tokens give k = 0;
  // both return through the next check, so the code after it can rely on 1 <= k < n and on
  // tokens[0].
  const std::size_t k = (n + pool_factor - 1) / pool_factor;
  if (n == 1 || n <= k) return unchanged();

  TokenList centroids = kmeans_farthest_first_init(tokens, k);
  std::vector<uint32_t> assignment = kmeans_clustering(tokens, centroids);
  // Clusters in index order, empty ones dropped.
  std::vector<std::vector<uint32_t>> members(centroids.size());
  // The means are computed afresh from the final assignment, because the centroids may date from
  // before it. The result has at most k tokens, fewer when clusters stay empty.
  for (std::size_t t = 0; t < n; ++t) members[assignment[t]].push_back(static_cast<uint32_t>(t));
  TokenList pooled;
  for (const auto& m : members) {
    if (!m.empty()) pooled.push_back(mean_of(tokens, m, tokens[0].size()));
  }
  return pooled;
}

float maxsim(std::span<const TokenView> query, std::span<const TokenView> document) {
  if (document.empty()) return 0.0f;
  float total = 0.0f;
  for (const TokenView& q : query) {
    // Starts from the first product rather than 0, so a query token whose products are all
    // negative still contributes its largest one.
    float best = distance::dot_product(q, document[0]);
    for (std::size_t t = 1; t < document.size(); ++t) {
      float d = distance::dot_product(q, document[t]);
      // A NaN is replaced by whatever follows and never displaces a number: products NaN, 2, 1
      // give 2. The sum turns NaN if one query token has only NaN products.
      if (d > best || std::isnan(best)) best = d;
    }
    total += best;
  }
  return total;
}

std::vector<float> maxsim_batch_par(std::span<const TokenView> query,
                                    std::span<const std::vector<TokenView>> documents) {
  std::vector<float> scores(documents.size());
  // Each task writes only its own element of a vector sized beforehand, so no lock is needed and
  // scores keep the order of documents.
  util::fork_join(documents.size(),
                  [&](std::size_t i) { scores[i] = maxsim(query, documents[i]); });
  return scores;
}

}  // namespace vorbix
