// Which write-ahead log entries a loaded store state already holds, and which state an open
// loads its records from: pure decisions over epochs and timestamps, shared by the store open,
// its log truncation and its choice of the records snapshot. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "src/vorb/manifest.h"
#include "src/vorb/snapshot.h"
#include "src/vorb/wal.h"

namespace vorbix::vorb {

enum class ReplayScope {
  kAllCovered,  // the loaded state holds every entry of the log
  kNewerThan,   // only entries whose timestamp is above `max_ts` are new
  kAll,         // every entry came after the loaded state
};

struct ReplayPlan {
  ReplayScope scope = ReplayScope::kAll;
  std::uint64_t max_ts = 0;  // kNewerThan only

  friend bool operator==(const ReplayPlan&, const ReplayPlan&) = default;
};

// A records snapshot records the log epoch it was written at, before the truncation that
// followed it: a log epoch not above it means the log was never emptied since, so the
// snapshot holds all of it. Without one, the storage file's cutoff decides: an equal epoch
// with a recorded last timestamp means only later timestamps are new; anything else replays
// every entry.
ReplayPlan plan_replay(bool records_snapshot_used, std::uint64_t slim_wal_epoch,
                       std::uint64_t log_epoch, const std::optional<WalReplayCutoff>& cutoff);

// The storage file was written before the log was last emptied (the log epoch is above the
// recorded one, no records snapshot in use): vector rows that it names no id for are left over
// from a checkpoint it does not describe.
bool log_emptied_since_storage_file(bool records_snapshot_used, std::uint64_t log_epoch,
                                    const std::optional<WalReplayCutoff>& cutoff);

// Whether the store's state lies in P.records: the log was emptied after the storage file had
// been written and its own truncation done (the log epoch is more than one above the recorded
// one), which only a checkpoint that writes P.records first does. Without a recorded epoch
// nothing tells.
bool records_snapshot_needed(std::uint64_t log_epoch, const std::optional<WalReplayCutoff>& cutoff);

// Whether a records snapshot of `slim_wal_epoch` holds what the log was emptied of: it was
// written at most one truncation ago.
bool records_snapshot_covers(std::uint64_t slim_wal_epoch, std::uint64_t log_epoch);

// The entries of `pending` that the plan replays, in log order.
std::span<const WalEntry> entries_to_replay(const ReplayPlan& plan,
                                            std::span<const WalEntry> pending,
                                            std::vector<WalEntry>& scratch);

// Whether the log must be emptied before the store takes new entries: everything in it is
// covered (new entries would be taken for covered ones at the next open), or it is empty
// while its epoch is not above the epoch the loaded state recorded.
bool log_needs_truncation(bool records_snapshot_used, std::uint64_t slim_wal_epoch,
                          std::uint64_t log_epoch, const std::optional<WalReplayCutoff>& cutoff,
                          const ReplayPlan& plan, std::size_t replayed_entries,
                          std::uint64_t log_entry_count);

// P.records is used when it was written after the storage file: its epoch is above the
// storage file's recorded epoch. Only without a recorded epoch, or with equal epochs, does the
// modification-time test decide.
bool prefer_records_snapshot(std::optional<std::uint64_t> records_epoch,
                             const std::optional<WalReplayCutoff>& cutoff,
                             bool records_not_older_by_mtime);

// The slots a naming state covers: 1 + the largest slot that `ids` maps to or `deleted`
// (ascending) holds; 0 for neither.
std::uint32_t naming_extent(const IdViews& ids, const std::vector<std::uint32_t>& deleted);
// naming_extent of a manifest's id map and tombstones. The map is built only when the entry of
// the largest slot is not its id's last (the later of two entries of one id wins), which a
// rewrite never writes.
std::uint32_t manifest_naming_extent(const VorbManifest& manifest);

}  // namespace vorbix::vorb
