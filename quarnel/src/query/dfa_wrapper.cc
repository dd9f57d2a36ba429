// The set automaton's node steps. Thread-safe (immutable).
#include "quarnel/src/query/dfa_wrapper.h"

namespace quarnel {

// A state is the address of a node in the map's fst; an address that yields no node counts as no
// match.
bool SetDfaWrapper::is_match(State state) const {
  if (state == kNoState) return false;
  const std::optional<fst::Node> node = map_.as_fst().node(state);
  return node && node->is_final();
}

// The new state is the target node's address. A byte without a transition gives kNoState, which no
// later byte can leave.
fst::Automaton::State SetDfaWrapper::accept(State state, std::uint8_t byte) const {
  if (state == kNoState) return kNoState;
  const std::optional<fst::Node> node = map_.as_fst().node(state);
  if (!node) return kNoState;
  const std::optional<std::size_t> index = node->find_input(byte);
  if (!index) return kNoState;
  return node->transition_addr(*index);
}

}  // namespace quarnel
