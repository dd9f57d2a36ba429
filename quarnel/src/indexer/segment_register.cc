// Registers as ordered maps by segment id; the manager's lock is taken once per operation.
#include "quarnel/src/indexer/segment_register.h"

#include <algorithm>
#include <mutex>

namespace quarnel {

// Keeps segment entries in maps keyed by segment id, one register for uncommitted and one for
// committed segments, behind a manager with a shared mutex that listings take shared and changes
// take exclusively. New segments enter the uncommitted register, and commit() replaces the
// contents of both with the entries it is given. A merge copies its sources with start_merge() and
// later swaps them for the result with end_merge(). No lock is held between those two calls, so
// end_merge() has to look the sources up again.
SegmentRegister::SegmentRegister(const std::vector<SegmentMeta>& metas,
                                 const DeleteCursor& cursor) {
  for (const SegmentMeta& meta : metas) {
    add_segment_entry(SegmentEntry(meta, cursor, std::nullopt));
  }
}

void SegmentRegister::add_segment_entry(SegmentEntry entry) {
  // The id is taken before the entry is moved. Reading it inside the call below could see a
  // moved-from entry, as the order in which arguments are evaluated is not fixed.
  const SegmentId id = entry.segment_id();
  segment_states_.insert_or_assign(id, std::move(entry));
}

// Returns a copy, so changing the result does not change the register; a changed entry has to be
// added again under its id.
std::optional<SegmentEntry> SegmentRegister::get(const SegmentId& id) const {
  auto it = segment_states_.find(id);
  if (it == segment_states_.end()) return std::nullopt;
  return it->second;
}

std::vector<SegmentEntry> SegmentRegister::segment_entries() const {
  std::vector<SegmentEntry> entries;
  entries.reserve(segment_states_.size());
  for (const auto& [id, entry] : segment_states_) entries.push_back(entry);
  return entries;
}

std::vector<SegmentMeta> SegmentRegister::segment_metas() const {
  std::vector<SegmentMeta> metas;
  metas.reserve(segment_states_.size());
  for (const auto& [id, entry] : segment_states_) metas.push_back(entry.meta());
  return metas;
}

std::vector<SegmentMeta> SegmentRegister::get_mergeable_segments(
    const std::set<SegmentId>& in_merge) const {
  std::vector<SegmentMeta> metas;
  for (const auto& [id, entry] : segment_states_) {
    if (!in_merge.contains(id)) metas.push_back(entry.meta());
  }
  return metas;
}

// True for an empty list, so segments_status() reports kUncommitted when it is given no ids.
bool SegmentRegister::contains_all(const std::vector<SegmentId>& ids) const {
  return std::ranges::all_of(ids,
                             [&](const SegmentId& id) { return segment_states_.contains(id); });
}

void SegmentRegister::remove_empty_segments() {
  std::erase_if(segment_states_,
                [](const auto& item) { return item.second.meta().num_docs() == 0; });
}

std::optional<SegmentsStatus> SegmentRegisters::segments_status(
    const std::vector<SegmentId>& ids) const {
  // The order decides when both registers hold all the ids: the uncommitted one wins. Ids spread
  // over the two registers match neither test and give nullopt.
  if (uncommitted.contains_all(ids)) return SegmentsStatus::kUncommitted;
  if (committed.contains_all(ids)) return SegmentsStatus::kCommitted;
  return std::nullopt;
}

SegmentManager::SegmentManager(const std::vector<SegmentMeta>& metas, const DeleteCursor& cursor) {
  registers_.committed = SegmentRegister(metas, cursor);
}

void SegmentManager::add_segment(SegmentEntry entry) {
  std::unique_lock lock(mu_);
  registers_.uncommitted.add_segment_entry(std::move(entry));
}

std::vector<SegmentEntry> SegmentManager::segment_entries() const {
  std::shared_lock lock(mu_);
  std::vector<SegmentEntry> entries = registers_.uncommitted.segment_entries();
  std::vector<SegmentEntry> committed = registers_.committed.segment_entries();
  entries.insert(entries.end(), std::make_move_iterator(committed.begin()),
                 std::make_move_iterator(committed.end()));
  return entries;
}

// The list must be complete: a segment left out of it disappears from both registers, and an empty
// list empties the manager.
void SegmentManager::commit(std::vector<SegmentEntry> entries) {
  std::unique_lock lock(mu_);
  registers_.committed.clear();
  registers_.uncommitted.clear();
  for (SegmentEntry& entry : entries) registers_.committed.add_segment_entry(std::move(entry));
}

SegmentRegisters SegmentManager::snapshot() const {
  std::shared_lock lock(mu_);
  return registers_;
}

void SegmentManager::restore(SegmentRegisters registers) {
  std::unique_lock lock(mu_);
  registers_ = std::move(registers);
}

std::pair<std::vector<SegmentMeta>, std::vector<SegmentMeta>>
SegmentManager::get_mergeable_segments(const std::set<SegmentId>& in_merge) const {
  std::shared_lock lock(mu_);
  // Both listings are made under one lock, so a commit cannot move a segment between them and have
  // it listed twice or not at all.
  return {registers_.committed.get_mergeable_segments(in_merge),
          registers_.uncommitted.get_mergeable_segments(in_merge)};
}

Result<std::vector<SegmentEntry>> SegmentManager::start_merge(
    const std::vector<SegmentId>& ids) const {
  std::shared_lock lock(mu_);
  const std::optional<SegmentsStatus> status = registers_.segments_status(ids);
  if (!status) return std::unexpected(QuarnelError::invalid_argument(kMergeSourcesSplitText));
  const SegmentRegister* source =
      *status == SegmentsStatus::kUncommitted ? &registers_.uncommitted : &registers_.committed;
  std::vector<SegmentEntry> entries;
  // get() cannot come back empty here, because the status check found every id in this register
  // and the lock has been held since. The copies follow the order of `ids`.
  for (const SegmentId& id : ids) entries.push_back(*source->get(id));
  return entries;
}

Result<SegmentsStatus> SegmentManager::end_merge(const std::vector<SegmentId>& ids,
                                                 std::optional<SegmentEntry> merged) {
  std::unique_lock lock(mu_);
  // The status is worked out afresh, as a commit may have moved the sources since the merge began.
  // The merged entry then goes to the register where they are now.
  const std::optional<SegmentsStatus> status = registers_.segments_status(ids);
  if (!status) return std::unexpected(QuarnelError::invalid_argument(kMergeSourcesMissingText));
  SegmentRegister& target =
      *status == SegmentsStatus::kUncommitted ? registers_.uncommitted : registers_.committed;
  for (const SegmentId& id : ids) target.remove_segment(id);
  // Without a merged entry the sources are simply removed and nothing takes their place.
  if (merged) target.add_segment_entry(std::move(*merged));
  return *status;
}

void SegmentManager::remove_empty_segments() {
  std::unique_lock lock(mu_);
  registers_.committed.remove_empty_segments();
}

std::vector<SegmentMeta> SegmentManager::committed_segment_metas() {
  // This call takes the lock exclusively, so it has to finish before the shared lock is taken:
  // std::shared_mutex is not recursive, and locking it again on the same thread could deadlock.
  remove_empty_segments();
  std::shared_lock lock(mu_);
  return registers_.committed.segment_metas();
}

}  // namespace quarnel
