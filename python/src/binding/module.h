// Module initialisation machinery: the registry of module attributes, the
// `__all__` rule for adding them, and single-phase initialisation that
// builds a module once per process and binds it to the first interpreter.
// Registration runs at load time; everything else with the interpreter lock.
#pragma once

#include <Python.h>

#include <cstdint>

namespace vorbix::py {

// One attribute of a module, added when the module is built, in ascending
// `order`: either a built-in function made from `function` (whose module
// name is the module's), or the object that `make` returns (a new
// reference, or nullptr with an exception set).
struct ModuleExport {
  const char* module;  // the module's name, e.g. "vorbix"
  int order;
  const char* name;
  PyObject* (*make)(PyObject* module) = nullptr;
  PyMethodDef* function = nullptr;  // must outlive the module
};

// Adds an export; returns true for use in a load-time initialiser.
bool register_module_export(ModuleExport entry);

// Shorthands: a module function, and the type object of an exposed class.
inline bool register_module_function(const char* module, int order, PyMethodDef* def) {
  return register_module_export({module, order, def->ml_name, nullptr, def});
}

// Adds `value` (borrowed) to `module` as `name`: fetches the module's
// `__all__` (creating an empty list when there is none), appends the name,
// then sets the attribute. An existing `__all__` that is not a list fails
// with TypeError.
bool add_module_attribute(PyObject* module, const char* name, PyObject* value);

// Per-module state of single-phase initialisation.
struct SinglePhaseModule {
  PyModuleDef* def;
  PyObject* module = nullptr;     // strong; the one built module
  std::int64_t interpreter = -1;  // id of the interpreter it belongs to
};

// The body of a PyInit function. Returns the module built earlier in this
// process (the interpreter calls the init function again when the module is
// imported anew), or builds it from the registered exports of
// `state.def->m_name`. An import from an interpreter other than the first
// raises ImportError and builds nothing.
PyObject* init_single_phase_module(SinglePhaseModule& state);

}  // namespace vorbix::py
