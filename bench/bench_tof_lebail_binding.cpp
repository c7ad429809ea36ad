// _refine_tof_lebail called from Python inside an embedded interpreter on
// bank 2 of the POWGEN LaB6 calibration run (330 Pm-3m reflections, a
// 16-term Chebyshev background, 12 cycles), on one worker and on all,
// without a progress callable and with a trivial one; then the delivery of
// one event alone (the lock taken on the solving thread, the dictionary
// built, the callable called), which is the cost a callable adds per event.
// The multi-bank runs on the same bank seen twice: the joint geometry
// refinement (the second bank 5 µs later, zero refined on both, one shared
// cell; 4 cycles) and the structural refinement of LaB6 (the second bank's
// counts doubled; lattice, coordinates, u_iso, scales and backgrounds; 2
// iterations), on one worker and on all; and the per-call copy of ten
// 100,000-point bank objects (a call refused after its snapshot) against one
// geometry cycle of the same ten banks.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "embedded_python.hpp"
#include "py/refinement_progress.hpp"
#include "py/reference.hpp"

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
ops = core._space_group_by_number(221)['operations']
generator = core._PreparedReflectionGenerator(
    np.array([v for o in ops for r in o['rotation'] for v in r], dtype=np.int64),
    np.array([n for o in ops for n, _ in o['translation']], dtype=np.int64),
    np.array([q for o in ops for _, q in o['translation']], dtype=np.int64), True, 10**7)
a = 4.156826
cell_d = core.unit_cell_d_spacings(hkl.ravel(), a, a, a, 90.0, 90.0, 90.0)[0]
def lebail_bank(bank_id, grid, counts=y, d_values=cell_d, reflections=hkl):
    return core._TofLeBailBank(bank_id, grid, counts, np.sqrt(np.abs(counts)) + 1.0, None, np.zeros(grid.size),
                               coefficients, ['lab6'], ['LaB6'], np.array([0, d_values.size]),
                               ['hkl:%d,%d,%d' % tuple(r) for r in reflections], reflections, d_values,
                               np.zeros(d_values.size), np.ones(1), [0.0] * 4, 'background')
cell = core._TofSharedLatticePhase(generator, 'lab6', [a, a, a, 90.0, 90.0, 90.0], [a * 0.99], [a * 1.01])
two_banks = [lebail_bank('b1', t, y - fixed), lebail_bank('b2', t + 5.0, y - fixed)]
zero_models = [core._TofBankInstrumentModel(b, [('zero', zero - 20.0, zero + 20.0)]) for b in ('b1', 'b2')]
def geometry(workers, banks, models, cycles):
    return core._refine_tof_multibank_geometry(banks, [cell], models, cycles, 1.0, 1e-12, 1e-15, 20.0, 20.0, True,
                                               True, 0.0, 1.0, 8, 0.95, policies[workers], None, None, None)
# Ten banks of 100,000 points with five reflections each.
wide = np.linspace(t[0], t[-1], 100_000)
few = hkl[:5]
few_d = cell_d[:5]
wide_y = core.accumulate_tof(wide, few_d, np.full(5, 1e4), *coefficients, 20.0, 20.0, policies[0])[0] + 10.0
ten_banks = [lebail_bank('w%d' % i, wide, wide_y, few_d, few) for i in range(10)]
ten_models = [core._TofBankInstrumentModel('w0', [('zero', zero - 20.0, zero + 20.0)])]
def copy_only():
    try:
        geometry(0, ten_banks, ten_models, 0)
    except ValueError:
        return 0.0
_, shkl, _, multiplicity, _, *_ = generator.generate(a, a, a, 90.0, 90.0, 90.0, 'tof',
                                                     np.array([t[0], t[-1], 0.25, 5.0, zero, difc, difa, difb]))
base = core._StructuralPhase(generator, shkl.ravel().copy(), multiplicity.copy(),
                             np.array([0.0, 0.0, 0.0, 0.1996, 0.5, 0.5]), np.ones(2), np.array([0.004, 0.005]),
                             np.zeros(2, dtype=bool), np.zeros(12), ['La', 'B'], np.zeros(0), np.zeros(0), a, a, a,
                             90.0, 90.0, 90.0, 1.0, 1e-4, policies[1], 'neutron_nuclear', 'neutral', None, None)
lab6 = core._StructuralTofPhase(base, 'lab6', 'LaB6', ['La1', 'B1'])
structural_banks = [core._StructuralTofBank(b, t, f * y, f * sigma, mask, f * fixed, coefficients, 90.0,
                                            'time_of_flight_neutron_lorentz', 1.0, 0.0, 1e12, True, [0.0] * 4,
                                            'chebyshev', True, []) for b, f in (('b1', 1.0), ('b2', 2.0))]
def structural(workers):
    return core._refine_structural_tof_multibank(lab6, True, True, False, True, [a * 0.99], [a * 1.01],
                                                 structural_banks, 20.0, 20.0, True, policies[workers], 2, 500, None,
                                                 5, 1, 1e-10, 1e-10, 1e-3, 10.0, 0.1, 1e6, 8, None, None, None)
def refine(workers, progress):
    return core._refine_tof_lebail(t, y, sigma, mask, fixed, coefficients, ['lab6'], ['LaB6'],
                                   np.array([0, d.size]), ['hkl:%d,%d,%d' % tuple(r) for r in rows], hkl, d,
                                   np.zeros(d.size), np.ones(1), [0.0] * 16, 'background', 12, 1.0, 1e-12, 1e-15,
                                   20.0, 20.0, True, True, policies[workers], None, None, progress)
)";

struct Python : velkarinth::bench::EmbeddedPython {
  Python() {
    set_text("DATASETS", VELKARINTH_DATASETS_DIR);
    ready = run(kSetup);  // false without the dataset or NumPy: the runs skip
  }
  bool ready = false;
};

Python& python() {
  static Python instance;
  return instance;
}

// Times `call`, an expression whose value is an Rwp, and keeps the last value
// in `rwp`; false, with the run skipped as `failure`, if it raised.
bool time_rwp(benchmark::State& state, Python& py, const std::string& call, const char* failure, double& rwp) {
  for (auto _ : state) {
    Ref result = py.eval_or_skip(state, call, failure);
    if (!result) return false;
    rwp = PyFloat_AsDouble(result.get());
  }
  return true;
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
  if (!time_rwp(state, py, call, "refinement failed", rwp)) return;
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

// state.range(0): 1 worker, or 0 for all.
void run_python(benchmark::State& state, const std::string& call) {
  Python& py = python();
  if (!py.ready) {
    state.SkipWithError("POWGEN dataset or NumPy unavailable");
    return;
  }
  double rwp = 0.0;
  if (!time_rwp(state, py, call, "call failed", rwp)) return;
  state.counters["rwp"] = rwp;
}

void multibank_geometry(benchmark::State& state) {
  run_python(state, "geometry(" + std::to_string(state.range(0)) + ", two_banks, zero_models, 4)['metrics']['rwp']");
}

void multibank_structural(benchmark::State& state) {
  run_python(state, "structural(" + std::to_string(state.range(0)) + ")['banks'][0]['metrics']['rwp']");
}

void copy_ten_banks(benchmark::State& state) { run_python(state, "copy_only()"); }

void ten_banks_one_cycle(benchmark::State& state) {
  run_python(state, "geometry(0, ten_banks, ten_models, 1)['metrics']['rwp']");
}

BENCHMARK(multibank_geometry)->ArgName("workers")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(multibank_structural)->ArgName("workers")->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(copy_ten_banks)->Unit(benchmark::kMillisecond);
BENCHMARK(ten_banks_one_cycle)->Unit(benchmark::kMillisecond)->Iterations(1);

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
