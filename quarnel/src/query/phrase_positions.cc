// Position list intersections of the phrase scorers. Pure; thread-safe.
#include "quarnel/src/query/phrase_positions.h"

#include <algorithm>

namespace quarnel {
namespace {

std::uint64_t distance(std::uint32_t a, std::uint32_t b) {
  return a > b ? std::uint64_t{a} - b : std::uint64_t{b} - a;
}

// Appends a position with its slop; a position equal to the last one appended keeps one entry
// with the smaller slop.
void append_carried(std::vector<std::uint32_t>& positions, std::vector<std::uint32_t>& slops,
                    std::uint32_t position, std::uint64_t slop) {
  const auto narrow = static_cast<std::uint32_t>(slop);  // callers only append slops <= u32 slop
  if (!positions.empty() && positions.back() == position) {
    slops.back() = std::min(slops.back(), narrow);
    return;
  }
  positions.push_back(position);
  slops.push_back(narrow);
}

}  // namespace

namespace {

// Walks two sorted position lists in step; `on_equal(i)` is told of each value found in both
// (at left[i]) and returns whether to go on. Returns false when stopped early.
template <typename OnEqual>
bool walk_common_positions(std::span<const std::uint32_t> left,
                           std::span<const std::uint32_t> right, OnEqual on_equal) {
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < left.size() && j < right.size()) {
    if (left[i] < right[j]) {
      ++i;
    } else if (left[i] > right[j]) {
      ++j;
    } else {
      if (!on_equal(i)) return false;
      ++i;
      ++j;
    }
  }
  return true;
}

// Pairs a left value with a right value no more than `slop` apart; with kStopAtFirst the walk
// ends at the first pair, otherwise it counts pairs, each right value and the left values up to
// it used once.
template <bool kStopAtFirst>
std::uint32_t walk_pairs_within_slop(std::span<const std::uint32_t> left,
                                     std::span<const std::uint32_t> right, std::uint32_t slop) {
  std::size_t i = 0;
  std::size_t j = 0;
  std::uint32_t count = 0;
  while (i < left.size() && j < right.size()) {
    if (left[i] < right[j] && right[j] - left[i] > slop) {
      ++i;
    } else if (left[i] >= right[j] && left[i] - right[j] > slop) {
      ++j;
    } else {
      ++count;
      if constexpr (kStopAtFirst) return count;
      const std::uint32_t matched = right[j];
      ++j;
      // A left value at or before the matched right value cannot start another occurrence.
      while (i < left.size() && left[i] <= matched) ++i;
    }
  }
  return count;
}

}  // namespace

void intersect_positions_in_place(std::vector<std::uint32_t>& left,
                                  std::span<const std::uint32_t> right) {
  std::size_t kept = 0;
  // Writing at `kept` never overtakes reading at i, so the list is filtered in place.
  (void)walk_common_positions(left, right, [&](std::size_t i) {
    left[kept++] = left[i];
    return true;
  });
  left.resize(kept);
}

std::uint32_t count_common_positions(std::span<const std::uint32_t> left,
                                     std::span<const std::uint32_t> right) {
  std::uint32_t count = 0;
  (void)walk_common_positions(left, right, [&](std::size_t) {
    ++count;
    return true;
  });
  return count;
}

bool has_common_position(std::span<const std::uint32_t> left,
                         std::span<const std::uint32_t> right) {
  return !walk_common_positions(left, right, [](std::size_t) { return false; });
}

std::uint32_t count_pairs_within_slop(std::span<const std::uint32_t> left,
                                      std::span<const std::uint32_t> right, std::uint32_t slop) {
  return walk_pairs_within_slop<false>(left, right, slop);
}

bool has_pair_within_slop(std::span<const std::uint32_t> left,
                          std::span<const std::uint32_t> right, std::uint32_t slop) {
  return walk_pairs_within_slop<true>(left, right, slop) > 0;
}

std::uint32_t intersect_carrying_slop(CarriedPositions& carried,
                                      std::span<const std::uint32_t> right, std::uint32_t slop,
                                      CarryMode mode) {
  std::vector<std::uint32_t>& left = carried.positions;
  std::vector<std::uint32_t>& left_slops = carried.slops;
  const bool update = mode == CarryMode::kUpdate;
  if (left.empty() || right.empty()) {
    if (update) {
      left.clear();
      left_slops.clear();
    }
    return 0;
  }
  const auto carried_slop = [&](std::size_t k) -> std::uint64_t {
    return k < left_slops.size() ? left_slops[k] : 0;
  };
  std::vector<std::uint32_t>& out = carried.positions_scratch;
  std::vector<std::uint32_t>& out_slops = carried.slops_scratch;
  out.clear();
  out_slops.clear();

  std::uint32_t count = 0;
  std::size_t i = 0;
  std::size_t j = 0;
  while (i < left.size() && j < right.size()) {
    const std::uint32_t l = left[i];
    const std::uint32_t r = right[j];
    const std::uint64_t c = carried_slop(i);
    const std::uint64_t d = c + distance(l, r);
    if (d > slop) {
      if (l < r) {
        ++i;
      } else {
        ++j;
      }
      continue;
    }
    ++count;
    if (update) {
      // The smaller value, the values of its side up to the larger one, then the larger one.
      if (l <= r) {
        append_carried(out, out_slops, l, d);
        for (std::size_t k = i + 1; k < left.size() && left[k] <= r; ++k) {
          append_carried(out, out_slops, left[k], c + (r - left[k]));
        }
        append_carried(out, out_slops, r, out_slops.back());
      } else {
        append_carried(out, out_slops, r, d);
        for (std::size_t k = j + 1; k < right.size() && right[k] <= l; ++k) {
          append_carried(out, out_slops, right[k], c + (l - right[k]));
        }
        append_carried(out, out_slops, l, out_slops.back());
      }
    }
    ++i;
    ++j;
  }
  if (!update) return count;

  // What is left of one side can still reach the other side's last value.
  if (i < left.size()) {
    const std::uint32_t last_right = right.back();
    for (std::size_t k = i; k < left.size(); ++k) {
      const std::uint64_t used = carried_slop(k) + distance(left[k], last_right);
      if (used <= slop) append_carried(out, out_slops, left[k], used);
    }
  }
  if (j < right.size()) {
    const std::uint32_t last_left = left.back();
    const std::uint64_t last_left_slop = carried_slop(left.size() - 1);
    for (std::size_t k = j; k < right.size(); ++k) {
      const std::uint64_t used = distance(right[k], last_left) + last_left_slop;
      if (used <= slop) append_carried(out, out_slops, right[k], used);
    }
  }
  left.swap(out);
  left_slops.swap(out_slops);
  out.clear();
  out_slops.clear();
  return count;
}

}  // namespace quarnel
