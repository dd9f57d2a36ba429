// The node registry. See registry.h.
#include "quarnel/fst/registry.h"

#include <utility>

namespace quarnel::fst {

namespace {

// Finds an already written node equal to a new one by hashing it to a small bucket of cells kept
// in order of use. A hit returns the known address; a miss stores a copy whose address the caller
// fills in later.
constexpr std::uint64_t kFnvOffsetBasis = 0xCBF29CE484222325ull;
constexpr std::uint64_t kFnvPrime = 0x100000001B3ull;

inline void mix(std::uint64_t& h, std::uint64_t v) { h = (h ^ v) * kFnvPrime; }

}  // namespace

Registry::Registry() : cells_(kTableSize * kMruSize) {}

std::uint64_t Registry::hash(const BuilderNode& node) {
  std::uint64_t h = kFnvOffsetBasis;
  mix(h, node.is_final ? 1 : 0);
  mix(h, node.final_output);
  for (const Transition& t : node.trans) {
    mix(h, t.inp);
    mix(h, t.out);
    mix(h, t.addr);
  }
  return h;
}

Registry::Entry Registry::entry(const BuilderNode& node) {
  // A hash that falls in bucket 8068 selects cells 16136 and 16137.
  const std::size_t first = (hash(node) % kTableSize) * kMruSize;
  for (std::size_t i = 0; i < kMruSize; ++i) {
    const Cell& cell = cells_[first + i];
    if (cell.addr != kNoneAddress && cell.node == node) {
      // Copied before promote, whose swaps change what the cell reference holds.
      const CompiledAddr addr = cell.addr;
      promote(first, i);
      return {true, addr, first};
    }
  }
  // Miss: the least recently used cell forgets its node and takes this one, at the front.
  Cell& last = cells_[first + kMruSize - 1];
  // Without an address the cell cannot match until set_addr is called.
  last.addr = kNoneAddress;
  last.node.is_final = node.is_final;
  last.node.final_output = node.final_output;
  last.node.trans.assign(node.trans.begin(), node.trans.end());
  promote(first, kMruSize - 1);
  // After promote the new node sits in the bucket's first cell, so that is the cell to fill.
  return {false, kNoneAddress, first};
}

void Registry::promote(std::size_t first, std::size_t i) {
  for (; i > 0; --i) std::swap(cells_[first + i - 1], cells_[first + i]);
}

}  // namespace quarnel::fst
