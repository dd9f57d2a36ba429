// The index reader and searcher over commits published straight from written segments:
// generations, frozen views, a corrupt "meta.json" on reload, warming, and a search with a
// counting collector and the BM25 statistics.
#include "quarnel/src/reader/index_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include "quarnel/common/thread_registry.h"
#include "quarnel/src/indexer/segment_test_support.h"
#include "quarnel/src/query/collector.h"
#include "quarnel/src/query/term_query.h"
#include "src/util/temp_dir.h"

namespace quarnel {
namespace {

using segment_test::commit;
using segment_test::ram_index;
using segment_test::store_doc;
using segment_test::store_schema;
using segment_test::write_segment;

// Builds a reader whose generation moves only when the test calls reload(), so each check below
// knows which commit it is looking at. The warmers go in as weak pointers: the caller has to keep
// its own shared_ptr for as long as a warmer should run.
IndexReader manual_reader(const Index& index, std::vector<std::weak_ptr<Warmer>> warmers = {}) {
  auto reader = index.reader_builder()
                    .reload_policy(ReloadPolicy::kManual)
                    .warmers(std::move(warmers))
                    .try_into();
  EXPECT_TRUE(reader) << reader.error().display();
  return std::move(*reader);
}

// Counts the live matching documents of every segment.
class CountCollector final : public Collector<std::uint64_t> {
 public:
  // Counting reads no score, which is why the tests pair this collector with a kBasic query.
  bool requires_scoring() const override { return false; }
  Result<std::uint64_t> collect_segment(const Weight& weight, std::uint32_t,
                                        const SegmentReader& reader) const override {
    return weight.count(reader);
  }
  // Receives one count per segment. A document lives in exactly one segment, so adding the counts
  // never counts it twice, and an empty list gives 0.
  Result<std::uint64_t> merge_fruits(std::vector<std::uint64_t> fruits) const override {
    std::uint64_t total = 0;
    for (const std::uint64_t fruit : fruits) total += fruit;
    return total;
  }
};

// Sums the scores the weight gives, so that the scoring path is compiled and run.
class ScoreSumCollector final : public Collector<double> {
 public:
  Result<double> collect_segment(const Weight& weight, std::uint32_t,
                                 const SegmentReader& reader) const override {
    VX_ASSIGN_OR_RETURN(std::unique_ptr<Scorer> scorer, weight.scorer(reader, 1.0f));
    double sum = 0;
    // The scorer already stands on its first match when it is handed over, so doc() is read before
    // the first advance(). A segment without a match starts at DOC_TERMINATED and adds 0.
    for (DocId doc = scorer->doc(); doc != DOC_TERMINATED; doc = scorer->advance()) {
      sum += scorer->score();
    }
    return sum;
  }
  Result<double> merge_fruits(std::vector<double> fruits) const override {
    double total = 0;
    for (const double fruit : fruits) total += fruit;
    return total;
  }
};

// Building the reader already publishes generation 0, even with no segment committed. A reload
// that finds nothing new still takes the next number, 1.
TEST(IndexReaderTest, EmptyIndexThenGenerationsCount) {
  Index index = ram_index(store_schema().schema);
  IndexReader reader = manual_reader(index);
  Searcher first = reader.searcher();
  EXPECT_TRUE(first.segment_readers().empty());
  EXPECT_EQ(first.generation().generation_id, 0u);
  EXPECT_EQ(first.total_num_docs(), 0u);
  ASSERT_TRUE(reader.reload());
  EXPECT_EQ(reader.searcher().generation().generation_id, 1u);
}

TEST(IndexReaderTest, OldSearcherKeepsItsViewAndCorruptMetaKeepsTheSearcher) {
  const auto s = store_schema();
  Index index = ram_index(s.schema);
  IndexReader reader = manual_reader(index);
  Searcher before = reader.searcher();

  // Writing a segment only creates its files; a reader can find it once commit() has listed it in
  // the meta, and then only after a reload.
  Segment segment = write_segment(index, {store_doc(s, "doc-0", "one")});
  commit(index, {segment.meta()}, 1);
  EXPECT_TRUE(reader.searcher().segment_readers().empty()) << "no reload yet";
  ASSERT_TRUE(reader.reload());
  Searcher after = reader.searcher();
  EXPECT_EQ(after.segment_readers().size(), 1u);
  EXPECT_TRUE(before.segment_readers().empty()) << "a searcher is frozen";
  auto stored = after.store_reader(0).get(0);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->get_first(s.id)->as_str(), "doc-0");

  const std::string garbage = "{ not json";
  // Replaces the committed meta with text that cannot be parsed, so the next reload fails while
  // reading it, before there is a new searcher to publish.
  ASSERT_TRUE(index.directory().atomic_write(
      kMetaFilepath,
      std::span(reinterpret_cast<const std::uint8_t*>(garbage.data()), garbage.size())));
  auto failed = reader.reload();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), QuarnelError::Kind::kDataCorruption);
  // The failed reload must leave the published searcher in place: still generation 1, still with
  // its one segment.
  EXPECT_EQ(reader.searcher().generation().generation_id, after.generation().generation_id);
  EXPECT_EQ(reader.searcher().segment_readers().size(), 1u);
}

TEST(IndexReaderTest, UnchangedSegmentsKeepTheirReadersAcrossReloads) {
  const auto s = store_schema();
  Index index = ram_index(s.schema);
  Segment a = write_segment(index, {store_doc(s, "a0", "apple")});
  commit(index, {a.meta()}, 1);
  IndexReader reader = manual_reader(index);
  // Held until the end of the test, because the later checks compare addresses to tell a reused
  // reader from a reopened one.
  auto first = reader.searcher().segment_reader(0).inverted_index(s.text);
  ASSERT_TRUE(first);

  // Finds the segment by id, so the test does not depend on the order of the readers within a
  // searcher. The result points into the searcher passed in, which must outlive it; hence the
  // named locals second and third.
  auto reader_of_a = [&](const Searcher& searcher) -> const SegmentReader* {
    for (const SegmentReader& segment_reader : searcher.segment_readers()) {
      if (segment_reader.segment_id() == a.id()) return &segment_reader;
    }
    return nullptr;
  };
  Segment b = write_segment(index, {store_doc(s, "b0", "banana")}, 1);
  commit(index, {a.meta(), b.meta()}, 2);
  ASSERT_TRUE(reader.reload());
  Searcher second = reader.searcher();
  ASSERT_EQ(second.segment_readers().size(), 2u);
  ASSERT_NE(reader_of_a(second), nullptr);
  auto kept = reader_of_a(second)->inverted_index(s.text);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->get(), first->get()) << "the same reader, with its cache";

  // New deletes on the segment make a new reader.
  commit(index, {a.with_delete_meta(0, 3).meta(), b.meta()}, 3);
  // The new meta for a records 0 deleted documents, yet its delete opstamp of 3 is enough to have
  // the segment reopened: a matching segment id alone does not let a reader be reused.
  ASSERT_TRUE(reader.reload());
  Searcher third = reader.searcher();
  ASSERT_NE(reader_of_a(third), nullptr);
  EXPECT_EQ(reader_of_a(third)->delete_opstamp(), std::optional<std::uint64_t>(3));
  auto reopened = reader_of_a(third)->inverted_index(s.text);
  ASSERT_TRUE(reopened);
  EXPECT_NE(reopened->get(), first->get());
}

// Sets the live count against the collection statistics. "apple" occurs in a0, a1, b1, c0 and c2,
// five documents, and c0 is then deleted: the search must find 4 while the statistics still see 5.
TEST(IndexReaderTest, CountingSearchOverThreeSegmentsAndSummedStatistics) {
  const auto s = store_schema();
  Index index = ram_index(s.schema);
  Segment a = write_segment(index, {store_doc(s, "a0", "apple pie"), store_doc(s, "a1", "apple")});
  Segment b =
      write_segment(index, {store_doc(s, "b0", "banana"), store_doc(s, "b1", "apple tart")}, 2);
  Segment c = write_segment(index,
                            {store_doc(s, "c0", "apple apple"), store_doc(s, "c1", "cherry"),
                             store_doc(s, "c2", "apple")},
                            4);
  // One match of segment c deleted.
  Segment c_deleted = c.with_delete_meta(1, 8);
  {
    // Starts with all three documents of c alive and clears document 0, which is c0. The single
    // cleared bit has to agree with the deleted count of 1 given to with_delete_meta above.
    BitSet alive = BitSet::with_max_value_and_full(3);
    alive.remove(0);
    auto writer = c_deleted.open_write(SegmentComponent::kDelete);
    ASSERT_TRUE(writer);
    ASSERT_TRUE(write_alive_bitset(alive, **writer));
    // The delete file has to be finished before the commit below publishes a meta that refers to
    // it.
    ASSERT_TRUE((*writer)->terminate());
  }
  commit(index, {a.meta(), b.meta(), c_deleted.meta()}, 9);
  IndexReader reader = manual_reader(index);
  Searcher searcher = reader.searcher();
  ASSERT_EQ(searcher.segment_readers().size(), 3u);

  const Term apple = Term::from_field_text(s.text, "apple");
  auto count = searcher.search(TermQuery(apple, IndexRecordOption::kBasic), CountCollector());
  ASSERT_TRUE(count) << count.error().display();
  EXPECT_EQ(*count, 4u) << "two in a, one in b, one live in c";

  EXPECT_EQ(searcher.total_num_docs(), 7u) << "deleted documents count";
  auto doc_freq = searcher.doc_freq(apple);
  ASSERT_TRUE(doc_freq);
  // Document frequency ignores deletes: 2 in a, 1 in b and 2 in c, with c0 included.
  EXPECT_EQ(*doc_freq, 5u);
  auto tokens = searcher.total_num_tokens(s.text);
  ASSERT_TRUE(tokens);
  // Tokens per segment: a has 2 + 1, b has 1 + 2, c has 2 + 1 + 1. The two tokens of the deleted
  // c0 still count.
  EXPECT_EQ(*tokens, 3u + 3u + 4u);

  // Scoring needs term frequencies, so the query asks for kWithFreqs here. Only the sign of the
  // sum is checked, not an exact score.
  auto scores =
      searcher.search(TermQuery(apple, IndexRecordOption::kWithFreqs), ScoreSumCollector());
  ASSERT_TRUE(scores) << scores.error().display();
  EXPECT_GT(*scores, 0.0);
}

// The index that writes goes out of scope before the folder is opened again, so schema, meta and
// segment must all come back from disk.
TEST(IndexReaderTest, FolderIndexIsSearchedThroughItsMappedFiles) {
  const auto s = store_schema();
  vorbix::util::TempDir dir;
  {
    auto index = IndexBuilder().schema(s.schema).create_in_dir(dir.path());
    ASSERT_TRUE(index) << index.error().display();
    Segment segment = write_segment(
        *index, {store_doc(s, "doc-0", "north wind"), store_doc(s, "doc-1", "south wind")});
    commit(*index, {segment.meta()}, 2);
  }
  auto index = Index::open_in_dir(dir.path());
  ASSERT_TRUE(index) << index.error().display();
  auto reader = index->reader_builder().reload_policy(ReloadPolicy::kManual).try_into();
  ASSERT_TRUE(reader) << reader.error().display();
  const Searcher searcher = reader->searcher();
  auto count =
      searcher.search(TermQuery(Term::from_field_text(s.text, "wind"), IndexRecordOption::kBasic),
                      CountCollector());
  ASSERT_TRUE(count) << count.error().display();
  EXPECT_EQ(*count, 2u);
  auto stored = searcher.store_reader(0).get(1);
  ASSERT_TRUE(stored) << stored.error().display();
  EXPECT_EQ(stored->get_first(s.id)->as_str(), "doc-1");
}

// The counter is shared with the test rather than owned by the warmer, so it can still be read
// after the warmer is destroyed.
class CountingWarmer final : public Warmer {
 public:
  explicit CountingWarmer(std::shared_ptr<std::atomic<int>> calls) : calls_(std::move(calls)) {}
  Result<void> warm(const Searcher&) override {
    ++*calls_;
    return {};
  }
  void garbage_collect(const std::vector<std::shared_ptr<const SearcherGeneration>>&) override {}

 private:
  std::shared_ptr<std::atomic<int>> calls_;
};

TEST(IndexReaderTest, NoThreadWithoutWarmersAndDroppedWarmersArePruned) {
  Index index = ram_index(store_schema().schema);
  // Compared as a before and after snapshot, so threads that were already running do not matter.
  const std::vector<std::string> before = live_engine_thread_names();
  {
    IndexReader reader = manual_reader(index);
    ASSERT_TRUE(reader.reload());
    EXPECT_EQ(live_engine_thread_names(), before);
  }
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto warmer = std::make_shared<CountingWarmer>(calls);
  IndexReader reader = manual_reader(index, {warmer});
  EXPECT_EQ(*calls, 1) << "the first searcher is warmed";
  ASSERT_TRUE(reader.reload());
  EXPECT_EQ(*calls, 2);
  // Drops the last strong reference. The reader's weak pointer expires, so the next reload
  // succeeds without warming and the count stays at 2.
  warmer.reset();
  ASSERT_TRUE(reader.reload());
  EXPECT_EQ(*calls, 2);
}

// Warming comes before publication, also for the very first searcher, so an error from warm()
// makes try_into() itself fail and no reader comes into being.
TEST(IndexReaderTest, FailingWarmerKeepsTheSearcherUnpublished) {
  class FailingWarmer final : public Warmer {
   public:
    Result<void> warm(const Searcher&) override {
      return std::unexpected(QuarnelError::internal_error("not warm"));
    }
    void garbage_collect(const std::vector<std::shared_ptr<const SearcherGeneration>>&) override {}
  };
  Index index = ram_index(store_schema().schema);
  // The local keeps the warmer alive during the build; an expired one would be skipped and the
  // build would succeed.
  auto warmer = std::make_shared<FailingWarmer>();
  auto reader =
      index.reader_builder().reload_policy(ReloadPolicy::kManual).warmers({warmer}).try_into();
  ASSERT_FALSE(reader);
  // The warmer's own error arrives with its kind unchanged.
  EXPECT_EQ(reader.error().kind(), QuarnelError::Kind::kInternalError);
}

}  // namespace
}  // namespace quarnel
