// Module entry point of the `vorbix` extension.
// Runs under the interpreter lock; importing starts no thread and opens no
// file (the worker pool and CPU feature detection start lazily). The module's
// attributes are the exports that the source areas register for "vorbix".
// Text search is always there: the engine-backed text index is installed
// before the module is made.
#include <Python.h>

#include "python/src/binding/module.h"
#include "src/text/install.h"

namespace {

PyModuleDef vorbix_module = {
    PyModuleDef_HEAD_INIT,
    "vorbix",  // m_name
    "",        // m_doc: empty, not None
    0,         // m_size: single-phase, no per-module state
    nullptr,   // m_methods
    nullptr,   // m_slots
    nullptr,   // m_traverse
    nullptr,   // m_clear
    nullptr,   // m_free
};

vorbix::py::SinglePhaseModule vorbix_state{&vorbix_module};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_vorbix() {
  vorbix::text::install_text_index_factories();
  return vorbix::py::init_single_phase_module(vorbix_state);
}
