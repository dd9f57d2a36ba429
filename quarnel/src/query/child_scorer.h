// Access to the children of the combining scorers, which hold them either by value (a concrete
// scorer or doc set, called without indirection) or by owning pointer. Header-only.
#pragma once

#include <memory>

namespace quarnel {

template <typename T>
T& child_scorer(T& child) {
  return child;
}
template <typename T>
const T& child_scorer(const T& child) {
  return child;
}
template <typename T>
T& child_scorer(std::unique_ptr<T>& child) {
  return *child;
}
template <typename T>
const T& child_scorer(const std::unique_ptr<T>& child) {
  return *child;
}

}  // namespace quarnel
