// Dfa: a deterministic automaton over bytes with u32 states, built by the Levenshtein builder
// for one text. State 0 is the dead state (no key through it can match); every other state can
// still reach a match. Immutable once built; safe for concurrent readers.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace quarnel::levenshtein {

class Dfa {
 public:
  using State = std::uint32_t;
  static constexpr State kDead = 0;

  State start() const { return start_; }
  State accept(State state, std::uint8_t byte) const {
    return transitions_[static_cast<std::size_t>(state) * num_classes_ + byte_class_[byte]];
  }
  bool is_match(State state) const { return accepting_[state] != 0; }
  bool can_match(State state) const { return state != kDead; }

  std::uint32_t num_states() const { return static_cast<std::uint32_t>(accepting_.size()); }

  // Runs the automaton over a whole key.
  bool matches(const std::uint8_t* key, std::size_t len) const;

 private:
  friend class DfaCompiler;
  Dfa() = default;

  // Bytes that behave alike in every state share a class, so a state's row holds one entry per
  // class instead of 256.
  std::array<std::uint8_t, 256> byte_class_{};
  std::uint32_t num_classes_ = 1;
  // num_states × num_classes, row-major.
  std::vector<State> transitions_;
  std::vector<std::uint8_t> accepting_;
  State start_ = kDead;
};

}  // namespace quarnel::levenshtein
