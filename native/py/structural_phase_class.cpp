/*
 * Wraps one prepared structural phase as an immutable Python object and runs its pattern, dense
 * derivative and forward and reverse derivative product calls. The constructor checks and copies
 * its arrays into a definition, from which the engine prepares the phase. Each call gathers its
 * arguments in a `PhaseCall`, which `phase_input` checks and turns into an engine input over
 * private copies; `stoppable` then runs the engine without the interpreter lock, and the result
 * moves into NumPy arrays. No borrow state is needed, because no method changes the phase. The
 * helpers at the end can also be used from other sources.
 */
#include "py/structural_phase_class.hpp"

#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "py/binding.hpp"
#include "py/cell_parameters.hpp"
#include "py/class_support.hpp"
#include "py/component_contributions.hpp"
#include "py/correction_model.hpp"
#include "py/execution_policy_class.hpp"
#include "py/interruptible.hpp"
#include "py/native_class.hpp"
#include "py/reflection_generator_class.hpp"
#include "py/rows.hpp"
#include "py/structural_result.hpp"

namespace velkarinth::py {

namespace {

using engine::PreparedStructuralPhase;
using engine::StructuralPhaseDefinition;
using engine::StructuralPhaseInput;
using PhaseInstance = Instance<PreparedStructuralPhase>;

// Null until `create_structural_phase_type` has run; `convert` compares arguments with it, so the
// type has to be created before any phase is passed as an argument.
PyTypeObject* phase_type = nullptr;

// Checks an array through `bool_slice` and returns a vector of its own, or nothing when the check
// refuses the array; `name` is the Python parameter name.
template <class T>
std::optional<std::vector<T>> copied(const ArrayArgument<T>& array, const char* name) {
  const auto view = bool_slice(array, name);
  if (!view) return std::nullopt;
  return std::vector<T>(view->begin(), view->end());
}

// Converts and checks the arguments one after another, so with several bad ones the first in this
// order decides which exception is raised. Rules that tie the parts together are left to the
// engine's `create`.
PyObject* create_phase(PyTypeObject* type, const GeneratorArgument& generator, const CastInt64Array& hkl_flat,
                       const CastInt64Array& multiplicity, const CastFloat64Array& fractional_xyz_flat,
                       const CastFloat64Array& occupancy, const CastFloat64Array& u_iso,
                       const CastBoolArray& anisotropic_mask, const CastFloat64Array& u_aniso_flat,
                       const SpeciesKeys& species, const CastFloat64Array& real_offset,
                       const CastFloat64Array& imag_offset, double a, double b, double c, double alpha, double beta,
                       double gamma, double scale,
                       double coordinate_tolerance, const ExecutionPolicyArgument& execution,
                       Text scattering_model, Text correction_model, std::optional<double> correction_wavelength,
                       std::optional<double> correction_polarization) {
  auto hkl = hkl_rows(hkl_flat);
  if (!hkl) return nullptr;
  auto counts = multiplicity_rows(multiplicity);
  if (!counts) return nullptr;
  auto xyz = xyz_rows(fractional_xyz_flat);
  if (!xyz) return nullptr;
  auto occupancies = copied(occupancy, "occupancy");
  if (!occupancies) return nullptr;
  auto displacements = copied(u_iso, "u_iso_angstrom2");
  if (!displacements) return nullptr;
  // Only viewed here and not copied: the bytes become a vector of bool further down.
  const auto mask = bool_slice(anisotropic_mask, "anisotropic_mask");
  if (!mask) return nullptr;
  auto tensors = tensor_rows(u_aniso_flat);
  if (!tensors) return nullptr;
  auto real = copied(real_offset, "scattering_real_offset");
  if (!real) return nullptr;
  auto imag = copied(imag_offset, "scattering_imag_offset");
  if (!imag) return nullptr;
  engine::ScatteringModel model = engine::ScatteringModel::xray_non_resonant;
  // The two accepted names are matched exactly, including case; anything else raises ValueError.
  if (scattering_model.value == "neutron_nuclear") {
    model = engine::ScatteringModel::neutron_nuclear;
  } else if (scattering_model.value != "xray_non_resonant") {
    return raise_value_error("unknown built-in scattering model");
  }
  execution::ExecutionContext context = execution.policy->context();
  // The constructor has no Python parameter for the last argument, so it is passed as absent.
  auto correction = parse_correction_model(correction_model.value, correction_wavelength, correction_polarization,
                                           std::nullopt);
  if (!correction) return nullptr;

  std::vector<bool> flags;
  flags.reserve(mask->size());
  // A byte other than 0 counts as true, so 1 and 255 both mark an atom as anisotropic.
  for (const BoolByte flag : *mask) flags.push_back(flag.value != 0);
  // Designated initializers must follow the order in which the struct declares its members, so a
  // new field has to go in at its declared place. The moved vectors are empty afterwards; the
  // multiplicities are converted one by one to size_t.
  StructuralPhaseDefinition definition{
      .cell = {a, b, c, alpha, beta, gamma},
      .space_group = generator.generator->space_group(),
      .hkl = std::move(*hkl),
      .multiplicity = std::vector<std::size_t>(counts->begin(), counts->end()),
      .fractional_xyz = std::move(*xyz),
      .occupancy = std::move(*occupancies),
      .u_iso_angstrom2 = std::move(*displacements),
      .anisotropic_mask = std::move(flags),
      .u_aniso_cif_angstrom2 = std::move(*tensors),
      .scattering_species = species.values,
      .scattering_real_offset = std::move(*real),
      .scattering_imag_offset = std::move(*imag),
      .scale = scale,
      .coordinate_tolerance = coordinate_tolerance,
      .scattering_model = model,
      .correction_model = *correction,
  };
  // The definition and the context are handed over, so the phase needs neither the Python
  // arguments nor the generator object later on.
  auto phase = PreparedStructuralPhase::create(std::move(definition), std::move(context));
  if (!phase) return raise_error(phase.error());
  return create_instance(type, std::move(*phase));
}

// The arguments of one call after the leading tangent or weights, in the
// order of the Python signature.
struct PhaseCall {
  // This and the contribution pointers refer to the method's converted arguments, so a `PhaseCall`
  // must not outlive the method call that made it.
  const Float64Array& x_deg;
  double wavelength_angstrom;
  double zero_shift_deg;
  // An absent value means that Python passed none, which differs from 0.0: `position_correction`
  // picks the geometry by which values are present.
  std::optional<double> sample_displacement_mm;
  std::optional<double> displace_x_micrometre;
  std::optional<double> displace_y_micrometre;
  std::optional<double> goniometer_radius_mm;
  std::optional<double> fcj_sample_over_radius;
  std::optional<double> fcj_detector_over_radius;
  // Filled by position from the macro below. All five are doubles, so a swapped pair would still
  // compile and would silently give wrong peak widths.
  double u, v, w, x, y;
  std::array<const Float64Array*, 9> contributions;
  std::uint64_t parameter_count;
  double support_fwhm;
};

// The arrays whose checked values place the samples and windows of a call,
// copied before the checks: the grid, and the contributions (they widen the
// peaks). A caller writing to them while the lock is released cannot change
// what was checked. Tangents and weights are only read as numbers.
struct CallCopies {
  // The engine input views this vector, so the copies must be declared outside `phase_input` and
  // live until the engine has finished.
  std::vector<double> grid;
  ContributionArrays contributions;
};

// Checks in the order of a call: the grid, the contribution arrays and their
// view, the sample geometry, the FCJ pair. The input views `copies`.
std::optional<StructuralPhaseInput> phase_input(const PreparedStructuralPhase& phase, const PhaseCall& call,
                                                CallCopies& copies) {
  std::span<const double> grid;
  // Fills the private copy and points `grid` at it, so what the engine reads later is what was
  // checked here.
  if (!owned_slice(call.x_deg, "x_deg", copies.grid, grid)) return std::nullopt;
  const auto views = contribution_views(call.contributions, copies.contributions);
  if (!views) return std::nullopt;
  // Refers into `views`, which stays in scope to the end of the function.
  const auto& v = *views;
  // The arrays go in by position, in the order of the shared contribution names. The view is tied
  // to this phase's reflection count, so arrays made for another number of reflections have to be
  // caught here.
  auto contributions = profiles::CwContributionsView::create(phase.reflection_count(), call.parameter_count, v[0],
                                                             v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]);
  if (!contributions) {
    raise_error(contributions.error());
    return std::nullopt;
  }
  auto correction = position_correction(call.zero_shift_deg, call.sample_displacement_mm,
                                        call.displace_x_micrometre, call.displace_y_micrometre,
                                        call.goniometer_radius_mm);
  if (!correction) return std::nullopt;
  auto axial = fcj_ratios(call.fcj_sample_over_radius, call.fcj_detector_over_radius);
  // Only an empty outer optional is an error. An empty inner one means that no FCJ pair was given,
  // and it is passed on below as no axial geometry.
  if (!axial) return std::nullopt;
  StructuralPhaseInput input;
  input.x_deg = grid;
  input.conditions.instrument = {call.wavelength_angstrom, call.u, call.v, call.w, call.x, call.y};
  input.conditions.position_correction = *correction;
  input.conditions.axial_geometry = *axial;
  input.conditions.support_fwhm = call.support_fwhm;
  // Set for every kind of call, `calculate` included, because this function is not told which one
  // it serves.
  input.conditions.axial_derivatives = true;
  input.contributions = *contributions;
  return input;
}

// call(phase, route) with the interpreter lock released, or nothing (the
// exception set) when an interrupt stopped it; the route is the phase's for
// `kind` with `dense_rows`. A call routed to one list reads no stop flag and is
// short, so it runs on this thread; one routed to blocks runs on a solving
// thread (run_interruptible) on the phase with a private token's flag as its
// stop flag, which a raising signal handler sets: the call then ends within
// a block of reflections.
template <class Call,
          class Result = std::invoke_result_t<Call&, const PreparedStructuralPhase&, engine::PhaseCallRoute>>
std::optional<Result> stoppable(const PreparedStructuralPhase& phase, const StructuralPhaseInput& input,
                                engine::PhaseCall kind, std::size_t dense_rows, Call&& call) {
  // Still empty after the unlocked stretch when the route is blocks, which is how the code below
  // tells the two cases apart.
  std::optional<Result> result;
  without_interpreter_lock([&] {
    // The route is worked out inside the unlocked stretch, so a call routed to one list gives up
    // the lock once for both steps.
    const auto route = phase.route(input, kind, dense_rows);
    if (route == engine::PhaseCallRoute::one_list) result.emplace(call(phase, route));
  });
  // An engine error is also a filled result, so it returns here as well; an empty optional is kept
  // for interrupts.
  if (result) return result;
  // Made anew for each call. The work on the solving thread uses the token's flag and the phase
  // below, so both must outlive it.
  const workflows::CancellationToken token;
  // A separate phase value carries the flag and the phase inside the Python object stays without
  // one, so an interrupt of this call does not stop another thread's call on the same object.
  const PreparedStructuralPhase stopping = phase.with_stop_flag(token.flag());
  // The callback makes no use of the `LockedCalls` it is given, since the engine call needs
  // nothing from Python.
  return run_interruptible(token, [&](LockedCalls&) { return call(stopping, engine::PhaseCallRoute::blocks); });
}

// One parameter list for all four methods. Its order has to agree with the Python names in
// VELKARINTH_PHASE_CALL_NAMES, because names and parameters are paired by position. Here `x_deg`
// is the grid, while `x` and `y` are the width parameters.
#define VELKARINTH_PHASE_CALL_PARAMETERS                                                                         \
  const CastFloat64Array &x_deg, double wavelength, double zero_shift,                                          \
      std::optional<double> sample_displacement, std::optional<double> displace_x,                              \
      std::optional<double> displace_y, std::optional<double> radius, std::optional<double> fcj_sample,         \
      std::optional<double> fcj_detector, double u, double v, double w, double x, double y,                     \
      const CastFloat64Array &c0, const CastFloat64Array &c1, const CastFloat64Array &c2,                       \
      const CastFloat64Array &c3, const CastFloat64Array &c4, const CastFloat64Array &c5,                       \
      const CastFloat64Array &c6, const CastFloat64Array &c7, const CastFloat64Array &c8,                       \
      std::uint64_t parameter_count, double support_fwhm
// Picks up the parameters by the names used above, so it works only inside a function declared
// with that list. The values stand in the order of the `PhaseCall` fields.
#define VELKARINTH_PHASE_CALL                                                                                    \
  PhaseCall {                                                                                                    \
    x_deg, wavelength, zero_shift, sample_displacement, displace_x, displace_y, radius, fcj_sample,              \
        fcj_detector, u, v, w, x, y, {&c0, &c1, &c2, &c3, &c4, &c5, &c6, &c7, &c8}, parameter_count,             \
        support_fwhm                                                                                             \
  }

// The pattern alone. The other three methods follow the same steps: check the input, run through
// `stoppable`, separate the two kinds of failure and convert.
PyObject* calculate(PhaseInstance& self, VELKARINTH_PHASE_CALL_PARAMETERS) {
  // Declared before the input, which views it, and kept until the engine has returned.
  CallCopies copies;
  const auto input = phase_input(self.native, VELKARINTH_PHASE_CALL, copies);
  if (!input) return nullptr;
  auto result = stoppable(self.native, *input, engine::PhaseCall::calculate, 0,
                          [&](const PreparedStructuralPhase& phase, auto route) {
                            return phase.calculate(*input, route);
                          });
  // Two levels of failure: an empty outer result means an interrupt whose exception is already
  // set, so nothing may be raised over it.
  if (!result) return nullptr;
  // The inner result holds an engine error that is not yet a Python exception, so it is raised
  // here, with the lock held.
  if (!*result) return raise_error(result->error());
  return structural_pattern_to_numpy(std::move(**result));
}

// Dense derivatives for all structural parameters.
PyObject* linearize(PhaseInstance& self, VELKARINTH_PHASE_CALL_PARAMETERS) {
  CallCopies copies;
  const auto input = phase_input(self.native, VELKARINTH_PHASE_CALL, copies);
  if (!input) return nullptr;
  // The parameter count goes in as the number of dense rows, so the choice of route can take it
  // into account; the other three calls pass 0.
  auto result = stoppable(self.native, *input, engine::PhaseCall::linearize,
                          self.native.structural_parameter_count(),
                          [&](const PreparedStructuralPhase& phase, auto route) {
                            return phase.linearize(*input, route);
                          });
  if (!result) return nullptr;
  if (!*result) return raise_error(result->error());
  return structural_pattern_dense_to_numpy(std::move(**result));
}

// The product of the derivatives with one tangent, without building the dense result.
PyObject* jvp(PhaseInstance& self, const CastFloat64Array& tangent, VELKARINTH_PHASE_CALL_PARAMETERS) {
  // Checked before the grid and the contributions, so a bad tangent is reported first. The view
  // reads the argument's own memory, which the argument keeps alive during the call.
  const auto direction = bool_slice(tangent, "tangent");
  if (!direction) return nullptr;
  CallCopies copies;
  const auto input = phase_input(self.native, VELKARINTH_PHASE_CALL, copies);
  if (!input) return nullptr;
  auto result = stoppable(self.native, *input, engine::PhaseCall::jvp, 0,
                          [&](const PreparedStructuralPhase& phase, auto route) {
                            return phase.jvp(*input, *direction, route);
                          });
  if (!result) return nullptr;
  if (!*result) return raise_error(result->error());
  return structural_pattern_jvp_to_numpy(std::move(**result));
}

// The reverse product: one weight array over the samples is carried back to the parameters.
PyObject* vjp(PhaseInstance& self, const CastFloat64Array& sample_weights, VELKARINTH_PHASE_CALL_PARAMETERS) {
  // Like the tangent in `jvp`, viewed in place and checked ahead of the shared arguments.
  const auto weights = bool_slice(sample_weights, "sample_weights");
  if (!weights) return nullptr;
  CallCopies copies;
  const auto input = phase_input(self.native, VELKARINTH_PHASE_CALL, copies);
  if (!input) return nullptr;
  auto result = stoppable(self.native, *input, engine::PhaseCall::vjp, 0,
                          [&](const PreparedStructuralPhase& phase, auto route) {
                            return phase.vjp(*input, *weights, route);
                          });
  if (!result) return nullptr;
  if (!*result) return raise_error(result->error());
  return structural_pattern_vjp_to_numpy(std::move(**result));
}

#undef VELKARINTH_PHASE_CALL_PARAMETERS
#undef VELKARINTH_PHASE_CALL

// Reads the phase directly; since it does not change after construction, this can run beside a
// calculation on another thread.
PyObject* reflection_count(PyObject* self, void*) {
  return PyLong_FromSize_t(native_of<PreparedStructuralPhase>(self).reflection_count());
}

PyObject* structural_parameter_count(PyObject* self, void*) {
  return PyLong_FromSize_t(native_of<PreparedStructuralPhase>(self).structural_parameter_count());
}

// Paired by position with the parameters of `create_phase` after `type`; the cell macro stands for
// the six values from `a` to `gamma`. A parameter added on one side has to be added at the same
// place on the other.
constexpr Parameter kConstructorParameters[] = {
    {"generator"},
    {"hkl_flat"},
    {"multiplicity"},
    {"fractional_xyz_flat"},
    {"occupancy"},
    {"u_iso_angstrom2"},
    {"anisotropic_mask"},
    {"u_aniso_cif_angstrom2_flat"},
    {"scattering_species"},
    {"scattering_real_offset"},
    {"scattering_imag_offset"},
    VELKARINTH_CELL_PARAMETERS,
    {"scale"},
    {"coordinate_tolerance"},
    {"execution"},
    {"scattering_model"},
    {"correction_model"},
    {"correction_wavelength_angstrom"},
    {"correction_polarization"},
};
constexpr Signature kConstructor{"_StructuralPhase", kConstructorParameters};

// Matches VELKARINTH_PHASE_CALL_PARAMETERS one for one: fourteen names from the grid to the second
// width, then the shared names for the nine arrays and the parameter count, then the support.
#define VELKARINTH_PHASE_CALL_NAMES                                                                             \
  {"x_deg"}, {"wavelength_angstrom"}, {"zero_shift_deg"}, {"sample_displacement_mm"},                          \
      {"displace_x_micrometre"}, {"displace_y_micrometre"}, {"goniometer_radius_mm"},                          \
      {"fcj_sample_over_radius"}, {"fcj_detector_over_radius"}, {"u_deg2"}, {"v_deg2"}, {"w_deg2"},            \
      {"x_width_deg"}, {"y_width_deg"}, VELKARINTH_CONTRIBUTION_PARAMETERS, {"support_fwhm"}
constexpr Parameter kCallParameters[] = {VELKARINTH_PHASE_CALL_NAMES};
// The extra name leads the list because the C++ function takes its tangent before the shared
// parameters; the weights of `vjp` do the same.
constexpr Parameter kJvpParameters[] = {{"tangent"}, VELKARINTH_PHASE_CALL_NAMES};
constexpr Parameter kVjpParameters[] = {{"sample_weights"}, VELKARINTH_PHASE_CALL_NAMES};
#undef VELKARINTH_PHASE_CALL_NAMES
constexpr Signature kCalculate{"calculate", kCallParameters, "_StructuralPhase"};
constexpr Signature kLinearize{"linearize", kCallParameters, "_StructuralPhase"};
constexpr Signature kJvp{"jvp", kJvpParameters, "_StructuralPhase"};
constexpr Signature kVjp{"vjp", kVjpParameters, "_StructuralPhase"};

}  // namespace

// Accepts three combinations: no geometry at all, a sample displacement with a radius, or both x
// and y displacements with a radius. Any other mixture raises ValueError and returns nothing. The
// zero shift is independent of the geometry and is kept in each accepted case.
std::optional<engine::PositionCorrection> position_correction(double zero_shift_deg,
                                                              std::optional<double> sample_displacement_mm,
                                                              std::optional<double> displace_x_micrometre,
                                                              std::optional<double> displace_y_micrometre,
                                                              std::optional<double> goniometer_radius_mm) {
  engine::PositionCorrection correction;
  correction.zero_shift_deg = zero_shift_deg;
  if (sample_displacement_mm) {
    // A displacement of 0.1 with a radius of 200 is taken; with an x displacement added, or
    // without the radius, control falls through to the error at the end.
    if (goniometer_radius_mm && !displace_x_micrometre && !displace_y_micrometre) {
      correction.bragg_brentano = engine::BraggBrentanoDisplacement{*sample_displacement_mm, *goniometer_radius_mm};
      return correction;
    }
  } else if (displace_x_micrometre) {
    // Both displacements are required, so one along a single axis has to be given with an explicit
    // 0 for the other.
    if (displace_y_micrometre && goniometer_radius_mm) {
      correction.debye_scherrer =
          engine::DebyeScherrerDisplacement{*displace_x_micrometre, *displace_y_micrometre, *goniometer_radius_mm};
      return correction;
    }
  } else if (!displace_y_micrometre && !goniometer_radius_mm) {
    // Reached with all four geometry values absent, which leaves the zero shift alone. A radius or
    // a y displacement given by itself does not get here and ends in the error.
    return correction;
  }
  // Every incomplete or mixed combination ends up here, because the branches above return only for
  // complete ones.
  raise_value_error("one complete Bragg-Brentano or Debye-Scherrer geometry is required");
  return std::nullopt;
}

// The outer optional tells whether the pair was valid, the inner one whether a pair was given at
// all; callers must test the outer one first.
std::optional<std::optional<profiles::AxialGeometry>> fcj_ratios(std::optional<double> sample_over_radius,
                                                                 std::optional<double> detector_over_radius) {
  const auto pair = axial_geometry(sample_over_radius, detector_over_radius);
  if (!pair) return std::nullopt;
  // The inner type is spelled out on purpose: returning std::nullopt would empty the outer
  // optional, and callers would take a missing pair for a failure with no exception set.
  if (!*pair) return std::optional<profiles::AxialGeometry>{};
  return std::optional<profiles::AxialGeometry>{
      profiles::AxialGeometry{(*pair)->sample_over_radius, (*pair)->detector_over_radius}};
}

// Copies and checks the nine arrays and returns views into `copies`, which must therefore outlive
// the views.
std::optional<std::array<std::span<const double>, 9>> contribution_views(
    const std::array<const Float64Array*, 9>& arrays, ContributionArrays& copies) {
  std::array<std::span<const double>, 9> views;
  for (std::size_t i = 0; i < 9; ++i) {
    // The index selects array, name and copy together, so a refused array is reported under its
    // own name. After a failure the earlier copies stay filled, but no views are returned.
    if (!owned_slice(*arrays[i], profiles::kCwContributionArrayNames[i], copies[i], views[i])) return std::nullopt;
  }
  return views;
}

// Creates the type and records it in `phase_type`, on which `convert` relies.
PyObject* create_structural_phase_type(PyObject*) {
  static const FunctionRow calculate_row = method_row<kCalculate, PhaseInstance, calculate>("");
  static const FunctionRow linearize_row = method_row<kLinearize, PhaseInstance, linearize>("");
  static const FunctionRow jvp_row = method_row<kJvp, PhaseInstance, jvp>("");
  static const FunctionRow vjp_row = method_row<kVjp, PhaseInstance, vjp>("");
  // The method and property tables are static because the type's descriptors keep pointing into
  // them; the null rows mark their ends.
  static PyMethodDef methods[] = {
      method_definition(calculate_row), method_definition(linearize_row), method_definition(jvp_row),
      method_definition(vjp_row),       {nullptr, nullptr, 0, nullptr},
  };
  static PyGetSetDef properties[] = {
      {"reflection_count", reflection_count, nullptr, nullptr, nullptr},
      {"structural_parameter_count", structural_parameter_count, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  const ClassDefinition definition = native_class_definition<PreparedStructuralPhase>(
      "velkarinth._core._StructuralPhase", &constructor_entry<kConstructor, create_phase>,
      docstring(kConstructor, "Immutable native structural phase used by values and derivative products."), methods,
      properties);
  return create_class(definition, phase_type);
}

// Turns a Python argument into a `PhaseArgument`. On a wrong type it returns false and leaves
// `out` untouched.
bool convert(PyObject* argument, const char* parameter, PhaseArgument& out) {
  if (!is_instance_argument(argument, parameter, phase_type, "_StructuralPhase")) return false;
  // Borrowed from the instance: the pointer is valid only while the argument object is alive, so
  // whoever needs the phase longer must copy it, as the monochromatic model does.
  out.phase = &native_of<PreparedStructuralPhase>(argument);
  return true;
}

}  // namespace velkarinth::py
