// Raising Python exceptions from C++ and the bridge that turns escaping C++
// exceptions (violated invariants above all) into Python exceptions.
// Every function here needs the interpreter lock.
#pragma once

#include <Python.h>
#include <fmt/format.h>

#include <concepts>
#include <optional>
#include <string_view>
#include <type_traits>

namespace vorbix::py {

// The result of a function that has set a Python exception. Converts to the
// failure value of the common C API return types, so that `return raise(...)`
// works in functions returning a new reference (nullptr) or an optional
// value (nullopt). The pointer conversion is a constrained template so that
// it never makes a bool: std::optional<bool> gets nullopt, not false. Do not
// return it as std::optional of a pointer: optional's own converting
// constructor would win and give an engaged nullptr.
struct Raised {
  template <typename T>
    requires std::same_as<T, PyObject>
  operator T*() const {
    return nullptr;
  }
  template <typename T>
    requires(!std::is_pointer_v<T>)
  operator std::optional<T>() const {
    return std::nullopt;
  }
};

// Sets `type` with `message` as the pending exception.
Raised raise(PyObject* type, std::string_view message);

template <typename... Args>
Raised raise_format(PyObject* type, fmt::format_string<Args...> format, Args&&... args) {
  return raise(type, fmt::format(format, std::forward<Args>(args)...));
}

// The exception class raised for a violated internal invariant.
PyObject* internal_error_type();

// Sets the Python exception for the C++ exception being handled; call only
// inside a catch block. An InvariantViolation and any other std::exception
// raise the internal-error exception with its text, std::bad_alloc raises
// MemoryError.
void raise_from_current_exception() noexcept;

// Runs `fn` and returns its result; when a C++ exception escapes, sets the
// matching Python exception and returns `failure`. Guards declared inside
// `fn` have released their locks by the time the exception is handled here.
template <typename R, typename Fn>
R guarded(R failure, Fn&& fn) noexcept {
  try {
    return std::forward<Fn>(fn)();
  } catch (...) {
    raise_from_current_exception();
    return failure;
  }
}

// The `__name__` of an object's type as the C API spells it in messages: the
// part of tp_name after its last dot.
std::string_view type_name(PyObject* object);

// The binding layer's cast error: TypeError "'{}' object cannot be cast as '{}'".
Raised raise_cast_error(PyObject* object, std::string_view target);

}  // namespace vorbix::py
