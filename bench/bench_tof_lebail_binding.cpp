// _refine_tof_lebail called from Python inside an embedded interpreter on
// bank 2 of the POWGEN LaB6 calibration run (330 Pm-3m reflections, a
// 16-term Chebyshev background, 12 cycles), on one worker and on all,
// without a progress callable and with a trivial one; then the delivery of
// one event alone (the lock taken on the solving thread, the dictionary
// built, the callable called), which is the cost a callable adds per event.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "py/refinement_progress.hpp"
#include "py/reference.hpp"

extern "C" PyObject* PyInit__core();

namespace {

using namespace velkarinth::py;

constexpr const char* kSetup = R"(
import math
import numpy as np
import _core as core
folder = DATASETS + '/powgen-lab6-tof-calibration/'
t, y, sigma, _, _, _, _, mask = core._read_tof_powder_file(folder + 'PG3_17541.gsa', 'auto', 2, 1 << 26, 5_000_000)
coefficients = list(core._read_gsas_tof_instrument_file(folder + 'PGHR_60-2015A.prm', 2, 1 << 22)[0])
zero, difc, difa, difb = coefficients[:4]
rows = []
for h in range(1, 17):
    for k in range(h + 1):
        for l in range(k + 1):
            d = 4.156826 / math.sqrt(h * h + k * k + l * l)
            position = zero + difc * d + difa * d * d + difb / d
            if 0.25 <= d <= 5.0 and t[0] <= position <= t[-1]:
                rows.append((h, k, l))
hkl = np.array(rows, dtype=np.int64)
d = 4.156826 / np.sqrt((hkl ** 2).sum(axis=1))
fixed = core.smooth_bruckner(y, 20, 50)
policies = {1: core._ExecutionPolicy(1, 2), 0: core._ExecutionPolicy(None, 2)}
events = [0]
def trivial(event):
    events[0] += 1
def refine(workers, progress):
    return core._refine_tof_lebail(t, y, sigma, mask, fixed, coefficients, ['lab6'], ['LaB6'],
                                   np.array([0, d.size]), ['hkl:%d,%d,%d' % tuple(r) for r in rows], hkl, d,
                                   np.zeros(d.size), np.ones(1), [0.0] * 16, 'background', 12, 1.0, 1e-12, 1e-15,
                                   20.0, 20.0, True, True, policies[workers], None, None, progress)
)";

struct Python {
  Python() {
    PyImport_AppendInittab("_core", PyInit__core);
    Py_Initialize();
    Ref site(PyUnicode_FromString(VELKARINTH_BENCH_SITE_PACKAGES));
    PyList_Insert(PySys_GetObject("path"), 0, site.get());
    globals = Ref(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    Ref datasets(PyUnicode_FromString(VELKARINTH_DATASETS_DIR));
    PyDict_SetItemString(globals.get(), "DATASETS", datasets.get());
    Ref code(Py_CompileString(kSetup, "<setup>", Py_file_input));
    Ref done(code ? PyEval_EvalCode(code.get(), globals.get(), globals.get()) : nullptr);
    if (done) {
      ready = true;
    } else {
      PyErr_Print();  // the dataset or NumPy is missing: the runs skip
    }
  }
  PyObject* eval(const std::string& expression) {
    Ref code(Py_CompileString(expression.c_str(), "<bench>", Py_eval_input));
    return code ? PyEval_EvalCode(code.get(), globals.get(), globals.get()) : nullptr;
  }
  Ref globals;
  bool ready = false;
};

Python& python() {
  static Python instance;
  return instance;
}

// state.range(0): 1 worker, or 0 for all; state.range(1): 1 with the trivial
// callable.
void refine_powgen(benchmark::State& state) {
  Python& py = python();
  if (!py.ready) {
    state.SkipWithError("POWGEN dataset or NumPy unavailable");
    return;
  }
  const std::string call = "refine(" + std::to_string(state.range(0)) + ", " +
                           (state.range(1) != 0 ? "trivial" : "None") + ")['metrics']['rwp']";
  Ref start(py.eval("events[0]"));
  double rwp = 0.0;
  for (auto _ : state) {
    Ref result(py.eval(call));
    if (!result) {
      PyErr_Print();
      state.SkipWithError("refinement failed");
      return;
    }
    rwp = PyFloat_AsDouble(result.get());
  }
  Ref end(py.eval("events[0]"));
  state.counters["rwp"] = rwp;
  state.counters["events"] =
      double(PyLong_AsLong(end.get()) - PyLong_AsLong(start.get())) / double(state.iterations());
}

// One iteration event with three diagnostics, delivered from a thread that
// released the lock, as the solving thread does.
void deliver_event(benchmark::State& state) {
  Python& py = python();
  Ref callable(py.eval("lambda event: None"));
  auto event = velkarinth::workflows::RefinementEvent::create(
      velkarinth::workflows::RefinementEventKind::Iteration, "tof_lebail_iteration", 3, 3, 9, 1.25,
      "TOF Le Bail cycle accepted",
      {{"rwp", 0.39}, {"maximum_relative_intensity_change", 0.01}, {"maximum_absolute_background_change", 2.5}});
  if (!callable || !event) {
    state.SkipWithError("setup failed");
    return;
  }
  ProgressChannel channel(callable.get(), EventForm::Full, std::nullopt);
  auto sink = channel.sink();
  PyThreadState* saved = PyEval_SaveThread();
  for (auto _ : state) {
    auto delivered = sink->emit(*event);
    benchmark::DoNotOptimize(delivered);
  }
  PyEval_RestoreThread(saved);
}

BENCHMARK(refine_powgen)
    ->ArgNames({"workers", "progress"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(deliver_event)->Unit(benchmark::kMicrosecond);

}  // namespace
