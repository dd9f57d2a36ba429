// Scoped release of the interpreter lock.
// A GilRelease is made and destroyed on one thread, which holds the
// interpreter lock before and after its lifetime and touches no Python object
// within it.
#pragma once

#include <Python.h>

#include <utility>

namespace vorbix::py {

// Releases the interpreter lock for the lifetime of the object. Declare it
// before any store lock guard of the same scope, so that the store lock is
// released before the interpreter lock is taken back (also when an exception
// leaves the scope).
class GilRelease {
 public:
  GilRelease() : state_(PyEval_SaveThread()) {}
  GilRelease(const GilRelease&) = delete;
  GilRelease& operator=(const GilRelease&) = delete;
  ~GilRelease() { PyEval_RestoreThread(state_); }

 private:
  PyThreadState* state_;
};

// Runs `fn` with the interpreter lock released and returns its result.
template <typename Fn>
decltype(auto) without_gil(Fn&& fn) {
  GilRelease release;
  return std::forward<Fn>(fn)();
}

}  // namespace vorbix::py
