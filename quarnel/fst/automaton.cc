// The shared AlwaysMatch instance. Thread-safe.
#include "quarnel/fst/automaton.h"

namespace quarnel::fst {

const std::shared_ptr<const Automaton>& AlwaysMatch::shared() {
  static const std::shared_ptr<const Automaton> instance = std::make_shared<AlwaysMatch>();
  return instance;
}

}  // namespace quarnel::fst
