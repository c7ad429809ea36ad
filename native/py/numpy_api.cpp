#define VELKARINTH_DEFINES_NUMPY_API
#include "py/numpy_api.hpp"

namespace velkarinth::py {

namespace {

// numpy.lib.NumpyVersion(numpy.__version__).major, or -1 with the exception set.
long numpy_major_version(PyObject* numpy) {
  Ref version(PyObject_GetAttrString(numpy, "__version__"));
  if (!version) return -1;
  Ref lib(PyObject_GetAttrString(numpy, "lib"));
  if (!lib) return -1;
  Ref parser(PyObject_GetAttrString(lib.get(), "NumpyVersion"));
  if (!parser) return -1;
  Ref parsed(PyObject_CallFunctionObjArgs(parser.get(), version.get(), nullptr));
  if (!parsed) return -1;
  Ref major(PyObject_GetAttrString(parsed.get(), "major"));
  if (!major) return -1;
  return PyLong_AsLong(major.get());
}

}  // namespace

bool ensure_numpy() {
  if (PyArray_API != nullptr) return true;
  Ref numpy(PyImport_ImportModule("numpy"));
  if (!numpy) return false;
  const long major = numpy_major_version(numpy.get());
  if (major < 0) {
    if (!PyErr_Occurred()) PyErr_SetString(PyExc_ImportError, "NumPy reports an invalid version");
    return false;
  }
  Ref multiarray(PyImport_ImportModule(major >= 2 ? "numpy._core.multiarray" : "numpy.core.multiarray"));
  if (!multiarray) return false;
  // The capsule lives as long as NumPy's multiarray module, which is never
  // unloaded; the table pointer stays valid for the life of the process.
  Ref capsule(PyObject_GetAttrString(multiarray.get(), "_ARRAY_API"));
  if (!capsule) return false;
  if (!PyCapsule_CheckExact(capsule.get())) {
    PyErr_SetString(PyExc_ImportError, "NumPy's _ARRAY_API is not a capsule");
    return false;
  }
  auto* table = static_cast<void**>(PyCapsule_GetPointer(capsule.get(), nullptr));
  if (table == nullptr) return false;
  PyArray_API = table;
  const unsigned abi = PyArray_GetNDArrayCVersion();
  const unsigned feature = PyArray_GetNDArrayCFeatureVersion();
  if (abi > NPY_ABI_VERSION || feature < NPY_FEATURE_VERSION) {
    PyArray_API = nullptr;
    PyErr_Format(PyExc_ImportError, "NumPy C API version 0x%x (feature 0x%x) is not supported", abi, feature);
    return false;
  }
  Py_INCREF(capsule.get());  // kept for the process, with the table it carries
  return true;
}

}  // namespace velkarinth::py
