// Replay selection and the records snapshot choice: tables over epochs, cutoffs and
// timestamps.
#include "src/vorb/replay.h"
#include "src/vorb/id_entries.h"

#include <gtest/gtest.h>

namespace vorbix::vorb {
namespace {

TEST(ReplayTest, PlanByEpochsAndCutoff) {
  const std::optional<WalReplayCutoff> none;
  const std::optional<WalReplayCutoff> at3_120 = WalReplayCutoff{3, 120};
  const std::optional<WalReplayCutoff> at3 = WalReplayCutoff{3, std::nullopt};
  struct Case {
    const char* name;
    bool snapshot;
    uint64_t slim;
    uint64_t log_epoch;
    std::optional<WalReplayCutoff> cutoff;
    ReplayPlan want;
  } cases[] = {
      {"equal epoch, recorded timestamp", false, 0, 3, at3_120, {ReplayScope::kNewerThan, 120}},
      {"log emptied since", false, 0, 4, at3_120, {ReplayScope::kAll}},
      {"log epoch below (lost meta)", false, 0, 2, at3_120, {ReplayScope::kAll}},
      {"equal epoch, log was empty then", false, 0, 3, at3, {ReplayScope::kAll}},
      {"no cutoff", false, 0, 0, none, {ReplayScope::kAll}},
      {"snapshot, same epoch", true, 4, 4, at3_120, {ReplayScope::kAllCovered}},
      {"snapshot, older log epoch", true, 4, 3, none, {ReplayScope::kAllCovered}},
      {"snapshot, log emptied after it", true, 4, 5, at3_120, {ReplayScope::kAll}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(plan_replay(c.snapshot, c.slim, c.log_epoch, c.cutoff), c.want);
  }
  EXPECT_TRUE(log_emptied_since_storage_file(false, 4, at3_120));
  EXPECT_FALSE(log_emptied_since_storage_file(false, 3, at3_120));
  EXPECT_FALSE(log_emptied_since_storage_file(true, 4, at3_120));
  EXPECT_FALSE(log_emptied_since_storage_file(false, 4, none));
}

TEST(ReplayTest, EntriesAboveTheRecordedTimestamp) {
  std::vector<WalEntry> pending;
  for (uint64_t ts = 118; ts <= 125; ++ts) {
    WalEntry e = WalEntry::delete_node("x");
    e.header.timestamp = ts;
    pending.push_back(e);
  }
  std::vector<WalEntry> scratch;
  const auto newer = entries_to_replay({ReplayScope::kNewerThan, 120}, pending, scratch);
  ASSERT_EQ(newer.size(), 5u);
  EXPECT_EQ(newer.front().header.timestamp, 121u);
  EXPECT_EQ(entries_to_replay({ReplayScope::kAll}, pending, scratch).size(), 8u);
  EXPECT_TRUE(entries_to_replay({ReplayScope::kAllCovered}, pending, scratch).empty());
}

// The log must be emptied when new entries would be mistaken for covered ones, and never
// while it holds replayed entries.
TEST(ReplayTest, TruncationAtOpen) {
  const std::optional<WalReplayCutoff> at3_120 = WalReplayCutoff{3, 120};
  const ReplayPlan covered{ReplayScope::kAllCovered};
  const ReplayPlan newer{ReplayScope::kNewerThan, 120};
  const ReplayPlan all{ReplayScope::kAll};
  EXPECT_TRUE(log_needs_truncation(true, 4, 4, std::nullopt, covered, 0, 7));
  EXPECT_TRUE(log_needs_truncation(false, 0, 3, at3_120, newer, 0, 3));
  EXPECT_FALSE(log_needs_truncation(false, 0, 3, at3_120, newer, 2, 5));
  EXPECT_TRUE(log_needs_truncation(false, 0, 3, WalReplayCutoff{3, std::nullopt}, all, 0, 0));
  EXPECT_FALSE(log_needs_truncation(false, 0, 4, at3_120, all, 0, 0));
  EXPECT_FALSE(log_needs_truncation(true, 4, 5, std::nullopt, all, 0, 0));
  EXPECT_FALSE(log_needs_truncation(false, 0, 0, std::nullopt, all, 0, 0));
  EXPECT_FALSE(log_needs_truncation(true, 4, 5, std::nullopt, all, 3, 3));
}

TEST(ReplayTest, RecordsSnapshotChosenByEpochBeforeTime) {
  const std::optional<WalReplayCutoff> at3 = WalReplayCutoff{3, 10};
  EXPECT_TRUE(prefer_records_snapshot(4, at3, false));   // newer epoch, older mtime
  EXPECT_FALSE(prefer_records_snapshot(2, at3, true));   // stale, same tick
  EXPECT_TRUE(prefer_records_snapshot(3, at3, true));    // equal epochs: time decides
  EXPECT_FALSE(prefer_records_snapshot(3, at3, false));
  EXPECT_TRUE(prefer_records_snapshot(0, std::nullopt, true));
  EXPECT_FALSE(prefer_records_snapshot(std::nullopt, at3, true));
}

// The storage file recorded epoch 3 and its rewrite emptied the log to 4; only a later
// truncation, which a checkpoint writing P.records makes, puts the state in P.records, and then
// only a snapshot written at most one truncation ago holds it.
TEST(ReplayTest, RecordsSnapshotNeededOnceTheLogWasEmptiedAfterIt) {
  const std::optional<WalReplayCutoff> at3 = WalReplayCutoff{3, 10};
  EXPECT_FALSE(records_snapshot_needed(3, at3));  // crash before the rewrite's truncation
  EXPECT_FALSE(records_snapshot_needed(4, at3));  // the rewrite's own truncation
  EXPECT_TRUE(records_snapshot_needed(5, at3));
  EXPECT_TRUE(records_snapshot_needed(9, at3));
  EXPECT_FALSE(records_snapshot_needed(9, std::nullopt));  // nothing recorded, nothing tells
  EXPECT_TRUE(records_snapshot_covers(4, 5));
  EXPECT_TRUE(records_snapshot_covers(5, 5));  // written, the log not yet emptied
  EXPECT_FALSE(records_snapshot_covers(3, 5));
}

// The manifest's extent without its map equals the map's, also where a later entry of an id
// replaces the one of the largest slot.
TEST(ReplayTest, ManifestNamingExtentMatchesTheIdMap) {
  struct Case {
    const char* name;
    IdViews ids;
    std::vector<std::uint32_t> deleted;
    std::uint32_t want;
  } cases[] = {
      {"empty", {}, {}, 0},
      {"ids only", {{"a", 3}, {"b", 9}, {"c", 1}}, {}, 10},
      {"tombstone above", {{"a", 3}}, {2, 12}, 13},
      {"largest slot replaced later", {{"a", 3}, {"b", 9}, {"b", 4}}, {}, 5},
      {"replaced, tombstone above", {{"b", 9}, {"b", 4}}, {7}, 8},
      {"largest slot is the later entry", {{"b", 4}, {"b", 9}}, {}, 10},
      {"two entries of the largest slot", {{"a", 9}, {"b", 9}, {"a", 1}}, {}, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    VorbManifest m;
    m.id_to_index = c.ids;
    m.deleted = util::Bitmap(std::span<const std::uint32_t>(c.deleted));
    EXPECT_EQ(manifest_naming_extent(m), c.want);
    EXPECT_EQ(naming_extent(last_entry_per_id(m.id_to_index), c.deleted), c.want);
  }
}

}  // namespace
}  // namespace vorbix::vorb
