// Building the CW Rietveld request of the lead sulfate X-ray pattern (5,697
// points from 16° to 158.4°, Pnma, five sites) from Python inside an
// embedded interpreter, and a dynamic phase over ±1 % of the CIF's edges;
// beside each, the same native construction alone (copies of the pattern
// and phase, the input's validation, the options; the lattice
// parameterisation, bounds, domain and first reflection list). Then three
// iterations of refine on that request (coordinates, U_iso, scale, four
// instrument terms, background, sample physics) from Python beside the same
// solver called on the request object's own fields, so that the difference
// is the binding's share, on one worker and on all; and save_project with
// _StoredRietveldProject.load of it.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <vector>

#include "embedded_python.hpp"
#include "pbso4_rietveld.hpp"
#include "py/native_class.hpp"
#include "py/rietveld_request_class.hpp"
#include "workflows/background/background_model.hpp"
#include "workflows/rietveld/rietveld_covariance.hpp"
#include "workflows/rietveld/rietveld_general_solver.hpp"
#include "workflows/rietveld/rietveld_general_parameters.hpp"
#include "workflows/rietveld/rietveld_solver_kernels.hpp"

namespace {

using namespace velkarinth;
using py::Ref;

// Goes to the intensity correction and to the reflection domain of the native cases. The Python
// side takes CU_KA1 from structural_support instead, so the two values must agree for each pair to
// build the same thing.
constexpr double kCuKa1 = 1.5405929;
// The setup text repeats this range as the literals 16.0 and 158.4, because Python cannot see
// these constants. Change both places together, or the native and Python cases would differ in
// background domain and visible range.
constexpr double kFirst = 16.0;
constexpr double kLast = 158.4;

// structural_support (the Python tests' lead sulfate phase) expects the
// package layout: `_core` stands in for velkarinth._core.
constexpr const char* kSetup = R"(
import sys, types
import numpy as np
import _core as core
package = types.ModuleType('velkarinth')
package._core = core
sys.modules['velkarinth'], sys.modules['velkarinth._core'] = package, core
sys.path.insert(0, TESTS)
from structural_support import Pbso4, CU_KA1
x, y, sigma, *_ = core._read_powder_file(DATASETS + '/gsasii-pbso4-cw/PBSO4.XRA', 'auto', 1, 1 << 24, 1 << 20)
keep = (x >= 16.0 - 1e-9) & (x <= 158.4 + 1e-9)
x, y, sigma = x[keep].copy(), y[keep].copy(), sigma[keep].copy()
setup = Pbso4(grid=(16.0, 158.4, 0.025))
sites = [site[0] for site in setup.sites]
physics = [('isotropic_size', [250.0, 0.9]), ('isotropic_microstrain', [5e-4])]
fixed = core._RietveldPhase.fixed(setup.phase, 'PbSO4', 'PbSO4', sites, physics)
cell = setup.cell
dynamic = dict(base=setup.phase, phase_id='PbSO4', name='PbSO4', site_ids=sites, physics=[],
               lower=[0.99 * v for v in cell[:3]], upper=[1.01 * v for v in cell[:3]], wavelength_angstrom=CU_KA1,
               visible_two_theta_min_deg=16.0, visible_two_theta_max_deg=158.4, merge_friedel=True,
               max_candidates=10**7, guard_scale=1.0)
request = dict(
    x_deg=x, observed_y=y, uncertainty=sigma, mask=None, fixed_background_y=np.zeros(x.size),
    wavelength_angstrom=CU_KA1, u_deg2=2e-4, v_deg2=-2e-4, w_deg2=5e-4, x_width_deg=1e-3, y_width_deg=0.0,
    zero_shift_deg=0.0, sample_displacement_mm=None, displace_x_micrometre=None, displace_y_micrometre=None,
    goniometer_radius_mm=None, fcj_sample_over_radius=0.0075, fcj_detector_over_radius=0.0075,
    background=core._RietveldBackground.chebyshev('background', [100.0, 10.0, 1.0], [16.0, 158.4]),
    phases=[fixed], phase_scale=True, lattice=False, coordinates=True, occupancy=False, u_iso=True,
    instrument_parameters=['u_deg2', 'v_deg2', 'w_deg2', 'zero_shift_deg'], refine_background=True,
    sample_physics=True, constraints=[], execution=setup.policy, max_iterations=50, max_evaluations=500,
    max_runtime_seconds=None, max_consecutive_rejections=5, min_iterations=1, objective_tolerance=1e-8,
    parameter_tolerance=1e-8, initial_damping=1e-3, damping_increase=10.0, damping_decrease=0.1, cg_tolerance=1e-10,
    max_cg_iterations=200, max_scaled_parameter_step=1.0, max_backtracks=5, use_uncertainty=True, support_fwhm=8.0,
    estimate_covariance=True, max_covariance_parameters=200, unresolved_correlation=0.95)
refined = {workers: core._RietveldRequest(**dict(request, max_iterations=3, min_iterations=1,
                                                 execution=core._ExecutionPolicy(workers, 1)))
           for workers in (1, None)}
import tempfile
project = tempfile.mkdtemp() + '/project'
)";

// Runs the setup text once in the embedded interpreter and keeps the resulting names (request,
// dynamic, refined, project) for every expression evaluated later. The base class is constructed
// first, so its set_text and run can be used in the constructor body.
struct Python : bench::EmbeddedPython {
  Python() {
    // The setup text reads DATASETS and TESTS as globals, so both must be set before run.
    set_text("DATASETS", VELKARINTH_DATASETS_DIR);
    set_text("TESTS", VELKARINTH_PYTHON_TESTS_DIR);
    ready = run(kSetup);  // false without the dataset, NumPy or pytest: the runs skip
  }
  // This initialiser acts before the constructor body, so the result of run is what remains.
  // Callers test it before they compile anything, since a setup that stopped early leaves names
  // such as refined undefined.
  bool ready = false;
};

// The static is built on the first call, outside the timed loops, and shared by the Python cases
// and native_refine. A run filtered to native_request or native_dynamic_phase does not start it.
Python& python() {
  static Python instance;
  return instance;
}

// Compiles the expression once and evaluates it at each pass, so parsing the source is not timed.
// The result goes out of scope inside the loop, which puts its release in the time, as with the
// objects the native loops build.
void run_python(benchmark::State& state, const char* expression) {
  Python& py = python();
  if (!py.ready) {
    state.SkipWithError("lead sulfate dataset, NumPy or pytest unavailable");
    return;
  }
  Ref code = py.compile(expression);
  for (auto _ : state) {
    Ref result = py.evaluate(code);
    // An empty result means that Python raised. PyErr_Print shows the error and clears it, so it
    // is not still pending at the next case. SkipWithError does not leave the loop by itself,
    // hence the return.
    if (!result) {
      PyErr_Print();
      state.SkipWithError("construction failed");
      return;
    }
  }
}

// The expression unpacks the whole dict into keyword arguments at each pass, so the time includes
// the argument conversion that native_request leaves out.
void python_request(benchmark::State& state) { run_python(state, "core._RietveldRequest(**request)"); }
void python_dynamic_phase(benchmark::State& state) { run_python(state, "core._RietveldPhase.dynamic(**dynamic)"); }

// The material of the two native construction cases, built once and afterwards only read. Their
// loops must copy from it, not move, or the second pass would find emptied objects.
struct NativeCase {
  workflows::RietveldInput input;  // the pattern and the fixed phase
  engine::StructuralPhaseDefinition definition;
  // Comes from the same call as the definition, so the ids and the sites belong together.
  std::vector<model::RecordId> site_ids;
  execution::ExecutionPolicy policy;
};

// Empty if the dataset is absent or one of the three parts cannot be built. The static keeps that
// outcome as well, so a failure is not tried again and both native cases skip.
const std::optional<NativeCase>& native_case() {
  static const std::optional<NativeCase> value = []() -> std::optional<NativeCase> {
    if (!workflows::pbso4::datasets_present()) return std::nullopt;
    auto input = workflows::pbso4::xray_input();
    auto structure = workflows::pbso4::definition(
        engine::ScatteringModel::xray_non_resonant,
        crystallography::IntegratedIntensityCorrectionModel::bragg_brentano_polarized_lp(kCuKa1, 0.5));
    // No worker count is given, as with None in the Python refined dict.
    auto policy = execution::ExecutionPolicy::create(std::nullopt, 1);
    if (!input || !structure || !policy) return std::nullopt;
    return NativeCase{std::move(*input), std::move(structure->first), std::move(structure->second), *policy};
  }();
  return value;
}

// What the constructor does after its arguments are converted: owned copies
// of the arrays and the phase, the validated input with a background, the
// selection and the options.
void native_request(benchmark::State& state) {
  const auto& c = native_case();
  if (!c) {
    state.SkipWithError("lead sulfate dataset unavailable");
    return;
  }
  const auto& pattern = c->input.pattern;
  for (auto _ : state) {
    // The zeros, one for each sample, match fixed_background_y in the Python request. The arrays
    // are taken from a const pattern, so the cached one stays whole for the next pass.
    auto record = model::PatternRecord::create(pattern.x_deg(), pattern.observed_y(), pattern.uncertainty(),
                                               std::nullopt, std::vector<double>(pattern.sample_count(), 0.0));
    auto background = workflows::ChebyshevBackground::create("background", {100.0, 10.0, 1.0}, {kFirst, kLast});
    // The braces copy the cached phase into the new input, and that copy belongs to the time
    // measured.
    auto input = workflows::RietveldInput::create(
        std::move(*record), c->input.instrument, profiles::AxialGeometry{0.0075, 0.0075}, {}, {c->input.phases.front()},
        {.background = workflows::BackgroundModel(std::move(*background)), .fixed_spectrum = std::nullopt});
    // The same choices as in the Python dict: scale, coordinates, U_iso and four instrument terms.
    // The two closing true values answer to refine_background and sample_physics.
    auto selection = workflows::RietveldParameterSelection::create(
        {.phase_scale = true, .lattice = false, .coordinates = true, .occupancy = false, .u_iso = true},
        {workflows::RietveldInstrumentParameter::UDeg2, workflows::RietveldInstrumentParameter::VDeg2,
         workflows::RietveldInstrumentParameter::WDeg2, workflows::RietveldInstrumentParameter::ZeroShiftDeg},
        true, true);
    // No time limit, 50 iterations, 500 evaluations and 5 consecutive rejections, as the max_
    // entries of the Python dict have it.
    auto limits = workflows::RefinementLimits::create(std::nullopt, 50, 500, 5);
    auto calculation = workflows::RietveldCalculationOptions::create(true, c->policy, 8.0);
    // The next statement unwraps these two, so they are tested before it; the selection is not
    // unwrapped and can wait for the test below.
    if (!calculation || !limits) {
      state.SkipWithError("native construction failed");
      return;
    }
    // The numbers are positional and follow the Python dict from min_iterations (1) to
    // max_backtracks (5). Neighbours often share a type, so a swapped pair would still compile.
    const workflows::RietveldRefinementOptions options{
        std::move(*calculation), std::move(*limits), 1, 1e-8, 1e-8, 1e-3, 10.0, 0.1, 1e-10, 200, 1.0, 5};
    const workflows::RietveldCovarianceOptions covariance{true, 200, 0.95};
    // Validation is part of what the constructor does, so it stays inside the timed loop.
    if (!input || !selection || !options.validate() || !covariance.validate()) {
      state.SkipWithError("native construction failed");
      return;
    }
    benchmark::DoNotOptimize(input);
  }
}

// Each step feeds the next: space group and cell give the parameterisation, that gives the bounds,
// and both give the domain, which creates the reflection list the phase takes over.
void native_dynamic_phase(benchmark::State& state) {
  const auto& c = native_case();
  if (!c) {
    state.SkipWithError("lead sulfate dataset unavailable");
    return;
  }
  for (auto _ : state) {
    // A fresh copy at each pass, because the phase takes the definition by move at the end. The
    // steps before that still read its space group and cell, so the move must come last.
    engine::StructuralPhaseDefinition definition = c->definition;
    auto parameterization = workflows::LatticeParameterization::create(definition.space_group, definition.cell);
    const auto& cell = definition.cell;
    // Pnma is orthorhombic and leaves three free edges, so three values a side suffice. An edge of
    // 8.48 Å, for instance, may run from 8.3952 to 8.5648 Å.
    auto bounds = workflows::LatticeBounds::create(*parameterization, {0.99 * cell.a_angstrom, 0.99 * cell.b_angstrom, 0.99 * cell.c_angstrom},
                                                   {1.01 * cell.a_angstrom, 1.01 * cell.b_angstrom, 1.01 * cell.c_angstrom});
    // The values true, 10'000'000 and 1.0 answer to merge_friedel, max_candidates and guard_scale
    // in the Python dict.
    auto domain = workflows::LatticeReflectionDomain::create(*parameterization, *bounds, kCuKa1, {kFirst, kLast}, 0.0,
                                                             true, 10'000'000, 1.0);
    auto phase = workflows::RietveldPhase::from_lattice_domain(model::RecordId::create("PbSO4").value(), "PbSO4",
                                                               c->site_ids, std::move(definition), std::move(*domain));
    if (!phase) {
      state.SkipWithError("native construction failed");
      return;
    }
    benchmark::DoNotOptimize(phase);
  }
}

// state.range(0): 1 worker, or 0 for all.
const char* refined_key(const benchmark::State& state) { return state.range(0) == 1 ? "refined[1]" : "refined[None]"; }

// Both requests were built in the setup with max_iterations=3, so only refine is timed, not the
// construction.
void python_refine(benchmark::State& state) {
  run_python(state, state.range(0) == 1 ? "refined[1].refine(None, None)" : "refined[None].refine(None, None)");
}

// Takes the C++ request out of the very Python object that python_refine uses, so both cases solve
// the same problem with the same options.
void native_refine(benchmark::State& state) {
  Python& py = python();
  if (!py.ready) {
    state.SkipWithError("lead sulfate dataset, NumPy or pytest unavailable");
    return;
  }
  Ref code = py.compile(refined_key(state));
  Ref object = py.evaluate(code);
  if (!object) {
    PyErr_Print();
    state.SkipWithError("no request");
    return;
  }
  // A reference into the Python object, not a copy: object must stay alive until the loop has
  // ended.
  const workflows::RietveldRequest& r = py::native_of<py::NativeRietveldRequest>(object.get()).request;
  for (auto _ : state) {
    auto result = workflows::refine_general_rietveld(r, nullptr, std::nullopt);
    if (!result) {
      state.SkipWithError("refinement failed");
      return;
    }
    benchmark::DoNotOptimize(result);
  }
}

// The inner save_project runs first and its return value is the argument of load, so one pass
// times both. Each pass saves to the same path, which the setup chose once inside a new temporary
// directory.
void python_save_and_load(benchmark::State& state) {
  run_python(state,
             "core._StoredRietveldProject.load(refined[1].save_project(project, 'p', 0, 'P', 'h', 'H', 'xray', "
             "None, True))");
}

// Arg sets state.range(0): 1 selects refined[1] and 0 selects refined[None]. Each Python case has
// the same unit as its native partner, so the two can be compared directly.
BENCHMARK(python_refine)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(native_refine)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);
BENCHMARK(python_save_and_load)->Unit(benchmark::kMillisecond);
BENCHMARK(python_request)->Unit(benchmark::kMicrosecond);
BENCHMARK(native_request)->Unit(benchmark::kMicrosecond);
BENCHMARK(python_dynamic_phase)->Unit(benchmark::kMillisecond);
BENCHMARK(native_dynamic_phase)->Unit(benchmark::kMillisecond);

}  // namespace
