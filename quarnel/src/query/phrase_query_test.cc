// Tests of the phrase query: exact and sloppy matches over small texts, BM25 of the phrase
// count, absent terms, scoring disabled, explanations, seeks against advances, compilation
// errors, and wide slops on three-term phrases against a transcription with 64-bit slops.
#include "quarnel/src/query/phrase_query.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quarnel/src/query/empty_query.h"
#include "quarnel/src/query/test_index.h"

namespace quarnel {
namespace {

using query_test::all_scores;
using query_test::build_test_index;
using query_test::compile;
using query_test::docs_of;
using query_test::store_commit;
using query_test::TestIndex;
using query_test::text_term;

// Runs phrase queries over small in-memory texts and compares documents, counts and scores with
// values worked out by hand or by a second matcher. The tests share one path: build_test_index
// commits the texts, at_offsets makes the terms, the query is compiled to a weight, and
// counts_by_advance or all_scores walks the scorer of a segment. Document ids follow the order of
// the texts in a commit, which the expected lists depend on. The last test plants words at random
// and checks the scorer against reference_phrase_count.
std::vector<PhraseTerm> at_offsets(const query_test::StoreSchema& s,
                                   std::vector<std::pair<std::uint32_t, std::string>> words) {
  std::vector<PhraseTerm> terms;
  for (auto& [offset, word] : words) terms.emplace_back(offset, text_term(s, word));
  return terms;
}

// Each document's phrase count, walking the scorer by advance.
std::vector<std::pair<DocId, std::uint32_t>> counts_by_advance(PhraseScorer& scorer) {
  std::vector<std::pair<DocId, std::uint32_t>> out;
  // A fresh scorer already stands on its first match, so doc() is read before the first advance;
  // advancing first would lose that document.
  for (DocId doc = scorer.doc(); doc != DOC_TERMINATED; doc = scorer.advance()) {
    out.emplace_back(doc, scorer.phrase_count());
  }
  return out;
}

TEST(PhraseQuery, MatchesBySlopAndOffsets) {
  const auto s = query_test::store_schema();
  TestIndex t = build_test_index(
      s.schema, {store_commit(s, {"a b a b", "a x b", "b a", "a z b", "c d"})});
  const SegmentReader& reader = t.searcher.segment_reader(0);
  struct Case {
    std::vector<std::pair<std::uint32_t, std::string>> words;
    std::uint32_t slop;
    std::vector<DocId> matches;
  };
  // To compare positions, each term's are shifted by the largest offset minus its own. With a at 0
  // and b at 1, "a x b" gives a 0+1 and b 2+0, a distance of 1, and "b a" gives a 1+1 and b 0+0, a
  // distance of 2.
  const Case cases[] = {
      {{{0, "a"}, {1, "b"}}, 0, {0}},
      // Aligned positions differ by 1 in "a x b" and "a z b", by 2 in "b a".
      {{{0, "a"}, {1, "b"}}, 1, {0, 1, 3}},
      {{{0, "a"}, {1, "b"}}, 2, {0, 1, 2, 3}},
      // Any token may stand at a skipped offset.
      {{{0, "a"}, {2, "b"}}, 0, {1, 3}},
      // Offsets are sorted, whatever order they come in.
      {{{2, "b"}, {0, "a"}}, 0, {1, 3}},
      {{{0, "b"}, {1, "a"}}, 0, {0, 2}},
  };
  for (const Case& c : cases) {
    const PhraseQuery query = PhraseQuery::new_with_offset_and_slop(at_offsets(s, c.words), c.slop);
    auto scored = compile(query, EnableScoring::enabled_from_searcher(t.searcher));
    EXPECT_EQ(docs_of(all_scores(*scored, reader)), c.matches) << query.debug();
    // Without scores every match scores 1.0, and counting agrees.
    auto unscored = compile(query, EnableScoring::disabled_from_searcher(t.searcher));
    for (const auto& [doc, score] : all_scores(*unscored, reader)) EXPECT_EQ(score, 1.0f);
    EXPECT_EQ(docs_of(all_scores(*unscored, reader)), c.matches) << query.debug();
    auto count = query.count(t.searcher);
    ASSERT_TRUE(count) << count.error().display();
    EXPECT_EQ(*count, c.matches.size()) << query.debug();
  }
}

// The phrase stands twice in document 0, once in document 2 and in neither of the others, so the
// counts and the refused explanations can be read off the texts.
TEST(PhraseQuery, ScoresThePhraseCountAndExplains) {
  const auto s = query_test::store_schema();
  TestIndex t = build_test_index(
      s.schema, {store_commit(s, {"a b a b", "b a", "a b c", "c c c c"})});
  const SegmentReader& reader = t.searcher.segment_reader(0);
  const PhraseQuery query =
      PhraseQuery::new_with_offset_and_slop(at_offsets(s, {{0, "a"}, {1, "b"}}), 0);
  auto weight = query.phrase_weight(EnableScoring::enabled_from_searcher(t.searcher));
  ASSERT_TRUE(weight) << weight.error().display();

  auto scorer = weight->phrase_scorer(reader, 1.0f);
  ASSERT_TRUE(scorer);
  ASSERT_NE(*scorer, nullptr);
  EXPECT_EQ(counts_by_advance(**scorer),
            (std::vector<std::pair<DocId, std::uint32_t>>{{0, 2}, {2, 1}}));

  // BM25 of both terms' idfs, with the phrase count as the term frequency.
  const std::vector<Term> terms = {text_term(s, "a"), text_term(s, "b")};
  auto bm25 = Bm25Weight::for_terms(*EnableScoring::enabled_from_searcher(t.searcher)
                                         .statistics_provider(),
                                    terms);
  ASSERT_TRUE(bm25);
  auto norms = reader.fieldnorm_readers().get_field(s.text);
  ASSERT_TRUE(norms && *norms);
  // The 2 is document 0's phrase count, not the frequency of either term taken alone.
  const float expected = bm25->score((*norms)->fieldnorm_id(0), 2);
  auto scores = all_scores(*weight, reader);
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_EQ(scores[0].second, expected);
  auto boosted = weight->scorer(reader, 2.0f);
  ASSERT_TRUE(boosted);
  // Exact float equality holds because doubling changes only the exponent. The scorer is read
  // without an advance, so this is the score of document 0, the first match.
  EXPECT_EQ((*boosted)->score(), expected * 2.0f);

  auto explained = weight->explain(reader, 0);
  ASSERT_TRUE(explained) << explained.error().display();
  EXPECT_EQ(explained->description(), "Phrase Scorer");
  EXPECT_EQ(explained->value(), expected);
  ASSERT_TRUE(explained->details() && explained->details()->size() == 1u);
  EXPECT_EQ(explained->details()->front().description(), "TermQuery, product of...");
  EXPECT_EQ(explained->details()->front().value(), expected);
  // "b a" holds both terms but not the phrase; "c c c c" holds neither.
  for (const DocId doc : {1u, 3u}) {
    auto refused = weight->explain(reader, doc);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(), "An invalid argument was passed: 'Document #(" +
                                             std::to_string(doc) + ") does not match'");
  }

  // Without a BM25 weight the explanation has the constant score and no details at all, rather
  // than an empty list of them.
  auto unscored = query.phrase_weight(EnableScoring::disabled_from_searcher(t.searcher));
  ASSERT_TRUE(unscored);
  auto plain = unscored->explain(reader, 0);
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->value(), 1.0f);
  EXPECT_FALSE(plain->details().has_value());
}

TEST(PhraseQuery, SeekAndAdvanceAgree) {
  const auto s = query_test::store_schema();
  std::vector<std::string> texts;
  for (int i = 0; i < 300; ++i) {
    // Every document holds both terms; a third of them as the phrase, some twice.
    texts.push_back(i % 3 == 0 ? "a b x a b" : i % 3 == 1 ? "b x a" : "a x x b a b");
  }
  TestIndex t = build_test_index(s.schema, {store_commit(s, texts)});
  const SegmentReader& reader = t.searcher.segment_reader(0);
  for (const std::uint32_t slop : {0u, 1u, 3u}) {
    const PhraseQuery query =
        PhraseQuery::new_with_offset_and_slop(at_offsets(s, {{0, "a"}, {1, "b"}}), slop);
    auto weight = query.phrase_weight(EnableScoring::enabled_from_searcher(t.searcher));
    ASSERT_TRUE(weight);
    auto walked = weight->phrase_scorer(reader, 1.0f);
    ASSERT_TRUE(walked && *walked);
    const auto expected = counts_by_advance(**walked);
    ASSERT_FALSE(expected.empty());
    // Seeking every target, matching or not, lands on the first match at or after it.
    auto sought = weight->phrase_scorer(reader, 1.0f);
    ASSERT_TRUE(sought && *sought);
    // Index of the first expected match at or after the target. Targets only grow, so it moves
    // forward and is not reset.
    std::size_t next = 0;
    for (DocId target = 0; target < 300; ++target) {
      while (next < expected.size() && expected[next].first < target) ++next;
      // One scorer takes all the seeks, so many targets are the document it already stands on. At
      // slop 0, target 1 lands on 2 and target 2 must stay there with its count unchanged.
      const DocId landed = (*sought)->seek(target);
      if (next == expected.size()) {
        EXPECT_EQ(landed, DOC_TERMINATED);
        break;
      }
      ASSERT_EQ(landed, expected[next].first) << "slop " << slop << " target " << target;
      EXPECT_EQ((*sought)->phrase_count(), expected[next].second) << "slop " << slop;
    }
  }
}

// One segment holds "a" but not "q", the other holds both, so the same weight must give an empty
// scorer in the first and a real one in the second.
TEST(PhraseQuery, AbsentTermsGiveEmptySegments) {
  const auto s = query_test::store_schema();
  TestIndex t = build_test_index(
      s.schema, {store_commit(s, {"a b", "b a"}), store_commit(s, {"a q", "q"}, 2)});
  ASSERT_EQ(t.searcher.segment_readers().size(), 2u);
  const PhraseQuery query =
      PhraseQuery::new_with_offset_and_slop(at_offsets(s, {{0, "a"}, {1, "q"}}), 0);
  auto weight = compile(query, EnableScoring::enabled_from_searcher(t.searcher));
  for (const SegmentReader& reader : t.searcher.segment_readers()) {
    auto inverted = reader.inverted_index(s.text);
    ASSERT_TRUE(inverted);
    // Read from the dictionary instead of the segment's index, so the test does not depend on the
    // order in which the searcher lists the segments.
    const bool has_q = *(*inverted)->doc_freq(text_term(s, "q")) > 0;
    auto scorer = weight->scorer(reader, 1.0f);
    ASSERT_TRUE(scorer);
    EXPECT_EQ((*scorer)->kind() == ScorerKind::kEmpty, !has_q);
    EXPECT_EQ(*weight->count(reader), has_q ? 1u : 0u);
    EXPECT_EQ(docs_of(all_scores(*weight, reader)), has_q ? std::vector<DocId>{0} : std::vector<DocId>{});
  }
  auto count = query.count(t.searcher);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 1u);
}

TEST(PhraseQuery, CompilationErrorsAndInvariants) {
  const auto s = query_test::store_schema();
  // Building the query succeeds, because both terms share a field. The missing positions are
  // noticed only when weight looks at the schema.
  const PhraseQuery on_id = PhraseQuery::new_with_offset_and_slop(
      {{0, Term::from_field_text(s.id, "a")}, {1, Term::from_field_text(s.id, "b")}}, 0);
  auto refused = on_id.weight(EnableScoring::disabled_from_schema(s.schema));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(),
            "Schema error: 'Applied phrase query on field \"id\", which does not have positions "
            "indexed'");

  // Turns a broken invariant into its message, so that the wording can be compared. Exceptions of
  // other types pass through and fail the test.
  const auto invariant_text = [](auto&& build) -> std::string {
    try {
      build();
    } catch (const vorbix::util::InvariantViolation& violation) {
      return violation.what();
    }
    return "";
  };
  EXPECT_EQ(invariant_text([&] {
              (void)PhraseQuery::new_with_offset_and_slop({{0, text_term(s, "a")}}, 0);
            }),
            "A phrase query is required to have strictly more than one term.");
  EXPECT_EQ(invariant_text([&] {
              (void)PhraseQuery::new_with_offset_and_slop(
                  {{0, text_term(s, "a")}, {1, Term::from_field_text(s.id, "b")}}, 0);
            }),
            "All terms from a phrase query must belong to the same field");

  // The terms are given as b, a, and both the debug text and the visit order below must show them
  // sorted by offset.
  const PhraseQuery query =
      PhraseQuery::new_with_offset_and_slop(at_offsets(s, {{1, "b"}, {0, "a"}}), 2);
  EXPECT_EQ(query.debug(), "PhraseQuery { field: " + s.text.debug() + ", phrase_terms: [(0, " +
                               text_term(s, "a").debug() + "), (1, " + text_term(s, "b").debug() +
                               ")], slop: 2 }");
  std::vector<std::pair<std::string, bool>> visited;
  query.query_terms([&](const Term& term, bool positions) {
    visited.emplace_back(std::string(*term.value().as_str()), positions);
  });
  EXPECT_EQ(visited, (std::vector<std::pair<std::string, bool>>{{"a", true}, {"b", true}}));
}

// An independent transcription of phrase matching with 64-bit carried slops (or, to show what
// the fixture would catch, slops cut to a byte): the positions are per term, already shifted,
// in the order the scorer visits the terms.
std::uint32_t reference_phrase_count(const std::vector<std::vector<std::uint64_t>>& terms,
                                     std::uint64_t slop, bool byte_slops) {
  // A place where the terms matched so far can end, with the slop already spent to reach it.
  struct Entry {
    std::uint64_t position;
    std::uint64_t slop;
  };
  // In byte mode a carried 280 becomes 280 - 256 = 24, which makes a costly match look cheap to
  // the next term.
  const auto keep = [&](std::uint64_t value) { return byte_slops ? value & 0xFF : value; };
  std::vector<Entry> left;
  for (const std::uint64_t p : terms[0]) left.push_back({p, 0});
  // Subtracts the smaller from the larger, since an unsigned difference the other way round would
  // wrap.
  const auto dist = [](std::uint64_t a, std::uint64_t b) { return a > b ? a - b : b - a; };
  // Returns the count; replaces `left` when `update`.
  const auto carry = [&](const std::vector<std::uint64_t>& right, bool update) {
    std::vector<Entry> out;
    const auto push = [&](std::uint64_t position, std::uint64_t used) {
      // A position pushed twice in a row stays one entry with the cheaper slop.
      if (!out.empty() && out.back().position == position) {
        out.back().slop = std::min(out.back().slop, keep(used));
      } else {
        out.push_back({position, keep(used)});
      }
    };
    std::uint32_t count = 0;
    // Neither side may be empty past this point: the tails below read right.back() and
    // left.back().
    if (left.empty() || right.empty()) {
      if (update) left.clear();
      return count;
    }
    std::size_t i = 0;
    std::size_t j = 0;
    for (; i < left.size() && j < right.size();) {
      const std::uint64_t l = left[i].position;
      const std::uint64_t r = right[j];
      const std::uint64_t c = left[i].slop;
      // Too far apart for the slop that is left. The side with the smaller position moves on, as
      // only a later position there can close the gap.
      if (c + dist(l, r) > slop) {
        if (l < r) {
          ++i;
        } else {
          ++j;
        }
        continue;
      }
      // A match uses up one entry of each side, because both indices move on below. Positions 1
      // and 3 against 1 and 3 count 2, not 4.
      ++count;
      if (l <= r) {
        push(l, c + (r - l));
        // Further left positions up to r are kept as candidates too, each charged from the matched
        // entry's slop c. With left 5 and 7, right 8 and c 0, the entries are 5 with 3, 7 with 1,
        // and then 8 with 1.
        for (std::size_t k = i + 1; k < left.size() && left[k].position <= r; ++k) {
          push(left[k].position, c + (r - left[k].position));
        }
        // The right position takes the slop of the entry pushed just before it, the left candidate
        // nearest to r.
        push(r, out.back().slop);
      } else {
        // The mirror case, with the right position first: l 282, r 2 and c 0 push 2 with 280, then
        // 282 with 280.
        push(r, c + (l - r));
        for (std::size_t k = j + 1; k < right.size() && right[k] <= l; ++k) {
          push(right[k], c + (l - right[k]));
        }
        push(l, out.back().slop);
      }
      ++i;
      ++j;
    }
    // The last term only needs the count, so its candidates are dropped.
    if (!update) return count;
    // Left entries the walk did not reach may still be close enough to the last right position to
    // serve the next term. They keep their own slop and add the distance.
    for (std::size_t k = i; k < left.size(); ++k) {
      const std::uint64_t used = left[k].slop + dist(left[k].position, right.back());
      if (used <= slop) push(left[k].position, used);
    }
    // The same for unreached right positions, measured from the last left entry. This needs the
    // old left list, so it is replaced only after this loop.
    for (std::size_t k = j; k < right.size(); ++k) {
      const std::uint64_t used = dist(right[k], left.back().position) + left.back().slop;
      if (used <= slop) push(right[k], used);
    }
    left = std::move(out);
    return count;
  };
  // Middle terms narrow the candidates and their own counts are ignored; the result is the count
  // of the last term alone. Once no candidate is left, no later term can match.
  for (std::size_t k = 1; k + 1 < terms.size(); ++k) {
    carry(terms[k], true);
    if (left.empty()) return 0;
  }
  return carry(terms.back(), false);
}

// All the slops tried are above 255, so slop carried from one term to the next must not be held in
// a byte. Two terms would not show this, since nothing is carried between them.
TEST(PhraseQuery, WideSlopsOnThreeTerms) {
  const auto s = query_test::store_schema();
  const unsigned seed = 2026;
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  // Each document: filler with a, b and c planted one to three times within a window.
  std::vector<std::vector<std::vector<std::uint32_t>>> planted;  // per document, per word
  std::vector<std::string> texts;
  const char* words[] = {"a", "b", "c"};
  for (int d = 0; d < 60; ++d) {
    const std::uint32_t length = 300 + rng() % 1200;
    std::vector<std::string> tokens(length, "x");
    std::vector<std::vector<std::uint32_t>> positions(3);
    // The window is at least 50 wide, as no text is shorter than 300 tokens. That leaves room for
    // the nine words planted at most, and base is drawn so that the window ends inside the text.
    const std::uint32_t window = std::min<std::uint32_t>(length, 50 + rng() % 1400);
    const std::uint32_t base = rng() % (length - window + 1);
    // Distinct positions in the window, so that no word overwrites another.
    std::vector<std::uint32_t> spots(window);
    for (std::uint32_t i = 0; i < window; ++i) spots[i] = base + i;
    // std::shuffle may use the engine differently in each standard library, so the same seed can
    // plant different positions elsewhere. The checks below do not count on exact places.
    std::shuffle(spots.begin(), spots.end(), rng);
    std::size_t next_spot = 0;
    for (int w = 0; w < 3; ++w) {
      // b is missing from a quarter of the documents and a from a sixth, so that the scorer
      // visits b, a, c.
      const bool missing = (w == 1 && d % 4 == 1) || (w == 0 && d % 6 == 3);
      const int times = missing ? 0 : 1 + static_cast<int>(rng() % 3);
      for (int n = 0; n < times; ++n) tokens[spots[next_spot++]] = words[w];
    }
    if (d == 0) {
      // Visited b, a, c: 280 carried after a, c 30 further: 310 is beyond the slop of 300,
      // but a byte carry (24) would let the document through.
      std::fill(tokens.begin(), tokens.end(), "x");
      // The drawn length can be as short as 300, and position 312 has to exist.
      tokens.resize(std::max<std::size_t>(tokens.size(), 400), "x");
      tokens[0] = "a";
      tokens[281] = "b";
      tokens[312] = "c";
    }
    std::string text;
    for (std::size_t p = 0; p < tokens.size(); ++p) {
      // Positions are read back from the finished tokens, not noted while planting. They come out
      // ascending, and document 0 is recorded with its rewritten text.
      if (tokens[p] != "x") positions[tokens[p][0] - 'a'].push_back(static_cast<std::uint32_t>(p));
      text += tokens[p];
      text += ' ';
    }
    planted.push_back(std::move(positions));
    texts.push_back(std::move(text));
  }
  TestIndex t = build_test_index(s.schema, {store_commit(s, texts)});
  const SegmentReader& reader = t.searcher.segment_reader(0);

  // The scorer visits the terms rarest first (a stable order by document frequency).
  std::vector<std::size_t> doc_freq(3, 0);
  for (const auto& doc : planted) {
    // Counts documents, not occurrences: a word planted three times in a text adds 1.
    for (std::size_t w = 0; w < 3; ++w) doc_freq[w] += doc[w].empty() ? 0 : 1;
  }
  std::vector<std::size_t> order = {0, 1, 2};
  std::ranges::stable_sort(order, {}, [&](std::size_t w) { return doc_freq[w]; });
  // The order of the reference's lists affects its counts, so the planted frequencies must give b,
  // a, c before any comparison makes sense.
  ASSERT_EQ(order, (std::vector<std::size_t>{1, 0, 2}));

  bool byte_carry_would_accept = false;
  for (const std::uint32_t slop : {256u, 300u, 511u, 700u, 1000u}) {
    const PhraseQuery query =
        PhraseQuery::new_with_offset_and_slop(at_offsets(s, {{0, "a"}, {1, "b"}, {2, "c"}}), slop);
    auto weight = query.phrase_weight(EnableScoring::enabled_from_searcher(t.searcher));
    ASSERT_TRUE(weight);
    auto scorer = weight->phrase_scorer(reader, 1.0f);
    ASSERT_TRUE(scorer && *scorer);
    const auto got = counts_by_advance(**scorer);
    std::vector<std::pair<DocId, std::uint32_t>> expected;
    for (DocId d = 0; d < planted.size(); ++d) {
      std::vector<std::vector<std::uint64_t>> shifted;
      bool all = true;
      for (const std::size_t w : order) {
        all = all && !planted[d][w].empty();
        std::vector<std::uint64_t> list;
        // The shift is the largest offset, 2, minus the word's own. Adding 2 before subtracting w
        // keeps the unsigned value from wrapping at position 0.
        for (const std::uint32_t p : planted[d][w]) list.push_back(std::uint64_t{p} + 2 - w);
        shifted.push_back(std::move(list));
      }
      // A document lacking a word cannot hold the phrase. The 20 such documents leave 40 to
      // compare.
      if (!all) continue;
      const std::uint32_t count = reference_phrase_count(shifted, slop, false);
      if (count > 0) expected.emplace_back(d, count);
      // Document 0 has b at 282, a at 2 and c at 312 after shifting. The full slop needs 280 + 30
      // = 310 and fails, while the byte one needs 24 + 30 = 54 and matches.
      if (d == 0 && slop == 300) {
        EXPECT_EQ(count, 0u);
        byte_carry_would_accept = reference_phrase_count(shifted, slop, true) > 0;
      }
    }
    EXPECT_EQ(got, expected) << "slop " << slop;
    // Two nearly empty lists would agree without proving much, so each slop must yield enough
    // matches.
    EXPECT_GE(expected.size(), 20u) << "slop " << slop << ": too few matches to compare";
  }
  // Confirms that the fixture can tell the two slop widths apart; otherwise the comparisons above
  // could pass with either.
  EXPECT_TRUE(byte_carry_would_accept) << "the planted document shows the byte-wide fault";
}

}  // namespace
}  // namespace quarnel
