// Replay selection, the choice of the records snapshot and the naming extents.
#include "src/vorb/replay.h"

#include "src/vorb/id_entries.h"

#include <algorithm>

namespace vorbix::vorb {

// With a records snapshot in use the cutoff is ignored, even when one is given. At snapshot epoch
// 4, log epochs 3 and 4 are covered and 5 replays everything.
ReplayPlan plan_replay(bool records_snapshot_used, std::uint64_t slim_wal_epoch,
                       std::uint64_t log_epoch, const std::optional<WalReplayCutoff>& cutoff) {
  if (records_snapshot_used) {
    return log_epoch <= slim_wal_epoch ? ReplayPlan{ReplayScope::kAllCovered}
                                       : ReplayPlan{ReplayScope::kAll};
  }
  // An epoch match without a timestamp leaves nothing to compare entries with, so it falls through
  // to a full replay, as does a log epoch below the recorded one.
  if (cutoff && cutoff->max_ts && log_epoch == cutoff->epoch) {
    return ReplayPlan{ReplayScope::kNewerThan, *cutoff->max_ts};
  }
  return ReplayPlan{ReplayScope::kAll};
}

bool log_emptied_since_storage_file(bool records_snapshot_used, std::uint64_t log_epoch,
                                    const std::optional<WalReplayCutoff>& cutoff) {
  return !records_snapshot_used && cutoff && log_epoch > cutoff->epoch;
}

bool records_snapshot_needed(std::uint64_t log_epoch, const std::optional<WalReplayCutoff>& cutoff) {
  return cutoff && log_epoch > cutoff->epoch + 1;
}

bool records_snapshot_covers(std::uint64_t slim_wal_epoch, std::uint64_t log_epoch) {
  // Adding on this side keeps a log epoch of 0 from wrapping, as `log_epoch - 1` would.
  return slim_wal_epoch + 1 >= log_epoch;
}

// The result views either `pending` or `scratch`, so both must outlive it and stay unchanged while
// it is used.
std::span<const WalEntry> entries_to_replay(const ReplayPlan& plan,
                                            std::span<const WalEntry> pending,
                                            std::vector<WalEntry>& scratch) {
  switch (plan.scope) {
    case ReplayScope::kAllCovered:
      return {};
    case ReplayScope::kAll:
      return pending;
    case ReplayScope::kNewerThan:
      break;
  }
  scratch.clear();
  for (const WalEntry& e : pending) {
    // An entry stamped exactly `max_ts` counts as held: with 120, timestamps 118 to 125 leave the
    // five from 121 on.
    if (e.header.timestamp > plan.max_ts) scratch.push_back(e);
  }
  return scratch;
}

bool log_needs_truncation(bool records_snapshot_used, std::uint64_t slim_wal_epoch,
                          std::uint64_t log_epoch, const std::optional<WalReplayCutoff>& cutoff,
                          const ReplayPlan& plan, std::size_t replayed_entries,
                          std::uint64_t log_entry_count) {
  if (plan.scope == ReplayScope::kAllCovered) return true;
  if (plan.scope == ReplayScope::kNewerThan && replayed_entries == 0) return true;
  if (log_entry_count == 0) {
    // A plan from plan_replay gives false here, since a covered epoch has already returned true as
    // kAllCovered.
    if (records_snapshot_used) return log_epoch <= slim_wal_epoch;
    return cutoff && log_epoch <= cutoff->epoch;
  }
  // The log still holds entries the loaded state lacked, or is empty at an epoch past the recorded
  // one.
  return false;
}

bool prefer_records_snapshot(std::optional<std::uint64_t> records_epoch,
                             const std::optional<WalReplayCutoff>& cutoff,
                             bool records_not_older_by_mtime) {
  if (!records_epoch) return false;
  if (!cutoff) return records_not_older_by_mtime;
  if (*records_epoch != cutoff->epoch) return *records_epoch > cutoff->epoch;
  return records_not_older_by_mtime;
}

std::uint32_t naming_extent(const IdViews& ids, const std::vector<std::uint32_t>& deleted) {
  std::uint64_t extent = 0;
  for (const auto& [id, slot] : ids) {
    // Widened to 64 bits so that slot UINT32_MAX does not wrap to 0; the return clamps the sum.
    extent = std::max<std::uint64_t>(extent, std::uint64_t{slot} + 1);
  }
  if (!deleted.empty()) {
    extent = std::max<std::uint64_t>(extent, std::uint64_t{deleted.back()} + 1);
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(extent, UINT32_MAX));
}

std::uint32_t manifest_naming_extent(const VorbManifest& manifest) {
  const IdViews& entries = manifest.id_to_index;
  std::size_t top = 0;
  for (std::size_t i = 1; i < entries.size(); ++i) {
    if (entries[i].second > entries[top].second) top = i;
  }
  // If no later entry repeats the top entry's id, that entry survives in the map and its slot is
  // the maximum. Otherwise, as with b:9 then b:4, slot 9 is dropped and the map must be built,
  // giving 5.
  for (std::size_t i = top + 1; i < entries.size(); ++i) {
    if (entries[i].first == entries[top].first) {
      return naming_extent(last_entry_per_id(entries), manifest.deleted.to_vector());
    }
  }
  std::uint64_t extent = entries.empty() ? 0 : std::uint64_t{entries[top].second} + 1;
  if (!manifest.deleted.empty()) {
    extent = std::max<std::uint64_t>(extent, std::uint64_t{manifest.deleted.maximum()} + 1);
  }
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(extent, UINT32_MAX));
}

}  // namespace vorbix::vorb
