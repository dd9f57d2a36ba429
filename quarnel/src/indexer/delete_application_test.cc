// Applying deletes: the opstamp rules of fresh and committed segments, delete files and their
// metas, and what a second application changes.
#include "quarnel/src/indexer/delete_application.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "quarnel/src/index/segment.h"
#include "quarnel/src/indexer/indexing_worker.h"
#include "quarnel/src/indexer/segment_test_support.h"
#include "quarnel/src/query/weight.h"
#include "quarnel/src/reader/segment_reader.h"

namespace quarnel {
namespace {

using segment_test::store_doc;

// Matches a fixed set of documents in every segment, in buffers of at most 64.
class FixedWeight final : public Weight {
 public:
  explicit FixedWeight(std::vector<DocId> docs) : docs_(std::move(docs)) {}
  // Only the delete path runs these weights.
  Result<std::unique_ptr<Scorer>> scorer(const SegmentReader&, float) const override {
    return std::unexpected(QuarnelError::internal_error("no scorer in this test"));
  }
  Result<void> for_each_no_score(const SegmentReader&,
                                 const DocBufferCallback& callback) const override {
    // 130 documents arrive as buffers of 64, 64 and 2; an empty list never reaches the callback.
    for (std::size_t i = 0; i < docs_.size(); i += 64) {
      callback(
          std::span<const DocId>(docs_).subspan(i, std::min<std::size_t>(64, docs_.size() - i)));
    }
    return {};
  }

 private:
  std::vector<DocId> docs_;
};

class DeleteApplicationTest : public ::testing::Test {
 protected:
  DeleteApplicationTest()
      : schema_(segment_test::store_schema()),
        index_(*IndexBuilder()
                    .schema(schema_.schema)
                    .settings(segment_test::inline_compression())
                    .create_in_ram()) {}

  // The documents are all alike, because FixedWeight picks them by id and never looks at their
  // content.
  Segment segment_of(std::size_t num_docs, Opstamp first_opstamp = 0) {
    std::vector<CompactDoc> docs;
    for (std::size_t i = 0; i < num_docs; ++i) docs.push_back(store_doc(schema_, "id", "text"));
    return segment_test::write_segment(index_, docs, first_opstamp);
  }
  // The opstamp is taken as given, without a stamper, so a test has to push in ascending order for
  // the cursor's stop at the target to hold.
  void push(Opstamp opstamp, std::vector<DocId> docs) {
    queue_.push(DeleteOperation{opstamp, std::make_shared<FixedWeight>(std::move(docs))});
  }
  // Covers the whole index, so a test that counts files here should write deletes for one segment
  // only.
  std::vector<std::string> delete_files() const {
    std::vector<std::string> names;
    for (const std::string& path : index_.directory().managed_paths()) {
      if (path.ends_with(".del")) names.push_back(path);
    }
    return names;
  }

  segment_test::StoreSchema schema_;
  Index index_;
  DeleteQueue queue_;
};

TEST_F(DeleteApplicationTest, AFreshSegmentLosesOnlyDocumentsStampedBeforeTheDelete) {
  struct Case {
    std::vector<Opstamp> doc_opstamps;
    Opstamp delete_opstamp;
    std::vector<bool> alive;
  };
  const std::vector<Case> cases = {
      {{0, 2}, 1, {false, true}},  // A@0, delete@1, B@2
      {{10, 12}, 11, {false, true}},
      {{10, 11}, 11, {false, true}},  // the same opstamp is not older
  };
  for (const Case& c : cases) {
    const Segment segment = segment_of(c.doc_opstamps.size(), c.doc_opstamps[0]);
    // Taken before the push, so the delete lies ahead of it. The queue is shared by the cases, but
    // an earlier case's delete was sealed into a block once its cursor reached it, and a new
    // cursor starts behind the sealed blocks.
    DeleteCursor cursor = queue_.cursor();
    // The delete matches both documents, which leaves the opstamps alone to decide which one
    // survives.
    push(c.delete_opstamp, {0, 1});
    auto alive = apply_deletes(segment, cursor, c.doc_opstamps);
    ASSERT_TRUE(alive) << alive.error().display();
    ASSERT_TRUE(alive->has_value());
    for (std::size_t doc = 0; doc < c.alive.size(); ++doc) {
      EXPECT_EQ((*alive)->contains(static_cast<std::uint32_t>(doc)), c.alive[doc]);
    }
    EXPECT_EQ(cursor.get(), nullptr);
  }
}

TEST_F(DeleteApplicationTest, AFreshSegmentWithoutDeletesIsNotOpened) {
  // No files were written for this segment: opening it would fail.
  const Segment never_written = index_.new_segment().with_max_doc(2);
  DeleteCursor cursor = queue_.cursor();
  const std::vector<Opstamp> opstamps = {0, 1};
  auto alive = apply_deletes(never_written, cursor, opstamps);
  ASSERT_TRUE(alive);
  EXPECT_FALSE(alive->has_value());
  // A delete after every document is left for the commit.
  const Segment segment = segment_of(2);
  push(5, {0, 1});
  auto later = apply_deletes(segment, cursor, opstamps);
  ASSERT_TRUE(later);
  EXPECT_FALSE(later->has_value());
  // The delete has to stay ahead of the cursor: had it been skipped, advance_deletes would never
  // see it and both documents would outlive it.
  ASSERT_NE(cursor.get(), nullptr);
  EXPECT_EQ(cursor.get()->opstamp, 5u);
}

TEST_F(DeleteApplicationTest, AdvanceAppliesDeletesUpToTheTargetInclusive) {
  const Segment segment = segment_of(4);
  SegmentEntry entry(segment.meta(), queue_.cursor(), std::nullopt);
  push(9, {0});
  push(11, {1});
  push(12, {2});
  ASSERT_TRUE(advance_deletes(segment, entry, 11));
  // The deletes at 9 and 11 each clear one document, and the one at 12 stays on the cursor for a
  // later target.
  EXPECT_EQ(entry.meta().num_deleted_docs(), 2u);
  EXPECT_EQ(entry.meta().delete_opstamp(), 11u);
  ASSERT_NE(entry.delete_cursor().get(), nullptr);
  EXPECT_EQ(entry.delete_cursor().get()->opstamp, 12u);
}

TEST_F(DeleteApplicationTest, DeleteFileHoldsTheAliveWordsAndTheMetaItsCount) {
  const Segment segment = segment_of(100);
  SegmentEntry entry(segment.meta(), queue_.cursor(), std::nullopt);
  push(3, {4, 64, 99});
  ASSERT_TRUE(advance_deletes(segment, entry, 7));
  // The meta carries the target 7, not the delete's own opstamp 3, and the file name follows the
  // meta.
  EXPECT_EQ(entry.meta().deletes(), (DeleteMeta{3, 7}));
  const std::string name = segment.meta().id().uuid_string() + ".7.del";
  EXPECT_EQ(delete_files(), std::vector<std::string>{name});
  // `segment` still has the meta from before the deletes, so the delete file can only be found
  // through a segment built from the entry's meta.
  const Segment updated = index_.segment(entry.meta());
  auto body = updated.open_read(SegmentComponent::kDelete);
  ASSERT_TRUE(body) << body.error().display();
  auto bytes = body->read_bytes();
  ASSERT_TRUE(bytes);
  // A 4-byte document count, then two 8-byte words, as 100 bits do not fit in one. Document d has
  // its bit in byte 4 + d / 8, low bits first: document 64 is bit 0 of byte 12, and document 99 is
  // bit 3 of byte 16.
  ASSERT_EQ(bytes->len(), 20u);
  const auto data = bytes->as_slice();
  EXPECT_EQ(data[0], 100);
  EXPECT_EQ(data[1] | data[2] | data[3], 0);
  EXPECT_EQ(data[4], 0xEF);   // document 4 cleared
  EXPECT_EQ(data[12], 0xFE);  // document 64 cleared
  EXPECT_EQ(data[16], 0x07);  // documents 96..98 alive, 99 cleared, none from 100 on
  EXPECT_EQ(data[19], 0x00);
  auto reader = SegmentReader::open(updated);
  ASSERT_TRUE(reader) << reader.error().display();
  EXPECT_EQ(reader->num_docs(), 97u);
}

TEST_F(DeleteApplicationTest, DeletesOfDeletedDocumentsWriteNoFileAndRepeatsChangeNothing) {
  const Segment segment = segment_of(3);
  SegmentEntry entry(segment.meta(), queue_.cursor(), std::nullopt);
  push(1, {0});
  ASSERT_TRUE(advance_deletes(segment, entry, 2));
  // The entry already stands at opstamp 2, so this call returns before it opens the segment.
  ASSERT_TRUE(advance_deletes(index_.segment(entry.meta()), entry, 2));
  push(3, {0});  // already deleted
  // The match clears document 0 again, the total stays at 1, and so neither a file nor a new
  // opstamp is recorded. The target 4 shows up nowhere in the meta, yet the cursor has moved past
  // the delete.
  ASSERT_TRUE(advance_deletes(index_.segment(entry.meta()), entry, 4));
  EXPECT_EQ(entry.meta().deletes(), (DeleteMeta{1, 2}));
  EXPECT_EQ(delete_files().size(), 1u);
  EXPECT_EQ(entry.delete_cursor().get(), nullptr);
}

TEST_F(DeleteApplicationTest, AWorkersAliveSetIsKeptAndCombinedWithTheFile) {
  const Segment segment = segment_of(3);
  BitSet worker = BitSet::with_max_value_and_full(3);
  // Stands for a deletion known only to the alive set: no file holds it and the meta counts none.
  worker.remove(2);
  SegmentEntry entry(segment.meta(), queue_.cursor(), worker);
  push(8, {0});
  ASSERT_TRUE(advance_deletes(segment, entry, 9));
  // Document 2 from the alive set and document 0 from the queue. The meta started at 0, so both
  // count as new.
  EXPECT_EQ(entry.meta().deletes(), (DeleteMeta{2, 9}));
  // A later delete intersects with the file just written.
  push(10, {1});
  // Without the alive set the next call starts from a full one, where the delete alone would give
  // a count of 1. Reaching 3 proves that documents 0 and 2 came from the file.
  entry.clear_alive_bitset();
  ASSERT_TRUE(advance_deletes(index_.segment(entry.meta()), entry, 11));
  EXPECT_EQ(entry.meta().deletes(), (DeleteMeta{3, 11}));
}

}  // namespace
}  // namespace quarnel
