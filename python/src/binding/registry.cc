// Method group registry and the type builder.
// register_method_group runs at load time (static initialisation, one
// thread); build_type with the interpreter lock held.
#include "python/src/binding/registry.h"

#include <deque>
#include <set>
#include <string>

#include "python/src/binding/binder.h"
#include "python/src/binding/errors.h"
#include "python/src/binding/ref.h"

namespace vorbix::py {

namespace {

// Function-local so that registrations from other translation units may run
// in any order of static initialisation.
std::deque<MethodGroup>& groups() {
  static std::deque<MethodGroup> all;
  return all;
}

const char* slot_name(int slot) {
  switch (slot) {
    case Py_mp_length:
      return "mp_length";
    case Py_nb_bool:
      return "nb_bool";
    case Py_sq_contains:
      return "sq_contains";
    case Py_tp_iter:
      return "tp_iter";
    case Py_tp_iternext:
      return "tp_iternext";
    default:
      return "slot";
  }
}

}  // namespace

bool register_method_group(MethodGroup group) {
  groups().push_back(std::move(group));
  return true;
}

std::vector<const MethodGroup*> method_groups(std::string_view class_name) {
  std::vector<const MethodGroup*> out;
  for (const MethodGroup& g : groups()) {
    if (class_name == g.class_name) out.push_back(&g);
  }
  return out;
}

PyObject* build_type(const char* class_name, const char* doc, int basicsize, bool collectable,
                     std::vector<PyType_Slot> lifetime_slots) {
  // The tables must outlive the type, which lives as long as the process.
  auto* methods = new std::vector<PyMethodDef>();
  auto* properties = new std::vector<PyGetSetDef>();
  std::vector<PyType_Slot> slots = std::move(lifetime_slots);
  std::set<std::string> names;
  std::set<int> filled;
  for (const PyType_Slot& s : slots) filled.insert(s.slot);
  auto claim_name = [&](const char* name) {
    if (names.insert(name).second) return true;
    raise_format(PyExc_SystemError, "two method groups define {}.{}", class_name, name);
    return false;
  };
  for (const MethodGroup* group : method_groups(class_name)) {
    for (const PyMethodDef& m : group->methods) {
      if (!claim_name(m.ml_name)) return nullptr;
      methods->push_back(m);
    }
    for (const PyGetSetDef& p : group->properties) {
      if (!claim_name(p.name)) return nullptr;
      properties->push_back(p);
    }
    for (const PyType_Slot& s : group->slots) {
      if (!filled.insert(s.slot).second) {
        return raise_format(PyExc_SystemError, "two method groups fill {} of {}", slot_name(s.slot),
                            class_name);
      }
      slots.push_back(s);
    }
  }
  methods->push_back({nullptr, nullptr, 0, nullptr});
  properties->push_back({nullptr, nullptr, nullptr, nullptr, nullptr});
  slots.push_back({Py_tp_methods, methods->data()});
  slots.push_back({Py_tp_getset, properties->data()});
  if (doc != nullptr) slots.push_back({Py_tp_doc, const_cast<char*>(doc)});
  slots.push_back({0, nullptr});

  unsigned flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_DISALLOW_INSTANTIATION;
  if (collectable) flags |= Py_TPFLAGS_HAVE_GC;
  // A dot-less spec name leaves the type without __module__ (and warns);
  // "builtins." gives __module__ "builtins" and __name__ the class name.
  const char* full_name = keep_doc(std::string("builtins.") + class_name);
  PyType_Spec spec{full_name, basicsize, 0, flags, slots.data()};
  Ref type = Ref::steal(PyType_FromSpec(&spec));
  if (!type) return nullptr;
  // Setting __name__ (to the name it already has) also makes tp_name
  // dot-less, so that messages and the repr say "VectorDatabase" as they do
  // for a built-in class.
  Ref name = Ref::steal(PyUnicode_FromString(class_name));
  if (!name || PyObject_SetAttrString(type.get(), "__name__", name.get()) < 0) return nullptr;
  return type.release();
}

}  // namespace vorbix::py
