// block_wand and block_wand_tree. See block_wand.h. The working list is kept sorted by current
// document; every sum and comparison below is part of the results (a tie never beats the
// threshold, and a document's score is summed in list order), so their order and strictness
// are kept as they are.
//
// The tree's list lives in BlockWandEntries, keyed by (document, rank), so that a step costs
// O(log n) in the number of entries rather than a walk or a shift over all of them: a query of
// thousands of words moves its entries one at a time, and linear steps made such queries
// quadratic. The rank reproduces the order that block_wand_vector's stable sort and forward
// bubbling give to entries on one document: the initial entries rank by their place in the
// scorer list, and an entry that moves is ranked in front of every entry already on its new
// document (its rank comes from a counter that only goes down), which is where bubbling it
// forward stops.
//
// The pivot search and the block-max bound compare running float sums with the threshold.
// The tree gives the same sums in double precision; a float sum of m non-negative values
// started from zero lies within a relative (m + 2) * 2^-23 of it, so the comparison is decided
// by the tree unless the threshold falls within that margin, and only then is the float sum
// run entry by entry, as the vector would have run it.
#include "quarnel/src/query/block_wand.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <utility>

#include "quarnel/src/query/block_wand_entries.h"
#include "src/util/error.h"

namespace quarnel {
namespace {

using Id = BlockWandEntries::Id;
constexpr Id kNone = BlockWandEntries::kNone;

// The relative and absolute margins of a float sum of `terms` non-negative values, with room
// for the double sums' own rounding.
double relative_margin(std::size_t terms) {
  return static_cast<double>(terms + 2) * 0x1p-23 + static_cast<double>(terms) * 0x1p-50;
}
double absolute_margin(std::size_t terms) { return static_cast<double>(terms + 2) * 0x1p-149; }

class WorkingList {
 public:
  explicit WorkingList(std::vector<TermScorer>& scorers)
      : scorers_(scorers), entries_(scorers.size()) {
    for (Id id = 0; id < scorers.size(); ++id) entries_.insert(id, read(id), id);
    group_.reserve(scorers.size());
    stale_.reserve(scorers.size());
    running_.reserve(scorers.size());
  }

  const BlockWandEntries& entries() const { return entries_; }
  TermScorer& scorer(Id id) { return scorers_[id]; }
  DocId doc(Id id) const { return entries_.values(id).doc; }

  // The entry's scorer has moved forward: it goes in front of the entries on its new document.
  void moved(Id id) {
    forget_sums_from(id);
    entries_.rekey(id, read(id), --next_rank_);
    forget_sums_from(id);
  }

  // The entry's scorer is exhausted: it is dropped, and the last entry takes its place in the
  // list, which then bubbles forward to the front of the entries on its own document.
  void dropped(Id id) {
    erase(id);
    if (!entries_.empty()) moved(entries_.last());
  }

  // Shallow-seeks the group's entries to the pivot document. Only those whose block ends
  // before it move; the others' bounds stay as they are.
  void shallow_seek_group(DocId pivot_doc) {
    stale_.clear();
    entries_.blocks_ending_before(pivot_doc + 1, pivot_doc, stale_);
    for (const Id id : stale_) {
      TermScorer& s = scorers_[id];
      s.shallow_seek(pivot_doc);
      entries_.set_block(id, s.block_max_score(), s.last_doc_in_block());
    }
  }

  // Advances every entry on the pivot document (the whole front of the list), drops the
  // exhausted ones as a walk from the front that fills each hole with the list's last entry,
  // then sorts stably by document: the group's entries, in their order after the walk, go in
  // front of the entries they meet on their documents.
  void advance_group(DocId pivot_doc) {
    group_.clear();
    for (Id id = entries_.first(); id != kNone && doc(id) == pivot_doc; id = entries_.next(id)) {
      group_.push_back(id);
    }
    running_.clear();
    entries_.erase_front(pivot_doc + 1);
    for (const Id id : group_) scorers_[id].advance();
    for (std::size_t i = 0; i < group_.size();) {
      if (scorers_[group_[i]].doc() != DOC_TERMINATED) {
        ++i;
      } else if (!entries_.empty()) {
        group_[i] = entries_.last();
        erase(group_[i]);
      } else {
        group_[i] = group_.back();
        group_.pop_back();
      }
    }
    // The exhausted entries behind the group all sit at the end of the sorted list.
    while (!entries_.empty() && doc(entries_.last()) == DOC_TERMINATED) {
      erase(entries_.last());
    }
    for (std::size_t i = group_.size(); i-- > 0;) insert(group_[i], --next_rank_);
  }

  // The first entry at which the float running sum of maximum scores, added entry by entry
  // from the front, beats the threshold; kNone when none does. The sums stay known between
  // searches for the entries in front of every change to the list since.
  Id sequential_pivot(float threshold) {
    const auto beats = [&](const RunningSum& r) { return r.sum > threshold; };
    if (entries_.irregular_max_scores() == 0) {
      // Sums of values at or above zero never decrease.
      const auto known = std::ranges::partition_point(running_, std::not_fn(beats));
      if (known != running_.end()) return known->id;
    } else {
      const auto known = std::ranges::find_if(running_, beats);
      if (known != running_.end()) return known->id;
    }
    float sum = running_.empty() ? 0.0f : running_.back().sum;
    for (Id id = running_.empty() ? entries_.first() : entries_.next(running_.back().id);
         id != kNone; id = entries_.next(id)) {
      sum += entries_.values(id).max_score;
      running_.push_back(RunningSum{entries_.values(id).doc, entries_.rank(id), id, sum});
      if (sum > threshold) return id;
    }
    return kNone;
  }

 private:
  struct RunningSum {
    DocId doc;
    std::int64_t rank;
    Id id;
    float sum;  // through this entry
  };

  void erase(Id id) {
    forget_sums_from(id);
    entries_.erase(id);
  }
  void insert(Id id, std::int64_t rank) {
    entries_.insert(id, read(id), rank);
    forget_sums_from(id);
  }
  // Drops the known sums of the entries at or after `id`'s place.
  void forget_sums_from(Id id) {
    const DocId doc = entries_.values(id).doc;
    const std::int64_t rank = entries_.rank(id);
    const auto kept = std::ranges::partition_point(
        running_, [&](const RunningSum& r) { return r.doc != doc ? r.doc < doc : r.rank < rank; });
    running_.erase(kept, running_.end());
  }

  BlockWandEntries::Values read(Id id) {
    TermScorer& scorer = scorers_[id];
    BlockWandEntries::Values values;
    values.doc = scorer.doc();
    values.max_score = scorer.max_score();
    values.last_doc_in_block = scorer.last_doc_in_block();
    // An exhausted entry is never in a group, and its skip reader has no block to bound.
    values.block_max_score = values.doc == DOC_TERMINATED ? 0.0f : scorer.block_max_score();
    return values;
  }

  std::vector<TermScorer>& scorers_;
  BlockWandEntries entries_;
  std::vector<Id> group_;  // reused by every advance_group
  std::vector<Id> stale_;  // reused by every shallow_seek_group
  std::vector<RunningSum> running_;
  std::int64_t next_rank_ = 0;  // below every rank handed out so far
};

// An entry on the document at which the running float sum of maximum scores, from the front,
// first beats the threshold, when the double sums decide it: kNone for none, nullopt when
// undecided. Only the document counts: entries between two on one document are on it too.
std::optional<Id> decided_pivot(const BlockWandEntries& entries, float threshold) {
  if (entries.irregular_max_scores() != 0 || std::isnan(threshold)) return std::nullopt;
  // The first float sum is the first maximum itself, never below zero.
  if (threshold < 0.0f) return entries.first();
  const double t = threshold;
  const auto bracket = [&](std::size_t terms) {
    const double rel = relative_margin(terms);
    const double abs = absolute_margin(terms);
    return std::pair(entries.first_sum_above(t, 1.0 + rel, abs),
                     entries.first_sum_above(t, 1.0 - rel, -abs));
  };
  const auto one_document = [&](Id low, Id high) {
    return low == high || entries.values(low).doc == entries.values(high).doc;
  };
  const auto [low, high] = bracket(entries.size());
  // No float sum can beat the threshold.
  if (low.first == kNone) return kNone;
  if (high.first == kNone) return std::nullopt;
  if (one_document(low.first, high.first)) return low.first;
  // The pivot is at or before `high`: the margin of that many terms is enough.
  const auto [near_low, near_high] = bracket(high.second + 1);
  if (one_document(near_low.first, near_high.first)) return near_low.first;
  return std::nullopt;
}

// Tells the caller, however the call ends, what it spent on the list.
struct WorkReport {
  const BlockWandEntries& entries;
  BlockWandWork* work;
  ~WorkReport() {
    if (work != nullptr) work->list_steps = entries.node_visits();
  }
};

struct Pivot {
  Id entry;
  DocId doc;
};

// The first entry at which the running sum of maximum scores beats the threshold; none when
// no prefix can, or when that entry is exhausted.
std::optional<Pivot> find_pivot_doc(WorkingList& list, float threshold) {
  const BlockWandEntries& entries = list.entries();
  std::optional<Id> pivot = decided_pivot(entries, threshold);
  if (!pivot) pivot = list.sequential_pivot(threshold);
  if (*pivot == kNone || list.doc(*pivot) == DOC_TERMINATED) return std::nullopt;
  return Pivot{*pivot, list.doc(*pivot)};
}

// Whether the sum of the group's block maxima, in list order from -0.0, is at most the
// threshold.
bool block_max_sum_at_most(const WorkingList& list, const BlockWandEntries::Prefix& group,
                           DocId pivot_doc, float threshold) {
  if (group.irregular == 0 && !std::isnan(threshold)) {
    const double rel = relative_margin(group.count);
    const double abs = absolute_margin(group.count);
    const double sum = group.block_max_score_sum;
    if (sum * (1.0 + rel) + abs <= threshold) return true;
    if (sum * (1.0 - rel) - abs > threshold) return false;
  }
  const BlockWandEntries& entries = list.entries();
  float block_max_score_upper_bound = -0.0f;
  for (Id id = entries.first(); id != kNone && list.doc(id) <= pivot_doc; id = entries.next(id)) {
    block_max_score_upper_bound += entries.values(id).block_max_score;
  }
  return block_max_score_upper_bound <= threshold;
}

// The pivot group's blocks cannot beat the threshold: moves the group's entry with the
// largest maximum (the last such entry on a tie) past the end of the group's shortest block
// (or to the next entry's document when that comes first), so that the next pivot search
// meets another block combination.
Result<void> block_max_was_too_low_advance_one_scorer(WorkingList& list,
                                                      const BlockWandEntries::Prefix& group,
                                                      DocId pivot_doc, std::uint32_t max_doc) {
  const BlockWandEntries& entries = list.entries();
  const Id after_group = entries.first_from(pivot_doc + 1);
  Id to_move = kNone;
  if (group.irregular == 0) {
    to_move = entries.last_largest_max_score(pivot_doc + 1);
  } else {
    // A NaN maximum never wins a comparison: walk the group from its end as the list did.
    to_move = after_group == kNone ? entries.last() : entries.prev(after_group);
    float best_max_score = entries.values(to_move).max_score;
    for (Id id = entries.prev(to_move); id != kNone; id = entries.prev(id)) {
      if (entries.values(id).max_score > best_max_score) {
        best_max_score = entries.values(id).max_score;
        to_move = id;
      }
    }
  }
  DocId target = group.min_last_doc_in_block;
  if (target != DOC_TERMINATED) {
    // A damaged block end at or past DOC_TERMINATED would wrap the target and stall the loop.
    VX_RETURN_IF_ERROR(check_doc_in_segment(target, max_doc));
    ++target;
  }
  // The entries after the group are sorted: the first has the smallest document.
  if (after_group != kNone) target = std::min(target, list.doc(after_group));
  list.scorer(to_move).seek(target);
  list.moved(to_move);
  return {};
}

// Seeks the entries in front of the pivot document to it, nearest first; the entries already
// on it stand right in front of the pivot and do not move. False when one lands elsewhere: it
// is dropped if exhausted, the order restored, and the pivot is searched again.
bool align_scorers(WorkingList& list, DocId pivot_doc) {
  const BlockWandEntries& entries = list.entries();
  for (Id id = entries.prev(entries.first_from(pivot_doc)); id != kNone;) {
    const DocId doc = list.scorer(id).seek(pivot_doc);
    if (doc == DOC_TERMINATED) {
      list.dropped(id);
      return false;
    }
    const Id in_front = entries.prev(id);
    // Landing on the pivot keeps the entry where it is, now the first on the pivot document.
    list.moved(id);
    if (doc != pivot_doc) return false;
    id = in_front;
  }
  return true;
}

}  // namespace

Result<void> block_wand(std::vector<TermScorer> scorers, float threshold, std::uint32_t max_doc,
                        const PruningCallback& callback) {
  if (scorers.size() <= kVectorWandScorers) {
    return block_wand_vector(std::move(scorers), threshold, max_doc, callback);
  }
  return block_wand_tree(std::move(scorers), threshold, max_doc, callback);
}

Result<void> block_wand_tree(std::vector<TermScorer> scorers, float threshold,
                             std::uint32_t max_doc, const PruningCallback& callback,
                             BlockWandWork* work) {
  WorkingList list(scorers);
  const BlockWandEntries& entries = list.entries();
  const WorkReport report{entries, work};

  while (!entries.empty()) {
    const std::optional<Pivot> pivot = find_pivot_doc(list, threshold);
    if (!pivot) return {};
    VX_RETURN_IF_ERROR(check_doc_in_segment(pivot->doc, max_doc));
    // The group: the entries up to the pivot and those after it on the same document.
    list.shallow_seek_group(pivot->doc);
    const BlockWandEntries::Prefix group = entries.prefix(pivot->doc + 1);
    if (block_max_sum_at_most(list, group, pivot->doc, threshold)) {
      VX_RETURN_IF_ERROR(
          block_max_was_too_low_advance_one_scorer(list, group, pivot->doc, max_doc));
      continue;
    }
    if (!align_scorers(list, pivot->doc)) continue;

    float score = -0.0f;
    for (Id id = entries.first(); id != kNone && list.doc(id) == pivot->doc;
         id = entries.next(id)) {
      score += list.scorer(id).score();
    }
    if (score > threshold) threshold = callback(pivot->doc, score);
    list.advance_group(pivot->doc);
  }
  return {};
}

}  // namespace quarnel
