// Differential tests of top-k collection through the boolean weight's pruning path: random
// unions of words (block-max WAND) and mixed combinations (the plain threshold loop) collected
// by TopDocs must give the exhaustive top-k of the live documents, on one segment and on
// several segments of equal average length, with and without deletes, and on a field with
// frequencies but no norms. Scores of three or more words may round differently from the
// exhaustive sum; hits within 1e-6 of each other may then trade places (also at the cut-off):
// they are counted and printed with the seed rather than failed. The seed is printed;
// VORBIX_SEED replays one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quarnel/src/collector/top_docs.h"
#include "quarnel/src/query/boolean_query.h"
#include "quarnel/src/query/boolean_weight.h"
#include "quarnel/src/query/term_query.h"
#include "quarnel/src/query/random_corpus.h"
#include "quarnel/src/query/test_index.h"
#include "src/util/test_seed.h"

namespace quarnel {
namespace {

using query_test::build_test_index;
using query_test::TestIndex;

const std::vector<std::string>& kWords = query_test::kCorpusWords;
const query_test::CorpusShape kShape = {{55, 30, 18, 9, 4, 1, 0}, 5, 20};

std::vector<std::string> random_texts(std::mt19937_64& rng, std::size_t n) {
  return query_test::random_texts(rng, n, kShape);
}

// The store's two fields; "text" with or without norms.
query_test::StoreSchema schema_with_norms(bool norms) {
  if (norms) return query_test::store_schema();
  SchemaBuilder builder = Schema::builder();
  TextOptions id_options;
  id_options.indexing =
      TextFieldIndexing().set_tokenizer("raw").set_index_option(IndexRecordOption::kBasic);
  id_options.stored = true;
  TextOptions text_options;
  text_options.indexing =
      TextFieldIndexing().set_index_option(IndexRecordOption::kWithFreqs).set_fieldnorms(false);
  const Field id = builder.add_text_field("id", id_options);
  const Field text = builder.add_text_field("text", text_options);
  return {std::move(builder).build(), id, text};
}

struct Layout {
  std::size_t segments;
  bool deletes;
  bool norms;
};

// Segments hold one shuffled list of texts, so that their average lengths are equal and each
// segment's block bounds hold for the index-wide scores.
TestIndex build(std::mt19937_64& rng, const query_test::StoreSchema& s, const Layout& layout) {
  const std::size_t per_segment = 1'200;
  std::vector<std::string> texts = random_texts(rng, per_segment);
  std::vector<query_test::TestCommit> commits;
  for (std::size_t seg = 0; seg < layout.segments; ++seg) {
    std::shuffle(texts.begin(), texts.end(), rng);
    query_test::TestCommit commit = query_test::store_commit(s, texts, seg * per_segment);
    if (layout.deletes) {
      for (int k = 0; k < 80; ++k) {
        commit.deletes.push_back(
            query_test::id_term(s, std::to_string(seg * per_segment + rng() % per_segment)));
      }
    }
    commits.push_back(std::move(commit));
  }
  return build_test_index(s.schema, std::move(commits));
}

struct Shape {
  std::unique_ptr<Query> query;
  std::string text;
  bool pure_union;
  std::size_t words;
};

// A union of 2-5 distinct words, or (one time in three) the same words with one made MUST or
// MUST_NOT.
Shape random_query(std::mt19937_64& rng, const query_test::StoreSchema& s) {
  std::vector<std::string> words = kWords;
  std::shuffle(words.begin(), words.end(), rng);
  words.resize(2 + rng() % 4);
  const bool mixed = rng() % 3 == 0;
  const Occur first = !mixed ? Occur::Should : rng() % 2 == 0 ? Occur::Must : Occur::MustNot;
  std::vector<BooleanQuery::Clause> clauses;
  std::string text;
  for (std::size_t i = 0; i < words.size(); ++i) {
    const Occur occur = i == 0 ? first : Occur::Should;
    clauses.emplace_back(occur, std::make_unique<TermQuery>(query_test::text_term(s, words[i]),
                                                            IndexRecordOption::kWithFreqs));
    text += (occur == Occur::Must ? "+" : occur == Occur::MustNot ? "-" : "") + words[i] + " ";
  }
  std::size_t scoring_words = words.size() - (first == Occur::MustNot ? 1 : 0);
  return Shape{std::make_unique<BooleanQuery>(std::move(clauses)), text, !mixed, scoring_words};
}

using Hit = std::pair<float, DocAddress>;

// Every live match with its score from the exhaustive loop, best first, ties to the lower
// address.
std::vector<Hit> exhaustive(const Query& query, const Searcher& searcher) {
  auto weight = query_test::compile(query, EnableScoring::enabled_from_searcher(searcher));
  std::vector<Hit> hits;
  for (std::uint32_t seg = 0; seg < searcher.segment_readers().size(); ++seg) {
    const SegmentReader& reader = searcher.segment_reader(seg);
    const AliveBitSet* alive = reader.alive_bitset();
    for (const auto& [doc, score] : query_test::all_scores(*weight, reader)) {
      if (alive == nullptr || alive->is_alive(doc)) hits.emplace_back(score, DocAddress{seg, doc});
    }
  }
  std::ranges::sort(hits, [](const Hit& a, const Hit& b) {
    if (a.first != b.first) return a.first > b.first;
    if (a.second.segment_ord != b.second.segment_ord) {
      return a.second.segment_ord < b.second.segment_ord;
    }
    return a.second.doc_id < b.second.doc_id;
  });
  return hits;
}

bool close(float got, float want) { return std::abs(got - want) <= 1e-6f * std::abs(want); }

TEST(TopKDifferential, PruningGivesTheExhaustiveTopK) {
  const std::uint64_t seed = vorbix::util::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  std::size_t pure_unions = 0;
  std::size_t near_tie_swaps = 0;
  for (const Layout& layout :
       {Layout{1, false, true}, Layout{1, true, true}, Layout{3, false, true},
        Layout{3, true, true}, Layout{1, false, false}}) {
    const query_test::StoreSchema s = schema_with_norms(layout.norms);
    const TestIndex t = build(rng, s, layout);
    for (int round = 0; round < 25; ++round) {
      const Shape shape = random_query(rng, s);
      SCOPED_TRACE(shape.text + " segments " + std::to_string(layout.segments) +
                   (layout.deletes ? " with deletes" : "") +
                   (layout.norms ? "" : " without norms"));
      if (shape.pure_union) {
        // Collected by block-max WAND.
        ++pure_unions;
        auto weight =
            query_test::compile(*shape.query, EnableScoring::enabled_from_searcher(t.searcher));
        auto specialized = dynamic_cast<BooleanWeight<SumCombiner>&>(*weight).specialized_scorer(
            t.searcher.segment_reader(0), 1.0f);
        ASSERT_TRUE(specialized);
        EXPECT_TRUE(specialized->is_term_union());
      }
      const std::vector<Hit> all = exhaustive(*shape.query, t.searcher);
      const auto by_address = [&](DocAddress address) {
        return std::ranges::find(all, address, &Hit::second);
      };
      for (std::uint64_t limit : {1, 2, 10, 1000}) {
        auto got = t.searcher.search(*shape.query, TopDocs::with_limit(limit));
        ASSERT_TRUE(got) << got.error().display();
        const std::size_t expected = std::min<std::size_t>(limit, all.size());
        ASSERT_EQ(got->size(), expected) << limit;
        const bool exact = shape.words <= 2;
        for (std::size_t i = 0; i < expected; ++i) {
          const auto& [score, address] = (*got)[i];
          const auto ref = by_address(address);
          ASSERT_NE(ref, all.end())
              << "not a live match: " << address.segment_ord << "/" << address.doc_id;
          if (exact) {
            EXPECT_EQ(score, ref->first);
            EXPECT_EQ(address, all[i].second) << limit << " at " << i;
            continue;
          }
          EXPECT_TRUE(close(score, ref->first)) << score << " vs " << ref->first;
          if (address != all[i].second) {
            // Only near ties may trade places.
            EXPECT_TRUE(close(ref->first, all[i].first))
                << limit << " at " << i << ": " << ref->first << " vs " << all[i].first;
            ++near_tie_swaps;
          }
        }
      }
    }
  }
  EXPECT_GT(pure_unions, 0u);
  if (near_tie_swaps > 0) {
    std::cout << near_tie_swaps << " hits traded places with near ties (seed " << seed << ")\n";
  }
}

}  // namespace
}  // namespace quarnel
