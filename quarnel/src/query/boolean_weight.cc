// BooleanWeight: grouping the clause scorers by occur and combining them. Thread-safe
// (immutable); every call builds and consumes its own scorers.
#include "quarnel/src/query/boolean_weight.h"

#include <algorithm>

#include "quarnel/src/query/block_wand.h"
#include "quarnel/src/query/buffered_union.h"
#include "quarnel/src/query/disjunction.h"
#include "quarnel/src/query/empty_query.h"
#include "quarnel/src/query/exclude.h"
#include "quarnel/src/query/intersection.h"
#include "quarnel/src/query/required_optional_scorer.h"
#include "src/util/error.h"

namespace quarnel {
namespace {

using Scorers = std::vector<std::unique_ptr<Scorer>>;

// Turns the clause weights into one scorer for a segment. per_occur_scorers builds the clause
// scorers and groups them, and complex_scorer picks the combination from the group sizes and the
// minimum. Its result is either a list of term scorers, kept apart so that for_each_pruning can
// give it to block_wand, or one boxed scorer; the other loops turn a term list into a buffered
// union. The combiner factory passed down decides whether scores are gathered, and a do-nothing
// one serves where they are not needed.
const std::function<DoNothingCombiner()>& do_nothing_factory() {
  static const std::function<DoNothingCombiner()> factory = [] { return DoNothingCombiner(); };
  return factory;
}

SpecializedScorer empty_specialized() {
  return SpecializedScorer::other(std::make_unique<EmptyScorer>());
}

// An absent term's empty postings read nothing at all, so they cannot spoil a union's
// frequencies; they keep the union on the pruning path.
bool reads_term_freqs(const TermScorer& scorer) {
  const BlockSegmentPostings& postings = scorer.postings().block_cursor();
  return postings.freq_reading_option() == FreqReadingOption::kReadFreq || postings.doc_freq() == 0;
}

template <typename T, Combiner D>
std::unique_ptr<Scorer> boxed_union(std::vector<T> children, const std::function<D()>& factory) {
  return std::make_unique<BufferedUnionScorer<T, D>>(
      BufferedUnionScorer<T, D>::build(std::move(children), factory));
}

template <Combiner D>
SpecializedScorer scorer_union(Scorers scorers, const std::function<D()>& factory) {
  // A lone scorer is handed back as it is, even when it is a term scorer, so a single SHOULD term
  // is not a term union and is pruned by the generic loop.
  if (scorers.size() == 1) return SpecializedScorer::other(std::move(scorers.front()));
  const bool all_terms = std::ranges::all_of(
      scorers, [](const std::unique_ptr<Scorer>& s) { return s->kind() == TermScorer::kKind; });
  if (all_terms) {
    std::vector<TermScorer> terms;
    terms.reserve(scorers.size());
    for (std::unique_ptr<Scorer>& boxed : scorers)
      terms.push_back(std::move(*downcast_scorer<TermScorer>(boxed)));
    if (std::ranges::all_of(terms, reads_term_freqs)) {
      return SpecializedScorer::term_union(std::move(terms));
    }
    // The terms have already been moved out of their boxes, so the fallback has to build its union
    // from the TermScorer values.
    return SpecializedScorer::other(boxed_union(std::move(terms), factory));
  }
  return SpecializedScorer::other(boxed_union(std::move(scorers), factory));
}

template <Combiner D>
std::unique_ptr<Scorer> scorer_disjunction(Scorers scorers, std::size_t minimum, D combiner) {
  if (scorers.size() == 1) return std::move(scorers.front());
  return std::make_unique<Disjunction<D>>(std::move(scorers), std::move(combiner), minimum);
}

template <Combiner D>
std::unique_ptr<Scorer> into_box_scorer(SpecializedScorer specialized,
                                        const std::function<D()>& factory) {
  // Boxing a term union gives up the term list that block_wand needs. complex_scorer therefore
  // does it only where the union must sit inside another scorer.
  if (!specialized.is_term_union()) return std::move(specialized.scorer());
  return boxed_union(std::move(specialized.term_scorers()), factory);
}

}  // namespace

// The scorers of one segment, split by occur and in clause order within each group. complex_scorer
// moves the groups out, so they are used once.
template <Combiner C>
struct BooleanWeight<C>::PerOccurScorers {
  Scorers should;
  Scorers must;
  Scorers must_not;
};

template <Combiner C>
Result<typename BooleanWeight<C>::PerOccurScorers> BooleanWeight<C>::per_occur_scorers(
    const SegmentReader& reader, float boost) const {
  PerOccurScorers grouped;
  for (const auto& [occur, weight] : weights_) {
    VX_ASSIGN_OR_RETURN(std::unique_ptr<Scorer> scorer, weight->scorer(reader, boost));
    switch (occur) {
      case Occur::Should:
        grouped.should.push_back(std::move(scorer));
        break;
      case Occur::Must:
        grouped.must.push_back(std::move(scorer));
        break;
      case Occur::MustNot:
        grouped.must_not.push_back(std::move(scorer));
        break;
    }
  }
  return grouped;
}

template <Combiner C>
template <Combiner D>
Result<SpecializedScorer> BooleanWeight<C>::complex_scorer(
    const SegmentReader& reader, float boost, const std::function<D()>& factory) const {
  VX_ASSIGN_OR_RETURN(PerOccurScorers grouped, per_occur_scorers(reader, boost));
  Scorers must = std::move(grouped.must);
  const std::size_t m = minimum_number_should_match_;
  const std::size_t n = grouped.should.size();

  // The fate of the SHOULD clauses, decided in this order (m = n = 1 is required).
  enum class Method { kIgnored, kOptional, kRequired };
  Method method = Method::kIgnored;
  std::optional<SpecializedScorer> should;
  if (n == 0) {
    // With no SHOULD clause a positive minimum cannot be met: MUST a, MUST b with m = 1 matches
    // nothing.
    if (m > 0) return empty_specialized();
  } else if (n < m) {
    return empty_specialized();
  } else if (m == 0) {
    method = Method::kOptional;
    should = scorer_union(std::move(grouped.should), factory);
  } else if (m == 1) {
    method = Method::kRequired;
    should = scorer_union(std::move(grouped.should), factory);
  } else if (m == n) {
    // When all SHOULD clauses are needed they act as MUST clauses, so they join the intersection
    // and method stays kIgnored. With m = n = 2 over a and b and no MUST clause, the result is the
    // intersection of a and b.
    for (std::unique_ptr<Scorer>& scorer : grouped.should) must.push_back(std::move(scorer));
  } else {
    method = Method::kRequired;
    // Here 1 < m < n, for example 2 of 3, so matches must be counted for each document.
    should = SpecializedScorer::other(scorer_disjunction(std::move(grouped.should), m, factory()));
  }

  // Excluded documents need no score.
  std::unique_ptr<Scorer> exclusion;
  if (!grouped.must_not.empty()) {
    exclusion = into_box_scorer(scorer_union(std::move(grouped.must_not), do_nothing_factory()),
                                do_nothing_factory());
  }

  std::optional<SpecializedScorer> positive;
  switch (method) {
    case Method::kIgnored:
      // Excluding needs something to exclude from: a query of MUST_NOT clauses alone matches
      // nothing, not the rest of the segment.
      if (must.empty()) return empty_specialized();
      positive = SpecializedScorer::other(intersect_scorers(std::move(must)));
      break;
    case Method::kOptional:
      if (must.empty()) {
        // Without MUST clauses the SHOULD union is the only source of documents, so even at m = 0
        // a document needs one matching SHOULD clause.
        positive = std::move(should);
      } else if (scoring_enabled_) {
        positive = SpecializedScorer::other(std::make_unique<RequiredOptionalScorer<C>>(
            intersect_scorers(std::move(must)), into_box_scorer(std::move(*should), factory)));
      } else {
        // Optional clauses affect the score and not which documents match, so without scoring
        // their union is dropped.
        positive = SpecializedScorer::other(intersect_scorers(std::move(must)));
      }
      break;
    case Method::kRequired:
      if (must.empty()) {
        positive = std::move(should);
      } else {
        // The union takes part as one more required member: MUST a with SHOULD c, d and m = 1
        // becomes a AND (c OR d).
        must.push_back(into_box_scorer(std::move(*should), factory));
        positive = SpecializedScorer::other(intersect_scorers(std::move(must)));
      }
      break;
  }
  // With nothing to exclude the result is passed on unboxed, which is how a union of SHOULD terms
  // reaches for_each_pruning still as a term list. An exclusion forces it into a box and so onto
  // the generic loop.
  if (!exclusion) return std::move(*positive);
  return SpecializedScorer::other(std::make_unique<Exclude<>>(
      into_box_scorer(std::move(*positive), factory), std::move(exclusion)));
}

template <Combiner C>
Result<SpecializedScorer> BooleanWeight<C>::specialized_scorer(const SegmentReader& reader,
                                                               float boost) const {
  return complex_scorer(reader, boost, score_combiner_fn_);
}

template <Combiner C>
Result<std::unique_ptr<Scorer>> BooleanWeight<C>::scorer(const SegmentReader& reader,
                                                         float boost) const {
  if (weights_.empty()) return std::make_unique<EmptyScorer>();
  // A lone clause skips complex_scorer: its own scorer is returned and the minimum is not
  // consulted. A lone MUST_NOT has nothing to select and is empty.
  if (weights_.size() == 1) {
    const auto& [occur, weight] = weights_.front();
    if (occur == Occur::MustNot) return std::make_unique<EmptyScorer>();
    return weight->scorer(reader, boost);
  }
  if (scoring_enabled_) {
    VX_ASSIGN_OR_RETURN(SpecializedScorer combined,
                        complex_scorer(reader, boost, score_combiner_fn_));
    return into_box_scorer(std::move(combined), score_combiner_fn_);
  }
  VX_ASSIGN_OR_RETURN(SpecializedScorer combined,
                      complex_scorer(reader, boost, do_nothing_factory()));
  return into_box_scorer(std::move(combined), do_nothing_factory());
}

template <Combiner C>
Result<Explanation> BooleanWeight<C>::explain(const SegmentReader& reader, DocId doc) const {
  VX_ASSIGN_OR_RETURN(std::unique_ptr<Scorer> combined, scorer(reader, 1.0f));
  // A document past the segment cannot match (and would be no valid seek target).
  if (doc >= reader.max_doc() || combined->seek(doc) != doc) {
    return std::unexpected(does_not_match(doc));
  }
  if (!scoring_enabled_) return Explanation("BooleanQuery with no scoring", 1.0f);
  Explanation explanation("BooleanClause. sum of ...", combined->score());
  for (const auto& [occur, weight] : weights_) {
    if (occur == Occur::MustNot) continue;
    // A clause whose explain fails, such as a SHOULD clause that does not hold this document, is
    // left out, so there can be fewer details than clauses. The total is unaffected, as it was
    // read from the combined scorer above.
    if (auto clause = weight->explain(reader, doc)) explanation.add_detail(std::move(*clause));
  }
  return explanation;
}

template <Combiner C>
Result<void> BooleanWeight<C>::for_each(const SegmentReader& reader,
                                        const DocScoreCallback& callback) const {
  VX_ASSIGN_OR_RETURN(SpecializedScorer combined, complex_scorer(reader, 1.0f, score_combiner_fn_));
  if (combined.is_term_union()) {
    auto terms = BufferedUnionScorer<TermScorer, C>::build(std::move(combined.term_scorers()),
                                                           score_combiner_fn_);
    return for_each_scorer(terms, reader.max_doc(), callback);
  }
  return for_each_scorer(*combined.scorer(), reader.max_doc(), callback);
}

template <Combiner C>
Result<void> BooleanWeight<C>::for_each_no_score(const SegmentReader& reader,
                                                 const DocBufferCallback& callback) const {
  VX_ASSIGN_OR_RETURN(SpecializedScorer combined,
                      complex_scorer(reader, 1.0f, do_nothing_factory()));
  if (combined.is_term_union()) {
    auto terms = BufferedUnionScorer<TermScorer, DoNothingCombiner>::build(
        std::move(combined.term_scorers()), do_nothing_factory());
    return for_each_docset_buffered(terms, reader.max_doc(), callback);
  }
  return for_each_docset_buffered(*combined.scorer(), reader.max_doc(), callback);
}

template <Combiner C>
Result<void> BooleanWeight<C>::for_each_pruning(float threshold, const SegmentReader& reader,
                                                const PruningCallback& callback) const {
  VX_ASSIGN_OR_RETURN(SpecializedScorer combined, complex_scorer(reader, 1.0f, score_combiner_fn_));
  if (combined.is_term_union()) {
    // The only place where the term list is used without first becoming a union; block_wand gets
    // the starting threshold, and the callback returns the next one.
    return block_wand(std::move(combined.term_scorers()), threshold, reader.max_doc(), callback);
  }
  return for_each_pruning_scorer(*combined.scorer(), threshold, reader.max_doc(), callback);
}

// The member templates are defined in this file and not in the header, so each combiner used
// elsewhere must be instantiated here; another one would compile there but fail to link.
template class BooleanWeight<SumCombiner>;
template class BooleanWeight<DoNothingCombiner>;

}  // namespace quarnel
