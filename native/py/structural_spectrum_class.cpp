/*
 * Binds the prepared multi-wavelength spectrum to Python as a class whose instances hold the
 * engine object and their own contribution sets. The constructor copies and checks its arrays
 * once; each later call turns its pattern arguments into an engine input, attaches views of the
 * stored sets, runs the engine without the interpreter lock and converts the result. The grid copy
 * and the views live in the calling method's frame, because the input only refers to them. The
 * type must be created before an argument can be converted to a spectrum.
 */
#include "py/structural_spectrum_class.hpp"

#include <limits>
#include <vector>

#include "py/binding.hpp"
#include "py/class_support.hpp"
#include "py/component_contributions.hpp"
#include "py/execution_policy_class.hpp"
#include "py/native_class.hpp"
#include "py/structural_phase_class.hpp"
#include "py/structural_result.hpp"

namespace velkarinth::py {

namespace {

using engine::PreparedStructuralSpectrum;
using SpectrumInstance = Instance<NativeStructuralSpectrum>;

// Null until create_structural_spectrum_type has run; convert compares arguments against it.
PyTypeObject* spectrum_type = nullptr;

// Checks run from cheap to costly: the two spectrum arrays, the size arithmetic, the nine
// contribution arrays, and last the engine's own preparation. The base phase is only read, for its
// reflection count and its definition, and the new spectrum is prepared from that definition.
PyObject* create_spectrum(PyTypeObject* type, const PhaseArgument& base, const CastFloat64Array& wavelengths,
                          const CastFloat64Array& relative_intensities, const CastFloat64Array& c0,
                          const CastFloat64Array& c1, const CastFloat64Array& c2, const CastFloat64Array& c3,
                          const CastFloat64Array& c4, const CastFloat64Array& c5, const CastFloat64Array& c6,
                          const CastFloat64Array& c7, const CastFloat64Array& c8, std::uint64_t parameter_count,
                          const ExecutionPolicyArgument& execution) {
  const auto wavelength_view = bool_slice(wavelengths, "wavelengths_angstrom");
  if (!wavelength_view) return nullptr;
  // An owned copy, because the engine takes the wavelengths by move further down; the component
  // count is read from it before that.
  std::vector<double> owned_wavelengths(wavelength_view->begin(), wavelength_view->end());
  const auto intensity_view = bool_slice(relative_intensities, "relative_intensities");
  if (!intensity_view) return nullptr;
  const std::vector<double> owned_intensities(intensity_view->begin(), intensity_view->end());
  const std::size_t components = owned_wavelengths.size();
  const std::size_t reflections = base.phase->reflection_count();
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // Tests by division, so the test itself cannot wrap. The second product is formed only once the
  // first is known to fit, and the zero checks avoid dividing by zero. With 2 wavelengths, 50
  // reflections and 4 parameters the products are 100 and 400.
  if ((reflections != 0 && components > kMax / reflections) ||
      (parameter_count != 0 && components * reflections > kMax / parameter_count)) {
    return raise_value_error("component contribution size overflow");
  }
  // Two lengths are passed: components times reflections, and that product times the parameter
  // count for the derivative values. Both products were shown above not to overflow.
  auto arrays = copied_contribution_arrays({&c0, &c1, &c2, &c3, &c4, &c5, &c6, &c7, &c8}, components * reflections,
                                           components * reflections * parameter_count,
                                           "{} must contain {} flattened component values");
  if (!arrays) return nullptr;
  auto contributions = component_contributions(components, reflections, parameter_count, std::move(*arrays));
  if (!contributions) return nullptr;
  auto spectrum = PreparedStructuralSpectrum::create(base.phase->definition(), std::move(owned_wavelengths),
                                                     owned_intensities, *execution.policy);
  if (!spectrum) return raise_error(spectrum.error());
  // The engine object is held as shared and const, so calls on the instance can read it but not
  // change it.
  return create_instance(
      type, NativeStructuralSpectrum{std::make_shared<const PreparedStructuralSpectrum>(std::move(*spectrum)),
                                     std::move(*contributions)});
}

// The input of one call over the spectrum's own contribution sets; `grid`
// and `views` keep the grid's copy and the sets' views for the call.
std::optional<engine::StructuralSpectrumInput> spectrum_input(const NativeStructuralSpectrum& self,
                                                              const PatternCall& call, std::vector<double>& grid,
                                                              std::vector<profiles::CwContributionsView>& views) {
  // The call's own arguments are checked before any views are made, so a bad grid or geometry
  // returns early.
  auto input = pattern_input(call, grid);
  if (!input) return std::nullopt;
  views = contribution_views(self.contributions);
  input->contributions = views;
  return input;
}

// The grid and views are declared before the input so that they outlive it. Only the engine call
// runs unlocked; raising the error and building the tuple need the interpreter lock, so they stay
// outside the lambda.
PyObject* calculate(SpectrumInstance& self, VELKARINTH_PATTERN_CALL_PARAMETERS) {
  std::vector<double> grid;
  std::vector<profiles::CwContributionsView> views;
  const auto input = spectrum_input(self.native, VELKARINTH_PATTERN_CALL, grid, views);
  if (!input) return nullptr;
  auto result = without_interpreter_lock([&] { return self.native.spectrum->calculate(*input); });
  if (!result) return raise_error(result.error());
  return structural_pattern_to_numpy(std::move(*result));
}

// Takes the same path as calculate, but the engine also returns the Jacobian, which the dense
// converter shapes into a matrix.
PyObject* linearize(SpectrumInstance& self, VELKARINTH_PATTERN_CALL_PARAMETERS) {
  std::vector<double> grid;
  std::vector<profiles::CwContributionsView> views;
  const auto input = spectrum_input(self.native, VELKARINTH_PATTERN_CALL, grid, views);
  if (!input) return nullptr;
  auto result = without_interpreter_lock([&] { return self.native.spectrum->linearize(*input); });
  if (!result) return raise_error(result.error());
  return structural_pattern_dense_to_numpy(std::move(*result));
}

// The tangent is examined before the pattern arguments, so when both are bad the tangent's error
// is the one reported. Its length is not compared with the parameter count here.
PyObject* jvp(SpectrumInstance& self, const CastFloat64Array& tangent, VELKARINTH_PATTERN_CALL_PARAMETERS) {
  const auto direction = bool_slice(tangent, "tangent");
  if (!direction) return nullptr;
  std::vector<double> grid;
  std::vector<profiles::CwContributionsView> views;
  const auto input = spectrum_input(self.native, VELKARINTH_PATTERN_CALL, grid, views);
  if (!input) return nullptr;
  auto result = without_interpreter_lock([&] { return self.native.spectrum->jvp(*input, *direction); });
  if (!result) return raise_error(result.error());
  return structural_pattern_jvp_to_numpy(std::move(*result));
}

// The reverse counterpart of jvp: weights go in and a gradient comes out. They too are examined
// before the grid, and their length is not compared with it here.
PyObject* vjp(SpectrumInstance& self, const CastFloat64Array& sample_weights, VELKARINTH_PATTERN_CALL_PARAMETERS) {
  const auto weights = bool_slice(sample_weights, "sample_weights");
  if (!weights) return nullptr;
  std::vector<double> grid;
  std::vector<profiles::CwContributionsView> views;
  const auto input = spectrum_input(self.native, VELKARINTH_PATTERN_CALL, grid, views);
  if (!input) return nullptr;
  auto result = without_interpreter_lock([&] { return self.native.spectrum->vjp(*input, *weights); });
  if (!result) return raise_error(result.error());
  return structural_pattern_vjp_to_numpy(std::move(*result));
}

PyObject* component_count(PyObject* self, void*) {
  return PyLong_FromSize_t(native_of<NativeStructuralSpectrum>(self).spectrum->component_count());
}

// Sums over the stored contribution sets, so a reflection counts once for each component: 2
// wavelengths over 50 reflections give 100, not 50.
PyObject* reflection_count(PyObject* self, void*) {
  std::size_t total = 0;
  for (const auto& set : *native_of<NativeStructuralSpectrum>(self).contributions) total += set.reflection_count();
  return PyLong_FromSize_t(total);
}

// The order must match the parameters of create_spectrum after the type, since names and C++
// arguments are paired by position.
constexpr Parameter kConstructorParameters[] = {
    {"base"},
    {"wavelengths_angstrom"},
    {"relative_intensities"},
    VELKARINTH_CONTRIBUTION_PARAMETERS,
    {"execution"},
};
constexpr Signature kConstructor{"_StructuralSpectrum", kConstructorParameters};
constexpr Parameter kCallParameters[] = {VELKARINTH_PATTERN_CALL_NAMES};
// The leading name stands before the shared pattern names, just as the tangent precedes them in
// the signature of jvp; the weights of vjp follow the same rule.
constexpr Parameter kJvpParameters[] = {{"tangent"}, VELKARINTH_PATTERN_CALL_NAMES};
constexpr Parameter kVjpParameters[] = {{"sample_weights"}, VELKARINTH_PATTERN_CALL_NAMES};
constexpr Signature kCalculate{"calculate", kCallParameters, "_StructuralSpectrum"};
constexpr Signature kLinearize{"linearize", kCallParameters, "_StructuralSpectrum"};
constexpr Signature kJvp{"jvp", kJvpParameters, "_StructuralSpectrum"};
constexpr Signature kVjp{"vjp", kVjpParameters, "_StructuralSpectrum"};

}  // namespace

// Each failed step returns empty with the Python error already set, so callers just return null.
// The contributions field is left for the caller to fill.
std::optional<engine::StructuralSpectrumInput> pattern_input(const PatternCall& call, std::vector<double>& grid) {
  std::span<const double> grid_view;
  if (!owned_slice(call.x_deg, "x_deg", grid, grid_view)) return std::nullopt;
  auto correction = position_correction(call.zero_shift_deg, call.sample_displacement_mm, call.displace_x_micrometre,
                                        call.displace_y_micrometre, call.goniometer_radius_mm);
  if (!correction) return std::nullopt;
  // Two levels of optional: an empty outer one means an error was raised, while an empty inner one
  // means no axial correction was asked for. The inner value is what goes into the conditions.
  auto axial = fcj_ratios(call.fcj_sample_over_radius, call.fcj_detector_over_radius);
  if (!axial) return std::nullopt;
  engine::StructuralSpectrumInput input;
  input.x_deg = grid_view;
  // Filled by position, so this order must follow the instrument's field order.
  input.conditions.instrument = {call.wavelength_angstrom, call.u, call.v, call.w, call.x, call.y};
  input.conditions.position_correction = *correction;
  input.conditions.axial_geometry = *axial;
  input.conditions.support_fwhm = call.support_fwhm;
  // Set for every call, including plain calculate and calls without FCJ ratios.
  input.conditions.axial_derivatives = true;
  return input;
}

// The rows and tables are static because Python keeps pointers into method and property tables for
// as long as the type exists. Each table ends with a null entry that marks its end.
PyObject* create_structural_spectrum_type(PyObject*) {
  static const FunctionRow calculate_row = method_row<kCalculate, SpectrumInstance, calculate>("");
  static const FunctionRow linearize_row = method_row<kLinearize, SpectrumInstance, linearize>("");
  static const FunctionRow jvp_row = method_row<kJvp, SpectrumInstance, jvp>("");
  static const FunctionRow vjp_row = method_row<kVjp, SpectrumInstance, vjp>("");
  static PyMethodDef methods[] = {
      method_definition(calculate_row), method_definition(linearize_row), method_definition(jvp_row),
      method_definition(vjp_row),       {nullptr, nullptr, 0, nullptr},
  };
  // The null setters make both properties read-only.
  static PyGetSetDef properties[] = {
      {"component_count", component_count, nullptr, nullptr, nullptr},
      {"reflection_count", reflection_count, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  const ClassDefinition definition = native_class_definition<NativeStructuralSpectrum>(
      "velkarinth._core._StructuralSpectrum", &constructor_entry<kConstructor, create_spectrum>,
      docstring(kConstructor, "Native fixed-wavelength structural spectrum with owned contribution arrays."), methods,
      properties);
  return create_class(definition, spectrum_type);
}

// Stores a pointer into the Python object without taking a reference, so it holds only while the
// caller keeps the argument alive.
bool convert(PyObject* argument, const char* parameter, SpectrumArgument& out) {
  if (!is_instance_argument(argument, parameter, spectrum_type, "_StructuralSpectrum")) return false;
  out.spectrum = &native_of<NativeStructuralSpectrum>(argument);
  return true;
}

}  // namespace velkarinth::py
