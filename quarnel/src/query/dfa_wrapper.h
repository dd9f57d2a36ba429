// DfaWrapper and SetDfaWrapper: the automata that drive dictionary walks for fuzzy terms (a
// Levenshtein DFA) and for term sets (an in-memory FST map of the set's keys, walked node by
// node). Both prune dead states through can_match. Immutable; shared between threads.
#pragma once

#include <cstdint>

#include "quarnel/fst/automaton.h"
#include "quarnel/fst/map.h"
#include "quarnel/levenshtein/dfa.h"

namespace quarnel {

class DfaWrapper final : public fst::Automaton {
 public:
  explicit DfaWrapper(levenshtein::Dfa dfa) : dfa_(std::move(dfa)) {}

  State start() const override { return dfa_.start(); }
  bool is_match(State state) const override {
    return dfa_.is_match(static_cast<levenshtein::Dfa::State>(state));
  }
  State accept(State state, std::uint8_t byte) const override {
    return dfa_.accept(static_cast<levenshtein::Dfa::State>(state), byte);
  }
  bool can_match(State state) const override {
    return dfa_.can_match(static_cast<levenshtein::Dfa::State>(state));
  }

  const levenshtein::Dfa& dfa() const { return dfa_; }

 private:
  levenshtein::Dfa dfa_;
};

// A state is the address of a node of the map, or kNoState once a byte left the set's keys.
class SetDfaWrapper final : public fst::Automaton {
 public:
  static constexpr State kNoState = ~State{0};

  explicit SetDfaWrapper(fst::Map map) : map_(std::move(map)) {}

  State start() const override { return map_.as_fst().root_addr(); }
  bool is_match(State state) const override;
  State accept(State state, std::uint8_t byte) const override;
  bool can_match(State state) const override { return state != kNoState; }

 private:
  fst::Map map_;
};

}  // namespace quarnel
