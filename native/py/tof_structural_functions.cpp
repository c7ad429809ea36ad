// _refine_structural_tof_multibank: one shared neutron structure refined
// against several TOF banks, each with its own scale, instrument selection
// and background. The phase, the lattice bounds and the banks are copied
// with the interpreter lock held; the limits, options, runtime and solve run
// without it; the result becomes a dictionary whose per-bank arrays take
// over the native buffers.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py/arrays.hpp"
#include "py/binding.hpp"
#include "py/cancellation_class.hpp"
#include "py/checkpoint_class.hpp"
#include "py/execution_policy_class.hpp"
#include "py/refinement_bindings.hpp"
#include "py/refinement_progress.hpp"
#include "py/registry.hpp"
#include "py/tof_conversions.hpp"
#include "py/tof_structural_classes.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"
#include "workflows/tof_structural/tof_structural_refinement.hpp"

namespace velkarinth::py {

// Supplies the Python names, docstring and iteration count for the CheckpointClass used below, and
// therefore has to be declared before the CheckpointType alias is put to use.
template <>
struct CheckpointTraits<workflows::StructuralTofMultiBankCheckpoint> {
  static constexpr const char* name = "_StructuralTofMultiBankCheckpoint";
  static constexpr const char* qualified_name = "velkarinth._core._StructuralTofMultiBankCheckpoint";
  static constexpr const char* doc = "Opaque complete last-accepted structural TOF state.";
  static std::uint64_t completed_iterations(const workflows::StructuralTofMultiBankCheckpoint& checkpoint) {
    return checkpoint.completed_iterations();
  }
};

namespace {

using workflows::StructuralTofMultiBankCheckpoint;
using workflows::StructuralTofMultiBankRefinementResult;
using CheckpointType = CheckpointClass<StructuralTofMultiBankCheckpoint>;

// The numbers of the limits and solver controls.
struct SolverControls {
  // The zeros are only initial values, not usable defaults; refine_structural_tof_multibank sets
  // every member by position, so the order here must match its list.
  std::uint64_t max_iterations = 0;
  std::uint64_t max_evaluations = 0;
  // Empty means that no runtime limit was asked for, which a number such as 0.0 could not express
  // clearly.
  std::optional<double> max_runtime_seconds;
  std::uint64_t max_consecutive_rejections = 0;
  std::uint64_t min_iterations = 0;
  double objective_tolerance = 0.0;
  double parameter_tolerance = 0.0;
  double initial_damping = 0.0;
  double damping_increase = 0.0;
  double damping_decrease = 0.0;
  double max_scaled_parameter_step = 0.0;
  std::uint64_t max_backtracks = 0;
};

using RunResult = std::expected<StructuralTofMultiBankRefinementResult, Refusal>;

// With the interpreter lock released.
RunResult run_structural(const workflows::StructuralTofMultiBankInput& input,
                         const workflows::StructuralTofMultiBankRefinementOptions& options,
                         const StructuralTofMultiBankCheckpoint* checkpoint, ProgressChannel& channel) {
  // The runtime combines the limits with the channel's token, so a run can end by its own limits
  // or by a cancellation from outside.
  auto runtime = workflows::StructuralTofMultiBankRuntime::create(options.limits, channel.token());
  if (!runtime) return message_failure(runtime.error());
  // Attached before the solver starts, so that events from the first iteration on can be reported.
  // A channel without a sink leaves the runtime silent.
  if (auto sink = channel.sink()) runtime->set_event_sink(std::move(sink));
  auto result = workflows::refine_structural_tof_multibank_with_runtime(input, options, checkpoint, *runtime);
  // Passed back as a value because no Python exception may be set while the lock is released.
  if (!result) return message_failure(result.error());
  return std::move(*result);
}

// The limits, then the solver rules ("structural TOF solver options are
// invalid", with the broken rule as the exception's note); nothing with
// ValueError set on failure.
std::optional<workflows::StructuralTofMultiBankRefinementOptions> solver_options(const SolverControls& controls) {
  // The order differs from SolverControls: the runtime limit comes first here, then iterations,
  // evaluations and rejections. The three counts share one type, so a swap would go unnoticed by
  // the compiler.
  auto limits = workflows::RefinementLimits::create(controls.max_runtime_seconds, controls.max_iterations,
                                                    controls.max_evaluations, controls.max_consecutive_rejections);
  // The comma sets the Python exception first and then returns the empty optional. That needs the
  // interpreter lock, so this function is called before the run and not inside it.
  if (!limits) return raise_error(limits.error()), std::nullopt;
  const workflows::StructuralTofMultiBankRefinementOptions options{
      .limits = std::move(*limits),
      .min_iterations = controls.min_iterations,
      .max_backtracks = controls.max_backtracks,
      .objective_tolerance = controls.objective_tolerance,
      .parameter_tolerance = controls.parameter_tolerance,
      .initial_damping = controls.initial_damping,
      .damping_increase = controls.damping_increase,
      .damping_decrease = controls.damping_decrease,
      .max_scaled_parameter_step = controls.max_scaled_parameter_step};
  // The rules are checked on the complete structure, after the limits have passed, so an error in
  // the limits is reported first.
  if (auto valid = options.validate(); !valid) {
    return raise_options_error(valid.error(), options.broken_rule()), std::nullopt;
  }
  return options;
}

// Reads the refined structure through a const reference, so the occupancy and displacement vectors
// are copied and the copies handed to the arrays; nothing is moved out of the phase.
PyObject* phase_to_python(const engine::StructuralPhaseDefinition& definition) {
  const crystallography::UnitCell& c = definition.cell;
  const double cell[] = {c.a_angstrom, c.b_angstrom, c.c_angstrom, c.alpha_deg, c.beta_deg, c.gamma_deg};
  return ResultDict()
      .add("cell", float_list(cell))
      .add("fractional_xyz", list_of(definition.fractional_xyz, [](const std::array<double, 3>& xyz) {
             return float_list(xyz);
           }))
      .add("occupancy", adopt_array(std::vector<double>(definition.occupancy)))
      .add("u_iso_angstrom2", adopt_array(std::vector<double>(definition.u_iso_angstrom2)))
      .build();
}

// The two arguments are treated differently: the bank is const and its coefficients are copied,
// while the calculation gives up its buffers and must not be read again.
PyObject* bank_to_python(const workflows::StructuralTofBank& bank, workflows::StructuralTofBankCalculation& calculation) {
  // None stands for a bank without a background. Both branches yield a new reference, which the
  // dictionary takes over below.
  PyObject* coefficients =
      bank.background ? adopt_array(std::vector<double>(bank.background->coefficients)) : Py_NewRef(Py_None);
  return ResultDict()
      .add("bank_id", unicode_text(bank.bank_id.text()))
      .add("scale", PyFloat_FromDouble(bank.scale))
      .add("instrument", float_list(bank.instrument.values()))
      .add("background_coefficients", coefficients)
      .add("y", adopt_array(std::move(calculation.y)))
      .add("profile_y", adopt_array(std::move(calculation.profile_y)))
      .add("background_y", adopt_array(std::move(calculation.background_y)))
      .add("d_spacing_angstrom", adopt_array(std::move(calculation.tof.d_spacing_angstrom)))
      .add("integrated_intensity", adopt_array(std::move(calculation.tof.structure_factors.intensity)))
      .add("metrics", metrics_to_python(std::move(calculation.residuals)))
      .build();
}

// The record stays intact, since it holds just numbers and parameter changes and has no large
// arrays worth moving.
PyObject* iteration_to_python(const workflows::StructuralTofMultiBankIterationRecord& record) {
  return ResultDict()
      .add("iteration", PyLong_FromUnsignedLongLong(record.iteration))
      .add_float("objective", record.objective)
      .add_float("objective_change", record.objective_change)
      .add_float("scaled_step_norm", record.scaled_step_norm)
      .add_float("damping", record.damping)
      .add("backtracks", PyLong_FromUnsignedLongLong(record.backtracks))
      .add("parameter_changes", list_of(record.parameter_changes, parameter_change_tuple))
      .build();
}

// Consumes the result. Refined values come from result.input, which holds the phase and banks as
// the solver left them, and the curves come from result.calculation.
PyObject* result_to_python(StructuralTofMultiBankRefinementResult&& result) {
  auto& calculations = result.calculation.banks;
  // Built by hand because each entry needs two parallel lists, the banks and their calculations,
  // while list_of walks just one.
  Ref banks(PyList_New(0));
  if (!banks) return nullptr;
  // Pairs bank i with calculation i and ends with the shorter list, so neither index can run past
  // its end.
  for (std::size_t i = 0; i < result.input.banks.size() && i < calculations.size(); ++i) {
    // PyList_Append adds its own reference, so the Ref releases this one at the end of each turn.
    // If the conversion failed, the test below stops before a null entry is appended, and the Ref
    // of the list frees what was built so far.
    Ref entry(bank_to_python(result.input.banks[i], calculations[i]));
    if (!entry || PyList_Append(banks.get(), entry.get()) < 0) return nullptr;
  }
  // release passes the list's only reference to the dictionary; without it the Ref would drop the
  // list a second time.
  return ResultDict()
      .add("termination_reason", unicode_text(workflows::name(result.termination_reason)))
      .add("evaluations", PyLong_FromUnsignedLongLong(result.evaluations))
      .add_float("objective", result.calculation.objective)
      .add("checkpoint", CheckpointType::to_python(std::move(result.checkpoint)))
      .add("phase", phase_to_python(result.input.phase.definition()))
      .add("banks", banks.release())
      .add("parameters", list_of(result.parameters.specs(),
                                 [](const workflows::ParameterSpec& spec) {
                                   // Each row is the key, value, unit, lower bound, upper bound
                                   // and scale. The O format takes a reference of its own to the
                                   // key.
                                   Ref key(key_tuple(spec.key()));
                                   // The cast keeps both returns of the lambda at the type
                                   // PyObject*, which its deduced return type requires.
                                   if (!key) return static_cast<PyObject*>(nullptr);
                                   const std::string& unit = spec.unit();
                                   return Py_BuildValue("(Ods#ddd)", key.get(), spec.value(), unit.data(),
                                                        Py_ssize_t(unit.size()), spec.lower(), spec.upper(),
                                                        spec.scale());
                                 }))
      .add("history", list_of(result.history, iteration_to_python))
      .build();
}

// Both or neither; with both, the bounds over the phase's independent
// lattice variables, which must hold its current cell.
std::optional<std::optional<workflows::LatticeBounds>> lattice_bounds(const workflows::RietveldPhase& phase,
                                                                      const std::optional<RealSequence>& lower,
                                                                      const std::optional<RealSequence>& upper) {
  // The outer optional tells success from failure, the inner one whether there are bounds. The
  // inner empty value is spelled out because a plain nullopt would make the outer one empty, and
  // the caller would return null without an exception set.
  if (!lower && !upper) return std::optional<workflows::LatticeBounds>();
  // Reached when at least one is present, so this catches exactly the case of a single one.
  if (!lower || !upper) {
    raise_value_error("lattice lower and upper bounds must be supplied together");
    return std::nullopt;
  }
  const engine::StructuralPhaseDefinition& definition = phase.definition();
  // The space group ties some cell values together, so the bounds apply to the free variables and
  // not to all six cell numbers. In a cubic group, where the lengths are equal and the angles are
  // 90 degrees, one length is left.
  auto parameterization = workflows::LatticeParameterization::create(definition.space_group, definition.cell);
  if (!parameterization) {
    raise_error(parameterization.error());
    return std::nullopt;
  }
  auto bounds = workflows::LatticeBounds::create(*parameterization, lower->values, upper->values);
  if (!bounds) {
    raise_error(bounds.error());
    return std::nullopt;
  }
  // Wraps the bounds once here; the return type adds the outer layer that marks success.
  return std::optional(std::move(*bounds));
}

// Checks and copies with the lock held, runs on the copies, then converts the result. A null
// return means that a Python exception is set.
PyObject* refine_structural_tof_multibank(
    const StructuralTofPhaseArgument& phase, Flag lattice, Flag coordinates, Flag occupancy, Flag u_iso,
    const std::optional<RealSequence>& lattice_lower, const std::optional<RealSequence>& lattice_upper,
    const Sequence<StructuralTofBankArgument>& banks, double support_fwhm, double tail_log, Flag use_uncertainty,
    const ExecutionPolicyArgument& execution, std::uint64_t max_iterations, std::uint64_t max_evaluations,
    std::optional<double> max_runtime_seconds, std::uint64_t max_consecutive_rejections,
    std::uint64_t min_iterations, double objective_tolerance, double parameter_tolerance, double initial_damping,
    double damping_increase, double damping_decrease, double max_scaled_parameter_step, std::uint64_t max_backtracks,
    const std::optional<TofLeBailCancellationArgument>& cancellation,
    const std::optional<CheckpointArgument<StructuralTofMultiBankCheckpoint>>& checkpoint, const Object& progress) {
  // Done first because the check needs the phase's current cell. The bounds are then moved into
  // the input.
  auto bounds = lattice_bounds(phase.native->phase, lattice_lower, lattice_upper);
  if (!bounds) return nullptr;
  // The phase and banks are copied, so the run does not depend on the Python objects. The phase
  // scale is kept out of the selection because each bank has a scale of its own: with both free,
  // doubling the phase scale and halving each bank scale would leave the calculated peaks
  // unchanged.
  workflows::StructuralTofMultiBankInput input{
      .execution = *execution.policy,
      .phase = phase.native->phase,
      .banks = copy_borrowed(banks.values, &NativeStructuralTofBank::bank),
      .lattice_bounds = std::move(*bounds),
      .support_fwhm = support_fwhm,
      .tail_log = tail_log,
      .structural_selection = {.phase_scale = false,
                               .lattice = lattice.value,
                               .coordinates = coordinates.value,
                               .occupancy = occupancy.value,
                               .u_iso = u_iso.value},
      .use_uncertainty = use_uncertainty.value,
  };
  // Positional, with runs of doubles and of counts side by side; the order has to be the member
  // order of SolverControls.
  const SolverControls controls{max_iterations,     max_evaluations,     max_runtime_seconds, max_consecutive_rejections,
                                min_iterations,     objective_tolerance, parameter_tolerance, initial_damping,
                                damping_increase,   damping_decrease,    max_scaled_parameter_step, max_backtracks};
  // Still with the lock held, so a bad limit or solver rule is raised at once and no run is
  // started.
  const auto options = solver_options(controls);
  if (!options) return nullptr;
  // A copy of the saved state that lives to the end of this function, so the pointer given to the
  // run stays valid and the Python checkpoint can be used again.
  std::optional<StructuralTofMultiBankCheckpoint> resumed;
  if (checkpoint) resumed = *checkpoint->checkpoint;
  // Declared before the run and alive until after it, since the runtime works with its token and
  // sink. Without a cancellation argument no outside token is joined.
  ProgressChannel channel(progress.value, EventForm::Full,
                          cancellation ? std::optional(cancellation->token) : std::nullopt);
  // The lambda captures by reference; the input, options, checkpoint and channel are locals that
  // outlive the call. A missing checkpoint becomes a null pointer, which means a fresh start.
  auto result = run_interruptible(
      channel, [&] { return run_structural(input, *options, resumed ? &*resumed : nullptr, channel); });
  // Empty means that the exception is already set, so it is only passed on. The next test handles
  // the other layer, a refusal returned by run_structural, which becomes an exception here.
  if (!result) return nullptr;
  if (!*result) return raise_refusal(result->error());
  return result_to_python(std::move(**result));
}

// Matched by position with the parameters of refine_structural_tof_multibank. A new option needs
// an entry at the same place in both, and in SolverControls if it steers the solver.
constexpr Parameter kParameters[] = {
    {"phase"},
    {"lattice"},
    {"coordinates"},
    {"occupancy"},
    {"u_iso"},
    {"lattice_lower"},
    {"lattice_upper"},
    {"banks"},
    {"support_fwhm"},
    {"tail_log"},
    {"use_uncertainty"},
    {"execution"},
    {"max_iterations"},
    {"max_evaluations"},
    {"max_runtime_seconds"},
    {"max_consecutive_rejections"},
    {"min_iterations"},
    {"objective_tolerance"},
    {"parameter_tolerance"},
    {"initial_damping"},
    {"damping_increase"},
    {"damping_decrease"},
    {"max_scaled_parameter_step"},
    {"max_backtracks"},
    {"cancellation"},
    {"checkpoint"},
    {"progress"},
};
constexpr Signature kRefineStructural{"_refine_structural_tof_multibank", kParameters};

const FunctionRow refine_structural_tof_multibank_row =
    function_row<kRefineStructural, refine_structural_tof_multibank>(
        "Refine one neutron structure against several TOF banks with the interpreter lock released. Resumed from "
        "a checkpoint, max_iterations and max_evaluations count from the start of the first run, not from the "
        "checkpoint."
        VELKARINTH_PROGRESS_DOC);

}  // namespace

// Stops at the first failure and returns false. The phase, bank and checkpoint classes are added
// before the function that takes or returns their instances.
bool register_tof_structural_multibank(PyObject* module) {
  return add_class(module, create_structural_tof_phase_type) && add_class(module, create_structural_tof_bank_type) &&
         add_class(module, &CheckpointType::create_type) && add_function(module, refine_structural_tof_multibank_row);
}

}  // namespace velkarinth::py
