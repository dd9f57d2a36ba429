// Tests of the query interfaces' defaults and of the term query: empty and full buffers,
// strict pruning, counts with and without deletes, block skipping observed through the
// postings' decoded-block count, explanations, the delete path, and refused documents past a
// segment's end.
#include "quarnel/src/query/term_query.h"

#include <gtest/gtest.h>

#include <atomic>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "quarnel/src/directory/ram_directory.h"
#include "quarnel/src/query/block_wand_single_scorer.h"
#include "quarnel/src/query/empty_query.h"
#include "quarnel/src/query/test_index.h"

namespace quarnel {
namespace {

using query_test::all_scores;
using query_test::build_test_index;
using query_test::compile;
using query_test::id_term;
using query_test::slice_sizes;
using query_test::store_commit;
using query_test::TestIndex;
using query_test::text_term;

constexpr float kMinScore = std::numeric_limits<float>::lowest();

std::vector<std::string> repeated(std::size_t n, const std::string& text) {
  return std::vector<std::string>(n, text);
}

// Texts of varied lengths and frequencies of "a", so that scores differ; the documents of the
// odd 128-document blocks hold "a" once among fillers, so that their block bounds are lower.
std::vector<std::string> varied_texts(std::size_t n) {
  std::vector<std::string> texts;
  for (std::size_t i = 0; i < n; ++i) {
    std::string text;
    if ((i / 128) % 2 == 1) {
      text = "a filler filler filler filler filler filler filler filler filler filler";
    } else {
      for (std::size_t k = 0; k <= (i * 7) % 5; ++k) text += "a ";
      for (std::size_t k = 0; k < (i * 3) % 11; ++k) text += "filler ";
    }
    texts.push_back(text);
  }
  return texts;
}

TEST(WeightDefaults, BuffersCountsAndStrictPruning) {
  const auto s = query_test::store_schema();
  struct Case {
    std::size_t matches;
    std::vector<std::size_t> slices;
  };
  for (const Case& c : {Case{0, {0}}, Case{64, {64, 0}}, Case{65, {64, 1}}}) {
    auto texts = repeated(c.matches, "a b");
    texts.push_back("other");
    TestIndex t = build_test_index(s.schema, {store_commit(s, texts)});
    ASSERT_EQ(t.searcher.segment_readers().size(), 1u);
    const SegmentReader& reader = t.searcher.segment_reader(0);
    const TermQuery query(text_term(s, "a"), IndexRecordOption::kWithFreqs);
    auto weight = compile(query, EnableScoring::enabled_from_searcher(t.searcher));
    EXPECT_EQ(slice_sizes(*weight, reader), c.slices) << c.matches;
    EXPECT_EQ(all_scores(*weight, reader).size(), c.matches);
    auto count = weight->count(reader);
    ASSERT_TRUE(count);
    EXPECT_EQ(*count, c.matches);
    auto scorer = weight->scorer(reader, 1.0f);
    ASSERT_TRUE(scorer);
    EXPECT_EQ((*scorer)->count_including_deleted(), c.matches);
    EXPECT_EQ((*scorer)->doc(), DOC_TERMINATED) << "counting consumes the scorer";
    std::array<DocId, DOC_BUFFER_LEN> buffer{};
    EXPECT_EQ((*scorer)->fill_buffer(buffer), 0u);
    if (c.matches == 0) continue;

    // Equal scores everywhere: a threshold equal to them reports nothing, and a callback that
    // raises the threshold to the first score suppresses every later document.
    const float score = all_scores(*weight, reader).front().second;
    std::vector<DocId> reported;
    auto pruned = weight->Weight::for_each_pruning(score, reader, [&](DocId doc, float) {
      reported.push_back(doc);
      return score;
    });
    ASSERT_TRUE(pruned);
    EXPECT_TRUE(reported.empty());
    pruned = weight->Weight::for_each_pruning(kMinScore, reader, [&](DocId doc, float got) {
      reported.push_back(doc);
      return got;
    });
    ASSERT_TRUE(pruned);
    EXPECT_EQ(reported, std::vector<DocId>{0});
  }
}

TEST(WeightDefaults, CountsHonourDeletesAndEmptyIndexes) {
  const auto s = query_test::store_schema();
  query_test::TestCommit commit = store_commit(s, repeated(10, "a"));
  commit.deletes = {id_term(s, "2"), id_term(s, "7")};
  TestIndex t = build_test_index(s.schema, {std::move(commit)});
  const TermQuery query(text_term(s, "a"), IndexRecordOption::kWithFreqs);
  auto count = query.count(t.searcher);
  ASSERT_TRUE(count) << count.error().display();
  EXPECT_EQ(*count, 8u);
  // The default count over the boxed scorer agrees with the term weight's own.
  auto weight = compile(query, EnableScoring::disabled_from_searcher(t.searcher));
  auto by_default = weight->Weight::count(t.searcher.segment_reader(0));
  ASSERT_TRUE(by_default);
  EXPECT_EQ(*by_default, 8u);
  EXPECT_EQ(all_scores(*weight, t.searcher.segment_reader(0)).size(), 10u)
      << "for_each does not filter deleted documents";

  TestIndex empty = build_test_index(s.schema, {});
  auto none = query.count(empty.searcher);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0u);
  auto outside = query.explain(empty.searcher, DocAddress{0, 0});
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().kind(), QuarnelError::Kind::kInvalidArgument);
}

// Counts the reads of postings files (".idx") through the handles it gives out; clones share
// the count.
class PostingsReadCountingDirectory final : public Directory {
 public:
  PostingsReadCountingDirectory(std::unique_ptr<Directory> inner,
                                std::shared_ptr<std::atomic<std::uint64_t>> reads)
      : inner_(std::move(inner)), reads_(std::move(reads)) {}

  std::unique_ptr<Directory> box_clone() const override {
    return std::make_unique<PostingsReadCountingDirectory>(inner_->box_clone(), reads_);
  }
  std::string debug() const override { return "PostingsReadCountingDirectory"; }
  std::expected<std::shared_ptr<const FileHandle>, OpenReadError> get_file_handle(
      const std::string& path) const override {
    auto handle = inner_->get_file_handle(path);
    if (!handle || !path.ends_with(".idx")) return handle;
    return std::make_shared<CountingHandle>(FileSlice(*handle), reads_);
  }
  std::expected<FileSlice, OpenReadError> open_read(const std::string& path) const override {
    auto slice = inner_->open_read(path);
    if (!slice || !path.ends_with(".idx")) return slice;
    return FileSlice(std::make_shared<CountingHandle>(*slice, reads_));
  }
  std::expected<void, DeleteError> delete_file(const std::string& path) const override {
    return inner_->delete_file(path);
  }
  std::expected<bool, OpenReadError> exists(const std::string& path) const override {
    return inner_->exists(path);
  }
  std::expected<WritePtr, OpenWriteError> open_write(const std::string& path) const override {
    return inner_->open_write(path);
  }
  std::expected<std::vector<std::uint8_t>, OpenReadError> atomic_read(
      const std::string& path) const override {
    return inner_->atomic_read(path);
  }
  io::Result<void> atomic_write(const std::string& path,
                                std::span<const std::uint8_t> data) const override {
    return inner_->atomic_write(path, data);
  }
  io::Result<void> sync_directory() const override { return inner_->sync_directory(); }
  std::expected<DirectoryLock, LockError> acquire_lock(const Lock& lock) const override {
    return inner_->acquire_lock(lock);
  }
  Result<WatchHandle> watch(WatchCallback callback) const override {
    return inner_->watch(std::move(callback));
  }

 private:
  class CountingHandle final : public FileHandle {
   public:
    CountingHandle(FileSlice slice, std::shared_ptr<std::atomic<std::uint64_t>> reads)
        : slice_(std::move(slice)), reads_(std::move(reads)) {}
    std::size_t len() const override { return slice_.len(); }
    io::Result<OwnedBytes> read_bytes(ByteRange range) const override {
      ++*reads_;
      return slice_.read_bytes_slice(range);
    }
    std::string debug() const override { return "CountingHandle"; }

   private:
    FileSlice slice_;
    std::shared_ptr<std::atomic<std::uint64_t>> reads_;
  };

  std::unique_ptr<Directory> inner_;
  std::shared_ptr<std::atomic<std::uint64_t>> reads_;
};

TEST(TermQuery, CountWithoutDeletesReadsNoPostings) {
  const auto s = query_test::store_schema();
  auto reads = std::make_shared<std::atomic<std::uint64_t>>(0);
  auto index = IndexBuilder()
                   .schema(s.schema)
                   .settings(segment_test::inline_compression())
                   .create(std::make_unique<PostingsReadCountingDirectory>(
                       std::make_unique<RamDirectory>(RamDirectory::create()), reads));
  ASSERT_TRUE(index) << index.error().display();
  {
    auto writer = index->writer_with_num_threads(1, 15'000'000);
    ASSERT_TRUE(writer);
    for (int i = 0; i < 300; ++i) {
      ASSERT_TRUE(writer->add_document(segment_test::store_doc(s, std::to_string(i), "a b")));
    }
    ASSERT_TRUE(writer->commit());
  }
  auto reader = index->reader_builder().reload_policy(ReloadPolicy::kManual).try_into();
  ASSERT_TRUE(reader);
  const Searcher searcher = reader->searcher();
  const SegmentReader& segment = searcher.segment_reader(0);
  ASSERT_FALSE(segment.has_deletes());
  const TermQuery query(text_term(s, "a"), IndexRecordOption::kWithFreqs);
  auto weight = compile(query, EnableScoring::disabled_from_searcher(searcher));
  // Opening the field's inverted index reads its token count from the postings file (once: the
  // reader is cached); counting then reads nothing more.
  ASSERT_TRUE(segment.inverted_index(s.text));
  const std::uint64_t before = reads->load();
  auto count = weight->count(segment);
  ASSERT_TRUE(count);
  EXPECT_EQ(*count, 300u);
  EXPECT_EQ(reads->load(), before) << "the count came from the dictionary alone";
  // The scorer's count, for contrast, reads the postings.
  auto walked = weight->Weight::count(segment);
  ASSERT_TRUE(walked);
  EXPECT_EQ(*walked, 300u);
  EXPECT_GT(reads->load(), before);
}

TEST(TermQuery, CompilationErrorsAndAbsentTerms) {
  SchemaBuilder builder = Schema::builder();
  TextOptions stored_only;
  stored_only.stored = true;
  const Field body = builder.add_text_field("body", stored_only);
  const Schema schema = std::move(builder).build();
  const TermQuery unindexed(Term::from_field_text(body, "x"), IndexRecordOption::kWithFreqs);
  auto refused = unindexed.weight(EnableScoring::disabled_from_schema(schema));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), "Schema error: 'Field \"body\" is not indexed.'");

  const auto s = query_test::store_schema();
  TestIndex t = build_test_index(s.schema, {store_commit(s, {"a", "b"})});
  const TermQuery absent(text_term(s, "zzz"), IndexRecordOption::kWithFreqs);
  EXPECT_EQ(absent.debug(), "TermQuery(" + text_term(s, "zzz").debug() + ")");
  auto weight = compile(absent, EnableScoring::enabled_from_searcher(t.searcher));
  const SegmentReader& reader = t.searcher.segment_reader(0);
  auto scorer = weight->scorer(reader, 1.0f);
  ASSERT_TRUE(scorer);
  EXPECT_EQ((*scorer)->doc(), DOC_TERMINATED);
  EXPECT_EQ((*scorer)->kind(), ScorerKind::kTerm);
  // Combinators recognise the term scorer by its kind and move it out of its box.
  EXPECT_EQ(downcast_scorer<EmptyScorer>(*scorer), nullptr);
  ASSERT_NE(*scorer, nullptr) << "a failed downcast leaves the box alone";
  std::unique_ptr<Scorer> boxed = std::move(*scorer);
  std::unique_ptr<TermScorer> unboxed = downcast_scorer<TermScorer>(boxed);
  ASSERT_NE(unboxed, nullptr);
  EXPECT_EQ(boxed, nullptr);
  EXPECT_EQ(unboxed->doc(), DOC_TERMINATED);
  EXPECT_EQ(slice_sizes(*weight, reader), std::vector<std::size_t>{0});
  EXPECT_EQ(*weight->count(reader), 0u);
  std::size_t calls = 0;
  ASSERT_TRUE(weight->for_each_pruning(kMinScore, reader, [&](DocId, float s) {
    ++calls;
    return s;
  }));
  EXPECT_EQ(calls, 0u);
}

TEST(TermQuery, PruningMatchesForEachAndSkipsBlocks) {
  const auto s = query_test::store_schema();
  TestIndex t = build_test_index(s.schema, {store_commit(s, varied_texts(700))});
  const SegmentReader& reader = t.searcher.segment_reader(0);
  const TermQuery query(text_term(s, "a"), IndexRecordOption::kWithFreqs);
  auto weight = query.specialized_weight(EnableScoring::enabled_from_searcher(t.searcher));
  ASSERT_TRUE(weight);

  // From the lowest threshold, kept there: every document once, with for_each's scores.
  std::vector<std::pair<DocId, float>> pruned;
  ASSERT_TRUE(weight->for_each_pruning(kMinScore, reader, [&](DocId doc, float score) {
    pruned.emplace_back(doc, score);
    return kMinScore;
  }));
  EXPECT_EQ(pruned, all_scores(*weight, reader));
  ASSERT_EQ(pruned.size(), 700u);

  // The bounds of the full blocks, read through the skip data alone.
  auto walker = weight->specialized_scorer(reader, 1.0f);
  ASSERT_TRUE(walker);
  std::vector<float> bounds;
  while (walker->last_doc_in_block() != DOC_TERMINATED) {
    bounds.push_back(walker->block_max_score());
    walker->shallow_seek(walker->last_doc_in_block() + 1);
  }
  ASSERT_EQ(bounds.size(), 5u) << "700 documents: five full blocks and a tail";
  const std::uint64_t walked = walker->postings().block_cursor().num_decoded_blocks();
  EXPECT_EQ(walked, 1u) << "only the first block was decoded, when the postings were opened";

  // A threshold above every bound (and the maximum) after the first document: nothing more is
  // decoded.
  auto scorer = weight->specialized_scorer(reader, 1.0f);
  ASSERT_TRUE(scorer);
  std::size_t calls = 0;
  ASSERT_TRUE(block_wand_single_scorer(*scorer, kMinScore, reader.max_doc(), [&](DocId, float) {
    ++calls;
    return 1e30f;
  }));
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(scorer->postings().block_cursor().num_decoded_blocks(), 1u);

  // The largest full-block bound as threshold: blocks with a smaller bound are skipped, those
  // with an equal bound scanned (their best document, scoring exactly the bound, not
  // reported), and the undecoded tail, bounded by the maximum score, scanned as well.
  const float top = *std::ranges::max_element(bounds);
  ASSERT_LT(*std::ranges::min_element(bounds), top) << "some block must be skipped";
  auto bounded = weight->specialized_scorer(reader, 1.0f);
  ASSERT_TRUE(bounded);
  std::vector<std::pair<DocId, float>> above;
  ASSERT_TRUE(block_wand_single_scorer(*bounded, top, reader.max_doc(), [&](DocId doc, float sc) {
    above.emplace_back(doc, sc);
    return top;
  }));
  std::vector<std::pair<DocId, float>> expected;
  for (const auto& [doc, score] : pruned) {
    if (score > top) expected.emplace_back(doc, score);
  }
  EXPECT_EQ(above, expected);
  std::uint64_t scanned = 1;  // the first block, decoded when the postings were opened
  for (std::size_t i = 1; i < bounds.size(); ++i) scanned += bounds[i] >= top ? 1 : 0;
  scanned += 1;  // the tail
  EXPECT_EQ(bounded->postings().block_cursor().num_decoded_blocks(), scanned);
}

TEST(TermQuery, BoostExplainAndFrequencies) {
  const auto s = query_test::store_schema();
  TestIndex t = build_test_index(s.schema, {store_commit(s, {"a b", "b", "a a c", "c"})});
  const SegmentReader& reader = t.searcher.segment_reader(0);
  const TermQuery query(text_term(s, "a"), IndexRecordOption::kWithFreqs);
  auto weight = query.specialized_weight(EnableScoring::enabled_from_searcher(t.searcher));
  ASSERT_TRUE(weight);
  const auto plain = all_scores(*weight, reader);
  ASSERT_EQ(plain.size(), 2u);
  auto boosted = weight->scorer(reader, 2.0f);
  ASSERT_TRUE(boosted);
  for (const auto& [doc, score] : plain) {
    ASSERT_EQ((*boosted)->seek(doc), doc);
    EXPECT_EQ((*boosted)->score(), 2.0f * score);
  }

  auto explained = query.explain(t.searcher, DocAddress{0, 2});
  ASSERT_TRUE(explained) << explained.error().display();
  EXPECT_EQ(explained->value(), plain[1].second) << "explain uses boost 1";
  EXPECT_EQ(explained->description(), "TermQuery, product of...");
  ASSERT_TRUE(explained->context());
  EXPECT_EQ(*explained->context(), std::vector<std::string>{"Term=" + text_term(s, "a").debug()});
  for (DocId doc : {DocId{1}, DocId{7}}) {
    auto refused = weight->explain(reader, doc);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().display(),
              QuarnelError::invalid_argument("Document #(" + std::to_string(doc) +
                                             ") does not match")
                  .display());
  }

  // "id" records documents only: WithFreqs reads tf 1.
  const TermQuery by_id(id_term(s, "2"), IndexRecordOption::kWithFreqs);
  auto id_weight = by_id.specialized_weight(EnableScoring::enabled_from_searcher(t.searcher));
  ASSERT_TRUE(id_weight);
  auto id_scorer = id_weight->specialized_scorer(reader, 1.0f);
  ASSERT_TRUE(id_scorer);
  ASSERT_EQ(id_scorer->doc(), 2u);
  EXPECT_EQ(id_scorer->term_freq(), 1u);
  const EnableScoring scoring = EnableScoring::enabled_from_searcher(t.searcher);
  auto bm25 = Bm25Weight::for_terms(*scoring.statistics_provider(),
                                    std::vector<Term>{id_term(s, "2")});
  ASSERT_TRUE(bm25);
  EXPECT_EQ(id_scorer->score(), bm25->score(id_scorer->fieldnorm_id(), 1));
}

TEST(TermQuery, DeletePathHandsOutDeletedDocumentsInSlices) {
  const auto s = query_test::store_schema();
  query_test::TestCommit first = store_commit(s, repeated(100, "common"));
  first.deletes = {id_term(s, "5")};
  query_test::TestCommit second = store_commit(s, repeated(30, "common"), 100);
  TestIndex t = build_test_index(s.schema, {std::move(first), std::move(second)});
  ASSERT_EQ(t.searcher.segment_readers().size(), 2u);
  const TermQuery query(text_term(s, "common"), IndexRecordOption::kBasic);
  auto weight = compile(query, EnableScoring::disabled_from_schema(s.schema));
  std::vector<std::size_t> total;
  for (const SegmentReader& reader : t.searcher.segment_readers()) {
    std::vector<DocId> docs;
    ASSERT_TRUE(weight->for_each_no_score(reader, [&](std::span<const DocId> slice) {
      EXPECT_LE(slice.size(), DOC_BUFFER_LEN);
      docs.insert(docs.end(), slice.begin(), slice.end());
    }));
    EXPECT_TRUE(std::ranges::is_sorted(docs));
    EXPECT_EQ(std::ranges::adjacent_find(docs), docs.end());
    total.push_back(docs.size());
  }
  std::ranges::sort(total);
  EXPECT_EQ(total, (std::vector<std::size_t>{30, 100})) << "the deleted document included";
}

TEST(TermQuery, DocumentsPastTheSegmentEndAreRefused) {
  // Postings of 300 documents read as if the segment held 200: every loop stops with
  // DataCorruption before handing on document 200 or reading its norm.
  const auto s = query_test::store_schema();
  TestIndex t = build_test_index(s.schema, {store_commit(s, varied_texts(300))});
  const SegmentReader& reader = t.searcher.segment_reader(0);
  const TermQuery query(text_term(s, "a"), IndexRecordOption::kWithFreqs);
  auto weight = query.specialized_weight(EnableScoring::enabled_from_searcher(t.searcher));
  ASSERT_TRUE(weight);
  constexpr std::uint32_t kShortMaxDoc = 200;
  const auto shortened = [&]() {
    auto full = weight->specialized_scorer(reader, 1.0f);
    EXPECT_TRUE(full);
    return TermScorer(full->postings(), FieldNormReader::constant(kShortMaxDoc, 1),
                      Bm25Weight::no_score());
  };
  DocId last = 0;
  const auto expect_refused = [&](const Result<void>& result) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), QuarnelError::Kind::kDataCorruption);
    EXPECT_LT(last, kShortMaxDoc);
  };
  TermScorer a = shortened();
  expect_refused(for_each_scorer(a, kShortMaxDoc, [&](DocId doc, float) { last = doc; }));
  TermScorer b = shortened();
  expect_refused(for_each_pruning_scorer(b, kMinScore, kShortMaxDoc, [&](DocId doc, float) {
    last = doc;
    return kMinScore;
  }));
  TermScorer c = shortened();
  expect_refused(for_each_docset_buffered(c, kShortMaxDoc, [&](std::span<const DocId> docs) {
    if (!docs.empty()) last = docs.back();
  }));
  TermScorer d = shortened();
  expect_refused(block_wand_single_scorer(d, kMinScore, kShortMaxDoc, [&](DocId doc, float) {
    last = doc;
    return kMinScore;
  }));
  TermScorer e = shortened();
  // Above every bound: only the skip data is read, and its block ends are refused too.
  expect_refused(block_wand_single_scorer(e, 1e30f, kShortMaxDoc, [&](DocId doc, float) {
    last = doc;
    return 1e30f;
  }));
}

}  // namespace
}  // namespace quarnel
