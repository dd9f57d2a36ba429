// Bm25Weight: the BM25 weight of a term in one field (k1 1.2, b 0.75), its idf times 2.2 and
// a 256-entry cache of length normalisers indexed by the one-byte field norm id, everything in
// 32-bit floats. The postings writer builds one per term for the block maxima of the skip
// data; the postings reader scores block bounds with it. Immutable once built; safe to share.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>

#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/query/bm25_statistics_provider.h"
#include "quarnel/src/query/explanation.h"
#include "quarnel/src/schema/term.h"

namespace quarnel {

inline constexpr float kBm25K1 = 1.2f;
inline constexpr float kBm25B = 0.75f;

// ln(1 + ((N - n) + 0.5) / (n + 0.5)): N - n in 64-bit integers, the rest in f32. n <= N.
float bm25_idf(std::uint64_t doc_freq, std::uint64_t doc_count);
// ((dl * 0.75) / avgdl + 0.25) * 1.2 for each norm id's field length dl, in that order.
std::array<float, 256> compute_tf_cache(float average_fieldnorm);

class Bm25Weight {
 public:
  // The term frequency the maximum score assumes (2013265944, which is 2013265920 as f32).
  static constexpr std::uint32_t kMaxScoreTermFreq = 2013265944;

  // weight = 2.2 x the explanation's value.
  static Bm25Weight new_with_explain(Explanation idf_explain, float average_fieldnorm);
  static Bm25Weight new_without_explain(float idf, float average_fieldnorm);
  // The weight queries compile when scoring is disabled: idf 1 ("<no score>") over an average
  // field norm of 1, so that a match of tf 1 at norm id 1 scores exactly 1.0.
  static Bm25Weight no_score();
  // The same as for_one_term_without_explain, with the idf's explanation kept.
  static Bm25Weight for_one_term(std::uint64_t doc_freq, std::uint64_t total_num_docs,
                                 float average_fieldnorm);
  // The weight of a term in `doc_freq` of `total_num_docs` documents. doc_freq above
  // total_num_docs throws InvariantViolation "{total_num_docs} >= {doc_freq}".
  static Bm25Weight for_one_term_without_explain(std::uint64_t doc_freq,
                                                 std::uint64_t total_num_docs,
                                                 float average_fieldnorm);

  // The weight of one term, or of a phrase's terms (their idfs summed in list order), from
  // index-wide statistics; a statistics error is returned unchanged. An empty list, terms of
  // different fields or a document frequency above the document count throw
  // InvariantViolation.
  [[nodiscard]] static Result<Bm25Weight> for_terms(const Bm25StatisticsProvider& statistics,
                                                    std::span<const Term> terms);

  // A copy whose weight is multiplied by `boost` (explanation and cache unchanged).
  Bm25Weight boost_by(float boost) const {
    Bm25Weight boosted = *this;
    boosted.weight_ = weight_ * boost;
    return boosted;
  }
  // The score of (fieldnorm_id, term_freq), explained.
  Explanation explain(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const;

  // tf / (tf + cache[fieldnorm_id]): the score without the weight.
  float tf_factor(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const {
    const auto tf = static_cast<float>(term_freq);
    return tf / (tf + cache_[fieldnorm_id]);
  }
  float score(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const {
    return weight_ * tf_factor(fieldnorm_id, term_freq);
  }
  // The largest score the weight gives: field norm id 255 and term frequency 2013265944.
  float max_score() const { return score(255, kMaxScoreTermFreq); }

  float weight() const { return weight_; }
  float average_fieldnorm() const { return average_fieldnorm_; }
  const std::array<float, 256>& cache() const { return cache_; }
  const std::optional<Explanation>& idf_explain() const { return idf_explain_; }

 private:
  Bm25Weight(std::optional<Explanation> idf_explain, float weight, std::array<float, 256> cache,
             float average_fieldnorm)
      : idf_explain_(std::move(idf_explain)),
        weight_(weight),
        cache_(cache),
        average_fieldnorm_(average_fieldnorm) {}

  std::optional<Explanation> idf_explain_;
  float weight_;
  std::array<float, 256> cache_;
  float average_fieldnorm_;
};

}  // namespace quarnel
