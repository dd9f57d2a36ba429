// The fusion table holds views into the two candidate lists, in first-seen order, which keeps
// equal scores reproducible.
#include "src/text/rank_fusion.h"

#include <algorithm>
#include <bit>
#include <string_view>
#include <unordered_map>

namespace vorbix::text {
namespace {

// The id is borrowed from a string in one of the caller's lists, so an Entry must not outlive
// them. A subscore stays empty while its list has not yielded the id.
struct Entry {
  std::string_view id;
  float score = 0.0f;
  std::optional<float> keyword_score;
  std::optional<float> semantic_score;
};

// Compares b with the room left above a, because testing a + b itself would come after the wrap.
uint64_t saturating_add(uint64_t a, uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// Larger keys for larger floats under the IEEE 754 total order (NaNs at the ends).
int32_t total_order_key(float value) {
  // Non-negative floats already ascend when their bits are read as signed integers, but negative
  // ones descend. Flipping their low 31 bits reverses them: -0.0 becomes -1, just below the 0 of
  // +0.0, and -1.0f lands lower still.
  const auto bits = std::bit_cast<int32_t>(value);
  return bits < 0 ? bits ^ INT32_MAX : bits;
}

std::vector<Entry> fuse(std::span<const Candidate> vector_list,
                        std::span<const Candidate> text_list, uint64_t k,
                        std::optional<float> alpha, std::optional<uint64_t> rrf_k) {
  const float a = std::clamp(alpha.value_or(kDefaultAlpha), 0.0f, 1.0f);
  const uint64_t c = rrf_k.value_or(kDefaultRrfK);
  // At least 1 even when rrf_k is 0, so the division by rank below can't hit zero.
  const uint64_t first_rank = saturating_add(c, 1);

  std::vector<Entry> entries;
  entries.reserve(vector_list.size() + text_list.size());
  std::unordered_map<std::string_view, std::size_t> index;
  index.reserve(vector_list.size() + text_list.size());
  const auto add = [&](std::span<const Candidate> list, float weight, bool is_vector) {
    for (std::size_t i = 0; i < list.size(); ++i) {
      // Offers the next free position. For an id already seen, the map keeps the old position, so
      // a repeat within a list or across both adds to the same entry.
      const auto [it, fresh] = index.try_emplace(list[i].first, entries.size());
      if (fresh) entries.push_back(Entry{list[i].first, 0.0f, std::nullopt, std::nullopt});
      Entry& entry = entries[it->second];
      // With the default constant, i = 1 gives 61 + 1 = 62.
      const auto rank = static_cast<float>(saturating_add(first_rank, i));
      entry.score += (1.0f / rank) * weight;
      (is_vector ? entry.semantic_score : entry.keyword_score) = list[i].second;
    }
  };
  // The vector list goes first, so its ids precede text-only ids on a tie. A list of weight 0
  // still enters its ids, with a contribution of 0.
  add(vector_list, a, true);
  add(text_list, 1.0f - a, false);

  // The sort must be stable to preserve insertion order among ties, and integer keys give it a
  // consistent ordering for every float.
  std::stable_sort(entries.begin(), entries.end(), [](const Entry& x, const Entry& y) {
    return total_order_key(x.score) > total_order_key(y.score);
  });
  // Cut only after sorting, since a late entry may rank high; k = 0 leaves nothing.
  if (entries.size() > k) entries.resize(k);
  return entries;
}

}  // namespace

std::vector<FusedHit> weighted_reciprocal_rank_fusion(std::span<const Candidate> vector_list,
                                                      std::span<const Candidate> text_list,
                                                      uint64_t k, std::optional<float> alpha,
                                                      std::optional<uint64_t> rrf_k) {
  std::vector<FusedHit> out;
  // The loop keeps the returned vector alive, and each id is copied into an owned string for the
  // result.
  for (const Entry& entry : fuse(vector_list, text_list, k, alpha, rrf_k)) {
    out.push_back(FusedHit{std::string(entry.id), entry.score});
  }
  return out;
}

std::vector<HybridResult> weighted_reciprocal_rank_fusion_with_subscores(
    std::span<const Candidate> vector_list, std::span<const Candidate> text_list, uint64_t k,
    std::optional<float> alpha, std::optional<uint64_t> rrf_k) {
  std::vector<HybridResult> out;
  for (const Entry& entry : fuse(vector_list, text_list, k, alpha, rrf_k)) {
    out.push_back(HybridResult{std::string(entry.id), entry.score, entry.keyword_score,
                               entry.semantic_score});
  }
  return out;
}

}  // namespace vorbix::text
