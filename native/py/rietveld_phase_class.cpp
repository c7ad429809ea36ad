// _RietveldPhase: fixed (the base phase's reflections for ever) or dynamic
// (a guarded lattice reflection domain inside bounds of the independent
// lattice variables, its first list generated at the base cell).
#include <array>
#include <string>
#include <utility>
#include <vector>

#include "model/record_id.hpp"
#include "py/binding.hpp"
#include "py/errors.hpp"
#include "py/rietveld_conversions.hpp"
#include "py/rietveld_model_classes.hpp"
#include "py/structural_phase_class.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"
#include "workflows/lattice/lattice_reflection_domain.hpp"

namespace velkarinth::py {

namespace {

using workflows::RietveldPhase;

// Passed to create_class when the class is registered. finish creates instances with it and
// copy_rietveld_phases checks list elements against it, so registration has to come first.
PyTypeObject* phase_type = nullptr;

// The physics records (converted last) attached to a validated phase.
PyObject* finish(RietveldPhase phase, const Sequence<PhysicsRecord>& physics,
                 std::optional<workflows::LatticeBounds> bounds) {
  // An empty outer optional means a bad record with its exception already set; an empty inner one
  // means there were no records, and the phase then stays as it was built.
  auto model = physics_model(physics.values);
  if (!model) return nullptr;
  // The phase is consumed by with_sample_physics and replaced by the result, so it must not be
  // read between the two.
  if (*model) phase = std::move(phase).with_sample_physics(std::move(*model));
  return create_instance(phase_type, NativeRietveldPhase{std::move(phase), std::move(bounds), {}});
}

// The arguments are checked in the order phase_id, site_ids, the phase as a whole, physics. With
// several bad ones, the first in that order decides the exception.
PyObject* fixed(const PhaseArgument& base, const Text& phase_id, const Text& name, const TextSequence& site_ids,
                const Sequence<PhysicsRecord>& physics) {
  // A local value, so moving it into the new phase later leaves the base phase untouched.
  engine::StructuralPhaseDefinition definition = base.phase->definition();
  auto id = record_id(std::string(phase_id.value));
  if (!id) return nullptr;
  auto sites = record_ids(site_ids);
  if (!sites) return nullptr;
  // The count is taken before the call below because definition is moved in that same call, where
  // the order of evaluating arguments is not fixed. A base with 120 reflections gets neutral
  // contributions for 120.
  const std::size_t reflections = definition.hkl.size();
  auto phase = RietveldPhase::new_with_site_ids(std::move(*id), std::string(name.value), std::move(*sites),
                                                std::move(definition),
                                                profiles::OwnedCwContributions::neutral(reflections));
  if (!phase) return raise_error(phase.error());
  return finish(std::move(*phase), physics, std::nullopt);
}

// The lattice steps come first, each needing the one before: parameterization, bounds, reflection
// domain. Only then are phase_id and site_ids checked, so unlike in fixed, a bad bound is reported
// ahead of a bad id.
PyObject* dynamic(const PhaseArgument& base, const Text& phase_id, const Text& name, const TextSequence& site_ids,
                  const Sequence<PhysicsRecord>& physics, const RealSequence& lower, const RealSequence& upper,
                  double wavelength_angstrom, double visible_two_theta_min_deg, double visible_two_theta_max_deg,
                  Flag merge_friedel, std::uint64_t max_candidates, double guard_scale) {
  engine::StructuralPhaseDefinition definition = base.phase->definition();
  // Space group and cell are read here while definition is still whole; it is moved into the phase
  // further down.
  auto parameterization = workflows::LatticeParameterization::create(definition.space_group, definition.cell);
  if (!parameterization) return raise_error(parameterization.error());
  auto bounds = workflows::LatticeBounds::create(*parameterization, lower.values, upper.values);
  if (!bounds) return raise_error(bounds.error());
  // The domain receives the bounds by dereference and not by move, because the same bounds are
  // handed to finish at the end. The 0.0 is set here and cannot be chosen from Python.
  auto domain = workflows::LatticeReflectionDomain::create(
      *parameterization, *bounds, wavelength_angstrom, {visible_two_theta_min_deg, visible_two_theta_max_deg}, 0.0,
      merge_friedel.value, max_candidates, guard_scale);
  if (!domain) return raise_error(domain.error());
  auto id = record_id(std::string(phase_id.value));
  if (!id) return nullptr;
  auto sites = record_ids(site_ids);
  if (!sites) return nullptr;
  auto phase = RietveldPhase::from_lattice_domain(std::move(*id), std::string(name.value), std::move(*sites),
                                                  std::move(definition), std::move(*domain));
  if (!phase) return raise_error(phase.error());
  // The bounds are stored beside the phase so that copy_rietveld_phases can return them with it.
  return finish(std::move(*phase), physics, std::move(*bounds));
}

PyObject* representation(PyObject* self) {
  const RietveldPhase& phase = native_of<NativeRietveldPhase>(self).phase;
  return PyUnicode_FromFormat("<_RietveldPhase %s %s>", phase.phase_id().text().c_str(),
                              phase.is_dynamic() ? "dynamic" : "fixed");
}

// Both methods begin with these five parameters, and sharing them keeps names and order equal. The
// order must follow the C++ parameters of fixed and dynamic.
#define VELKARINTH_RIETVELD_PHASE_PARAMETERS {"base"}, {"phase_id"}, {"name"}, {"site_ids"}, {"physics"}
constexpr Parameter kFixedParameters[] = {VELKARINTH_RIETVELD_PHASE_PARAMETERS};
constexpr Parameter kDynamicParameters[] = {
    VELKARINTH_RIETVELD_PHASE_PARAMETERS, {"lower"}, {"upper"}, {"wavelength_angstrom"},
    {"visible_two_theta_min_deg"}, {"visible_two_theta_max_deg"}, {"merge_friedel"}, {"max_candidates"},
    {"guard_scale"},
};
#undef VELKARINTH_RIETVELD_PHASE_PARAMETERS
// The final true accompanies static_method_row below; both methods are called on the class and
// receive no instance.
constexpr Signature kFixed{"fixed", kFixedParameters, "_RietveldPhase", true};
constexpr Signature kDynamic{"dynamic", kDynamicParameters, "_RietveldPhase", true};

}  // namespace

PyObject* create_rietveld_phase_type(PyObject*) {
  static const FunctionRow fixed_row = static_method_row<kFixed, fixed>("");
  static const FunctionRow dynamic_row = static_method_row<kDynamic, dynamic>("");
  // CPython keeps pointers into this table for as long as the type exists, so it must be static.
  // The row of null pointers marks its end.
  static PyMethodDef methods[] = {
      method_definition(fixed_row), method_definition(dynamic_row), {nullptr, nullptr, 0, nullptr}};
  const ClassDefinition definition{
      "velkarinth._core._RietveldPhase",
      sizeof(Instance<NativeRietveldPhase>),
      nullptr,
      &destroy_instance<NativeRietveldPhase>,
      "One owned built-in phase plus its optional guarded lattice bounds.",
      methods,
      nullptr,
      &representation,
  };
  return create_class(definition, phase_type);
}

bool copy_rietveld_phases(const ListArgument& list, const char* parameter, std::vector<RietveldPhase>& phases,
                          std::vector<std::optional<workflows::LatticeBounds>>& bounds) {
  using Copy = std::pair<RietveldPhase, std::optional<workflows::LatticeBounds>>;
  // The pairs are collected in a separate list first, so if an element fails, phases and bounds
  // are left unchanged.
  auto copies = copy_instances<NativeRietveldPhase, Copy>(
      list, parameter, phase_type, "_RietveldPhase",
      [](const NativeRietveldPhase& native) { return Copy(native.phase, native.lattice_bounds); });
  if (!copies) return false;
  phases.reserve(copies->size());
  bounds.reserve(copies->size());
  // Each phase adds one entry to both lists, a fixed one adding an empty optional. This keeps the
  // indices aligned: with only the second of three phases dynamic, the bounds are empty, set,
  // empty.
  for (Copy& copy : *copies) {
    phases.push_back(std::move(copy.first));
    bounds.push_back(std::move(copy.second));
  }
  return true;
}

}  // namespace velkarinth::py
