// Tests of segment ids, component file names, segment metas and the inventory.
#include "quarnel/src/index/segment_meta.h"

#include <gtest/gtest.h>

#include "src/util/error.h"

namespace quarnel {
namespace {

// Checks id parsing and printing, component file names, the rules for deriving one record from
// another, and which records the inventory lists. The shared id counts from 0 to 15, so a swapped
// or misplaced byte would show in the expected text. Records are made through an inventory, since
// handles cannot be constructed directly. The last test depends on the exact order in which
// handles are released.
const SegmentId kCountingSegmentId(std::array<std::uint8_t, 16>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11,
                                                         12, 13, 14, 15});

TEST(SegmentId, TextForms) {
  EXPECT_EQ(kCountingSegmentId.uuid_string(), "000102030405060708090a0b0c0d0e0f");
  EXPECT_EQ(kCountingSegmentId.hyphenated(), "00010203-0405-0607-0809-0a0b0c0d0e0f");
  EXPECT_EQ(kCountingSegmentId.short_uuid_string(), "00010203");
  EXPECT_EQ(kCountingSegmentId.debug(), "Seg(\"00010203\")");
  for (const char* form : {"000102030405060708090a0b0c0d0e0f", "000102030405060708090A0B0C0D0E0F",
                           "00010203-0405-0607-0809-0a0b0c0d0e0f",
                           "{00010203-0405-0607-0809-0A0B0C0D0E0F}",
                           "urn:uuid:00010203-0405-0607-0809-0a0b0c0d0e0f"}) {
    EXPECT_EQ(SegmentId::from_uuid_string(form), kCountingSegmentId) << form;
  }
  // The refusals have different causes: a wrong digit count, an "x" where the last hyphen belongs,
  // a "g" that is no hex digit, and braces around the form without hyphens, which makes 34
  // characters.
  for (const char* bad : {"", "0001020304050607", "00010203-0405-0607-0809x0a0b0c0d0e0f",
                          "g00102030405060708090a0b0c0d0e0f", "{000102030405060708090a0b0c0d0e0f}"}) {
    EXPECT_FALSE(SegmentId::from_uuid_string(bad)) << bad;
  }
  const SegmentId random = SegmentId::generate_random();
  // The shifts leave just the fixed bits: the high half of byte 6, and the top two bits of byte 8,
  // binary 10.
  EXPECT_EQ(random.bytes()[6] >> 4, 4) << "version 4";
  EXPECT_EQ(random.bytes()[8] >> 6, 2) << "RFC 4122 variant";
  // With 122 random bits left in each id, two equal draws are not a practical concern.
  EXPECT_NE(random, SegmentId::generate_random());
}

TEST(SegmentMeta, ComponentFileNames) {
  SegmentMetaInventory inventory;
  // The empty last member leaves the flag pointer null, which is enough here because
  // relative_path() does not read the flag.
  const SegmentMeta plain = inventory.track({kCountingSegmentId, 5, std::nullopt, {}});
  const SegmentMeta deleted = plain.with_delete_meta(2, 42);
  struct Case {
    SegmentComponent component;
    const char* path;
  };
  const Case cases[] = {{SegmentComponent::kPostings, "000102030405060708090a0b0c0d0e0f.idx"},
                        {SegmentComponent::kPositions, "000102030405060708090a0b0c0d0e0f.pos"},
                        {SegmentComponent::kFastFields, "000102030405060708090a0b0c0d0e0f.fast"},
                        {SegmentComponent::kFieldNorms, "000102030405060708090a0b0c0d0e0f.fieldnorm"},
                        {SegmentComponent::kTerms, "000102030405060708090a0b0c0d0e0f.term"},
                        {SegmentComponent::kStore, "000102030405060708090a0b0c0d0e0f.store"},
                        {SegmentComponent::kTempStore, "000102030405060708090a0b0c0d0e0f.store.temp"},
                        {SegmentComponent::kDelete, "000102030405060708090a0b0c0d0e0f.0.del"}};
  for (const Case& c : cases) EXPECT_EQ(plain.relative_path(c.component), c.path);
  EXPECT_EQ(deleted.relative_path(SegmentComponent::kDelete), "000102030405060708090a0b0c0d0e0f.42.del");
  EXPECT_EQ(plain.relative_path(SegmentComponent::kDelete), "000102030405060708090a0b0c0d0e0f.0.del")
      << "the previous record keeps its delete file name";
  EXPECT_TRUE(deleted.has_deletes());
  // 5 docs less 2 deleted.
  EXPECT_EQ(deleted.num_docs(), 3u);
  // Delete metadata is stored here, but has_deletes() goes by the count and not by its presence.
  EXPECT_FALSE(plain.with_delete_meta(0, 1).has_deletes()) << "no deleted docs, no deletes";
  EXPECT_THROW(plain.with_delete_meta(6, 1), vorbix::util::InvariantViolation);
  // EXPECT_THROW checks only the type, so the call is repeated to read the message.
  try {
    (void)plain.with_delete_meta(6, 1);
  } catch (const vorbix::util::InvariantViolation& e) {
    EXPECT_STREQ(e.what(), "There cannot be more deleted docs than there are docs.");
  }
}

TEST(SegmentMeta, FilesOfANewSegmentAndTheTemporaryStore) {
  SegmentMetaInventory inventory;
  // The count has to start at 0, or with_max_doc below would throw.
  const SegmentMeta fresh = inventory.new_segment_meta(kCountingSegmentId, 0);
  EXPECT_TRUE(fresh.include_temp_doc_store());
  const SegmentMeta finished = fresh.with_max_doc(9);
  EXPECT_EQ(finished.max_doc(), 9u);
  // One name for each of the eight components, the delete file included although nothing is
  // deleted.
  EXPECT_EQ(finished.list_files().size(), 8u);
  EXPECT_TRUE(finished.list_files().contains("000102030405060708090a0b0c0d0e0f.store.temp"));
  // Untracking goes through the derived record, and the check below reads the flag through its
  // source.
  finished.untrack_temp_docstore();
  EXPECT_FALSE(fresh.include_temp_doc_store()) << "derived records share the flag";
  EXPECT_EQ(finished.list_files().size(), 7u);
  EXPECT_FALSE(finished.list_files().contains("000102030405060708090a0b0c0d0e0f.store.temp"));
  // The record already has 9 docs, so it no longer counts as new.
  EXPECT_THROW(finished.with_max_doc(1), vorbix::util::InvariantViolation);
}

TEST(SegmentMetaInventory, ListsOnlyRecordsStillHeld) {
  SegmentMetaInventory inventory;
  const SegmentMetaInventory shared = inventory;
  // The optional lets the test release this handle midway with reset().
  std::optional<SegmentMeta> kept = inventory.new_segment_meta(SegmentId::generate_random(), 1);
  {
    const SegmentMeta dropped = inventory.new_segment_meta(SegmentId::generate_random(), 2);
    const SegmentMeta derived = kept->with_delete_meta(1, 3);
    // The three are kept, dropped and derived; deriving adds a record and leaves its source
    // listed.
    EXPECT_EQ(shared.all().size(), 3u) << "copies of the inventory share its list";
  }
  auto live = inventory.all();
  // Leaving the block released two records, and the listing pruned them.
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[0].max_doc(), 1u);
  kept.reset();
  std::vector<SegmentMeta> listed = inventory.all();
  // The handle in live keeps the record alive after the reset. Records are counted, not handles.
  EXPECT_EQ(listed.size(), 1u) << "a listed copy holds the record too";
  listed.clear();
  // Both vectors must be emptied before the record can disappear from the list.
  live.clear();
  EXPECT_TRUE(inventory.all().empty());
}

}  // namespace
}  // namespace quarnel
