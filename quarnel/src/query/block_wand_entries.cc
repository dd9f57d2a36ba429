// BlockWandEntries: a treap (a search tree kept balanced by random priorities) over the
// entries, with parent links for in-order steps and subtree aggregates refreshed along every
// changed path. Priorities come from a fixed mix of the id, so a run is reproducible.
#include "quarnel/src/query/block_wand_entries.h"

#include <algorithm>
#include <cmath>

namespace quarnel {
namespace {

// Scatters neighbouring ids. The working list first inserts its ids in rising order, and
// priorities that rose with the id could turn the tree into a chain when the documents are sorted
// too. The unsigned arithmetic wraps by design.
std::uint32_t mixed_priority(std::uint32_t id) {
  std::uint64_t z = id + 0x9E3779B97F4A7C15ull;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
  return static_cast<std::uint32_t>(z ^ (z >> 31));
}

// NaN, infinite and negative scores are irregular; -0.0 passes. The counts built from this tell
// callers when sums and maxima from the tree cannot be relied on.
bool is_regular(float score) { return std::isfinite(score) && score >= 0.0f; }

}  // namespace

BlockWandEntries::BlockWandEntries(std::size_t capacity) : nodes_(capacity) {
  for (std::size_t id = 0; id < capacity; ++id) {
    nodes_[id].priority = mixed_priority(static_cast<std::uint32_t>(id));
  }
}

// Reads the keys stored in the nodes, so insert has to write the document and rank before it
// descends.
bool BlockWandEntries::before(Id a, Id b) const {
  const Node& x = nodes_[a];
  const Node& y = nodes_[b];
  return before(x.values.doc, x.rank, y.values.doc, y.rank);
}

// Rebuilds the node's aggregates from its own values and its children's aggregates, so the
// children must be up to date first.
void BlockWandEntries::pull(Id id) {
  Node& n = nodes_[id];
  n.count = 1;
  n.max_score_sum = n.values.max_score;
  n.block_max_score_sum = n.values.block_max_score;
  n.min_last_doc_in_block = n.values.last_doc_in_block;
  n.largest_max_score = n.values.max_score;
  n.irregular_max = is_regular(n.values.max_score) ? 0 : 1;
  n.irregular_block = is_regular(n.values.block_max_score) ? 0 : 1;
  for (const Id child : {n.left, n.right}) {
    if (child == kNone) continue;
    const Node& c = nodes_[child];
    n.count += c.count;
    n.max_score_sum += c.max_score_sum;
    n.block_max_score_sum += c.block_max_score_sum;
    n.min_last_doc_in_block = std::min(n.min_last_doc_in_block, c.min_last_doc_in_block);
    // std::max gives an order-dependent result when a NaN is involved, so this field means
    // something only while irregular_max is 0.
    n.largest_max_score = std::max(n.largest_max_score, c.largest_max_score);
    n.irregular_max += c.irregular_max;
    n.irregular_block += c.irregular_block;
  }
}

void BlockWandEntries::pull_to_root(Id id) {
  for (; id != kNone; id = nodes_[id].parent) pull(id);
}

// Links new_child where old_child hung, or at the root. new_child may be kNone, which empties the
// link. The links of old_child itself are left to the caller.
void BlockWandEntries::replace_child(Id parent, Id old_child, Id new_child) {
  if (parent == kNone) {
    root_ = new_child;
  } else if (nodes_[parent].left == old_child) {
    nodes_[parent].left = new_child;
  } else {
    nodes_[parent].right = new_child;
  }
  if (new_child != kNone) nodes_[new_child].parent = parent;
}

// Turns `id` into its parent's parent, keeping the in-order sequence.
void BlockWandEntries::rotate_up(Id id) {
  // The node must have a parent. When it is a left child, its right subtree holds the keys between
  // the two, so that subtree becomes the parent's new left child; the other side mirrors this.
  const Id parent = nodes_[id].parent;
  const Id grandparent = nodes_[parent].parent;
  if (nodes_[parent].left == id) {
    const Id moved = nodes_[id].right;
    nodes_[parent].left = moved;
    if (moved != kNone) nodes_[moved].parent = parent;
    nodes_[id].right = parent;
  } else {
    const Id moved = nodes_[id].left;
    nodes_[parent].right = moved;
    if (moved != kNone) nodes_[moved].parent = parent;
    nodes_[id].left = parent;
  }
  nodes_[parent].parent = id;
  replace_child(grandparent, parent, id);
  // The old parent is now the child, so it is refreshed first. Nodes further up are not touched
  // here.
  pull(parent);
  pull(id);
}

// The id must not be in the tree at this point, because its links are reset without unlinking it.
void BlockWandEntries::insert(Id id, const Values& values, std::int64_t rank) {
  Node& n = nodes_[id];
  n.left = n.right = n.parent = kNone;
  n.values = values;
  n.rank = rank;
  pull(id);
  if (root_ == kNone) {
    root_ = id;
    return;
  }
  Id at = root_;
  while (true) {
    // A reference to the link itself, so that assigning the id below attaches the node.
    Id& child = before(id, at) ? nodes_[at].left : nodes_[at].right;
    if (child == kNone) {
      child = id;
      n.parent = at;
      break;
    }
    at = child;
  }
  while (n.parent != kNone && nodes_[n.parent].priority < n.priority) rotate_up(id);
  // The rotations refreshed only the nodes they turned. The ancestors still above do not count the
  // new entry yet; if it rose to the root, there are none.
  pull_to_root(n.parent);
}

void BlockWandEntries::erase(Id id) {
  // Sink the node until it has at most one child, then splice it out.
  while (nodes_[id].left != kNone && nodes_[id].right != kNone) {
    const Id left = nodes_[id].left;
    const Id right = nodes_[id].right;
    // Raising the child with the higher priority keeps it correctly placed above its sibling.
    rotate_up(nodes_[left].priority > nodes_[right].priority ? left : right);
  }
  const Node& n = nodes_[id];
  const Id parent = n.parent;
  replace_child(parent, id, n.left != kNone ? n.left : n.right);
  // While sinking, the aggregates above still included the node; this takes it out of them.
  pull_to_root(parent);
}

void BlockWandEntries::erase_front(DocId end_doc) {
  // Split the tree at end_doc and keep the right part: a node at or after it is linked into
  // the kept tree where the walk stands and the walk goes on to its left; a node before it
  // leaves with its left subtree, and the walk goes on to its right.
  Id kept_root = kNone;
  Id kept_parent = kNone;
  Id lowest_kept = kNone;  // the kept node whose left link is being filled
  for (Id at = root_; at != kNone;) {
    // Keys to the left of a dropped node are smaller still, so its left subtree can go unvisited.
    // With end_doc 12, a root on 20, its left child on 10 and that child's right child on 15, the
    // walk keeps 20, drops 10 and links 15 as the new left child of 20.
    if (nodes_[at].values.doc < end_doc) {
      at = nodes_[at].right;
      continue;
    }
    if (lowest_kept == kNone) {
      kept_root = at;
    } else {
      nodes_[lowest_kept].left = at;
    }
    nodes_[at].parent = kept_parent;
    kept_parent = at;
    lowest_kept = at;
    at = nodes_[at].left;
  }
  // This link may still lead to a dropped node when the walk ended on one.
  if (lowest_kept != kNone) nodes_[lowest_kept].left = kNone;
  root_ = kept_root;
  // Only the nodes on this left edge changed children, so refreshing from its lowest node upwards
  // is enough.
  pull_to_root(lowest_kept);
}

// If the new key still fits between the two neighbours, the tree keeps its shape and only the
// values change. Otherwise the entry is taken out and inserted again.
void BlockWandEntries::rekey(Id id, const Values& values, std::int64_t rank) {
  const Id prev_id = prev(id);
  const Id next_id = next(id);
  const bool stays = (prev_id == kNone ||
                      before(nodes_[prev_id].values.doc, nodes_[prev_id].rank, values.doc, rank)) &&
                     (next_id == kNone ||
                      before(values.doc, rank, nodes_[next_id].values.doc, nodes_[next_id].rank));
  if (!stays) {
    erase(id);
    insert(id, values, rank);
    return;
  }
  nodes_[id].values = values;
  nodes_[id].rank = rank;
  pull_to_root(id);
}

// Neither the document nor the rank changes, so the entry keeps its place and only the aggregates
// need refreshing.
void BlockWandEntries::set_block(Id id, float block_max_score, DocId last_doc_in_block) {
  nodes_[id].values.block_max_score = block_max_score;
  nodes_[id].values.last_doc_in_block = last_doc_in_block;
  pull_to_root(id);
}

BlockWandEntries::Id BlockWandEntries::leftmost(Id id) const {
  if (id == kNone) return kNone;
  while (nodes_[id].left != kNone) id = nodes_[id].left;
  return id;
}

BlockWandEntries::Id BlockWandEntries::rightmost(Id id) const {
  if (id == kNone) return kNone;
  while (nodes_[id].right != kNone) id = nodes_[id].right;
  return id;
}

BlockWandEntries::Id BlockWandEntries::first() const { return leftmost(root_); }
BlockWandEntries::Id BlockWandEntries::last() const { return rightmost(root_); }

BlockWandEntries::Id BlockWandEntries::next(Id id) const {
  if (nodes_[id].right != kNone) return leftmost(nodes_[id].right);
  Id parent = nodes_[id].parent;
  // Arriving from a right child means that the parent was already passed, so the climb goes on
  // until it leaves a left subtree. Climbing past the root gives kNone: there is no later entry.
  while (parent != kNone && nodes_[parent].right == id) {
    id = parent;
    parent = nodes_[id].parent;
  }
  return parent;
}

BlockWandEntries::Id BlockWandEntries::prev(Id id) const {
  if (nodes_[id].left != kNone) return rightmost(nodes_[id].left);
  Id parent = nodes_[id].parent;
  while (parent != kNone && nodes_[parent].left == id) {
    id = parent;
    parent = nodes_[id].parent;
  }
  return parent;
}

BlockWandEntries::Id BlockWandEntries::first_from(DocId doc) const {
  Id found = kNone;
  for (Id at = root_; at != kNone;) {
    // On an equal document the search still goes left, so it ends on the front entry of that
    // document.
    if (nodes_[at].values.doc >= doc) {
      found = at;
      at = nodes_[at].left;
    } else {
      at = nodes_[at].right;
    }
  }
  return found;
}

// Collects the entries before end_doc in one descent, taking whole left subtrees by their
// aggregates.
BlockWandEntries::Prefix BlockWandEntries::prefix(DocId end_doc) const {
  Prefix out;
  const auto add = [&](std::uint32_t count, double block_sum, DocId min_last,
                       std::uint32_t irregular) {
    out.count += count;
    out.block_max_score_sum += block_sum;
    out.min_last_doc_in_block = std::min(out.min_last_doc_in_block, min_last);
    out.irregular += irregular;
  };
  for (Id at = root_; at != kNone;) {
    const Node& n = nodes_[at];
    if (n.values.doc >= end_doc) {
      at = n.left;
      continue;
    }
    if (n.left != kNone) {
      const Node& l = nodes_[n.left];
      add(l.count, l.block_max_score_sum, l.min_last_doc_in_block,
          l.irregular_max + l.irregular_block);
    }
    // Uses the node's own values, because its right subtree may reach past end_doc. An entry with
    // both scores irregular counts twice.
    add(1, n.values.block_max_score, n.values.last_doc_in_block,
        (is_regular(n.values.max_score) ? 0 : 1) + (is_regular(n.values.block_max_score) ? 0 : 1));
    at = n.right;
  }
  return out;
}

// Needs regular maximum scores before end_doc, and gives kNone when no entry lies there.
BlockWandEntries::Id BlockWandEntries::last_largest_max_score(DocId end_doc) const {
  // The prefix is a run of whole left subtrees and single nodes, met in list order; the last
  // piece holding the largest value holds the entry, as its last node with that value.
  float best = 0.0f;
  Id best_piece = kNone;
  bool best_is_subtree = false;
  const auto consider = [&](Id piece, float value, bool subtree) {
    // Accepting equality lets a later piece win a tie: for maxima 2, 5, 5, 1 the third entry is
    // the answer.
    if (best_piece == kNone || value >= best) {
      best = value;
      best_piece = piece;
      best_is_subtree = subtree;
    }
  };
  for (Id at = root_; at != kNone;) {
    const Node& n = nodes_[at];
    if (n.values.doc >= end_doc) {
      at = n.left;
      continue;
    }
    if (n.left != kNone) consider(n.left, nodes_[n.left].largest_max_score, true);
    consider(at, n.values.max_score, false);
    at = n.right;
  }
  if (best_piece == kNone || !best_is_subtree) return best_piece;
  for (Id at = best_piece;;) {
    const Node& n = nodes_[at];
    // Exact comparison works because best is a copy of some node's score, not a computed value.
    // The right side is tried first to find the last holder.
    if (n.right != kNone && nodes_[n.right].largest_max_score == best) {
      at = n.right;
    } else if (n.values.max_score == best) {
      return at;
    } else {
      at = n.left;
    }
  }
}

void BlockWandEntries::collect_blocks(Id id, bool whole, DocId end_doc, DocId target,
                                      std::vector<Id>& out) const {
  while (id != kNone) {
    const Node& n = nodes_[id];
    // Skips a subtree in which no block ends before the target. A block ending exactly on the
    // target still covers it and is not collected.
    if (n.min_last_doc_in_block >= target) return;
    if (!whole && n.values.doc >= end_doc) {
      id = n.left;
      continue;
    }
    // Everything left of a node before end_doc is before it too, so the document test can be
    // dropped there.
    collect_blocks(n.left, true, end_doc, target, out);
    if (n.values.last_doc_in_block < target) out.push_back(id);
    id = n.right;
  }
}

void BlockWandEntries::blocks_ending_before(DocId end_doc, DocId target,
                                            std::vector<Id>& out) const {
  collect_blocks(root_, false, end_doc, target, out);
}

// Returns the entry and its zero-based position, or kNone and size() when no sum is above. The
// descent needs sums that do not fall along the list, which decided_pivot ensures by turning
// irregular scores away first.
std::pair<BlockWandEntries::Id, std::size_t> BlockWandEntries::first_sum_above(double threshold,
                                                                               double scale,
                                                                               double slack) const {
  const auto above = [&](double sum) { return sum * scale + slack > threshold; };
  double sum = 0.0;
  std::size_t position = 0;
  // Where the descent last turned left because the left subtree's sum was above: the answer
  // when the partial sums inside it, added in another order, all stay below by a rounding.
  std::pair<Id, std::size_t> turned = {kNone, size()};
  for (Id at = root_; at != kNone;) {
    const Node& n = nodes_[at];
    const double left_sum = n.left == kNone ? 0.0 : nodes_[n.left].max_score_sum;
    if (n.left != kNone && above(sum + left_sum)) {
      turned = {at, position + count(n.left)};
      at = n.left;
      continue;
    }
    sum += left_sum;
    position += count(n.left);
    sum += n.values.max_score;
    // For maxima 1, 2, 3 with the second at the root, threshold 2.5, scale 1 and slack 0, the left
    // sum 1 is not above, but 1 + 2 = 3 is, which gives the second entry at position 1.
    if (above(sum)) return {at, position};
    ++position;
    at = n.right;
  }
  return turned;
}

std::size_t BlockWandEntries::irregular_max_scores() const {
  return root_ == kNone ? 0 : nodes_[root_].irregular_max;
}

}  // namespace quarnel
