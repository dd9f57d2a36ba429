// The automaton interface that filters FST streams, and `AlwaysMatch`. An automaton reads a key
// one byte at a time from `start`; a key is yielded when `is_match` holds for the state reached
// after its last byte. It cannot stop a walk: `can_match` may only prune subtrees in which no key
// can match, so that the yielded keys are the same. Automata are immutable and shared between
// threads by reference count.
#pragma once

#include <cstdint>
#include <memory>

namespace quarnel::fst {

class Automaton {
 public:
  // A state is a 64-bit value whose meaning the automaton chooses (a DFA state number, an FST
  // node address with a sentinel for "none", ...).
  using State = std::uint64_t;

  virtual ~Automaton() = default;
  virtual State start() const = 0;
  virtual bool is_match(State state) const = 0;
  virtual State accept(State state, std::uint8_t byte) const = 0;
  // False only when no key through `state` can match.
  virtual bool can_match(State state) const { return true; }
};

// The automaton with one state that matches every key.
class AlwaysMatch final : public Automaton {
 public:
  State start() const override { return 0; }
  bool is_match(State) const override { return true; }
  State accept(State, std::uint8_t) const override { return 0; }

  // One shared instance.
  static const std::shared_ptr<const Automaton>& shared();
};

}  // namespace quarnel::fst
