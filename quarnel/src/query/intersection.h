// Intersection: the documents present in every member, driven by the two sparsest members
// (`left`, `right`) with the others sought only to candidates those two agree on. Generic over
// the type of the two leading members and of the rest: owned scorers, term scorers held by
// value, or plain postings (whose intersection is a doc set without scores). Also
// go_to_first_doc, and intersect_scorers, which picks the shape for a list of scorers.
// Belongs to one search task.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>
#include <vector>

#include "quarnel/src/query/child_scorer.h"
#include "quarnel/src/query/scorer.h"
#include "quarnel/src/query/term_scorer.h"
#include "src/util/error.h"

namespace quarnel {

namespace intersection_detail {

// Aligns `n` members on their first common document: seeks each in turn to the candidate and
// restarts from the first member whenever one overshoots it.
template <typename DocOf, typename SeekOf>
DocId align(std::size_t n, DocOf doc_of, SeekOf seek_of) {
  DocId candidate = 0;
  for (std::size_t i = 0; i < n; ++i) candidate = std::max(candidate, doc_of(i));
  std::size_t i = 0;
  while (i < n) {
    const DocId landed = seek_of(i, candidate);
    if (landed > candidate) {
      candidate = landed;
      i = 0;
    } else {
      ++i;
    }
  }
  return candidate;
}

template <typename T>
inline constexpr bool kIsScorer =
    std::is_base_of_v<Scorer, std::remove_cvref_t<decltype(child_scorer(std::declval<T&>()))>>;

// A Scorer when the members score, a plain DocSet otherwise (postings matched by position);
// the score itself is the intersection's combined_score.
template <typename Derived, bool kScores>
class IntersectionBase : public DocSet {};

template <typename Derived>
class IntersectionBase<Derived, true> : public Scorer {
 public:
  float score() override { return static_cast<Derived*>(this)->combined_score(); }
};

}  // namespace intersection_detail

// The first document every member holds (DOC_TERMINATED when there is none), each member
// left on it.
template <typename T>
DocId go_to_first_doc(std::vector<T>& members) {
  return intersection_detail::align(
      members.size(), [&](std::size_t i) { return child_scorer(members[i]).doc(); },
      [&](std::size_t i, DocId target) { return child_scorer(members[i]).seek(target); });
}

// Orders members by size_hint, rarest first; equal hints keep their list order.
template <typename T>
void sort_by_size_hint(std::vector<T>& members) {
  std::stable_sort(members.begin(), members.end(), [](const T& a, const T& b) {
    return child_scorer(a).size_hint() < child_scorer(b).size_hint();
  });
}

template <typename TLead, typename TOther>
class Intersection final
    : public intersection_detail::IntersectionBase<
          Intersection<TLead, TOther>,
          intersection_detail::kIsScorer<TLead> && intersection_detail::kIsScorer<TOther>> {
 public:
  // From members already sorted and aligned on their first common document.
  Intersection(TLead left, TLead right, std::vector<TOther> others)
      : left_(std::move(left)), right_(std::move(right)), others_(std::move(others)) {}

  // Sorts and aligns at least two members of one type.
  static Intersection create(std::vector<TLead> members)
    requires std::is_same_v<TLead, TOther>
  {
    VX_INVARIANT(members.size() >= 2, "an intersection needs at least two members");
    sort_by_size_hint(members);
    go_to_first_doc(members);
    TLead left = std::move(members[0]);
    TLead right = std::move(members[1]);
    members.erase(members.begin(), members.begin() + 2);
    return Intersection(std::move(left), std::move(right), std::move(members));
  }

  DocId advance() override {
    DocId candidate = lead(left_).advance();
    while (true) {
      while (true) {
        const DocId on_right = lead(right_).seek(candidate);
        candidate = lead(left_).seek(on_right);
        if (candidate == on_right) break;
      }
      bool overshot = false;
      for (TOther& other : others_) {
        const DocId landed = child_scorer(other).seek(candidate);
        if (landed > candidate) {
          candidate = lead(left_).seek(landed);
          overshot = true;
          break;
        }
      }
      if (!overshot) return candidate;
    }
  }

  DocId seek(DocId target) override {
    lead(left_).seek(target);
    return intersection_detail::align(
        2 + others_.size(), [&](std::size_t i) { return member_doc(i); },
        [&](std::size_t i, DocId t) { return member_seek(i, t); });
  }

  DocId doc() const override { return lead(left_).doc(); }
  std::uint32_t size_hint() const override { return lead(left_).size_hint(); }

  // (left + right) + the others in order, summed from -0.0: the order is part of the score.
  float combined_score() {
    float others = -0.0f;
    for (TOther& other : others_) others += child_scorer(other).score();
    return (lead(left_).score() + lead(right_).score()) + others;
  }

  TLead& left() { return left_; }
  TLead& right() { return right_; }
  std::vector<TOther>& others() { return others_; }

 private:
  static auto& lead(TLead& member) { return child_scorer(member); }
  static const auto& lead(const TLead& member) { return child_scorer(member); }

  DocId member_doc(std::size_t i) const {
    if (i == 0) return lead(left_).doc();
    if (i == 1) return lead(right_).doc();
    return child_scorer(others_[i - 2]).doc();
  }
  DocId member_seek(std::size_t i, DocId target) {
    if (i == 0) return lead(left_).seek(target);
    if (i == 1) return lead(right_).seek(target);
    return child_scorer(others_[i - 2]).seek(target);
  }

  TLead left_;
  TLead right_;
  std::vector<TOther> others_;
};

// None: the empty scorer; one: that scorer; otherwise the intersection, rarest first, with the
// two leading members held by value when both are term scorers; the empty scorer when the
// members have no document in common.
std::unique_ptr<Scorer> intersect_scorers(std::vector<std::unique_ptr<Scorer>> scorers);

}  // namespace quarnel
