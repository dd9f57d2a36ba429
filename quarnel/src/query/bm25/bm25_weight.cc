// Bm25Weight. Every step is an f32 operation in the order written, so that scores are the same
// on every build (no contraction into fused multiply-adds).
#include "quarnel/src/query/bm25/bm25_weight.h"

#include <cmath>

#include <fmt/format.h>

#include "quarnel/src/fieldnorm/fieldnorm_table.h"
#include "src/util/error.h"

namespace quarnel {

float bm25_idf(std::uint64_t doc_freq, std::uint64_t doc_count) {
  VX_INVARIANT(doc_freq <= doc_count, fmt::format("{} >= {}", doc_count, doc_freq));
  const auto x = static_cast<float>(doc_count - doc_freq) + 0.5f;
  const float denominator = static_cast<float>(doc_freq) + 0.5f;
  return std::log(1.0f + x / denominator);
}

std::array<float, 256> compute_tf_cache(float average_fieldnorm) {
  std::array<float, 256> cache{};
  for (std::size_t id = 0; id < 256; ++id) {
    const auto dl = static_cast<float>(FIELD_NORMS_TABLE[id]);
    cache[id] = ((dl * kBm25B) / average_fieldnorm + (1.0f - kBm25B)) * kBm25K1;
  }
  return cache;
}

Bm25Weight Bm25Weight::new_without_explain(float idf, float average_fieldnorm) {
  return Bm25Weight(std::nullopt, idf * (1.0f + kBm25K1), compute_tf_cache(average_fieldnorm),
                    average_fieldnorm);
}

Bm25Weight Bm25Weight::for_one_term_without_explain(std::uint64_t doc_freq,
                                                    std::uint64_t total_num_docs,
                                                    float average_fieldnorm) {
  return new_without_explain(bm25_idf(doc_freq, total_num_docs), average_fieldnorm);
}

}  // namespace quarnel
