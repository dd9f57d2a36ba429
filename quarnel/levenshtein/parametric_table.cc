// The parametric steps, by breadth-first closure from the start shapes. Built once per cell.
#include "quarnel/levenshtein/parametric_table.h"

#include <algorithm>

#include "src/util/error.h"

namespace quarnel::levenshtein {

ParametricTable::ParametricTable(std::uint8_t distance, bool transposition)
    : distance_(distance),
      transposition_(transposition),
      inf_(static_cast<std::uint8_t>(distance + 1)),
      window_(2u * distance + 1) {
  for (std::uint32_t tail = 0; tail < num_tails(); ++tail) {
    Shape start;
    start.r.fill(inf_);
    start.p.fill(inf_);
    for (std::uint32_t j = 0; j <= tail && j < window_; ++j) start.r[j] = static_cast<std::uint8_t>(j);
    start_shapes_.push_back(intern(start));
  }
  // Shapes are appended as they are found; each gets its steps for every tail and mask.
  for (std::uint32_t s = 0; s < shapes_.size(); ++s) {
    for (std::uint32_t tail = 0; tail < num_tails(); ++tail) {
      for (std::uint32_t mask = 0; mask < (1u << num_mask_bits()); ++mask) {
        const Shape shape = shapes_[s];  // interning may move the shapes
        const std::uint32_t step = compute_step(shape, tail, mask);
        steps_[((static_cast<std::size_t>(s) * num_tails() + tail) << num_mask_bits()) | mask] = step;
      }
    }
  }
}

std::uint32_t ParametricTable::intern(const Shape& shape) {
  std::uint64_t key = 0;
  for (std::uint32_t j = 0; j < window_; ++j) key = (key << 4) | (shape.r[j] << 2) | shape.p[j];
  auto [it, inserted] = shape_ids_.try_emplace(key, static_cast<std::uint32_t>(shapes_.size()));
  if (inserted) {
    shapes_.push_back(shape);
    std::uint8_t cells = 0;
    for (std::uint32_t j = 0; j < window_; ++j) {
      if (shape.r[j] <= distance_) cells |= static_cast<std::uint8_t>(1u << j);
    }
    accepting_cells_.push_back(cells);
    steps_.resize(steps_.size() + (static_cast<std::size_t>(num_tails()) << num_mask_bits()), kDeadStep);
  }
  return it->second;
}

// With D the row (cells relative to the base) and bit m of the mask telling whether text
// position base - 2 + m holds the character read: D'[j] = min(D[j] + 1, D'[j-1] + 1,
// D[j-1] + (t[j-1] != c), P[j] when t[j-2] = c), and P'[j] = D[j-2] + 1 when t[j-1] = c (a
// transposition then completes if the next character is t[j-2]). Cells past the text's end
// (the tail) are not computed. Positions before the text have no bit set.
std::uint32_t ParametricTable::compute_step(const Shape& shape, std::uint32_t tail,
                                            std::uint32_t mask) {
  // Cells past the text's end are distance + 1 in every real row, and so are the bits of
  // positions past it: other combinations never occur.
  const std::uint32_t hi = std::min(tail, window_);  // inclusive
  for (std::uint32_t j = hi + 1; j < window_; ++j) {
    if (shape.r[j] != inf_ || shape.p[j] != inf_) return kDeadStep;
  }
  if (tail <= window_ && (mask >> (tail + 2)) != 0) return kDeadStep;
  const auto at = [&](const std::array<std::uint8_t, kCells>& v, std::int64_t j) -> unsigned {
    return j < 0 || j >= static_cast<std::int64_t>(window_) ? inf_ : v[static_cast<std::size_t>(j)];
  };
  const auto holds = [&](std::int64_t position_from_base) {
    const std::int64_t m = position_from_base + 2;
    return m >= 0 && ((mask >> m) & 1) != 0;
  };
  std::array<std::uint8_t, kCells> r{}, p{};
  bool any_r = false;
  for (std::uint32_t j = 0; j <= hi; ++j) {
    unsigned v = at(shape.r, j) + 1u;
    if (j > 0) {
      v = std::min(v, r[j - 1] + 1u);
      v = std::min(v, at(shape.r, j - 1) + (holds(j - 1) ? 0u : 1u));
    }
    if (transposition_ && holds(static_cast<std::int64_t>(j) - 2)) v = std::min(v, at(shape.p, j));
    r[j] = static_cast<std::uint8_t>(std::min<unsigned>(v, inf_));
    any_r = any_r || r[j] < inf_;
    p[j] = inf_;
    if (transposition_ && holds(static_cast<std::int64_t>(j) - 1)) {
      p[j] = static_cast<std::uint8_t>(std::min<unsigned>(at(shape.r, static_cast<std::int64_t>(j) - 2) + 1u, inf_));
    }
  }
  // p[j] >= r[j-1] whenever p[j] is set, so a row with no cell in range has no candidate.
  if (!any_r) return kDeadStep;
  std::uint32_t first = hi + 1;
  std::uint32_t last = 0;
  for (std::uint32_t j = 0; j <= hi; ++j) {
    if (r[j] < inf_ || p[j] < inf_) {
      first = std::min(first, j);
      last = j;
    }
  }
  VX_INVARIANT(last - first < window_, "Levenshtein row wider than its window");
  Shape next;
  next.r.fill(inf_);
  next.p.fill(inf_);
  for (std::uint32_t j = first; j <= last; ++j) {
    next.r[j - first] = r[j];
    next.p[j - first] = p[j];
  }
  return (intern(next) << 3) | first;
}

}  // namespace quarnel::levenshtein
