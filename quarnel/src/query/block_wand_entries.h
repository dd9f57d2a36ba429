// BlockWandEntries: the working list of block-max WAND, entries ordered by (current document,
// rank), as a balanced tree whose subtrees carry the sums and extremes the loop asks for. Each
// step of the loop then costs O(log n) in the number of entries instead of a walk over the
// list, which made queries of thousands of words quadratic. The entries are plain values (the
// caller keeps the scorers, by id); the tree allocates only when it is built. Used by one task.
#pragma once

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "quarnel/src/docset/doc_set.h"

namespace quarnel {

class BlockWandEntries {
 public:
  using Id = std::uint32_t;
  static constexpr Id kNone = UINT32_MAX;

  // What the loop knows of one entry's scorer.
  struct Values {
    DocId doc = 0;
    float max_score = 0.0f;
    float block_max_score = 0.0f;  // of the skip reader's current block
    DocId last_doc_in_block = 0;
  };

  // Room for the ids 0 .. capacity - 1; the list starts empty.
  explicit BlockWandEntries(std::size_t capacity);

  // `id` must not be in the list; `rank` orders entries on one document, lowest first, and
  // must be unique.
  void insert(Id id, const Values& values, std::int64_t rank);
  void erase(Id id);
  // New values and rank for an entry in the list: `id` moves to its new place, or stays where
  // it is when that is its place still, which costs one path to the root.
  void rekey(Id id, const Values& values, std::int64_t rank);
  // Takes every entry on a document before `end_doc` out of the list at once.
  void erase_front(DocId end_doc);
  // New block values for an entry in the list; its document and rank stay.
  void set_block(Id id, float block_max_score, DocId last_doc_in_block);

  const Values& values(Id id) const { return nodes_[id].values; }
  std::int64_t rank(Id id) const { return nodes_[id].rank; }
  bool empty() const { return root_ == kNone; }
  std::size_t size() const { return count(root_); }
  Id first() const;
  Id last() const;
  Id next(Id id) const;  // kNone after the last
  Id prev(Id id) const;  // kNone before the first
  // The first entry on `doc` or after it.
  Id first_from(DocId doc) const;

  // Over the entries on documents before `end_doc`.
  struct Prefix {
    std::size_t count = 0;
    double block_max_score_sum = 0.0;  // exact up to double rounding
    DocId min_last_doc_in_block = DOC_TERMINATED;
    // Entries whose maximum or block maximum is negative or not finite, which defeat bounds
    // on float sums.
    std::size_t irregular = 0;
  };
  Prefix prefix(DocId end_doc) const;
  // The last entry among those with the largest maximum score before `end_doc`; kNone when
  // there is none.
  Id last_largest_max_score(DocId end_doc) const;
  // The entries before `end_doc` whose block ends before `target`, in no set order.
  void blocks_ending_before(DocId end_doc, DocId target, std::vector<Id>& out) const;
  // The first entry at which the running sum of maximum scores, computed in double precision,
  // times `scale` plus `slack` exceeds `threshold`, with its position; (kNone, size()) when
  // none does.
  std::pair<Id, std::size_t> first_sum_above(double threshold, double scale, double slack) const;
  // Entries in the whole list whose maximum score is negative or not finite.
  std::size_t irregular_max_scores() const;

  // Every read or change of a node so far: the work spent on the list, for tests that bound it.
  std::uint64_t node_visits() const { return nodes_.visits(); }

 private:
  struct Node {
    Id left = kNone;
    Id right = kNone;
    Id parent = kNone;
    std::uint32_t priority = 0;
    std::int64_t rank = 0;
    Values values;
    // Over the subtree.
    std::uint32_t count = 0;
    double max_score_sum = 0.0;
    double block_max_score_sum = 0.0;
    DocId min_last_doc_in_block = DOC_TERMINATED;
    float largest_max_score = 0.0f;
    std::uint32_t irregular_max = 0;
    std::uint32_t irregular_block = 0;
  };

  bool before(Id a, Id b) const;
  static bool before(DocId doc_a, std::int64_t rank_a, DocId doc_b, std::int64_t rank_b) {
    return doc_a != doc_b ? doc_a < doc_b : rank_a < rank_b;
  }
  std::uint32_t count(Id id) const { return id == kNone ? 0 : nodes_[id].count; }
  void pull(Id id);
  void pull_to_root(Id id);
  void rotate_up(Id id);
  void replace_child(Id parent, Id old_child, Id new_child);
  Id leftmost(Id id) const;
  Id rightmost(Id id) const;
  void collect_blocks(Id id, bool whole, DocId end_doc, DocId target, std::vector<Id>& out) const;

  // The nodes, counting each access.
  class Nodes {
   public:
    explicit Nodes(std::size_t capacity) : nodes_(capacity) {}
    Node& operator[](Id id) {
      ++visits_;
      return nodes_[id];
    }
    const Node& operator[](Id id) const {
      ++visits_;
      return nodes_[id];
    }
    std::uint64_t visits() const { return visits_; }

   private:
    std::vector<Node> nodes_;
    mutable std::uint64_t visits_ = 0;
  };

  Nodes nodes_;
  Id root_ = kNone;
};

}  // namespace quarnel
