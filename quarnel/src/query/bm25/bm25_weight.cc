// Bm25Weight. Every step is an f32 operation in the order written, so that scores are the same
// on every build (no contraction into fused multiply-adds).
#include "quarnel/src/query/bm25/bm25_weight.h"

#include <cmath>

#include <fmt/format.h>

#include "quarnel/src/fieldnorm/fieldnorm_table.h"
#include "src/util/error.h"

namespace quarnel {

namespace {

// The statistics come from the segments' files: a damaged dictionary can count a term in more
// documents than the segments hold, which no idf is defined for.
Result<std::uint64_t> checked_doc_freq(const Bm25StatisticsProvider& statistics, const Term& term,
                                       std::uint64_t total_num_docs) {
  VX_ASSIGN_OR_RETURN(const std::uint64_t doc_freq, statistics.doc_freq(term));
  // Equality passes, since a term may occur in every document. With no documents at all, 0 <= 0
  // passes too.
  if (doc_freq <= total_num_docs) return doc_freq;
  // Returning the error here keeps damaged counts away from bm25_idf, where the same condition
  // would throw instead.
  return std::unexpected(QuarnelError(DataCorruption::comment_only(fmt::format(
      "a term is counted in {} documents of {}", doc_freq, total_num_docs))));
}

}  // namespace

float bm25_idf(std::uint64_t doc_freq, std::uint64_t doc_count) {
  // This must come before the subtraction below, which is unsigned and would wrap to a huge count
  // if doc_freq were the larger.
  VX_INVARIANT(doc_freq <= doc_count, fmt::format("{} >= {}", doc_count, doc_freq));
  // Subtracting as integers keeps the difference exact; an f32 holds only 24 significant bits, so
  // large counts converted first could lose it. For n = 3 and N = 100, x is 97.5 and the
  // denominator 3.5, giving ln(28.857), about 3.362.
  const auto x = static_cast<float>(doc_count - doc_freq) + 0.5f;
  const float denominator = static_cast<float>(doc_freq) + 0.5f;
  // Adding 1 keeps the logarithm's argument above 1, so the idf stays positive even when doc_freq
  // equals doc_count and x is only 0.5.
  return std::log(1.0f + x / denominator);
}

std::array<float, 256> compute_tf_cache(float average_fieldnorm) {
  std::array<float, 256> cache{};
  for (std::size_t id = 0; id < 256; ++id) {
    const auto dl = static_cast<float>(FIELD_NORMS_TABLE[id]);
    // With an average of 7.5, a length of 15 gives (11.25 / 7.5 + 0.25) * 1.2 = 2.1, while a
    // length equal to the average gives 1.2. Regrouping the terms could change the last bit of a
    // score.
    cache[id] = ((dl * kBm25B) / average_fieldnorm + (1.0f - kBm25B)) * kBm25K1;
  }
  return cache;
}

Bm25Weight Bm25Weight::new_with_explain(Explanation idf_explain, float average_fieldnorm) {
  // The value is read before the explanation is moved into the weight on the next line. Folding
  // the factor k1 + 1 in here leaves score() a single multiplication by tf_factor.
  const float weight = idf_explain.value() * (1.0f + kBm25K1);
  return Bm25Weight(std::move(idf_explain), weight, compute_tf_cache(average_fieldnorm),
                    average_fieldnorm);
}

Bm25Weight Bm25Weight::no_score() {
  return new_with_explain(Explanation("<no score>", 1.0f), 1.0f);
}

Bm25Weight Bm25Weight::for_one_term(std::uint64_t doc_freq, std::uint64_t total_num_docs,
                                    float average_fieldnorm) {
  Explanation idf_explain("idf, computed as log(1 + (N - n + 0.5) / (n + 0.5))",
                          bm25_idf(doc_freq, total_num_docs));
  // These f32 copies are for display; the idf above was computed from the integer counts.
  idf_explain.add_const("n, number of docs containing this term", static_cast<float>(doc_freq));
  idf_explain.add_const("N, total number of docs", static_cast<float>(total_num_docs));
  return new_with_explain(std::move(idf_explain), average_fieldnorm);
}

Result<Bm25Weight> Bm25Weight::for_terms(const Bm25StatisticsProvider& statistics,
                                         std::span<const Term> terms) {
  // The check has to precede front(), which is undefined on an empty span.
  VX_INVARIANT(!terms.empty(), "Bm25 requires at least one term");
  const Field field = terms.front().field();
  for (const Term& term : terms.subspan(1)) {
    VX_INVARIANT(term.field() == field, "All terms must belong to the same field.");
  }
  // One token total serves the whole list, which is why the terms must share a field.
  VX_ASSIGN_OR_RETURN(const std::uint64_t total_num_tokens, statistics.total_num_tokens(field));
  VX_ASSIGN_OR_RETURN(const std::uint64_t total_num_docs, statistics.total_num_docs());
  // Unguarded: no documents give NaN, a field without tokens 0 (infinite cache entries).
  const float average_fieldnorm =
      static_cast<float>(total_num_tokens) / static_cast<float>(total_num_docs);
  // A single term keeps n and N as details of its idf; a phrase keeps only the sum.
  if (terms.size() == 1) {
    VX_ASSIGN_OR_RETURN(const std::uint64_t doc_freq,
                        checked_doc_freq(statistics, terms.front(), total_num_docs));
    return for_one_term(doc_freq, total_num_docs, average_fieldnorm);
  }
  // A term repeated in the list adds its idf each time. The first failing lookup ends the loop and
  // discards the partial sum.
  float idf_sum = 0.0f;
  for (const Term& term : terms) {
    VX_ASSIGN_OR_RETURN(const std::uint64_t doc_freq, checked_doc_freq(statistics, term, total_num_docs));
    idf_sum += bm25_idf(doc_freq, total_num_docs);
  }
  return new_with_explain(Explanation("idf", idf_sum), average_fieldnorm);
}

Explanation Bm25Weight::explain(std::uint8_t fieldnorm_id, std::uint32_t term_freq) const {
  const auto tf = static_cast<float>(term_freq);
  const float norm = cache_[fieldnorm_id];
  // The same value as tf_factor: swapping the two operands of one f32 addition does not change its
  // result.
  const float factor = tf / (norm + tf);
  // Using weight_ rather than the idf node means that a boost is part of the explained score, as
  // it is in score().
  const float score = weight_ * factor;
  Explanation freq("freq / (freq + k1 * (1 - b + b * dl / avgdl))", factor);
  freq.add_const("freq, occurrences of term within document", tf);
  freq.add_const("k1, term saturation parameter", kBm25K1);
  freq.add_const("b, length normalization parameter", kBm25B);
  freq.add_const("dl, length of field", static_cast<float>(FIELD_NORMS_TABLE[fieldnorm_id]));
  freq.add_const("avgdl, average length of field", average_fieldnorm_);
  Explanation result("TermQuery, product of...", score);
  result.add_const("(K1+1)", 1.0f + kBm25K1);
  // Weights built by new_without_explain have no idf node, so their explanation has two children
  // instead of three.
  if (idf_explain_) result.add_detail(*idf_explain_);
  result.add_detail(std::move(freq));
  return result;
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
