// The iterator classes: the id iterator's type, made at import so that the
// module can export it.
// Runs with the interpreter lock held.
#include "python/src/iterators.h"

#include "python/src/binding/module.h"
#include "python/src/binding/ref.h"
#include "python/src/binding/registry.h"

namespace vorbix::py {

namespace {

const bool kExportIdIterator = register_module_export(
    {"vorbix", 2, VectorDatabaseIdIterator::kClassName, [](PyObject*) -> PyObject* {
       PyTypeObject* type =
           ensure_type<VectorDatabaseIdIterator>("An iterator over the ids of a database.");
       return type == nullptr ? nullptr : Ref::borrow(reinterpret_cast<PyObject*>(type)).release();
     }});

}  // namespace

}  // namespace vorbix::py
