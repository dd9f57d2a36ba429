// block_wand_vector: the loop over a vector kept sorted by current document between steps. See
// block_wand.h. Every sum and comparison below is part of the results (a tie never beats the
// threshold), so their order and strictness are kept as they are.
#include <algorithm>
#include <cstddef>
#include <optional>
#include <utility>

#include "quarnel/src/query/block_wand.h"
#include "src/util/error.h"

namespace quarnel {
namespace vector_wand {
namespace {

struct Entry {
  TermScorer* scorer;
  float max_score;

  DocId doc() const { return scorer->doc(); }
};

using Entries = std::vector<Entry>;

// Stable, and allocation-free, unlike std::stable_sort; the list is short and nearly sorted.
void sort_by_doc(Entries& entries) {
  for (std::size_t i = 1; i < entries.size(); ++i) {
    const Entry moving = entries[i];
    const DocId doc = moving.doc();
    std::size_t j = i;
    for (; j > 0 && entries[j - 1].doc() > doc; --j) entries[j] = entries[j - 1];
    entries[j] = moving;
  }
}

// The entry at `position` has moved forward: bubble it towards the end past smaller documents.
void restore_ordering(Entries& entries, std::size_t position) {
  const DocId doc = entries[position].doc();
  for (std::size_t i = position + 1; i < entries.size() && entries[i].doc() < doc; ++i) {
    std::swap(entries[i - 1], entries[i]);
  }
}

void swap_remove(Entries& entries, std::size_t position) {
  entries[position] = entries.back();
  entries.pop_back();
}

struct Pivot {
  std::size_t position;
  DocId doc;
};

// The first entry at which the running sum of maximum scores beats the threshold; none when
// no prefix can, or when that entry is exhausted.
std::optional<Pivot> find_pivot_doc(const Entries& entries, float threshold) {
  float max_score_sum = 0.0f;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    max_score_sum += entries[i].max_score;
    if (max_score_sum > threshold) {
      const DocId doc = entries[i].doc();
      if (doc == DOC_TERMINATED) return std::nullopt;
      return Pivot{i, doc};
    }
  }
  return std::nullopt;
}

// The pivot group's blocks cannot beat the threshold: moves the group's entry with the
// largest maximum past the end of the group's shortest block (or to the next entry's document
// when that comes first), so that the next pivot search meets another block combination.
Result<void> block_max_was_too_low_advance_one_scorer(Entries& entries, std::size_t group_len,
                                                      std::uint32_t max_doc) {
  std::size_t to_move = group_len - 1;
  float best_max_score = entries[to_move].max_score;
  DocId target = entries[to_move].scorer->last_doc_in_block();
  for (std::size_t i = group_len - 1; i-- > 0;) {
    target = std::min(target, entries[i].scorer->last_doc_in_block());
    if (entries[i].max_score > best_max_score) {
      best_max_score = entries[i].max_score;
      to_move = i;
    }
  }
  if (target != DOC_TERMINATED) {
    // A damaged block end at or past DOC_TERMINATED would wrap the target and stall the loop.
    VX_RETURN_IF_ERROR(check_doc_in_segment(target, max_doc));
    ++target;
  }
  for (std::size_t i = group_len; i < entries.size(); ++i) {
    target = std::min(target, entries[i].doc());
  }
  entries[to_move].scorer->seek(target);
  restore_ordering(entries, to_move);
  return {};
}

// Seeks the entries in front of the pivot to the pivot document, nearest first. False when one
// lands elsewhere: it is dropped if exhausted, the order restored, and the pivot is searched
// again.
bool align_scorers(Entries& entries, DocId pivot_doc, std::size_t pivot_position) {
  for (std::size_t i = pivot_position; i-- > 0;) {
    const DocId doc = entries[i].scorer->seek(pivot_doc);
    if (doc == pivot_doc) continue;
    if (doc == DOC_TERMINATED) swap_remove(entries, i);
    restore_ordering(entries, i);
    return false;
  }
  return true;
}

void advance_all_scorers_on_pivot(Entries& entries, std::size_t group_len) {
  for (std::size_t i = 0; i < group_len; ++i) entries[i].scorer->advance();
  for (std::size_t i = 0; i < entries.size();) {
    if (entries[i].doc() == DOC_TERMINATED) {
      swap_remove(entries, i);
    } else {
      ++i;
    }
  }
  sort_by_doc(entries);
}

Result<void> run(std::vector<TermScorer> scorers, float threshold, std::uint32_t max_doc,
                 const PruningCallback& callback) {
  Entries entries;
  entries.reserve(scorers.size());
  for (TermScorer& scorer : scorers) entries.push_back(Entry{&scorer, scorer.max_score()});
  sort_by_doc(entries);

  while (!entries.empty()) {
    const std::optional<Pivot> pivot = find_pivot_doc(entries, threshold);
    if (!pivot) return {};
    VX_RETURN_IF_ERROR(check_doc_in_segment(pivot->doc, max_doc));
    std::size_t group_len = pivot->position + 1;
    while (group_len < entries.size() && entries[group_len].doc() == pivot->doc) ++group_len;

    float block_max_score_upper_bound = -0.0f;
    for (std::size_t i = 0; i < group_len; ++i) {
      entries[i].scorer->shallow_seek(pivot->doc);
      block_max_score_upper_bound += entries[i].scorer->block_max_score();
    }
    if (block_max_score_upper_bound <= threshold) {
      VX_RETURN_IF_ERROR(block_max_was_too_low_advance_one_scorer(entries, group_len, max_doc));
      continue;
    }
    if (!align_scorers(entries, pivot->doc, pivot->position)) continue;

    float score = -0.0f;
    for (std::size_t i = 0; i < group_len; ++i) score += entries[i].scorer->score();
    if (score > threshold) threshold = callback(pivot->doc, score);
    advance_all_scorers_on_pivot(entries, group_len);
  }
  return {};
}

}  // namespace
}  // namespace vector_wand

Result<void> block_wand_vector(std::vector<TermScorer> scorers, float threshold,
                               std::uint32_t max_doc, const PruningCallback& callback) {
  return vector_wand::run(std::move(scorers), threshold, max_doc, callback);
}

}  // namespace quarnel
