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
    if (state < num_rows_) {
      return transitions_[static_cast<std::size_t>(state) * num_classes_ + byte_class_[byte]];
    }
    return accept_pending(state, byte);
  }
  bool is_match(State state) const { return state < num_rows_ && accepting_[state] != 0; }
  bool can_match(State state) const { return state != kDead; }

  // Rows of the table, plus the pending states that decode characters outside the text.
  std::uint32_t num_states() const { return num_rows_ * (1 + kNumPendingKinds); }

  // Runs the automaton over a whole key.
  bool matches(const std::uint8_t* key, std::size_t len) const;

 private:
  friend class DfaCompiler;
  Dfa() = default;

  // A character that is not one of the text's, under way: its continuation bytes still to read
  // (the first of them within the range its lead allows), then the row it leads to. These
  // states are numbered num_rows + row × 8 + kind and are not rows of the table, since they
  // only count bytes down.
  enum PendingKind : std::uint32_t {
    kPendingOne = 0,            // one byte 80..BF
    kPendingTwo = 1,            // two bytes 80..BF
    kPendingThree = 2,          // three bytes 80..BF
    kPendingTwoAfterE0 = 3,     // A0..BF, then one (no overlong form)
    kPendingTwoAfterED = 4,     // 80..9F, then one (no surrogate)
    kPendingThreeAfterF0 = 5,   // 90..BF, then two (no overlong form)
    kPendingThreeAfterF4 = 6,   // 80..8F, then two (nothing above U+10FFFF)
  };
  static constexpr std::uint32_t kNumPendingKinds = 7;
  static State pending_state(std::uint32_t num_rows, State row, std::uint32_t kind) {
    return num_rows + row * 8 + kind;
  }
  State accept_pending(State state, std::uint8_t byte) const;

  // Bytes that behave alike in every state share a class, so a state's row holds one entry per
  // class instead of 256.
  std::array<std::uint8_t, 256> byte_class_{};
  std::uint32_t num_classes_ = 1;
  std::uint32_t num_rows_ = 1;
  // num_rows × num_classes, row-major.
  std::vector<State> transitions_;
  std::vector<std::uint8_t> accepting_;
  State start_ = kDead;
};

}  // namespace quarnel::levenshtein
