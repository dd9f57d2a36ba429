// ParametricTable: the steps of Levenshtein rows that hold for every text, computed once per
// (distance, transposition) cell. A row of the edit-distance table (capped at distance + 1)
// can be within the distance only in a window of 2·distance + 1 cells, so it is a base position
// and a shape: the window's cells and the pending transposition candidates beside them. One
// more key character changes a shape according only to which text positions near the window
// hold that character (a bit mask over 2·distance + 3 positions) and to how far the text's end
// is (the tail), which makes the step a table lookup. Immutable once built; shared read-only.
#pragma once

#include <array>
#include <cstdint>
#include <unordered_map>
#include <vector>

namespace quarnel::levenshtein {

class ParametricTable {
 public:
  ParametricTable(std::uint8_t distance, bool transposition);

  std::uint32_t window() const { return window_; }
  // Tails 0 .. window: the text ends that many cells past the base; tail window + 1: farther.
  std::uint32_t num_tails() const { return window_ + 2; }
  // Positions base - 2 .. base + window - 1 of the text, bit 0 first.
  std::uint32_t num_mask_bits() const { return window_ + 2; }

  // The shape of the row that starts a key (no character read), for a text of `n` characters.
  std::uint32_t start_shape(std::uint64_t n) const { return start_shapes_[tail_of(n)]; }
  std::uint32_t tail_of(std::uint64_t cells_to_end) const {
    return cells_to_end > window_ ? window_ + 1 : static_cast<std::uint32_t>(cells_to_end);
  }

  // The next row after one more character: kDeadStep, or (shape << 3 | base advance).
  static constexpr std::uint32_t kDeadStep = 0xFFFFFFFF;
  std::uint32_t step(std::uint32_t shape, std::uint32_t tail, std::uint32_t mask) const {
    return steps_[(static_cast<std::size_t>(shape) * num_tails() + tail) << num_mask_bits() | mask];
  }
  // Whether the row matches when the text ends `cells_to_end` cells past its base.
  bool accepts(std::uint32_t shape, std::uint64_t cells_to_end) const {
    return cells_to_end < window_ && ((accepting_cells_[shape] >> cells_to_end) & 1) != 0;
  }
  std::uint32_t num_shapes() const { return static_cast<std::uint32_t>(accepting_cells_.size()); }

 private:
  static constexpr std::size_t kCells = 8;
  struct Shape {
    std::array<std::uint8_t, kCells> r{}, p{};
  };

  std::uint32_t intern(const Shape& shape);
  std::uint32_t compute_step(const Shape& shape, std::uint32_t tail, std::uint32_t mask);

  std::uint8_t distance_;
  bool transposition_;
  std::uint8_t inf_;
  std::uint32_t window_;
  std::vector<Shape> shapes_;
  std::unordered_map<std::uint64_t, std::uint32_t> shape_ids_;
  std::vector<std::uint8_t> accepting_cells_;  // bit j: cell j is within the distance
  std::vector<std::uint32_t> steps_;
  std::vector<std::uint32_t> start_shapes_;
};

}  // namespace quarnel::levenshtein
