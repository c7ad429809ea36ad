// _estimate_effective_profile: the effective CW profile of one pattern and
// one fixed phase by the estimator's ladder of Le Bail fits. The mode is
// checked before anything is copied; the arrays are copied with the
// interpreter lock held, the records, options and fits built and run
// without it.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/pattern_record.hpp"
#include "py/arrays.hpp"
#include "py/binding.hpp"
#include "py/class_support.hpp"
#include "py/execution_policy_class.hpp"
#include "py/interruptible.hpp"
#include "py/refinement_bindings.hpp"
#include "py/registry.hpp"
#include "py/rows.hpp"
#include "py/tof_conversions.hpp"
#include "workflows/estimators/profile_estimation.hpp"

namespace velkarinth::py {

namespace {

using workflows::ProfileEstimationResult;

// What the detached estimation owns besides the execution policy.
struct EstimationRequest {
  workflows::ProfileEstimationMode mode = workflows::ProfileEstimationMode::Automatic;
  // These vectors are copies owned by the request, so the solving thread never reads a NumPy
  // buffer that Python code could change meanwhile.
  std::vector<double> x_deg;
  std::vector<double> observed_y;
  // An absent optional stays distinct from an empty array: the pattern record is told that there
  // is no uncertainty, not given one of length zero. The mask works the same way.
  std::optional<std::vector<double>> uncertainty;
  std::optional<model::PatternMask> mask;
  std::vector<double> background_y;
  profiles::ConstantWavelengthInstrument instrument{};
  workflows::LeBailPhase phase;
  // The zeros from here on are not working defaults; estimate_effective_profile overwrites each
  // control with its Python argument. A new control needs a field here, a function argument with
  // its name in kParameters, the assignment, and its use in estimate.
  double minimum_relative_rwp_improvement = 0.0;
  double minimum_absolute_rwp_improvement = 0.0;
  double maximum_absolute_correlation = 0.0;
  std::uint64_t max_iterations = 0;
  std::uint64_t min_iterations = 0;
  double intensity_tolerance = 0.0;
  double rwp_tolerance = 0.0;
  double redistribution_damping = 0.0;
  double minimum_calculated = 0.0;
  double initial_intensity_floor = 0.0;
  bool use_uncertainty = false;
  double profile_damping = 0.0;
  double max_scaled_parameter_step = 0.0;
  std::uint64_t max_profile_backtracks = 0;
  double unresolved_correlation = 0.0;
  bool diagnose_rank_deficiency = false;
  double support_fwhm = 0.0;
};

// On the solving thread; `cancellation` reaches every fit.
std::expected<ProfileEstimationResult, Refusal> estimate(EstimationRequest request,
                                                             execution::ExecutionPolicy policy,
                                                             const workflows::CancellationToken& cancellation) {
  // The checks run in a fixed order: pattern, phase, input, Le Bail options, profile controls,
  // estimation options. The first failure is the one reported, and no fit starts until all have
  // passed. The moves empty the request's pattern arrays, so later steps may read only the phase
  // and the scalars.
  auto pattern = model::PatternRecord::create(std::move(request.x_deg), std::move(request.observed_y),
                                              std::move(request.uncertainty), std::move(request.mask),
                                              std::move(request.background_y));
  if (!pattern) return message_failure(pattern.error());
  // Checked while the request still owns the phase, which the next statement moves into the input.
  if (auto valid = request.phase.validate(); !valid) return message_failure(valid.error());
  auto input =
      workflows::ProfileEstimationInput::create(std::move(*pattern), request.instrument, std::move(request.phase));
  if (!input) return message_failure(input.error());
  // The arguments go by position and many share a type, so a swapped pair would compile. The order
  // also differs from the request's fields: the profile controls are left out here and follow in
  // the next step.
  auto lebail = workflows::LeBailOptions::create(
      request.max_iterations, request.min_iterations, request.intensity_tolerance, request.rwp_tolerance,
      request.redistribution_damping, request.minimum_calculated, request.initial_intensity_floor,
      request.use_uncertainty, request.unresolved_correlation, request.diagnose_rank_deficiency,
      request.support_fwhm, std::move(policy));
  if (!lebail) return message_failure(lebail.error());
  // Consumes lebail and returns the options with the profile controls added; from here on only
  // controlled may be used.
  auto controlled = std::move(*lebail).with_profile_controls(request.profile_damping,
                                                             request.max_scaled_parameter_step,
                                                             request.max_profile_backtracks);
  if (!controlled) return message_failure(controlled.error());
  // The second argument is fixed at false, and no Python parameter reaches it.
  auto options = workflows::ProfileEstimationOptions::create(
      request.mode, false, std::move(*controlled), request.minimum_relative_rwp_improvement,
      request.minimum_absolute_rwp_improvement, request.maximum_absolute_correlation);
  if (!options) return message_failure(options.error());
  // Set on the finished options because create takes no token. It has to be in place before the
  // estimator starts, or an interrupt could not stop the fits.
  options->cancellation = cancellation;
  auto result = workflows::estimate_effective_profile(*input, *options);
  if (!result) return message_failure(result.error());
  return std::move(*result);
}

// One dictionary per stage in the order of the result. Stages that were not accepted are listed
// too, marked by "accepted" and explained by "decision".
PyObject* stages_to_python(const std::vector<workflows::ProfileEstimationStage>& stages) {
  Ref list(PyList_New(Py_ssize_t(stages.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < stages.size(); ++i) {
    const workflows::ProfileEstimationStage& stage = stages[i];
    PyObject* entry =
        ResultDict()
            .add("kind", unicode_text(workflows::name(stage.kind)))
            .add("instrument_parameters", string_list(stage.instrument_parameters))
            .add("accepted", PyBool_FromLong(stage.accepted ? 1 : 0))
            .add("decision", unicode_text(stage.decision))
            .add_float("rwp", stage.rwp)
            .add("maximum_absolute_correlation", stage.maximum_absolute_correlation
                                                     ? PyFloat_FromDouble(*stage.maximum_absolute_correlation)
                                                     : Py_NewRef(Py_None))
            .build();
    if (entry == nullptr) return nullptr;
    // The list takes over the reference to entry. If a later stage fails, releasing the list also
    // frees the entries already placed.
    PyList_SetItem(list.get(), Py_ssize_t(i), entry);
  }
  return list.release();
}

PyObject* result_to_python(ProfileEstimationResult&& result) {
  // Both names are references into result, which must stay alive until the dictionary is built.
  // Only calculated_y is moved out below, so the numbers read through them are unaffected.
  const profiles::ConstantWavelengthInstrument& instrument = result.instrument;
  const workflows::ResidualEvaluation& statistics = result.lebail.statistics;
  // The keys "x_deg" and "y_deg" hold the instrument's x_width_deg and y_width_deg. They are not
  // the pattern's axis, although the Python argument x_deg is.
  return ResultDict()
      .add_float("wavelength_angstrom", instrument.wavelength_angstrom)
      .add_float("u_deg2", instrument.u_deg2)
      .add_float("v_deg2", instrument.v_deg2)
      .add_float("w_deg2", instrument.w_deg2)
      .add_float("x_deg", instrument.x_width_deg)
      .add_float("y_deg", instrument.y_width_deg)
      .add("active_parameters", string_list(result.active_parameters))
      .add_float("rwp", statistics.rwp)
      .add_float("rp", statistics.rp)
      .add_float("chi_square", statistics.chi_square)
      .add("termination_reason", unicode_text(workflows::name(result.lebail.termination_reason)))
      .add("warnings", string_list(result.warnings))
      .add("calculated_y", adopt_array(std::move(result.lebail.calculation.calculated_y)))
      .add("integrated_intensity",
           intensity_array(result.lebail.reflection_intensities, &workflows::ReflectionIntensity::intensity))
      .add("stages", stages_to_python(result.stages))
      .build();
}

PyObject* estimate_effective_profile(
    const Float64Array& x_deg, const Float64Array& observed_y, const std::optional<Float64Array>& uncertainty,
    const std::optional<BoolArray>& mask, const Float64Array& background_y, double wavelength_angstrom,
    double u_deg2, double v_deg2, double w_deg2, double x_width_deg, double y_width_deg, const Text& phase_id,
    const Text& phase_name, const TextSequence& reflection_ids, const Int64Matrix& hkl,
    const Float64Array& d_spacing_angstrom, const Float64Array& two_theta_deg,
    const Float64Array& integrated_intensity, double phase_scale, const Text& mode,
    double minimum_relative_rwp_improvement, double minimum_absolute_rwp_improvement,
    double maximum_absolute_correlation, std::uint64_t max_iterations, std::uint64_t min_iterations,
    double intensity_tolerance, double rwp_tolerance, double redistribution_damping, double minimum_calculated,
    double initial_intensity_floor, Flag use_uncertainty, double profile_damping, double max_scaled_parameter_step,
    std::uint64_t max_profile_backtracks, double unresolved_correlation, Flag diagnose_rank_deficiency,
    double support_fwhm, const ExecutionPolicyArgument& execution) {
  EstimationRequest request;
  // Looked up before the arrays are copied, so a mistyped mode costs no copying. The message
  // spells out the accepted names by hand and has to change along with them.
  const auto found = workflows::find_profile_estimation_mode(mode.value);
  if (!found) return raise_value_error("mode must be 'w_only', 'uvw', 'uvwxy', or 'automatic'");
  request.mode = *found;
  // An alias into the request: the copies and assignments through phase fill the object that
  // estimate later moves into its input.
  workflows::LeBailPhase& phase = request.phase;
  // The chain stops at the first array that cannot be copied, and nullptr tells Python that an
  // exception is set. All copying happens here, with the interpreter lock held.
  if (!copy_array(x_deg, request.x_deg) || !copy_array(observed_y, request.observed_y) ||
      !copy_array(uncertainty, request.uncertainty) || !copy_array(mask, request.mask) ||
      !copy_array(background_y, request.background_y) || !copy_array(d_spacing_angstrom, phase.d_spacing_angstrom) ||
      !copy_array(two_theta_deg, phase.two_theta_deg) || !copy_array(integrated_intensity, phase.intensities)) {
    return nullptr;
  }
  auto rows = miller_rows(hkl);
  if (!rows) return nullptr;
  phase.hkl = std::move(*rows);
  // Owned strings, so the detached run does not depend on the buffers behind the Python arguments.
  phase.phase_id = std::string(phase_id.value);
  phase.name = std::string(phase_name.value);
  phase.reflection_ids = reflection_ids.values;
  phase.scale = phase_scale;
  // Filled by position: wavelength, u, v, w, then the x and y widths. Five of the six values
  // describe the profile and all are doubles, so a wrong order would compile and merely give a
  // different profile.
  request.instrument = {wavelength_angstrom, u_deg2, v_deg2, w_deg2, x_width_deg, y_width_deg};
  request.minimum_relative_rwp_improvement = minimum_relative_rwp_improvement;
  request.minimum_absolute_rwp_improvement = minimum_absolute_rwp_improvement;
  request.maximum_absolute_correlation = maximum_absolute_correlation;
  request.max_iterations = max_iterations;
  request.min_iterations = min_iterations;
  request.intensity_tolerance = intensity_tolerance;
  request.rwp_tolerance = rwp_tolerance;
  request.redistribution_damping = redistribution_damping;
  request.minimum_calculated = minimum_calculated;
  request.initial_intensity_floor = initial_intensity_floor;
  request.use_uncertainty = use_uncertainty.value;
  request.profile_damping = profile_damping;
  request.max_scaled_parameter_step = max_scaled_parameter_step;
  request.max_profile_backtracks = max_profile_backtracks;
  request.unresolved_correlation = unresolved_correlation;
  request.diagnose_rank_deficiency = diagnose_rank_deficiency.value;
  request.support_fwhm = support_fwhm;
  // Private: only an interrupt while the caller waits requests it.
  const workflows::CancellationToken token;
  // The callable captures this frame by reference, so request, execution and token must outlive
  // the run. It moves the request away and can therefore be called only once; the execution policy
  // is copied from the argument.
  auto result =
      run_interruptible(token, [&](LockedCalls&) { return estimate(std::move(request), *execution.policy, token); });
  // An empty outer result means the run gave no outcome to convert; a refusal inside it is raised
  // as an exception. That is why the success path dereferences twice, once for each layer.
  if (!result) return nullptr;
  if (!*result) return raise_refusal(result->error());
  return result_to_python(std::move(**result));
}

// Listed in exactly the order of estimate_effective_profile's arguments. Many neighbours are
// doubles, so inserting a name in the wrong place could pair values with the wrong controls
// without a type error.
constexpr Parameter kParameters[] = {
    {"x_deg"},
    {"observed_y"},
    {"uncertainty"},
    {"mask"},
    {"background_y"},
    {"wavelength_angstrom"},
    {"u_deg2"},
    {"v_deg2"},
    {"w_deg2"},
    {"x_width_deg"},
    {"y_width_deg"},
    {"phase_id"},
    {"phase_name"},
    {"reflection_ids"},
    {"hkl"},
    {"d_spacing_angstrom"},
    {"two_theta_deg"},
    {"integrated_intensity"},
    {"phase_scale"},
    {"mode"},
    {"minimum_relative_rwp_improvement"},
    {"minimum_absolute_rwp_improvement"},
    {"maximum_absolute_correlation"},
    {"max_iterations"},
    {"min_iterations"},
    {"intensity_tolerance"},
    {"rwp_tolerance"},
    {"redistribution_damping"},
    {"minimum_calculated"},
    {"initial_intensity_floor"},
    {"use_uncertainty"},
    {"profile_damping"},
    {"max_scaled_parameter_step"},
    {"max_profile_backtracks"},
    {"unresolved_correlation"},
    {"diagnose_rank_deficiency"},
    {"support_fwhm"},
    {"execution"},
};
constexpr Signature kEstimateEffectiveProfile{"_estimate_effective_profile", kParameters};

const FunctionRow estimate_effective_profile_row =
    function_row<kEstimateEffectiveProfile, estimate_effective_profile>("");

}  // namespace

// The one way into this file from outside: everything else sits in the unnamed namespace, and
// Python reaches it through the row added here.
bool register_profile_estimation(PyObject* module) { return add_function(module, estimate_effective_profile_row); }

}  // namespace velkarinth::py
