// SegmentRegister (segments by id), SegmentRegisters (the uncommitted and the committed one) and
// SegmentManager, which guards both behind one read-write lock. Listings come in no promised
// order. SegmentRegister and SegmentRegisters are plain values; SegmentManager is thread-safe
// and never holds its lock while calling out.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "quarnel/src/core/quarnel_error.h"
#include "quarnel/src/indexer/segment_entry.h"

namespace quarnel {

class SegmentRegister {
 public:
  SegmentRegister() = default;
  // One entry per meta, each with its own copy of the cursor and no alive set.
  SegmentRegister(const std::vector<SegmentMeta>& metas, const DeleteCursor& cursor);

  // Replaces an entry with the same id.
  void add_segment_entry(SegmentEntry entry);
  void remove_segment(const SegmentId& id) { segment_states_.erase(id); }
  std::optional<SegmentEntry> get(const SegmentId& id) const;
  std::vector<SegmentEntry> segment_entries() const;
  std::vector<SegmentMeta> segment_metas() const;
  std::vector<SegmentMeta> get_mergeable_segments(const std::set<SegmentId>& in_merge) const;
  bool contains_all(const std::vector<SegmentId>& ids) const;
  void clear() { segment_states_.clear(); }
  // Drops the entries whose segment has no live document.
  void remove_empty_segments();
  std::size_t size() const { return segment_states_.size(); }

 private:
  std::map<SegmentId, SegmentEntry> segment_states_;
};

enum class SegmentsStatus { kCommitted = 0, kUncommitted = 1 };

inline constexpr const char* kMergeSourcesSplitText =
    "Merge operation sent for segments that are not all uncommitted or committed.";
inline constexpr const char* kMergeSourcesMissingText =
    "The segments that were merged could not be found in the SegmentManager. This is not "
    "necessarily a bug, and can happen after a rollback for instance.";

struct SegmentRegisters {
  SegmentRegister uncommitted;
  SegmentRegister committed;

  std::optional<SegmentsStatus> segments_status(const std::vector<SegmentId>& ids) const;
};

class SegmentManager {
 public:
  // Nothing uncommitted; the committed register made of `metas`.
  SegmentManager(const std::vector<SegmentMeta>& metas, const DeleteCursor& cursor);
  SegmentManager(const SegmentManager&) = delete;
  SegmentManager& operator=(const SegmentManager&) = delete;

  void add_segment(SegmentEntry entry);
  // Copies of the uncommitted entries, then of the committed ones.
  std::vector<SegmentEntry> segment_entries() const;
  // Both registers cleared, then every entry committed.
  void commit(std::vector<SegmentEntry> entries);
  // Both registers as they are, and putting them back (a commit whose save failed).
  SegmentRegisters snapshot() const;
  void restore(SegmentRegisters registers);
  // (committed metas, uncommitted metas) not in `in_merge`.
  std::pair<std::vector<SegmentMeta>, std::vector<SegmentMeta>> get_mergeable_segments(
      const std::set<SegmentId>& in_merge) const;
  // Copies of the entries of a merge's sources, which must all lie in one register;
  // InvalidArgument otherwise.
  [[nodiscard]] Result<std::vector<SegmentEntry>> start_merge(
      const std::vector<SegmentId>& ids) const;
  // In the register holding every source (the uncommitted one first), the sources replaced by
  // the merged entry; that register's status. InvalidArgument, and no change, when no register
  // holds them all.
  [[nodiscard]] Result<SegmentsStatus> end_merge(const std::vector<SegmentId>& ids,
                                                 std::optional<SegmentEntry> merged);
  // Drops the committed segments without live documents, then lists the committed metas.
  std::vector<SegmentMeta> committed_segment_metas();
  void remove_empty_segments();

 private:
  mutable std::shared_mutex mu_;
  SegmentRegisters registers_;  // guarded by mu_
};

}  // namespace quarnel
