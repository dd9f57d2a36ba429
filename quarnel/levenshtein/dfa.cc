// Dfa runs. Thread-safe (read-only).
#include "quarnel/levenshtein/dfa.h"

namespace quarnel::levenshtein {

bool Dfa::matches(const std::uint8_t* key, std::size_t len) const {
  State state = start_;
  for (std::size_t i = 0; i < len && state != kDead; ++i) state = accept(state, key[i]);
  return is_match(state);
}

}  // namespace quarnel::levenshtein
