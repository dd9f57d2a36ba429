// Dfa runs. Thread-safe (read-only).
#include "quarnel/levenshtein/dfa.h"

namespace quarnel::levenshtein {

Dfa::State Dfa::accept_pending(State state, std::uint8_t byte) const {
  struct Step {
    std::uint8_t lo, hi;
    std::int8_t next;  // the kind after this byte, or -1 for the row itself
  };
  // Indexed by PendingKind, so the entries must keep the enum's order.
  static constexpr Step kSteps[kNumPendingKinds] = {
      {0x80, 0xBF, -1}, {0x80, 0xBF, kPendingOne}, {0x80, 0xBF, kPendingTwo},
      {0xA0, 0xBF, kPendingOne}, {0x80, 0x9F, kPendingOne}, {0x90, 0xBF, kPendingTwo},
      {0x80, 0x8F, kPendingTwo},
  };
  // Undoes pending_state(): with 5 rows, state 30 has offset 25, hence row 3 and kind 1; a valid
  // byte leads to state 29, and the next one to row 3.
  const std::uint32_t offset = state - num_rows_;
  const std::uint32_t row = offset >> 3;
  const Step& step = kSteps[offset & 7];
  if (byte < step.lo || byte > step.hi) return kDead;
  return step.next < 0 ? row : pending_state(num_rows_, row, static_cast<std::uint32_t>(step.next));
}

bool Dfa::matches(const std::uint8_t* key, std::size_t len) const {
  State state = start_;
  for (std::size_t i = 0; i < len && state != kDead; ++i) state = accept(state, key[i]);
  // A key cut off inside a character ends in a pending state, which does not match.
  return is_match(state);
}

}  // namespace quarnel::levenshtein
