/*
 * Turns the constructor's Python arguments into native parts and stores them as one request that
 * refinements and saves can read in place. Conversion runs in stages: arrays become a pattern, the
 * pattern joins the instrument, corrections and phases in an input, and then selection,
 * constraints, options and covariance settings follow. A refused stage returns at once, so the
 * instance is created only after the last one has passed. The two setters work on a copy, validate
 * it and only then replace the stored part, which leaves the request unchanged on failure.
 */
#include "py/rietveld_request_class.hpp"

#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "py/binding.hpp"
#include "py/class_support.hpp"
#include "py/errors.hpp"
#include "py/execution_policy_class.hpp"
#include "py/rietveld_conversions.hpp"
#include "py/rietveld_model_classes.hpp"
#include "py/structural_phase_class.hpp"

// The constructor's parameters, in their order.
#define VELKARINTH_RIETVELD_REQUEST_PARAMETERS                                                                   \
  {"x_deg"}, {"observed_y"}, {"uncertainty"}, {"mask"}, {"fixed_background_y"}, {"wavelength_angstrom"},         \
      {"u_deg2"}, {"v_deg2"}, {"w_deg2"}, {"x_width_deg"}, {"y_width_deg"}, {"zero_shift_deg"},                  \
      {"sample_displacement_mm"}, {"displace_x_micrometre"}, {"displace_y_micrometre"},                          \
      {"goniometer_radius_mm"}, {"fcj_sample_over_radius"}, {"fcj_detector_over_radius"}, {"background"},        \
      {"phases"}, {"phase_scale"}, {"lattice"}, {"coordinates"}, {"occupancy"}, {"u_iso"},                       \
      {"instrument_parameters"}, {"refine_background"}, {"sample_physics"}, {"constraints"}, {"execution"},      \
      {"max_iterations"}, {"max_evaluations"}, {"max_runtime_seconds"}, {"max_consecutive_rejections"},          \
      {"min_iterations"}, {"objective_tolerance"}, {"parameter_tolerance"}, {"initial_damping"},                 \
      {"damping_increase"}, {"damping_decrease"}, {"cg_tolerance"}, {"max_cg_iterations"},                       \
      {"max_scaled_parameter_step"}, {"max_backtracks"}, {"use_uncertainty"}, {"support_fwhm"},                  \
      {"estimate_covariance"}, {"max_covariance_parameters"}, {"unresolved_correlation"}

namespace velkarinth::py {

namespace {

using RequestInstance = Instance<NativeRietveldRequest>;

// Appends the array's elements to out, so callers pass an empty vector. A false return means a
// Python exception is pending and the caller has only to return null.
template <class Array, class T>
bool copied(const Array& array, const char* name, std::vector<T>& out) {
  const auto view = bool_slice(array, name);
  if (!view) return false;
  out.reserve(view->size());
  for (const auto& element : *view) {
    // Mask elements are reduced to 0 or 1: a stored byte of 255 becomes 1, and 0 stays 0. Other
    // element types are copied as they are.
    if constexpr (std::is_same_v<T, std::uint8_t>) {
      out.push_back(element.value != 0 ? 1 : 0);
    } else {
      out.push_back(element);
    }
  }
  return true;
}

// The C++ parameters are matched to the names in kParameters by position, so a new argument needs
// the same place in both lists. Many neighbours are plain doubles, and two of them swapped would
// still compile.
PyObject* create_request(
    PyTypeObject* type, const Float64Array& x_deg, const Float64Array& observed_y,
    const std::optional<Float64Array>& uncertainty, const std::optional<BoolArray>& mask,
    const Float64Array& fixed_background_y, double wavelength_angstrom, double u_deg2, double v_deg2, double w_deg2,
    double x_width_deg, double y_width_deg, double zero_shift_deg, std::optional<double> sample_displacement_mm,
    std::optional<double> displace_x_micrometre, std::optional<double> displace_y_micrometre,
    std::optional<double> goniometer_radius_mm, std::optional<double> fcj_sample_over_radius,
    std::optional<double> fcj_detector_over_radius, const std::optional<RietveldBackgroundArgument>& background,
    const ListArgument& phases, Flag phase_scale, Flag lattice, Flag coordinates, Flag occupancy, Flag u_iso,
    const TextSequence& instrument_parameter_names, Flag refine_background, Flag sample_physics,
    const ListArgument& constraints, const ExecutionPolicyArgument& execution, std::uint64_t max_iterations,
    std::uint64_t max_evaluations, std::optional<double> max_runtime_seconds,
    std::uint64_t max_consecutive_rejections, std::uint64_t min_iterations, double objective_tolerance,
    double parameter_tolerance, double initial_damping, double damping_increase, double damping_decrease,
    double cg_tolerance, std::uint64_t max_cg_iterations, double max_scaled_parameter_step,
    std::uint64_t max_backtracks, Flag use_uncertainty, double support_fwhm, Flag estimate_covariance,
    std::uint64_t max_covariance_parameters, double unresolved_correlation) {
  std::vector<double> grid, observed, background_y;
  std::optional<std::vector<double>> sigma;
  std::optional<model::PatternMask> flags;
  if (!copied(x_deg, "x_deg", grid) || !copied(observed_y, "observed_y", observed)) return nullptr;
  // emplace makes the vector inside the optional before it is filled. An omitted uncertainty
  // therefore stays nullopt, while an empty array arrives as a present vector of length zero, and
  // PatternRecord::create can tell the two apart.
  if (uncertainty && !copied(*uncertainty, "uncertainty", sigma.emplace())) return nullptr;
  if (mask && !copied(*mask, "mask", flags.emplace())) return nullptr;
  if (!copied(fixed_background_y, "fixed_background_y", background_y)) return nullptr;
  // The five vectors are moved in and must not be read after this call; the grid is reached later
  // through input.pattern.
  auto pattern = model::PatternRecord::create(std::move(grid), std::move(observed), std::move(sigma),
                                              std::move(flags), std::move(background_y));
  if (!pattern) return raise_error(pattern.error());
  // Filled by position, with no check of its own at this point; the values are first handed to a
  // validating call in RietveldInput::create.
  const profiles::ConstantWavelengthInstrument instrument{wavelength_angstrom, u_deg2,      v_deg2,
                                                          w_deg2,              x_width_deg, y_width_deg};
  auto correction = position_correction(zero_shift_deg, sample_displacement_mm, displace_x_micrometre,
                                        displace_y_micrometre, goniometer_radius_mm);
  if (!correction) return nullptr;
  // The test below is for a refused pair of ratios. What *axial holds is passed on whole, because
  // an axial geometry is optional in the input.
  auto axial = fcj_ratios(fcj_sample_over_radius, fcj_detector_over_radius);
  if (!axial) return nullptr;
  std::vector<workflows::RietveldPhase> phase_list;
  // Filled together with the phases but kept out of the input: the bounds go into the request
  // beside the selection. An entry may be empty, for a phase without bounds.
  std::vector<std::optional<workflows::LatticeBounds>> bounds;
  if (!copy_rietveld_phases(phases, "phases", phase_list, bounds)) return nullptr;
  // Only the background can be set at construction. A fixed spectrum is attached afterwards
  // through set_fixed_spectrum.
  workflows::RietveldInputExtras extras;
  if (background) extras.background = background->native->model;
  auto input = workflows::RietveldInput::create(std::move(*pattern), instrument, *axial, std::move(*correction),
                                                std::move(phase_list), std::move(extras));
  if (!input) return raise_error(input.error());
  // The C++ parameter carries a longer name than its Python keyword, since one called
  // instrument_parameters would hide this function.
  auto instrument_list = instrument_parameters(instrument_parameter_names.values);
  if (!instrument_list) return nullptr;
  // The five phase flags are named because they are all bools; designated initialisers must also
  // keep the order in which the members are declared.
  auto selection = workflows::RietveldParameterSelection::create(
      {.phase_scale = phase_scale.value,
       .lattice = lattice.value,
       .coordinates = coordinates.value,
       .occupancy = occupancy.value,
       .u_iso = u_iso.value},
      std::move(*instrument_list), refine_background.value, sample_physics.value);
  if (!selection) return raise_error(selection.error());
  auto constraint_list = copy_rietveld_constraints(constraints, "constraints");
  if (!constraint_list) return nullptr;
  // Sixteen values matched to members by position, so their order here is part of the contract
  // with refinement_options. The execution policy is passed separately and ends up inside the
  // resulting options.
  auto options = refinement_options(
      *execution.policy,
      {max_iterations, max_evaluations, max_runtime_seconds, max_consecutive_rejections, min_iterations,
       objective_tolerance, parameter_tolerance, initial_damping, damping_increase, damping_decrease, cg_tolerance,
       max_cg_iterations, max_scaled_parameter_step, max_backtracks, use_uncertainty.value, support_fwhm});
  if (!options) return nullptr;
  auto covariance =
      covariance_options(estimate_covariance.value, max_covariance_parameters, unresolved_correlation);
  if (!covariance) return nullptr;
  // The inner braces follow the member order of RietveldRequest: input, selection, lattice bounds,
  // constraints, options, covariance. The trailing empty braces give the new instance its own
  // BorrowState in its initial state.
  return create_instance(type, NativeRietveldRequest{{std::move(*input), std::move(*selection), std::move(bounds),
                                                      std::move(*constraint_list), std::move(*options),
                                                      std::move(*covariance)},
                                                     {}});
}

// Receives the native part, not the instance, because exclusive_method_row deals with the borrow.
// A running refinement holds a shared borrow, so the call fails then instead of changing the input
// under the solver.
PyObject* set_fixed_spectrum(NativeRietveldRequest& self, const RealSequence& wavelengths,
                             const RealSequence& weights) {
  workflows::RietveldInput input = self.request.input;
  auto spectrum = model::FixedWavelengthSpectrum::create(wavelengths.values, weights.values);
  if (!spectrum) return raise_error(spectrum.error());
  input.fixed_spectrum = std::move(*spectrum);
  // The spectrum was valid by itself, but it was assigned straight to a member and so bypassed
  // RietveldInput::create. The whole input is checked again before it replaces the stored one.
  if (auto valid = input.validate(); !valid) return raise_error(valid.error());
  self.request.input = std::move(input);
  Py_RETURN_NONE;
}

// Checks twice: the accuracy alone, then the complete options that contain it. Only
// calculation.accuracy differs from the stored options, so limits, tolerances and the execution
// policy's pool carry over.
PyObject* set_profile_accuracy(NativeRietveldRequest& self, Flag fast_fcj, std::optional<double> tail_area_tolerance) {
  const profiles::ProfileAccuracy accuracy{fast_fcj.value, tail_area_tolerance};
  if (auto valid = accuracy.validate(); !valid) return raise_error(valid.error());
  workflows::RietveldRefinementOptions options = self.request.options;
  options.calculation.accuracy = accuracy;
  if (auto valid = options.validate(); !valid) return raise_error(valid.error());
  self.request.options = std::move(options);
  Py_RETURN_NONE;
}

// The ids go through a Python list so that %R can quote them: three points and phases a and b give
// <_RietveldRequest points=3 phases=['a', 'b']>. %R only borrows the list, and Ref releases it on
// return.
PyObject* representation(PyObject* self) {
  const workflows::RietveldInput& input = native_of<NativeRietveldRequest>(self).request.input;
  std::vector<std::string> ids;
  ids.reserve(input.phases.size());
  for (const workflows::RietveldPhase& phase : input.phases) ids.push_back(phase.phase_id().text());
  Ref list(string_list(ids));
  if (!list) return nullptr;
  return PyUnicode_FromFormat("<_RietveldRequest points=%zu phases=%R>", input.pattern.x_deg().size(), list.get());
}

constexpr Parameter kParameters[] = {VELKARINTH_RIETVELD_REQUEST_PARAMETERS};
constexpr Signature kConstructor{"_RietveldRequest", kParameters};
constexpr Parameter kSpectrumParameters[] = {{"wavelengths"}, {"weights"}};
constexpr Signature kSetFixedSpectrum{"set_fixed_spectrum", kSpectrumParameters, "_RietveldRequest"};
constexpr Parameter kAccuracyParameters[] = {{"fast_fcj"}, {"tail_area_tolerance"}};
constexpr Signature kSetProfileAccuracy{"set_profile_accuracy", kAccuracyParameters, "_RietveldRequest"};

}  // namespace

PyObject* create_rietveld_request_type(PyObject*) {
  // Catches a name added to or dropped from the macro without a deliberate change of this count.
  static_assert(std::size(kParameters) == 49);
  // The rows and the method table are static because CPython keeps pointers to the method entries
  // for as long as the type exists. The null entry marks the table's end.
  static const FunctionRow spectrum_row =
      exclusive_method_row<kSetFixedSpectrum, NativeRietveldRequest, set_fixed_spectrum>(
          "Attach a validated fixed spectrum before refinement or serialization.");
  static const FunctionRow accuracy_row =
      exclusive_method_row<kSetProfileAccuracy, NativeRietveldRequest, set_profile_accuracy>("");
  static PyMethodDef methods[] = {method_definition(spectrum_row), method_definition(accuracy_row),
                                   method_definition(rietveld_refine_row()),
                                   method_definition(rietveld_save_project_row()), {nullptr, nullptr, 0, nullptr}};
  static PyTypeObject* request_type = nullptr;
  const ClassDefinition definition{
      "velkarinth._core._RietveldRequest",
      sizeof(RequestInstance),
      &constructor_entry<kConstructor, create_request>,
      &destroy_instance<NativeRietveldRequest>,
      docstring(kConstructor, "Complete owned native request assembled by the Python adapter."),
      methods,
      nullptr,
      &representation,
  };
  return create_class(definition, request_type);
}

}  // namespace velkarinth::py
