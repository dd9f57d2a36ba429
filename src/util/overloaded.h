// Overloaded: one visitor out of several lambdas, for std::visit.
// Header only; a type, so safe anywhere.
#pragma once

namespace vorbix::util {

template <typename... F>
struct Overloaded : F... {
  using F::operator()...;
};

}  // namespace vorbix::util
