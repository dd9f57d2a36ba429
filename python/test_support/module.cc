// Entry point of the dev-only `_vorbix_binding_test` module: built from the
// exports that the files of this folder register, by the same single-phase
// machinery as `vorbix`.
#include "python/src/binding/module.h"

#include <Python.h>

namespace {

PyModuleDef binding_test_module = {
    PyModuleDef_HEAD_INIT,
    "_vorbix_binding_test",
    "",
    0,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

vorbix::py::SinglePhaseModule binding_test_state{&binding_test_module};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__vorbix_binding_test() {
  return vorbix::py::init_single_phase_module(binding_test_state);
}
