// BufferedUnionScorer: the documents of any of its children, with a score combined per
// document. It works a window of 4096 documents at a time: each child runs through the whole
// window in one go, marking its documents in 64 words and folding its scores into one combiner
// slot per position, and the window is then drained lowest bit first. Generic over the child
// (a term scorer held by value, or an owned scorer) and the combiner. Belongs to one search
// task.
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarnel/common/bit_set.h"
#include "quarnel/src/query/child_scorer.h"
#include "quarnel/src/query/combiner.h"
#include "quarnel/src/query/scorer.h"

namespace quarnel {

template <typename T, Combiner C>
class BufferedUnionScorer final : public Scorer {
 public:
  static constexpr std::size_t kWindowWords = 64;
  static constexpr DocId kHorizon = kWindowWords * 64;

  // Positioned on the first document of any child, or exhausted. `score_combiner_fn` is called
  // once; every slot starts as a copy of its result.
  template <typename F>
  static BufferedUnionScorer build(std::vector<T> docsets, F&& score_combiner_fn) {
    std::erase_if(docsets, [](const T& child) { return child_scorer(child).doc() == DOC_TERMINATED; });
    BufferedUnionScorer union_scorer(std::move(docsets), score_combiner_fn());
    if (!union_scorer.refill()) {
      union_scorer.doc_ = DOC_TERMINATED;
    } else {
      union_scorer.advance();
    }
    return union_scorer;
  }

  DocId advance() override {
    if (advance_buffered()) return doc_;
    if (!refill()) {
      doc_ = DOC_TERMINATED;
      return doc_;
    }
    advance_buffered();
    return doc_;
  }

  DocId seek(DocId target) override {
    if (doc_ >= target) return doc_;
    const DocId gap = target - offset_;
    if (gap < kHorizon) {
      const std::size_t word = gap / 64;
      for (std::size_t w = cursor_; w < word; ++w) (*bitsets_)[w].clear();
      clear_slots(cursor_ * 64, word * 64);
      cursor_ = word;
      DocId doc = doc_;
      while (doc < target) doc = advance();
      return doc;
    }
    clear_window();
    for (std::size_t i = 0; i < docsets_.size();) {
      auto& child = child_scorer(docsets_[i]);
      if (child.doc() < target && child.seek(target) == DOC_TERMINATED) {
        remove_child(i);
      } else {
        ++i;
      }
    }
    if (!refill()) {
      doc_ = DOC_TERMINATED;
      return doc_;
    }
    return advance();
  }

  DocId doc() const override { return doc_; }
  // The largest hint of the children still held.
  std::uint32_t size_hint() const override {
    std::uint32_t hint = 0;
    for (const T& child : docsets_) hint = std::max(hint, child_scorer(child).size_hint());
    return hint;
  }
  float score() override { return score_; }

  // Counts whole windows by population count, each shared document once; uses the union up.
  std::uint32_t count_including_deleted() override {
    if (doc_ == DOC_TERMINATED) return 0;
    std::uint32_t count = 1;
    for (std::size_t w = cursor_; w < kWindowWords; ++w) count += (*bitsets_)[w].len();
    while (true) {
      clear_window();
      if (!refill()) break;
      for (const TinySet& word : *bitsets_) count += word.len();
    }
    cursor_ = kWindowWords;
    doc_ = DOC_TERMINATED;
    return count;
  }

  // The document number of the window's first position.
  DocId window_offset() const { return offset_; }

 private:
  BufferedUnionScorer(std::vector<T> docsets, C combiner)
      : docsets_(std::move(docsets)), bitsets_(std::make_unique<Words>()) {
    if constexpr (!kStatelessCombiner) scores_.assign(kHorizon, combiner);
  }

  static constexpr bool kStatelessCombiner = std::is_empty_v<C>;
  using Words = std::array<TinySet, kWindowWords>;

  C& slot(std::size_t position) {
    if constexpr (kStatelessCombiner) {
      return stateless_slot_;
    } else {
      return scores_[position];
    }
  }

  void clear_slots(std::size_t from, std::size_t to) {
    if constexpr (!kStatelessCombiner) {
      for (std::size_t p = from; p < to; ++p) scores_[p].clear();
    }
  }

  void clear_window() {
    bitsets_->fill(TinySet::empty());
    clear_slots(0, kHorizon);
  }

  // Moves the last child into place `i` (the list order changes).
  void remove_child(std::size_t i) {
    if (i + 1 != docsets_.size()) docsets_[i] = std::move(docsets_.back());
    docsets_.pop_back();
  }

  // Loads the window starting at the smallest pending document; false, with nothing changed,
  // when no child is left.
  bool refill() {
    if (docsets_.empty()) return false;
    DocId min_doc = DOC_TERMINATED;
    for (const T& child : docsets_) min_doc = std::min(min_doc, child_scorer(child).doc());
    offset_ = min_doc;
    cursor_ = 0;
    doc_ = min_doc;
    const DocId end = min_doc + kHorizon;
    for (std::size_t i = 0; i < docsets_.size();) {
      auto& child = child_scorer(docsets_[i]);
      DocId doc = child.doc();
      // The end can lie past DOC_TERMINATED for a window near the last document number.
      while (doc < end && doc != DOC_TERMINATED) {
        const DocId position = doc - min_doc;
        (*bitsets_)[position / 64].insert_mut(position % 64);
        slot(position).update(docsets_[i]);
        doc = child.advance();
      }
      // The moved child is examined next, at the same place.
      if (doc == DOC_TERMINATED) {
        remove_child(i);
      } else {
        ++i;
      }
    }
    return true;
  }

  bool advance_buffered() {
    Words& words = *bitsets_;
    while (cursor_ < kWindowWords) {
      if (const auto bit = words[cursor_].pop_lowest()) {
        const std::size_t position = cursor_ * 64 + *bit;
        doc_ = offset_ + static_cast<DocId>(position);
        C& combined = slot(position);
        score_ = combined.score();
        combined.clear();
        return true;
      }
      ++cursor_;
    }
    return false;
  }

  std::vector<T> docsets_;
  std::unique_ptr<Words> bitsets_;
  std::vector<C> scores_;
  [[no_unique_address]] C stateless_slot_{};
  std::size_t cursor_ = kWindowWords;
  DocId offset_ = 0;
  DocId doc_ = 0;
  float score_ = 0.0f;
};

}  // namespace quarnel
