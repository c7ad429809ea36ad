// The interpreter of the binding benchmarks: `_core` built in, the installed
// package's site-packages first on sys.path, and one namespace in which a
// benchmark sets names, runs its setup and evaluates expressions.
#pragma once

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>

#include "py/reference.hpp"

extern "C" PyObject* PyInit__core();

namespace velkarinth::bench {

class EmbeddedPython {
 public:
  EmbeddedPython() {
    PyImport_AppendInittab("_core", PyInit__core);
    Py_Initialize();
    py::Ref site(PyUnicode_FromString(VELKARINTH_BENCH_SITE_PACKAGES));
    PyList_Insert(PySys_GetObject("path"), 0, site.get());
    globals = py::Ref(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
  }

  // Binds `name` to `value` (borrowed) in the namespace.
  void set(const char* name, PyObject* value) { PyDict_SetItemString(globals.get(), name, value); }
  void set_text(const char* name, std::string_view text) {
    py::Ref value(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
    set(name, value.get());
  }
  void import_as(const char* name, const char* module) {
    py::Ref imported(PyImport_ImportModule(module));
    set(name, imported.get());
  }

  // Runs statements in the namespace; on failure prints the exception and
  // returns false.
  bool run(const char* source) {
    py::Ref code(Py_CompileString(source, "<setup>", Py_file_input));
    py::Ref done(code ? PyEval_EvalCode(code.get(), globals.get(), globals.get()) : nullptr);
    if (!done) PyErr_Print();
    return static_cast<bool>(done);
  }
  py::Ref compile(const std::string& expression) {
    return py::Ref(Py_CompileString(expression.c_str(), "<bench>", Py_eval_input));
  }
  // Evaluates compiled code in the namespace (null if it raised or `code` is).
  py::Ref evaluate(const py::Ref& code) {
    return py::Ref(code ? PyEval_EvalCode(code.get(), globals.get(), globals.get()) : nullptr);
  }
  py::Ref eval(const std::string& expression) { return evaluate(compile(expression)); }
  // eval(), but a failure prints the exception and skips the run as `failure`.
  py::Ref eval_or_skip(benchmark::State& state, const std::string& expression, const char* failure) {
    py::Ref result = eval(expression);
    if (!result) {
      PyErr_Print();
      state.SkipWithError(failure);
    }
    return result;
  }

  py::Ref globals;
};

}  // namespace velkarinth::bench
