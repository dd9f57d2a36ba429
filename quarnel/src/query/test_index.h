// Test support for the queries: small in-memory indexes written through the real index writer
// with one indexing worker, one segment per commit (fewer than 8 segments, so that the log
// merge policy never merges them), with chosen deletes by term, and a searcher over the
// result, and the weights' callbacks and scorers' hits gathered into lists. Header-only: the query library does not link the writer, its tests do. Used from
// the test's own thread.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarnel/src/index/index.h"
#include "quarnel/src/indexer/index_writer.h"
#include "quarnel/src/indexer/segment_test_support.h"
#include "quarnel/src/query/query.h"
#include "quarnel/src/reader/index_reader.h"
#include "quarnel/src/reader/searcher.h"
#include "quarnel/src/schema/term.h"

namespace quarnel::query_test {

using segment_test::store_doc;
using segment_test::store_schema;
using segment_test::StoreSchema;

// One commit: its documents (one new segment when there are any), then its deletes, which
// reach every document added before them, this commit's included.
struct TestCommit {
  std::vector<CompactDoc> docs;
  std::vector<Term> deletes;
};

struct TestIndex {
  Index index;
  Searcher searcher;
};

inline TestIndex build_test_index(const Schema& schema, std::vector<TestCommit> commits) {
  EXPECT_LT(commits.size(), 8u) << "more segments would be merged";
  auto index = IndexBuilder().schema(schema).settings(segment_test::inline_compression())
                   .create_in_ram();
  EXPECT_TRUE(index) << index.error().display();
  {
    auto writer = index->writer_with_num_threads(1, 15'000'000);
    EXPECT_TRUE(writer) << writer.error().display();
    for (TestCommit& commit : commits) {
      for (CompactDoc& doc : commit.docs) {
        auto added = writer->add_document(std::move(doc));
        EXPECT_TRUE(added) << added.error().display();
      }
      for (const Term& term : commit.deletes) (void)writer->delete_term(term);
      auto committed = writer->commit();
      EXPECT_TRUE(committed) << committed.error().display();
    }
  }
  auto reader = index->reader_builder().reload_policy(ReloadPolicy::kManual).try_into();
  EXPECT_TRUE(reader) << reader.error().display();
  Searcher searcher = reader->searcher();
  return TestIndex{std::move(*index), std::move(searcher)};
}

// Store-schema documents with ids "0", "1", ... and these texts, as one commit.
inline TestCommit store_commit(const StoreSchema& s, const std::vector<std::string>& texts,
                               std::size_t first_id = 0) {
  TestCommit commit;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    commit.docs.push_back(store_doc(s, std::to_string(first_id + i), texts[i]));
  }
  return commit;
}

inline Term id_term(const StoreSchema& s, std::string_view id) {
  return Term::from_field_text(s.id, id);
}
inline Term text_term(const StoreSchema& s, std::string_view word) {
  return Term::from_field_text(s.text, word);
}

inline std::unique_ptr<Weight> compile(const Query& query, const EnableScoring& scoring) {
  auto weight = query.weight(scoring);
  EXPECT_TRUE(weight) << weight.error().display();
  return std::move(*weight);
}

// The sizes of the slices for_each_no_score hands out.
inline std::vector<std::size_t> slice_sizes(const Weight& weight, const SegmentReader& reader) {
  std::vector<std::size_t> sizes;
  auto done = weight.for_each_no_score(reader, [&](std::span<const DocId> docs) {
    sizes.push_back(docs.size());
  });
  EXPECT_TRUE(done) << done.error().display();
  return sizes;
}

// What for_each reports.
inline std::vector<std::pair<DocId, float>> all_scores(const Weight& weight,
                                                       const SegmentReader& reader) {
  std::vector<std::pair<DocId, float>> out;
  auto done = weight.for_each(reader, [&](DocId doc, float score) { out.emplace_back(doc, score); });
  EXPECT_TRUE(done) << done.error().display();
  return out;
}

// Documents 0..5 over the dictionary a, b, c, d, e: document 3 holds both b and c.
inline std::vector<std::string> dictionary_texts() { return {"a", "b", "c", "b c", "d", "e"}; }

// What a scorer yields from where it stands to its end, with scores.
inline std::vector<std::pair<DocId, float>> scored_docs(Scorer& scorer) {
  std::vector<std::pair<DocId, float>> out;
  for (DocId doc = scorer.doc(); doc != DOC_TERMINATED; doc = scorer.advance()) {
    out.emplace_back(doc, scorer.score());
  }
  return out;
}

// The documents of scored hits, in their order.
inline std::vector<DocId> docs_of(const std::vector<std::pair<DocId, float>>& hits) {
  std::vector<DocId> docs;
  for (const auto& [doc, score] : hits) docs.push_back(doc);
  return docs;
}

}  // namespace quarnel::query_test
