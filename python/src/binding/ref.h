// Owning references to Python objects.
// A Ref may be created, copied and destroyed only while the calling thread
// holds the interpreter lock.
#pragma once

#include <Python.h>

#include <utility>

namespace vorbix::py {

// One strong reference, released when the Ref goes away. Holds nullptr after
// a failed API call, after release() and after a move.
class Ref {
 public:
  Ref() = default;

  // Takes over a new reference (the result of an API call that returns one).
  [[nodiscard]] static Ref steal(PyObject* object) { return Ref(object); }
  // Adds a reference to an object borrowed from elsewhere.
  [[nodiscard]] static Ref borrow(PyObject* object) {
    Py_XINCREF(object);
    return Ref(object);
  }

  Ref(const Ref& other) : object_(other.object_) { Py_XINCREF(object_); }
  Ref(Ref&& other) noexcept : object_(std::exchange(other.object_, nullptr)) {}
  Ref& operator=(Ref other) noexcept {
    std::swap(object_, other.object_);
    return *this;
  }
  ~Ref() { Py_XDECREF(object_); }

  PyObject* get() const { return object_; }
  explicit operator bool() const { return object_ != nullptr; }

  // Hands the reference to the caller (for returning to the interpreter).
  [[nodiscard]] PyObject* release() { return std::exchange(object_, nullptr); }

 private:
  explicit Ref(PyObject* object) : object_(object) {}

  PyObject* object_ = nullptr;
};

}  // namespace vorbix::py
