// The extension module velkarinth._core: its initialiser is the only symbol
// the shared object exports.
#define PY_SSIZE_T_CLEAN
#include <Python.h>

namespace {

PyModuleDef core_module = {
    PyModuleDef_HEAD_INIT,
    "_core",
    "Native computational core of velkarinth.",
    -1,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
    nullptr,
};

}  // namespace

extern "C" __attribute__((visibility("default"))) PyObject* PyInit__core() {
  return PyModule_Create(&core_module);
}
