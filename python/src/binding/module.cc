// Module attribute registry and single-phase module initialisation.
// Registration at load time; initialisation under the interpreter lock.
#include "python/src/binding/module.h"

#include <algorithm>
#include <string_view>
#include <vector>

#include "python/src/binding/errors.h"
#include "python/src/binding/ref.h"

namespace vorbix::py {

namespace {

// Collects module attributes in one process-wide list while the program loads, and later builds a
// module from the entries that carry its name. Initialisation sorts those entries, makes each
// value and adds it through the helper that also records the name in `__all__`. The list is a
// function-local static, so it exists by the first registration, whichever source file's
// initialisers run first.
std::vector<ModuleExport>& exports() {
  static std::vector<ModuleExport> all;
  return all;
}

}  // namespace

bool register_module_export(ModuleExport entry) {
  exports().push_back(entry);
  return true;
}

bool add_module_attribute(PyObject* module, const char* name, PyObject* value) {
  Ref all = Ref::steal(PyObject_GetAttrString(module, "__all__"));
  if (!all) {
    // Only a missing `__all__` leads to a new list. Any other lookup error is passed on.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) return false;
    PyErr_Clear();
    all = Ref::steal(PyList_New(0));
    if (!all || PyObject_SetAttrString(module, "__all__", all.get()) < 0) return false;
  } else if (!PyList_Check(all.get())) {
    raise_format(PyExc_TypeError, "`__all__` must be a list, not '{}'", type_name(all.get()));
    return false;
  }
  Ref name_object = Ref::steal(PyUnicode_FromString(name));
  if (!name_object || PyList_Append(all.get(), name_object.get()) < 0) return false;
  return PyObject_SetAttr(module, name_object.get(), value) == 0;
}

PyObject* init_single_phase_module(SinglePhaseModule& state) {
  const std::int64_t current = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (current < 0) return nullptr;
  if (state.interpreter >= 0 && state.interpreter != current) {
    return raise_format(PyExc_ImportError,
                        "module '{}' can only be imported by the interpreter that first imported "
                        "it (interpreter {}), not by interpreter {}",
                        state.def->m_name, state.interpreter, current);
  }
  // Recorded before the build, so the module stays bound to this interpreter even if building
  // fails. A later import from it may try again.
  state.interpreter = current;
  if (state.module != nullptr) return Ref::borrow(state.module).release();

  Ref module = Ref::steal(PyModule_Create(state.def));
  if (!module) return nullptr;
  std::vector<ModuleExport> mine;
  for (const ModuleExport& e : exports()) {
    if (std::string_view(e.module) == state.def->m_name) mine.push_back(e);
  }
  // Entries with equal order keep their registration sequence: orders 2, 1, 1 become the two 1s as
  // registered, then the 2.
  std::stable_sort(mine.begin(), mine.end(),
                   [](const ModuleExport& a, const ModuleExport& b) { return a.order < b.order; });
  Ref module_name = Ref::steal(PyUnicode_FromString(state.def->m_name));
  if (!module_name) return nullptr;
  for (const ModuleExport& e : mine) {
    Ref value = Ref::steal(e.function != nullptr
                               ? PyCFunction_NewEx(e.function, module.get(), module_name.get())
                               : e.make(module.get()));
    // Returning early leaves state.module null and drops the local reference, so the next import
    // starts a fresh build.
    if (!value || !add_module_attribute(module.get(), e.name, value.get())) return nullptr;
  }
  // Copying the Ref adds a second strong reference. The state keeps one for later imports and the
  // caller receives the other.
  state.module = Ref(module).release();
  return module.release();
}

}  // namespace vorbix::py
