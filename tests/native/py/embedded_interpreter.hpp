// The embedded interpreter the Python-layer tests run in: an environment that
// starts it with `_core` importable and the build's site-packages on the path,
// a runner for Python snippets that reports an uncaught exception as text, and
// the Python helpers the snippets share.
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

// Python: `expect_failures(failing)` calls each callable of a list of
// (exception type, callable) pairs and names the first that does not raise
// its exception.
inline constexpr const char* kExpectFailures = R"(
def expect_failures(failing):
    for index, (expected, call) in enumerate(failing):
        try:
            call()
        except expected:
            pass
        else:
            raise AssertionError('no %s from failing call %d' % (expected.__name__, index))
)";

// Python: NaCl (Fm-3m; Na at 0 0 0, Cl at ½ ½ ½, U_iso 0.01 Å²) prepared
// for Cu Kα X-rays on a 2θ grid of 20° to 90°: `flat` (a space group's
// operations as the generator's three arrays), `policy`, `generator`, `cell`,
// the reflections it generates and the structural phase `nacl`.
inline constexpr const char* kNaClPhase = R"(
import numpy as np
import _core as core

def flat(operations):
    r, n, d = [], [], []
    for op in operations:
        r += [v for row in op['rotation'] for v in row]
        n += [t[0] for t in op['translation']]
        d += [t[1] for t in op['translation']]
    return [np.array(v, dtype=np.int64) for v in (r, n, d)]

policy = core._ExecutionPolicy(None, 1)
generator = core._PreparedReflectionGenerator(*flat(core._space_group_by_number(225)['operations']), True, 10**6)
cell = (5.64, 5.64, 5.64, 90.0, 90.0, 90.0)
keys, hkl, last, multiplicity, d, d_star, dd = generator.generate(*cell, 'cw', np.array([20.0, 90.0, 1.5444274]))
nacl = core._StructuralPhase(generator, hkl.ravel().copy(), multiplicity, np.array([0.0, 0.0, 0.0, 0.5, 0.5, 0.5]),
                             np.ones(2), np.full(2, 0.01), np.zeros(2, dtype=bool), np.zeros(12), ['Na', 'Cl'],
                             np.zeros(0), np.zeros(0), *cell, 1.0, 1e-4, policy, 'xray_non_resonant',
                             'bragg_brentano_polarized_lp', 1.5405929, 0.5)
)";

inline bool numpy_available() {
  Ref numpy(PyImport_ImportModule("numpy"));
  PyErr_Clear();
  return bool(numpy);
}

}  // namespace velkarinth::py
