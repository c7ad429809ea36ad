// The embedded interpreter the Python-layer tests run in: an environment that
// starts it with `_core` importable and the build's site-packages on the path,
// and a runner for Python snippets that reports an uncaught exception as text.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "py/reference.hpp"

extern "C" PyObject* PyInit__core();

namespace velkarinth::py {

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    PyImport_AppendInittab("_core", PyInit__core);
    Py_Initialize();
    Ref sys_path(PySys_GetObject("path") ? Py_NewRef(PySys_GetObject("path")) : nullptr);
    Ref site(PyUnicode_FromString(VELKARINTH_TEST_SITE_PACKAGES));
    ASSERT_TRUE(sys_path && site && PyList_Insert(sys_path.get(), 0, site.get()) == 0);
  }
  void TearDown() override { Py_FinalizeEx(); }
};

// Runs Python code with the given globals (the builtins are added); returns
// the text of an uncaught exception, or nothing.
inline std::optional<std::string> run_with_globals(PyObject* globals, const std::string& code) {
  PyDict_SetItemString(globals, "__builtins__", PyEval_GetBuiltins());
  Ref compiled(Py_CompileString(code.c_str(), "<test>", Py_file_input));
  Ref result(compiled ? PyEval_EvalCode(compiled.get(), globals, globals) : nullptr);
  if (result) return std::nullopt;
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  Ref owned_type(type), owned_value(value), owned_traceback(traceback);
  Ref text(PyObject_Repr(value != nullptr ? value : type));
  Ref line(traceback ? PyObject_GetAttrString(traceback, "tb_lineno") : nullptr);
  std::string out = text ? PyUnicode_AsUTF8AndSize(text.get(), nullptr) : "unprintable exception";
  if (line) out += " at line " + std::to_string(PyLong_AsLong(line.get()));
  PyErr_Clear();
  return out;
}

inline bool numpy_available() {
  Ref numpy(PyImport_ImportModule("numpy"));
  PyErr_Clear();
  return bool(numpy);
}

}  // namespace velkarinth::py
