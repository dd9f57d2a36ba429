// TopNComputer: keeps the best `top_n` (feature, doc) entries pushed into it without a heap: a
// buffer of twice the wanted size, cut back to the wanted size by an exact linear-time
// selection whenever it fills, whose best dropped feature becomes the threshold below which
// later pushes are refused. ComparableDoc's order ranks NaN features below every number, so
// that it stays a strict weak order. A plain value; one thread.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "quarnel/src/docset/doc_address.h"

namespace quarnel {

// The lower document wins ties: a segment-local number as unsigned, an address by segment
// ordinal first.
inline bool doc_precedes(DocId a, DocId b) { return a < b; }
inline bool doc_precedes(const DocAddress& a, const DocAddress& b) {
  if (a.segment_ord != b.segment_ord) return a.segment_ord < b.segment_ord;
  return a.doc_id < b.doc_id;
}

template <typename D>
struct ComparableDoc {
  float feature;
  D doc;

  friend bool operator==(const ComparableDoc&, const ComparableDoc&) = default;
};

// Whether `a` ranks before `b`: the higher feature, with NaN below every number (NaNs among
// themselves by doc); equal features (0.0 and -0.0 included) fall to the lower doc. Treating
// NaN as equal to everything would not be transitive, which selection and sorting rely on.
template <typename D>
bool ranks_before(const ComparableDoc<D>& a, const ComparableDoc<D>& b) {
  const bool a_nan = std::isnan(a.feature);
  const bool b_nan = std::isnan(b.feature);
  if (a_nan != b_nan) return b_nan;
  if (!a_nan && a.feature != b.feature) return a.feature > b.feature;
  return doc_precedes(a.doc, b.doc);
}

// a + b, or the largest value when the sum does not fit.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max()
                                                           : a + b;
}

template <typename D>
class TopNComputer {
 public:
  // `deliverable` bounds the number of entries the caller can push (a segment's max_doc, the
  // length of the fruits at a merge): the buffer holds 2 * max(1, min(top_n, deliverable))
  // entries, allocated once, so that a huge top_n costs no more than the hits there can be.
  TopNComputer(std::uint64_t top_n, std::uint64_t deliverable)
      : top_n_(top_n),
        capacity_(static_cast<std::size_t>(
            std::min<std::uint64_t>(std::max<std::uint64_t>(1, std::min(top_n, deliverable)),
                                    std::numeric_limits<std::size_t>::max() / 2) *
            2)) {
    buffer_.reserve(capacity_);
  }

  // Refused when the threshold is above the feature (an equal feature, or NaN, is kept).
  void push(float feature, D doc) {
    if (threshold_ && *threshold_ > feature) return;
    // A caller that pushes more than it announced only makes the buffer grow.
    if (buffer_.size() >= capacity_ && buffer_.size() > top_n_) threshold_ = truncate_top_n();
    buffer_.push_back(ComparableDoc<D>{feature, doc});
  }

  // Keeps the top_n best entries (in no order) and returns the feature of the best dropped
  // one. Only while more than top_n entries are held.
  float truncate_top_n() {
    const auto nth = buffer_.begin() + static_cast<std::ptrdiff_t>(top_n_);
    std::nth_element(buffer_.begin(), nth, buffer_.end(), ranks_before<D>);
    const float best_dropped = nth->feature;
    buffer_.resize(static_cast<std::size_t>(top_n_));
    return best_dropped;
  }

  // The kept entries, best first.
  std::vector<ComparableDoc<D>> into_sorted_vec() && {
    if (buffer_.size() > top_n_) truncate_top_n();
    std::sort(buffer_.begin(), buffer_.end(), ranks_before<D>);
    return std::move(buffer_);
  }

  std::optional<float> threshold() const { return threshold_; }
  void set_threshold(float threshold) { threshold_ = threshold; }
  std::size_t capacity() const { return capacity_; }
  std::size_t len() const { return buffer_.size(); }

 private:
  std::vector<ComparableDoc<D>> buffer_;
  std::uint64_t top_n_;
  std::size_t capacity_;
  std::optional<float> threshold_;
};

}  // namespace quarnel
