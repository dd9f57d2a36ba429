// Module entry point of the `vorbix` extension.
// Runs once under the interpreter lock; importing starts no thread and opens
// no file (the worker pool and CPU feature detection start lazily).
#include <Python.h>

namespace {

PyModuleDef vorbix_module = {
    PyModuleDef_HEAD_INIT,
    "vorbix",  // m_name
    "",        // m_doc: empty, not None
    0,         // m_size: no per-module state
    nullptr,   // m_methods
    nullptr,   // m_slots
    nullptr,   // m_traverse
    nullptr,   // m_clear
    nullptr,   // m_free
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_vorbix() {
  return PyModule_Create(&vorbix_module);
}
