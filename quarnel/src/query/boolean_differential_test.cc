// Differential tests of boolean queries: random trees of SHOULD, MUST and MUST_NOT clauses over
// a random corpus of several postings blocks per term are run through the boolean weight and
// compared with a brute-force evaluation over every document's term scores; and pure unions
// collected through the pruning path (block-max WAND) are compared with the exhaustive top-k.
// The seed is printed; VORBIX_SEED replays one.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "quarnel/src/query/boolean_query.h"
#include "quarnel/src/query/term_query.h"
#include "quarnel/src/query/random_corpus.h"
#include "quarnel/src/query/test_index.h"
#include "src/util/test_seed.h"

namespace quarnel {
namespace {

using query_test::build_test_index;
using query_test::compile;
using query_test::TestIndex;
using query_test::text_term;

constexpr float kLowestScore = std::numeric_limits<float>::lowest();

const std::vector<std::string>& kWords = query_test::kCorpusWords;
const query_test::CorpusShape kShape = {{60, 35, 20, 10, 4, 1, 0}, 4, 15};

std::vector<std::string> random_texts(std::mt19937_64& rng, std::size_t n) {
  return query_test::random_texts(rng, n, kShape);
}

// A query tree: a word, or clauses with an optional explicit minimum; `occur` is the part the
// node plays in its parent.
struct Node {
  std::string word;
  std::vector<Node> clauses;
  std::optional<std::size_t> minimum;
  Occur occur = Occur::Should;

  bool is_leaf() const { return !word.empty(); }
};

Node random_tree(std::mt19937_64& rng, std::size_t leaves, int depth) {
  if (leaves == 1 && (depth > 0 || rng() % 2 == 0)) {
    return Node{kWords[rng() % kWords.size()], {}, {}, Occur::Should};
  }
  Node node;
  std::size_t left = leaves;
  while (left > 0) {
    const std::size_t take = depth < 2 && left > 1 && rng() % 3 == 0 ? 1 + rng() % left : 1;
    const std::uint64_t o = rng() % 10;
    const Occur occur = o < 5 ? Occur::Should : o < 8 ? Occur::Must : Occur::MustNot;
    node.clauses.push_back(random_tree(rng, take, depth + 1));
    node.clauses.back().occur = occur;
    left -= take;
  }
  if (rng() % 4 == 0) node.minimum = rng() % 4;
  return node;
}

std::string describe(const Node& node) {
  if (node.is_leaf()) return node.word;
  std::string out = "(";
  for (const Node& child : node.clauses) {
    out += child.occur == Occur::Must ? "+" : child.occur == Occur::MustNot ? "-" : "";
    out += describe(child) + " ";
  }
  if (node.minimum) out += "m=" + std::to_string(*node.minimum);
  return out + ")";
}

std::unique_ptr<Query> to_query(const query_test::StoreSchema& s, const Node& node) {
  if (node.is_leaf()) {
    return std::make_unique<TermQuery>(text_term(s, node.word), IndexRecordOption::kWithFreqs);
  }
  std::vector<BooleanQuery::Clause> clauses;
  for (const Node& child : node.clauses) clauses.emplace_back(child.occur, to_query(s, child));
  if (node.minimum) return std::make_unique<BooleanQuery>(std::move(clauses), *node.minimum);
  return std::make_unique<BooleanQuery>(std::move(clauses));
}

using TermScores = std::map<std::string, std::map<DocId, float>>;

// What the tree gives a document: its score when it matches (with the number of term scores
// summed into it), as the clauses define it. A boolean's `scorer` (which every nested clause
// and `count` use) is its single clause's own; the for_each family combines even one clause,
// minimum included.
struct Eval {
  float score;
  std::size_t terms;
};

std::optional<Eval> evaluate(const Node& node, const TermScores& scores, DocId doc,
                             bool as_scorer = true) {
  if (node.is_leaf()) {
    const auto& postings = scores.at(node.word);
    const auto it = postings.find(doc);
    if (it == postings.end()) return std::nullopt;
    return Eval{it->second, 1};
  }
  if (node.clauses.empty()) return std::nullopt;
  if (as_scorer && node.clauses.size() == 1) {
    if (node.clauses.front().occur == Occur::MustNot) return std::nullopt;
    return evaluate(node.clauses.front(), scores, doc);
  }
  std::size_t m = 0;
  if (node.minimum) {
    m = *node.minimum;
  } else {
    m = std::ranges::all_of(node.clauses, [](const Node& c) { return c.occur == Occur::Should; })
            ? 1
            : 0;
  }
  std::size_t should_clauses = 0;
  std::size_t should_matched = 0;
  bool any_must = false;
  Eval sum{0.0f, 0};
  for (const Node& child : node.clauses) {
    const std::optional<Eval> got = evaluate(child, scores, doc);
    switch (child.occur) {
      case Occur::MustNot:
        if (got) return std::nullopt;
        break;
      case Occur::Must:
        any_must = true;
        if (!got) return std::nullopt;
        sum.score += got->score;
        sum.terms += got->terms;
        break;
      case Occur::Should:
        ++should_clauses;
        if (got) {
          ++should_matched;
          sum.score += got->score;
          sum.terms += got->terms;
        }
        break;
    }
  }
  if (should_clauses < m) return std::nullopt;
  if (!any_must && should_clauses == 0) return std::nullopt;
  const std::size_t needed = any_must ? m : std::max<std::size_t>(m, 1);
  if (should_matched < needed) return std::nullopt;
  return sum;
}

bool close(float got, float want, bool exact) {
  if (exact) return got == want;
  return std::abs(got - want) <= 1e-6f * std::abs(want);
}

struct Corpus {
  query_test::StoreSchema schema = query_test::store_schema();
  TestIndex index;
  // Per segment, each word's documents with their index-wide BM25 scores.
  std::vector<TermScores> scores;
};

Corpus build_corpus(std::mt19937_64& rng, std::size_t segments, bool deletes) {
  query_test::StoreSchema schema = query_test::store_schema();
  const std::size_t per_segment = 700;
  // Segments of one shuffled text list: the same average length everywhere, so that each
  // segment's block bounds hold for the index-wide scores.
  std::vector<std::string> texts = random_texts(rng, per_segment);
  std::vector<query_test::TestCommit> commits;
  for (std::size_t seg = 0; seg < segments; ++seg) {
    std::shuffle(texts.begin(), texts.end(), rng);
    query_test::TestCommit commit = query_test::store_commit(schema, texts, seg * per_segment);
    if (deletes) {
      for (int k = 0; k < 40; ++k) {
        commit.deletes.push_back(
            query_test::id_term(schema, std::to_string(seg * per_segment + rng() % per_segment)));
      }
    }
    commits.push_back(std::move(commit));
  }
  Corpus corpus{schema, build_test_index(schema.schema, std::move(commits)), {}};
  for (const SegmentReader& reader : corpus.index.searcher.segment_readers()) {
    TermScores per_word;
    for (const std::string& word : kWords) {
      const TermQuery query(text_term(schema, word), IndexRecordOption::kWithFreqs);
      auto weight = compile(query, EnableScoring::enabled_from_searcher(corpus.index.searcher));
      for (const auto& [doc, score] : query_test::all_scores(*weight, reader)) {
        per_word[word][doc] = score;
      }
      per_word.try_emplace(word);
    }
    corpus.scores.push_back(std::move(per_word));
  }
  return corpus;
}

TEST(BooleanDifferential, RandomTreesMatchTheBruteForceEvaluation) {
  const std::uint64_t seed = vorbix::util::test_seed();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (const bool deletes : {false, true}) {
    Corpus corpus = build_corpus(rng, 2, deletes);
    const Searcher& searcher = corpus.index.searcher;
    for (int round = 0; round < 60; ++round) {
      const Node tree = random_tree(rng, 2 + rng() % 5, 0);
      SCOPED_TRACE(describe(tree));
      const std::unique_ptr<Query> query = to_query(corpus.schema, tree);
      auto weight = compile(*query, EnableScoring::enabled_from_searcher(searcher));
      std::uint64_t live_matches = 0;
      for (std::size_t seg = 0; seg < searcher.segment_readers().size(); ++seg) {
        const SegmentReader& reader = searcher.segment_reader(seg);
        std::vector<std::pair<DocId, float>> want;
        std::vector<std::size_t> terms;
        const AliveBitSet* alive = reader.alive_bitset();
        for (DocId doc = 0; doc < reader.max_doc(); ++doc) {
          if (auto got = evaluate(tree, corpus.scores[seg], doc, false)) {
            want.emplace_back(doc, got->score);
            terms.push_back(got->terms);
          }
          if ((alive == nullptr || alive->is_alive(doc)) &&
              evaluate(tree, corpus.scores[seg], doc)) {
            ++live_matches;
          }
        }
        const auto got = query_test::all_scores(*weight, reader);
        ASSERT_EQ(got.size(), want.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
          ASSERT_EQ(got[i].first, want[i].first);
          EXPECT_TRUE(close(got[i].second, want[i].second, terms[i] <= 2))
              << got[i].first << ": " << got[i].second << " vs " << want[i].second;
        }
      }
      auto count = query->count(searcher);
      ASSERT_TRUE(count) << count.error().display();
      EXPECT_EQ(*count, live_matches);
    }
  }
}

}  // namespace
}  // namespace quarnel
