// _refine_tof_multibank_geometry: several TOF banks refined together, each
// with its own Le Bail intensities and background, sharing the unit cells of
// their phases and refining selected instrument coefficients per bank. The
// options are checked and the request objects copied with the interpreter
// lock held; the limits, runtime and solve run without it; the result becomes
// a dictionary whose pattern arrays take over the native buffers.
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "py/arrays.hpp"
#include "py/binding.hpp"
#include "py/cancellation_class.hpp"
#include "py/checkpoint_class.hpp"
#include "py/class_support.hpp"
#include "py/errors.hpp"
#include "py/execution_policy_class.hpp"
#include "py/refinement_bindings.hpp"
#include "py/refinement_progress.hpp"
#include "py/registry.hpp"
#include "py/tof_conversions.hpp"
#include "py/tof_multibank_classes.hpp"
#include "workflows/tof_multibank/tof_multibank_geometry_refinement.hpp"

namespace velkarinth::py {

// Supplies the Python names, docstring and iteration count for the CheckpointClass used below. A
// specialization has to be declared before the first use that would instantiate the template for
// this type, so it stays above the CheckpointType alias.
template <>
struct CheckpointTraits<workflows::TofMultiBankGeometryCheckpoint> {
  static constexpr const char* name = "_TofMultiBankGeometryCheckpoint";
  static constexpr const char* qualified_name = "velkarinth._core._TofMultiBankGeometryCheckpoint";
  static constexpr const char* doc = "Opaque complete last-accepted joint state.";
  // Here the count is a plain data member. The cycles option of a resumed run is measured from the
  // start of the first run, so this is the part of that total already spent.
  static std::uint64_t completed_iterations(const workflows::TofMultiBankGeometryCheckpoint& checkpoint) {
    return checkpoint.completed_iterations;
  }
};

namespace {

using workflows::TofMultiBankGeometryCheckpoint;
using workflows::TofMultiBankGeometryResult;
using CheckpointType = CheckpointClass<TofMultiBankGeometryCheckpoint>;

// What the detached run owns.
struct GeometryRequest {
  // Held by value: the solve runs with the interpreter lock released, when Python code on another
  // thread may use or drop the objects these were copied from.
  workflows::TofMultiBankGeometryInput input;
  workflows::TofMultiBankGeometryOptions options;
  // Empty for a fresh run; run_geometry turns that into a null pointer for the solver.
  std::optional<TofMultiBankGeometryCheckpoint> checkpoint;
};

using RunResult = std::expected<TofMultiBankGeometryResult, Refusal>;

// The Le Bail options ("invalid TOF Le Bail options"), then the geometry
// controls ("invalid joint TOF geometry options"), each with the broken rule
// as the exception's note; nothing with ValueError set on failure.
std::optional<workflows::TofMultiBankGeometryOptions> geometry_options(
    const TofLeBailControls& controls, execution::ExecutionPolicy policy, double geometry_damping,
    double max_scaled_geometry_step, std::uint64_t max_geometry_backtracks, double unresolved_correlation) {
  // Checked before the geometry controls, so when both groups hold a bad value the caller hears of
  // the Le Bail one first. The policy is taken by value and moved on, since nothing here needs it
  // again.
  auto lebail = tof_lebail_options(controls, std::move(policy));
  // The comma runs raise_refusal for its effect, setting the Python exception, drops its value and
  // returns the empty optional that tells the caller to stop.
  if (!lebail) return raise_refusal(lebail.error()), std::nullopt;
  // The Le Bail part already passed its own check and is moved in; the four geometry numbers go in
  // as given and are judged together by the validate call that follows.
  workflows::TofMultiBankGeometryOptions options{.lebail = std::move(*lebail),
                                                 .geometry_damping = geometry_damping,
                                                 .max_scaled_geometry_step = max_scaled_geometry_step,
                                                 .max_geometry_backtracks = max_geometry_backtracks,
                                                 .unresolved_correlation = unresolved_correlation};
  // validate gives the general error and broken_rule the particular rule. Both are read from the
  // same filled structure, so the note matches the values that failed.
  if (auto valid = options.validate(); !valid) {
    return raise_options_error(valid.error(), options.broken_rule()), std::nullopt;
  }
  return options;
}

// With the interpreter lock released.
RunResult run_geometry(const GeometryRequest& request, ProgressChannel& channel) {
  // Every cycle: three evaluations and one per geometry attempt.
  constexpr std::uint64_t kLargest = std::numeric_limits<std::uint64_t>::max();
  // The budget per cycle is backtracks + 4: the three fixed evaluations, the first geometry
  // attempt and one attempt per backtrack. With 5 backtracks and 100 cycles that is 9 per cycle
  // and 900 in all.
  const std::uint64_t cycles = request.options.lebail.cycles;
  const std::uint64_t backtracks = request.options.max_geometry_backtracks;
  // The order of the two tests matters. The first keeps backtracks + 4 from wrapping; with
  // backtracks at kLargest - 3 the sum would become 0 and the division on the right would divide
  // by zero. The second holds exactly when cycles * (backtracks + 4) would exceed 64 bits, and
  // finds that without forming the product.
  if (backtracks > kLargest - 4 || cycles > kLargest / (backtracks + 4)) {
    return std::unexpected(std::string("TOF geometry evaluation budget overflow"));
  }
  // The arguments are, in order, the runtime limit, the iterations, the evaluations and the
  // consecutive rejections. This workflow offers no runtime limit, so the first is empty, and the
  // rejection limit is fixed at 1. The product cannot wrap after the test above.
  auto limits = workflows::RefinementLimits::create(std::nullopt, cycles, cycles * (backtracks + 4), 1);
  // Failures travel back as values. The lock is not held here, so no Python exception may be set;
  // refine_tof_multibank_geometry raises it once the run has returned.
  if (!limits) return message_failure(limits.error());
  // The runtime gets the channel's token, which is how a cancellation requested from outside
  // reaches the solver while it runs.
  auto runtime = workflows::TofMultiBankGeometryRuntime::create(std::move(*limits), channel.token());
  if (!runtime) return message_failure(runtime.error());
  // The channel may have no sink to offer, and then the runtime is left without one.
  if (auto sink = channel.sink()) runtime->set_event_sink(std::move(sink));
  // The pointer refers into the request, which the caller keeps alive until the run has returned.
  // Null means start from the input instead of from a saved state.
  auto result = workflows::refine_tof_multibank_geometry_with_runtime(
      request.input, request.options, request.checkpoint ? &*request.checkpoint : nullptr, *runtime);
  if (!result) return message_failure(result.error());
  return std::move(*result);
}

// The enumerator's value is used directly as the index, so the enumeration and
// TOF_GLOBAL_PARAMETER_ORDER must list the coefficients in the same order. An enumerator inserted
// in just one of them would shift the names of those after it.
std::string_view parameter_name(profiles::TofInstrumentParameter parameter) {
  return profiles::TOF_GLOBAL_PARAMETER_ORDER[static_cast<std::size_t>(parameter)];
}

// The s# format takes a pointer and a length, which suits string views because they need not end
// in a null character. The casts to Py_ssize_t are required: variadic arguments are not converted,
// and the format reads exactly that type.
PyObject* string_triple(std::string_view a, std::string_view b, std::string_view c) {
  return Py_BuildValue("(s#s#s#)", a.data(), Py_ssize_t(a.size()), b.data(), Py_ssize_t(b.size()), c.data(),
                       Py_ssize_t(c.size()));
}

// ("lattice", phase ID, variable name) or ("instrument", bank ID, coefficient name).
PyObject* key_record(const workflows::TofGeometryParameterKey& key) {
  // The first element tags the kind of owner, so a phase and a bank that share an ID still give
  // different keys. What is not a lattice key must be an instrument key, since std::get throws on
  // any other alternative.
  if (const auto* lattice = std::get_if<workflows::TofLatticeParameterKey>(&key)) {
    return string_triple("lattice", lattice->phase_id, lattice->name);
  }
  const auto& instrument = std::get<workflows::TofInstrumentParameterKey>(key);
  return string_triple("instrument", instrument.bank_id, parameter_name(instrument.parameter));
}

// One layout serves lattice and instrument changes: owner ID, parameter name, value before, value
// after, scaled change. The two lists of an iteration can therefore be read by the same Python
// code, with the list telling which kind of owner is meant.
PyObject* change_tuple(std::string_view owner, std::string_view name, double before, double after, double scaled) {
  return Py_BuildValue("(s#s#ddd)", owner.data(), Py_ssize_t(owner.size()), name.data(), Py_ssize_t(name.size()),
                       before, after, scaled);
}

// Used for the final result and for each history entry, so the joint metrics have the same keys in
// both places.
PyObject* aggregate_metrics_to_python(const workflows::AggregateMetrics& metrics) {
  return ResultDict()
      .add("included_samples", PyLong_FromUnsignedLongLong(metrics.included_samples))
      .add_float("rp", metrics.rp)
      .add_float("rwp", metrics.rwp)
      .add_float("chi_square", metrics.chi_square)
      .add_float("reduced_chi_square", metrics.reduced_chi_square)
      .build();
}

// Takes the bank by non-const reference because it moves the pattern arrays out. Call it once per
// bank: afterwards those vectors no longer hold the data.
PyObject* bank_to_python(workflows::TofMultiBankResultBank& bank) {
  // A bank without a background gives None. Py_NewRef makes that a new reference, as the adopted
  // array is in the other branch, so the dictionary can take over either one in the same way.
  PyObject* coefficients =
      bank.background ? adopt_array(std::move(bank.background->coefficients)) : Py_NewRef(Py_None);
  // The three pattern arrays and the phase offsets are handed over without a copy. The integrated
  // intensities sit inside the reflection records, so that one field has to be gathered into an
  // array of its own.
  return ResultDict()
      .add("bank_id", unicode_text(bank.bank_id.text()))
      .add("y", adopt_array(std::move(bank.calculation.y)))
      .add("profile_y", adopt_array(std::move(bank.calculation.profile_y)))
      .add("background_y", adopt_array(std::move(bank.calculation.background_y)))
      .add("reflection_keys", reflection_keys_to_python(bank.calculation.reflection_keys))
      .add("phase_offsets", adopt_index_array(std::move(bank.calculation.phase_offsets)))
      .add("integrated_intensity",
           intensity_array(bank.reflections, &workflows::TofReflectionIntensity::integrated_intensity))
      .add("background_coefficients", coefficients)
      .add("metrics", metrics_to_python(std::move(bank.residuals)))
      .build();
}

// The record is not const because the metrics of its banks are moved out below; a history entry
// can be converted once.
PyObject* iteration_to_python(workflows::TofMultiBankGeometryIterationRecord& record) {
  return ResultDict()
      .add("iteration", PyLong_FromUnsignedLongLong(record.iteration))
      .add("metrics", aggregate_metrics_to_python(record.metrics))
      .add("bank_metrics", list_of(record.bank_metrics,
                                   [](workflows::ResidualEvaluation& metrics) {
                                     // The lambda takes a mutable reference so that this move
                                     // really transfers the buffers. With a const reference it
                                     // would still compile wherever a copy is accepted, and would
                                     // silently copy.
                                     return metrics_to_python(std::move(metrics));
                                   }))
      .add_float("maximum_relative_intensity_change", record.maximum_relative_intensity_change)
      .add_float("maximum_absolute_background_change", record.maximum_absolute_background_change)
      .add_float("scaled_geometry_step_norm", record.scaled_geometry_step_norm)
      .add("lattice_parameter_changes", list_of(record.lattice_parameter_changes,
                                                [](const workflows::TofLatticeParameterChange& change) {
                                                  // Lattice changes carry their variable name as text,
                                                  // while the instrument changes below carry an
                                                  // enumerator and go through parameter_name.
                                                  return change_tuple(change.phase_id, change.parameter_name,
                                                                      change.before, change.after,
                                                                      change.scaled_change);
                                                }))
      .add("instrument_parameter_changes", list_of(record.instrument_parameter_changes,
                                                   [](const workflows::TofInstrumentParameterChange& change) {
                                                     return change_tuple(change.bank_id,
                                                                         parameter_name(change.parameter),
                                                                         change.before, change.after,
                                                                         change.scaled_change);
                                                   }))
      .build();
}

// The maximum correlation is optional and becomes None when there is none to report, which keeps
// it distinct from a correlation of 0.0.
PyObject* diagnostics_to_python(const workflows::TofGeometryDiagnostics& diagnostics) {
  const auto& maximum = diagnostics.maximum_absolute_correlation;
  return ResultDict()
      .add("parameter_count", PyLong_FromUnsignedLongLong(diagnostics.parameter_count))
      .add("jacobian_rank", PyLong_FromUnsignedLongLong(diagnostics.jacobian_rank))
      .add("maximum_absolute_correlation", maximum ? PyFloat_FromDouble(*maximum) : Py_NewRef(Py_None))
      .add("unresolved_correlations", list_of(diagnostics.unresolved_correlations,
                                              [](const workflows::TofGeometryCorrelation& correlation) {
                                                // Each key is a new reference owned by its Ref. The
                                                // O format adds a reference for the tuple, so the
                                                // Refs can release theirs on every way out,
                                                // including when only the second key fails.
                                                Ref first(key_record(correlation.first));
                                                Ref second(key_record(correlation.second));
                                                // The cast gives both returns of the lambda the type
                                                // PyObject*; a bare nullptr would make the deduced
                                                // return types differ.
                                                if (!first || !second) return static_cast<PyObject*>(nullptr);
                                                return Py_BuildValue("(OOd)", first.get(), second.get(),
                                                                     correlation.correlation);
                                              }))
      .build();
}

// Consumes the result: the checkpoint and the bank arrays are moved out, so the caller must not
// read it afterwards.
PyObject* result_to_python(TofMultiBankGeometryResult&& result) {
  return ResultDict()
      .add("termination_reason", unicode_text(workflows::name(result.termination_reason)))
      .add("checkpoint", CheckpointType::to_python(std::move(result.checkpoint)))
      .add("metrics", aggregate_metrics_to_python(result.metrics))
      .add("banks", list_of(result.banks, bank_to_python))
      .add("lattice_phases", list_of(result.lattice_phases,
                                     [](const workflows::TofSharedLatticeState& state) {
                                       const crystallography::UnitCell& c = state.cell;
                                       // Six plain numbers in the order lengths, then angles.
                                       // Python code sees positions without names, so the order is
                                       // part of the interface.
                                       const double cell[] = {c.a_angstrom, c.b_angstrom, c.c_angstrom,
                                                              c.alpha_deg,  c.beta_deg,   c.gamma_deg};
                                       Ref id(unicode_text(state.phase_id.text()));
                                       Ref values(float_list(cell));
                                       if (!id || !values) return static_cast<PyObject*>(nullptr);
                                       // PyTuple_Pack adds references of its own, so the two Refs
                                       // still release theirs when the lambda returns.
                                       return PyTuple_Pack(2, id.get(), values.get());
                                     }))
      .add("instruments", list_of(result.instruments,
                                  [](const workflows::TofBankInstrumentState& state) {
                                    Ref id(unicode_text(state.bank_id.text()));
                                    Ref values(float_list(state.instrument.values()));
                                    if (!id || !values) return static_cast<PyObject*>(nullptr);
                                    return PyTuple_Pack(2, id.get(), values.get());
                                  }))
      .add("diagnostics", diagnostics_to_python(result.diagnostics))
      .add("history", list_of(result.history, iteration_to_python))
      .build();
}

// Works in three stages: check and copy with the lock held, run on the copies, then convert. A
// null return means that a Python exception is set.
PyObject* refine_tof_multibank_geometry(
    const Sequence<TofLeBailBankArgument>& banks, const Sequence<TofSharedLatticePhaseArgument>& lattice_phases,
    const Sequence<TofBankInstrumentModelArgument>& instrument_models, std::uint64_t cycles,
    double redistribution_damping, double initial_intensity_floor, double minimum_calculated, double support_fwhm,
    double tail_log, Flag use_uncertainty, Flag redistribution_use_uncertainty, double geometry_damping,
    double max_scaled_geometry_step, std::uint64_t max_geometry_backtracks, double unresolved_correlation,
    const ExecutionPolicyArgument& execution, const std::optional<TofLeBailCancellationArgument>& cancellation,
    const std::optional<CheckpointArgument<TofMultiBankGeometryCheckpoint>>& checkpoint, const Object& progress) {
  // Filled by position, with several neighbours of the same type, so a swapped pair would compile;
  // keep the order equal to the members of TofLeBailControls.
  const TofLeBailControls controls{cycles,       redistribution_damping, initial_intensity_floor, minimum_calculated,
                                   support_fwhm, tail_log, use_uncertainty.value, redistribution_use_uncertainty.value};
  // Comes before the copies below, so a bad option is reported without first duplicating the banks
  // and their patterns.
  auto options = geometry_options(controls, *execution.policy, geometry_damping, max_scaled_geometry_step,
                                  max_geometry_backtracks, unresolved_correlation);
  if (!options) return nullptr;
  // The inner braces list the banks, the lattice phases and the instrument models in the member
  // order of TofMultiBankGeometryInput. The checkpoint starts empty and is filled next if one was
  // given.
  GeometryRequest request{{copy_borrowed(banks.values, &NativeTofLeBailBank::bank),
                           copy_borrowed(lattice_phases.values, &NativeTofSharedLatticePhase::phase),
                           copy_borrowed(instrument_models.values, &NativeTofBankInstrumentModel::model)},
                          std::move(*options),
                          std::nullopt};
  // A copy, so the Python checkpoint keeps its state and can start another run later.
  if (checkpoint) request.checkpoint = *checkpoint->checkpoint;
  // Built before the run and kept beyond it, because the runtime uses its token and its sink.
  // Without a cancellation argument it gets no outside token.
  ProgressChannel channel(progress.value, EventForm::Full,
                          cancellation ? std::optional(cancellation->token) : std::nullopt);
  // The result has two layers. An empty outer one means that a Python exception is already set and
  // only has to be passed on; an error in the inner one is a refusal from run_geometry that still
  // has to be raised.
  auto result = run_interruptible(channel, [&] { return run_geometry(request, channel); });
  if (!result) return nullptr;
  if (!*result) return raise_refusal(result->error());
  return result_to_python(std::move(**result));
}

// The names are matched by position with the parameters of refine_tof_multibank_geometry, so both
// must change together. The macro covers the stretch from cycles to
// redistribution_use_uncertainty.
constexpr Parameter kParameters[] = {
    {"banks"}, {"lattice_phases"}, {"instrument_models"}, VELKARINTH_TOF_LEBAIL_CONTROL_PARAMETERS,
    {"geometry_damping"}, {"max_scaled_geometry_step"}, {"max_geometry_backtracks"}, {"unresolved_correlation"},
    {"execution"}, {"cancellation"}, {"checkpoint"}, {"progress"},
};
constexpr Signature kRefineGeometry{"_refine_tof_multibank_geometry", kParameters};

const FunctionRow refine_tof_multibank_geometry_row =
    function_row<kRefineGeometry, refine_tof_multibank_geometry>(
        "Refine one cell and each bank's instrument over several TOF banks with the interpreter lock released. "
        "Resumed from a checkpoint, cycles counts from the start of the first run, not from the checkpoint."
        VELKARINTH_PROGRESS_DOC);

}  // namespace

// The chain stops at the first failure and returns false. The classes come before the function
// because its arguments and its result are instances of them.
bool register_tof_multibank(PyObject* module) {
  return add_class(module, create_tof_lebail_bank_type) && add_class(module, create_tof_shared_lattice_phase_type) &&
         add_class(module, create_tof_bank_instrument_model_type) &&
         add_class(module, &CheckpointType::create_type) && add_function(module, refine_tof_multibank_geometry_row);
}

}  // namespace velkarinth::py
