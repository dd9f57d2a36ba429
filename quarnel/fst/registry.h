// The builder's node registry: a fixed cache of recently compiled nodes, so that a node equal to
// one of them is written once and shared. 10,000 buckets of 2 cells, most recently used first,
// hashed with 64-bit FNV-1a over whole values. Being a bounded cache it shares equal nodes only
// while one of them is still cached, so FSTs are compact but not minimal; the bytes an FST gets
// depend on these exact rules. Owned by one builder; not thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "quarnel/fst/types.h"

namespace quarnel::fst {

// A node as the builder holds it before it is written.
struct BuilderNode {
  bool is_final = false;
  Output final_output = 0;
  std::vector<Transition> trans;  // increasing input order, at most 256

  friend bool operator==(const BuilderNode&, const BuilderNode&) = default;
};

class Registry {
 public:
  static constexpr std::size_t kTableSize = 10000;
  static constexpr std::size_t kMruSize = 2;

  // The answer of `entry`: an equal node was written at `addr` (found), or `cell` now holds a
  // copy of the node and must get its address through `set_addr` once it is written.
  struct Entry {
    bool found = false;
    CompiledAddr addr = kNoneAddress;
    std::size_t cell = 0;
  };

  // Allocates every cell once; cells keep their transition storage when overwritten.
  Registry();

  Entry entry(const BuilderNode& node);
  void set_addr(std::size_t cell, CompiledAddr addr) { cells_[cell].addr = addr; }

  static std::uint64_t hash(const BuilderNode& node);

 private:
  struct Cell {
    CompiledAddr addr = kNoneAddress;
    BuilderNode node;
  };

  // Moves cell `i` of the bucket starting at `first` to the front, the cells before it one place
  // back.
  void promote(std::size_t first, std::size_t i);

  std::vector<Cell> cells_;
};

}  // namespace quarnel::fst
