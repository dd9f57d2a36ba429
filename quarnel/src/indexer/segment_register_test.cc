// Segment registers: replacing entries, commit, empty segments, mergeable listings and status.
#include "quarnel/src/indexer/segment_register.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>

namespace quarnel {
namespace {

// Runs a bare register and a manager through replacing, committing, merge listings, dropping empty
// segments and restoring a snapshot. The fixture's inventory makes metas with random ids and its
// queue supplies the cursor for each entry. Listings are turned into sets of ids before they are
// compared, because their order is not promised and random ids would change it from run to run.
class SegmentRegisterTest : public ::testing::Test {
 protected:
  SegmentMeta meta(std::uint32_t max_doc) {
    return inventory_.new_segment_meta(SegmentId::generate_random(), max_doc);
  }
  SegmentEntry entry(const SegmentMeta& m) {
    return SegmentEntry(m, queue_.cursor(), std::nullopt);
  }

  static std::set<SegmentId> ids(const std::vector<SegmentMeta>& metas) {
    std::set<SegmentId> out;
    for (const SegmentMeta& m : metas) out.insert(m.id());
    return out;
  }

  SegmentMetaInventory inventory_;
  DeleteQueue queue_;
};

TEST_F(SegmentRegisterTest, AddingAnEntryWithAKnownIdReplacesIt) {
  SegmentRegister reg;
  const SegmentMeta a = meta(3);
  reg.add_segment_entry(entry(a));
  // with_delete_meta() keeps the segment id, so this entry lands on the same key and the size
  // stays 1.
  reg.add_segment_entry(entry(a.with_delete_meta(1, 4)));
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg.get(a.id())->meta().num_deleted_docs(), 1u);
  reg.remove_segment(a.id());
  // Removing an id that is already gone does nothing.
  reg.remove_segment(a.id());
  EXPECT_FALSE(reg.get(a.id()));
}

TEST_F(SegmentRegisterTest, CommitMovesEveryGivenEntryToTheCommittedRegister) {
  const SegmentMeta loaded = meta(10);
  SegmentManager manager({loaded}, queue_.cursor());
  const SegmentMeta fresh = meta(5);
  manager.add_segment(entry(fresh));
  EXPECT_EQ(manager.segment_entries().size(), 2u);
  EXPECT_EQ(manager.snapshot().segments_status({fresh.id()}), SegmentsStatus::kUncommitted);
  EXPECT_EQ(manager.snapshot().segments_status({loaded.id()}), SegmentsStatus::kCommitted);
  EXPECT_EQ(manager.snapshot().segments_status({loaded.id(), fresh.id()}), std::nullopt);

  // The argument is complete, and its shared lock released, before commit() takes the exclusive
  // lock.
  manager.commit(manager.segment_entries());
  EXPECT_EQ(ids(manager.committed_segment_metas()), (std::set{loaded.id(), fresh.id()}));
  auto [committed, uncommitted] = manager.get_mergeable_segments({loaded.id()});
  EXPECT_EQ(ids(committed), std::set{fresh.id()});
  EXPECT_TRUE(uncommitted.empty());

  manager.commit({});
  EXPECT_TRUE(manager.segment_entries().empty());
}

TEST_F(SegmentRegisterTest, FullyDeletedSegmentsLeaveBeforeTheCommittedMetasAreListed) {
  // Of 4 documents 3 are deleted, which leaves one and keeps the segment; the next one loses all 4
  // and has to go.
  const SegmentMeta kept = meta(4).with_delete_meta(3, 2);
  const SegmentMeta emptied = meta(4).with_delete_meta(4, 2);
  SegmentManager manager({kept, emptied}, queue_.cursor());
  EXPECT_EQ(ids(manager.committed_segment_metas()), std::set{kept.id()});
  // The emptied segment has left the register itself, not just the listing.
  EXPECT_EQ(manager.segment_entries().size(), 1u);
}

TEST_F(SegmentRegisterTest, RestorePutsBackTheRegistersOfASnapshot) {
  const SegmentMeta loaded = meta(10);
  SegmentManager manager({loaded}, queue_.cursor());
  manager.add_segment(entry(meta(2)));
  SegmentRegisters before = manager.snapshot();
  std::vector<SegmentEntry> advanced = manager.segment_entries();
  // These entries are copies, so the manager sees the new delete meta only through the commit.
  for (SegmentEntry& e : advanced) e.set_meta(e.meta().with_delete_meta(1, 9));
  manager.commit(std::move(advanced));
  manager.restore(std::move(before));
  EXPECT_EQ(manager.snapshot().uncommitted.size(), 1u);
  // The committed entry is back to having no delete opstamp, so the 9 set above is gone along with
  // the commit.
  EXPECT_EQ(manager.snapshot().committed.get(loaded.id())->meta().delete_opstamp(), std::nullopt);
}

}  // namespace
}  // namespace quarnel
