// Exception raising helpers and the C++ to Python exception bridge.
// Called with the interpreter lock held.
#include "python/src/binding/errors.h"

#include <cstring>
#include <exception>
#include <new>

#include "src/util/error.h"

namespace vorbix::py {

// Turns failures into pending Python exceptions. Message text ends up in raise, which sets the
// exception and hands back an empty Raised that the caller's return type converts to nullptr or
// nullopt. For C++ exceptions, the bridge rethrows the one being handled and picks the Python
// class from the handler that catches it.
Raised raise(PyObject* type, std::string_view message) {
  PyObject* text = PyUnicode_FromStringAndSize(message.data(), Py_ssize_t(message.size()));
  // The failed string creation has already set its own exception, so the caller still returns with
  // an error pending.
  if (text == nullptr) return {};
  PyErr_SetObject(type, text);
  Py_DECREF(text);
  return {};
}

PyObject* internal_error_type() { return PyExc_SystemError; }

void raise_from_current_exception() noexcept {
  try {
    throw;
  } catch (const util::InvariantViolation& e) {
    raise(internal_error_type(), e.what());
  } catch (const std::bad_alloc&) {
    // This handler has to come before the std::exception one, which would also match bad_alloc and
    // report it as an internal error.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    raise(internal_error_type(), e.what());
  } catch (...) {
    raise(internal_error_type(), "unknown C++ exception");
  }
}

std::string_view type_name(PyObject* object) {
  const char* name = Py_TYPE(object)->tp_name;
  const char* dot = std::strrchr(name, '.');
  // For example, "numpy.ndarray" gives "ndarray" and "int" stays whole. The view points into the
  // type's own name, so it must not outlive the type.
  return dot == nullptr ? std::string_view(name) : std::string_view(dot + 1);
}

Raised raise_cast_error(PyObject* object, std::string_view target) {
  return raise_format(PyExc_TypeError, "'{}' object cannot be cast as '{}'", type_name(object),
                      target);
}

}  // namespace vorbix::py
