/*
 * Builds the phase and bank objects that a structural TOF refinement takes as arguments, and lends
 * them to it. Each constructor converts its Python arguments step by step, returns null with an
 * exception set at the first bad one, and moves the finished parts into a new instance that owns
 * its data. The type pointers are shared state: the create functions hand them to create_class,
 * and the convert functions compare arguments with them, so the types must be registered before
 * any function borrows an instance.
 */
#include "py/arrays.hpp"
#include "py/tof_structural_classes.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "profiles/cw_contributions.hpp"
#include "py/binding.hpp"
#include "py/errors.hpp"
#include "py/structural_phase_class.hpp"
#include "py/tof_conversions.hpp"
#include "workflows/refinement/parameters.hpp"

namespace velkarinth::py {

namespace {

using workflows::RietveldPhase;
using workflows::StructuralTofBank;

// Null until the create functions below have run; convert needs them to recognise its arguments.
PyTypeObject* phase_type = nullptr;
PyTypeObject* bank_type = nullptr;

// Derives a new phase from an existing one: the structure comes from base, the phase ID, name and
// site IDs from the caller.
PyObject* create_phase(PyTypeObject* type, const PhaseArgument& base, const Text& phase_id, const Text& name,
                       const TextSequence& site_ids) {
  // A copy, so moving it into the new phase leaves the base object as it was.
  engine::StructuralPhaseDefinition definition = base.phase->definition();
  auto id = record_id(std::string(phase_id.value));
  if (!id) return nullptr;
  auto sites = record_ids(site_ids);
  if (!sites) return nullptr;
  // Read before the definition is moved away. Function arguments have no fixed order of
  // evaluation, so asking for the size inside the call below could find an already emptied list.
  const std::size_t reflections = definition.hkl.size();
  // The contributions are neutral, one for each reflection of the base, so nothing the base phase
  // carried besides its definition enters the TOF model.
  auto phase = RietveldPhase::new_with_site_ids(std::move(*id), std::string(name.value), std::move(*sites),
                                                std::move(definition),
                                                profiles::OwnedCwContributions::neutral(reflections));
  if (!phase) return raise_error(phase.error());
  return create_instance(type, NativeStructuralTofPhase{std::move(*phase), {}});
}

// Empty with ValueError set for an unknown name. The angle matters just for the Lorentz model; the
// neutral one ignores it.
std::optional<crystallography::IntegratedIntensityCorrectionModel> correction_model(std::string_view name,
                                                                                    double two_theta_deg) {
  if (name == "neutral") return crystallography::IntegratedIntensityCorrectionModel::neutral();
  if (name == "time_of_flight_neutron_lorentz") {
    return crystallography::IntegratedIntensityCorrectionModel::time_of_flight_neutron_lorentz(two_theta_deg);
  }
  raise_value_error("correction must be 'neutral' or 'time_of_flight_neutron_lorentz'");
  return std::nullopt;
}

PyObject* create_bank(PyTypeObject* type, const Text& bank_id, const Float64Array& tof_us,
                      const Float64Array& observed_y, const std::optional<Float64Array>& uncertainty,
                      const std::optional<BoolArray>& mask, const Float64Array& fixed_background_y,
                      const RealSequence& instrument_values, double two_theta_deg, const Text& correction,
                      double scale, double scale_lower, double scale_upper, Flag refine_scale,
                      const std::optional<RealSequence>& background_coefficients, const Text& background_id,
                      Flag refine_background, const Sequence<InstrumentBound>& instrument_bounds) {
  // The arrays are copied here, so later changes to the caller's NumPy arrays do not reach the
  // bank.
  TofPatternArrays arrays;
  if (!copy_pattern_arrays(tof_us, observed_y, uncertainty, mask, fixed_background_y, arrays)) return nullptr;
  auto pattern = tof_pattern(std::move(arrays));
  if (!pattern) return raise_refusal(pattern.error());
  // Checked before the correction model is built from the angle, and also for the neutral
  // correction, because the bank stores the angle either way. Both ends are excluded: 90.0 passes,
  // 0.0 and 180.0 are refused.
  if (!(std::isfinite(two_theta_deg) && two_theta_deg > 0.0 && two_theta_deg < 180.0)) {
    return raise_value_error("TOF bank two_theta_deg must be finite and strictly within (0, 180)");
  }
  auto model = correction_model(correction.value, two_theta_deg);
  if (!model) return nullptr;
  std::optional<workflows::TofChebyshevBackground> background;
  // Without coefficients the bank has no fitted background and background_id is not looked at.
  // With them, the pattern must already exist, since the background is built against it.
  if (background_coefficients) {
    auto built = tof_background(std::string(background_id.value), background_coefficients->values, *pattern);
    if (!built) return raise_refusal(built.error());
    background = std::move(*built);
  }
  auto bounds = tof_instrument_bounds(instrument_bounds);
  if (!bounds) return nullptr;
  auto id = record_id(std::string(bank_id.value));
  if (!id) return nullptr;
  // Two separate checks: first that the sequence can be read as a set of coefficients, then that
  // these values make a valid instrument.
  const auto coefficients = tof_coefficients(instrument_values.values);
  if (!coefficients) return raise_refusal(coefficients.error());
  const auto instrument = profiles::TofInstrument::from_values(*coefficients);
  if (!instrument) return raise_error(instrument.error());
  // Written as a negation so that NaN is refused too, since any comparison with NaN is false.
  // Equal bounds such as 1.0 and 1.0 pass.
  if (!(scale_lower <= scale_upper)) return raise_error(workflows::ParameterError::invalid_bounds());
  // Filled by position, so the order must follow the members of StructuralTofBank. The trailing
  // empty braces are the fresh borrow state.
  return create_instance(type, NativeStructuralTofBank{StructuralTofBank{std::move(*id), std::move(*pattern),
                                                                         *instrument, two_theta_deg, *model, scale,
                                                                         {scale_lower, scale_upper}, refine_scale.value,
                                                                         std::move(background), refine_background.value,
                                                                         std::move(*bounds)},
                                                       {}});
}

// The ID is printed with %R, which quotes and escapes it, for example <_StructuralTofPhase
// phase_id='a' sites=2>. The Ref keeps the string alive until the text is built.
PyObject* phase_representation(PyObject* self) {
  const RietveldPhase& phase = native_of<NativeStructuralTofPhase>(self).phase;
  Ref id(unicode_text(phase.phase_id().text()));
  if (!id) return nullptr;
  return PyUnicode_FromFormat("<_StructuralTofPhase phase_id=%R sites=%zu>", id.get(), phase.site_ids().size());
}

PyObject* bank_representation(PyObject* self) {
  const StructuralTofBank& bank = native_of<NativeStructuralTofBank>(self).bank;
  Ref id(unicode_text(bank.bank_id.text()));
  if (!id) return nullptr;
  return PyUnicode_FromFormat("<_StructuralTofBank bank_id=%R samples=%zu>", id.get(), bank.pattern.sample_count());
}

constexpr Parameter kPhaseParameters[] = {{"base"}, {"phase_id"}, {"name"}, {"site_ids"}};
constexpr Signature kPhase{"_StructuralTofPhase", kPhaseParameters};
// The pattern macro stands for the names between bank_id and two_theta_deg in create_bank; the
// order must stay the same in both.
constexpr Parameter kBankParameters[] = {
    {"bank_id"},     VELKARINTH_TOF_PATTERN_PARAMETERS, {"two_theta_deg"},           {"correction"},
    {"scale"},       {"scale_lower"},                   {"scale_upper"},             {"refine_scale"},
    {"background_coefficients"}, {"background_id"},     {"refine_background"},       {"instrument_bounds"},
};
constexpr Signature kBank{"_StructuralTofBank", kBankParameters};

}  // namespace

// The module is not needed, but the parameter keeps the signature that add_class calls.
PyObject* create_structural_tof_phase_type(PyObject*) {
  const ClassDefinition definition = native_class_definition<NativeStructuralTofPhase>(
      "velkarinth._core._StructuralTofPhase", &constructor_entry<kPhase, create_phase>,
      docstring(kPhase, "One owned neutral unit-scale neutron phase for structural TOF."), nullptr, nullptr,
      &phase_representation);
  return create_class(definition, phase_type);
}

PyObject* create_structural_tof_bank_type(PyObject*) {
  const ClassDefinition definition = native_class_definition<NativeStructuralTofBank>(
      "velkarinth._core._StructuralTofBank", &constructor_entry<kBank, create_bank>,
      docstring(kBank, "One owned bank-local structural TOF request."), nullptr, nullptr, &bank_representation);
  return create_class(definition, bank_type);
}

// Overloads chosen by the type of out, so the argument machinery finds the right class for each
// parameter.
bool convert(PyObject* argument, const char* parameter, StructuralTofPhaseArgument& out) {
  return borrow_instance(argument, parameter, phase_type, "_StructuralTofPhase", out);
}

bool convert(PyObject* argument, const char* parameter, StructuralTofBankArgument& out) {
  return borrow_instance(argument, parameter, bank_type, "_StructuralTofBank", out);
}

}  // namespace velkarinth::py
