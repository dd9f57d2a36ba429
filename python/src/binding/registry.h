// Method groups and type creation. Each source area registers a static table
// of methods, properties and type slots for a class when the extension
// module is loaded; a class's type object gathers every group registered
// for it when it is created, so areas add methods without touching the
// builder or each other.
// Registration runs at load time; type creation with the interpreter lock.
#pragma once

#include <Python.h>

#include <string_view>
#include <vector>

#include "python/src/binding/object.h"

namespace vorbix::py {

struct MethodGroup {
  const char* class_name;
  std::vector<PyMethodDef> methods;
  std::vector<PyGetSetDef> properties;
  std::vector<PyType_Slot> slots;  // Py_mp_length, Py_nb_bool, Py_sq_contains, ...
};

// Adds a group; returns true so that an area can write
//   const bool kRegistered = register_method_group({...});
bool register_method_group(MethodGroup group);

// The groups registered for `class_name`, in registration order.
std::vector<const MethodGroup*> method_groups(std::string_view class_name);

// Builds the heap type "builtins.<class_name>" (so __module__ reads
// "builtins") with the given lifetime slots and every registered group: not
// subclassable, not callable from Python. Two groups that fill the same
// slot or name the same attribute fail with SystemError.
PyObject* build_type(const char* class_name, const char* doc, int basicsize, bool collectable,
                     std::vector<PyType_Slot> lifetime_slots);

// Creates Self's type object once per extension module and returns it
// (borrowed; the type lives as long as the process), or nullptr with an
// exception set.
template <Exposed Self>
PyTypeObject* ensure_type(const char* doc = nullptr) {
  PyTypeObject*& slot = type_slot<Self>();
  if (slot != nullptr) return slot;
  std::vector<PyType_Slot> lifetime{
      {Py_tp_dealloc, reinterpret_cast<void*>(&detail::dealloc_slot<Self>)}};
  if constexpr (Collectable<Self>) {
    lifetime.push_back({Py_tp_traverse, reinterpret_cast<void*>(&detail::traverse_slot<Self>)});
    lifetime.push_back({Py_tp_clear, reinterpret_cast<void*>(&detail::clear_slot<Self>)});
  }
  PyObject* type = build_type(Self::kClassName, doc, int(sizeof(Instance<Self>)), Collectable<Self>,
                              std::move(lifetime));
  if (type == nullptr) return nullptr;
  slot = reinterpret_cast<PyTypeObject*>(type);  // keeps the reference
  return slot;
}

}  // namespace vorbix::py
