// Python objects that carry a C++ value: the object layout, the type object
// of each C++ class, instance creation and the type's lifetime slots.
// Everything here runs with the interpreter lock held.
#pragma once

#include <Python.h>

#include <concepts>
#include <new>
#include <string_view>
#include <utility>

#include "python/src/binding/borrow.h"
#include "python/src/binding/errors.h"

namespace vorbix::py {

// A C++ class exposed as a Python class names it: static constexpr const
// char* kClassName = "VectorDatabase";
template <typename Self>
concept Exposed = requires {
  { Self::kClassName } -> std::convertible_to<const char*>;
};

// A value that holds Python references takes part in garbage collection by
// providing traverse (visit every held reference) and clear (drop them).
template <typename Self>
concept Collectable = requires(Self& s, visitproc visit, void* arg) {
  { s.traverse(visit, arg) } -> std::same_as<int>;
  { s.clear() };
};

template <typename Self>
struct Instance {
  PyObject ob_base;  // what PyObject_HEAD expands to
  BorrowFlag borrow;
  bool alive;  // the value is constructed
  alignas(Self) unsigned char storage[sizeof(Self)];

  Self& value() { return *std::launder(reinterpret_cast<Self*>(storage)); }
};

// The type object made for Self in this extension module (nullptr until it
// is created). Each extension module has its own.
template <Exposed Self>
PyTypeObject*& type_slot() {
  static PyTypeObject* type = nullptr;
  return type;
}

// The instance behind `object` when it is of Self's class; otherwise
// nullptr with no exception set.
template <Exposed Self>
Instance<Self>* as_instance(PyObject* object) {
  PyTypeObject* type = type_slot<Self>();
  if (type == nullptr || !PyObject_TypeCheck(object, type)) return nullptr;
  return reinterpret_cast<Instance<Self>*>(object);
}

// As as_instance, raising TypeError for a wrong receiver of `entry`.
template <Exposed Self>
Instance<Self>* receiver(PyObject* object, std::string_view entry) {
  if (Instance<Self>* instance = as_instance<Self>(object)) return instance;
  raise_format(PyExc_TypeError, "descriptor '{}' requires a '{}' object but received a '{}'", entry,
               Self::kClassName, type_name(object));
  return nullptr;
}

// A new Python object of Self's class holding Self(args...); nullptr with
// an exception set when the type does not exist or allocation fails.
template <Exposed Self, typename... Args>
PyObject* make_instance(Args&&... args) {
  PyTypeObject* type = type_slot<Self>();
  if (type == nullptr) {
    return raise_format(internal_error_type(), "type {} was not created", Self::kClassName);
  }
  PyObject* object = type->tp_alloc(type, 0);
  if (object == nullptr) return nullptr;
  auto* instance = reinterpret_cast<Instance<Self>*>(object);
  instance->borrow = BorrowFlag{};
  instance->alive = false;
  try {
    new (instance->storage) Self(std::forward<Args>(args)...);
  } catch (...) {
    Py_DECREF(object);
    raise_from_current_exception();
    return nullptr;
  }
  instance->alive = true;
  return object;
}

namespace detail {

template <typename Self>
void destroy_value(Instance<Self>* instance) {
  if (!instance->alive) return;
  instance->alive = false;
  instance->value().~Self();
}

template <typename Self>
void dealloc_slot(PyObject* object) {
  PyTypeObject* type = Py_TYPE(object);
  if constexpr (Collectable<Self>) PyObject_GC_UnTrack(object);
  destroy_value(reinterpret_cast<Instance<Self>*>(object));
  type->tp_free(object);
  Py_DECREF(type);  // instances of heap types own a reference to their type
}

template <typename Self>
int traverse_slot(PyObject* object, visitproc visit, void* arg) {
  Py_VISIT(Py_TYPE(object));
  auto* instance = reinterpret_cast<Instance<Self>*>(object);
  if (!instance->alive) return 0;
  return instance->value().traverse(visit, arg);
}

template <typename Self>
int clear_slot(PyObject* object) {
  auto* instance = reinterpret_cast<Instance<Self>*>(object);
  if (instance->alive) instance->value().clear();
  return 0;
}

}  // namespace detail

}  // namespace vorbix::py
