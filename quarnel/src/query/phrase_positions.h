// Intersections of sorted position lists, the steps by which a phrase scorer decides whether a
// document holds its phrase and how often: exact (equal positions) and within a slop (the
// carrying intersection, which remembers per position how much slop it has used so far).
// Pure functions over caller-owned buffers; nothing is allocated beyond the buffers' growth.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

namespace quarnel {

// Keeps in `left` only the values also in `right`, in place.
void intersect_positions_in_place(std::vector<std::uint32_t>& left,
                                  std::span<const std::uint32_t> right);
// The number of values present in both lists.
std::uint32_t count_common_positions(std::span<const std::uint32_t> left,
                                     std::span<const std::uint32_t> right);
bool has_common_position(std::span<const std::uint32_t> left,
                         std::span<const std::uint32_t> right);

// The occurrences of a two-term sloppy phrase: right values within `slop` of some left value,
// each right value counted at most once and each left value used by one right value.
std::uint32_t count_pairs_within_slop(std::span<const std::uint32_t> left,
                                      std::span<const std::uint32_t> right, std::uint32_t slop);
// Whether some left value and some right value differ by at most `slop`.
bool has_pair_within_slop(std::span<const std::uint32_t> left,
                          std::span<const std::uint32_t> right, std::uint32_t slop);

enum class CarryMode : std::uint8_t { kUpdate, kCount };

// The running state of a sloppy phrase: the candidate positions and, per position, the slop
// used to reach it. An empty `slops` stands for 0 at every position. The two scratch lists
// are swapped in by an update and keep their capacity.
struct CarriedPositions {
  std::vector<std::uint32_t> positions;
  std::vector<std::uint32_t> slops;
  std::vector<std::uint32_t> positions_scratch;
  std::vector<std::uint32_t> slops_scratch;
};

// Walks the carried positions against `right` and counts the occurrences whose total slop is at
// most `slop`. In update mode the carried lists are replaced by the positions that can still
// take part in an occurrence, with their slops. Carried slops are 32-bit: a byte would wrap
// for slops of 256 and more and accept occurrences far beyond the slop.
std::uint32_t intersect_carrying_slop(CarriedPositions& carried,
                                      std::span<const std::uint32_t> right, std::uint32_t slop,
                                      CarryMode mode);

}  // namespace quarnel
