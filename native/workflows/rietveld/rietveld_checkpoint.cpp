/*
 * Decides whether a stored refinement state may continue a new request. The rule behind the
 * comparisons is that a quantity the selection refines may differ between checkpoint and request,
 * while a quantity held fixed must agree. validate_for drives the work: direct comparisons first,
 * then parameter layouts built from both inputs, and last the constraint check on the stored
 * parameters. The comparison helpers return only true or false, and validate_for turns a false
 * into an error with a text. In the comparisons c is the checkpoint's side and r the request's.
 */
#include "workflows/rietveld/rietveld_checkpoint.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <set>
#include <string>
#include <string_view>

#include "workflows/rietveld/rietveld_solver_kernels.hpp"

namespace velkarinth::workflows {
namespace {

using Error = RietveldGeneralRefinementError;
using Instrument = RietveldInstrumentParameter;
using rietveld::same_bits;

std::unexpected<Error> invalid(std::string text) { return std::unexpected(Error::invalid_checkpoint(std::move(text))); }

// The isfinite test is needed beside the comparison because +infinity would pass v >= 0; a NaN
// fails both.
bool finite_non_negative(double v) { return std::isfinite(v) && v >= 0.0; }
bool finite_positive(double v) { return std::isfinite(v) && v > 0.0; }

bool same_selection(const RietveldParameterSelection& a, const RietveldParameterSelection& b) {
  return a.structural == b.structural && a.background == b.background && a.sample_physics == b.sample_physics &&
         a.instrument == b.instrument;
}

// Tests one phase pair. Each structural family is compared only if its selection flag is off; with
// the flag on, the two definitions may hold different values for it.
bool phases_compatible(const RietveldPhase& c, const RietveldPhase& r, const RietveldParameterSelection& selection,
                       bool wavelength_may_differ) {
  if (!c.restart_compatible_with_wavelength(r, wavelength_may_differ)) return false;
  const auto& cd = c.definition();
  const auto& rd = r.definition();
  const auto& families = selection.structural;
  if (!families.phase_scale && !same_bits(cd.scale, rd.scale)) return false;
  // The cell is compared by value with ==, so 0.0 equals -0.0 and a NaN on either side counts as a
  // difference.
  if (!families.lattice && !(cd.cell.a_angstrom == rd.cell.a_angstrom && cd.cell.b_angstrom == rd.cell.b_angstrom &&
                             cd.cell.c_angstrom == rd.cell.c_angstrom && cd.cell.alpha_deg == rd.cell.alpha_deg &&
                             cd.cell.beta_deg == rd.cell.beta_deg && cd.cell.gamma_deg == rd.cell.gamma_deg)) {
    return false;
  }
  if (!families.coordinates && cd.fractional_xyz != rd.fractional_xyz) return false;
  if (!families.occupancy && cd.occupancy != rd.occupancy) return false;
  if (!families.u_iso && cd.u_iso_angstrom2 != rd.u_iso_angstrom2) return false;
  if (!selection.sample_physics && c.sample_physics() != r.sample_physics()) return false;
  // A fixed phase with explicit contributions keeps them.
  if (!c.sample_physics() && !c.is_dynamic()) {
    const auto& a = c.contributions();
    const auto& b = r.contributions();
    if (!(a.arrays() == b.arrays()) || a.reflection_count() != b.reflection_count() ||
        a.parameter_count() != b.parameter_count()) {
      return false;
    }
  }
  return true;
}

// A background on one side only fails, refined or not. With one on both sides, a refined
// background is judged by restart_compatible and a fixed one by full equality.
bool backgrounds_compatible(const std::optional<BackgroundModel>& c, const std::optional<BackgroundModel>& r,
                            bool refined) {
  if (!c && !r) return true;
  if (!c || !r) return false;
  return refined ? c->restart_compatible(*r) : *c == *r;
}

// insert reports false in its second member when the identifier is already in the set, so the scan
// stops at the first repeat. The set holds views into ids rather than copies; an empty list has no
// duplicates.
bool has_duplicates(std::span<const std::string> ids) {
  std::set<std::string_view> seen;
  for (const std::string& id : ids) {
    if (!seen.insert(id).second) return true;
  }
  return false;
}

}  // namespace

bool position_correction_compatible(const engine::PositionCorrection& c, const engine::PositionCorrection& r,
                                    const std::function<bool(RietveldInstrumentParameter)>& selected) {
  if (!selected(Instrument::ZeroShiftDeg) && !same_bits(c.zero_shift_deg, r.zero_shift_deg)) return false;
  // Presence is compared before the dereference below, and selecting a displacement parameter does
  // not excuse a geometry that only one side has.
  if (c.bragg_brentano.has_value() != r.bragg_brentano.has_value()) return false;
  if (c.bragg_brentano) {
    // No parameter is consulted for the radius, so a changed radius fails under any selection.
    if (!same_bits(c.bragg_brentano->goniometer_radius_mm, r.bragg_brentano->goniometer_radius_mm)) return false;
    if (!selected(Instrument::SampleDisplacementMm) &&
        !same_bits(c.bragg_brentano->sample_displacement_mm, r.bragg_brentano->sample_displacement_mm)) {
      return false;
    }
  }
  if (c.debye_scherrer.has_value() != r.debye_scherrer.has_value()) return false;
  if (c.debye_scherrer) {
    const auto& a = *c.debye_scherrer;
    const auto& b = *r.debye_scherrer;
    if (!same_bits(a.goniometer_radius_mm, b.goniometer_radius_mm)) return false;
    if (!selected(Instrument::DisplaceXMicrometre) && !same_bits(a.displace_x_micrometre, b.displace_x_micrometre)) {
      return false;
    }
    if (!selected(Instrument::DisplaceYMicrometre) && !same_bits(a.displace_y_micrometre, b.displace_y_micrometre)) {
      return false;
    }
  }
  return true;
}

bool checkpoint_request_compatible(const RietveldInput& c, const RietveldInput& r,
                                   const RietveldParameterSelection& selection) {
  const auto selected = [&](Instrument member) { return std::ranges::count(selection.instrument, member) > 0; };
  if (!(c.pattern == r.pattern)) return false;
  if (c.axial_geometry.has_value() != r.axial_geometry.has_value()) return false;
  if (c.axial_geometry && !(*c.axial_geometry == *r.axial_geometry)) return false;
  // Phases are paired by position, so equal counts must be settled before the loop indexes both
  // lists. The same phases in another order are compared crosswise.
  if (c.phases.size() != r.phases.size()) return false;
  const bool wavelength_may_differ = selected(Instrument::WavelengthAngstrom);
  for (std::size_t p = 0; p < c.phases.size(); ++p) {
    if (!phases_compatible(c.phases[p], r.phases[p], selection, wavelength_may_differ)) return false;
  }
  if (!backgrounds_compatible(c.background, r.background, selection.background)) return false;
  const auto& a = c.instrument;
  const auto& b = r.instrument;
  // Pairs each refinable scalar with its checkpoint and request values, so a new instrument
  // parameter needs a row here to be held fixed when it is not selected. The zero shift is tested
  // again in position_correction_compatible; a change to its rule must be made in both places.
  const std::pair<Instrument, std::pair<double, double>> instrument[] = {
      {Instrument::UDeg2, {a.u_deg2, b.u_deg2}},
      {Instrument::VDeg2, {a.v_deg2, b.v_deg2}},
      {Instrument::WDeg2, {a.w_deg2, b.w_deg2}},
      {Instrument::XDeg, {a.x_width_deg, b.x_width_deg}},
      {Instrument::YDeg, {a.y_width_deg, b.y_width_deg}},
      {Instrument::WavelengthAngstrom, {a.wavelength_angstrom, b.wavelength_angstrom}},
      {Instrument::ZeroShiftDeg, {c.position_correction.zero_shift_deg, r.position_correction.zero_shift_deg}},
  };
  for (const auto& [member, values] : instrument) {
    if (!selected(member) && !same_bits(values.first, values.second)) return false;
  }
  return position_correction_compatible(c.position_correction, r.position_correction, selected);
}

bool valid_history(std::span<const RietveldIterationRecord> history, std::span<const RietveldPhase> phases) {
  std::set<std::string_view> phase_ids;
  for (const RietveldPhase& phase : phases) phase_ids.insert(phase.phase_id().text());
  for (std::size_t k = 0; k < history.size(); ++k) {
    const RietveldIterationRecord& record = history[k];
    // Numbers must run without gaps from 1: records numbered 1, 2, 4 fail at k = 2, where 3 is
    // expected. The reduced χ² test is written as a negated >= so that a NaN fails, which a plain
    // < 0 would let through, while +infinity still passes.
    if (record.iteration != k + 1 || !finite_non_negative(record.objective) ||
        !finite_non_negative(record.objective_change) || !finite_non_negative(record.scaled_step_norm) ||
        !finite_non_negative(record.chi_square) || !finite_positive(record.damping) || !std::isfinite(record.rwp) ||
        !std::isfinite(record.rp) || !(record.reduced_chi_square >= 0.0)) {
      return false;
    }
    for (const ParameterChange& change : record.parameter_changes) {
      if (!std::isfinite(change.before) || !std::isfinite(change.after) || !std::isfinite(change.scaled_change)) {
        return false;
      }
    }
    for (const RietveldTopologyChange& change : record.topology_changes) {
      // These tests look at one change at a time. A reflection may therefore be added in one
      // record and removed in a later one, but not both within the same change.
      if (!phase_ids.contains(change.phase_id.text()) || has_duplicates(change.added_reflection_ids) ||
          has_duplicates(change.removed_reflection_ids)) {
        return false;
      }
      for (const std::string& id : change.added_reflection_ids) {
        if (std::ranges::count(change.removed_reflection_ids, id) > 0) return false;
      }
    }
  }
  return true;
}

// Takes the transform's parameter values down to the free ones and expands them again, which
// yields the values the constraints imply, then compares those with specs. A stated 0.5 against an
// implied 0.500000000001 differs by 1e-12 and passes; against 0.50000000001 the difference is
// 1e-11 and the key is reported.
std::expected<void, RietveldGeneralRefinementError> validate_constraint_state(std::span<const ParameterSpec> specs,
                                                                             const ConstraintTransform& transform) try {
  auto free = transform.pack_values(transform.parameters().values());
  if (!free) return std::unexpected(Error::constraint(std::move(free.error())));
  auto implied = transform.unpack(*free, false);
  if (!implied) return std::unexpected(Error::constraint(std::move(implied.error())));
  // An empty expansion agrees only with an empty list of specs.
  if (implied->empty()) {
    if (specs.empty()) return {};
    return std::unexpected(Error::of(Error::Kind::Invariant));
  }
  for (const ParameterSpec& spec : specs) {
    // A spec without an implied value means that specs and transform describe different parameter
    // sets, hence Invariant and not a constraint error. Implied keys that specs does not hold are
    // ignored.
    const auto found = implied->find(spec.key());
    if (found == implied->end()) return std::unexpected(Error::of(Error::Kind::Invariant));
    // "Within 2e-12": a NaN difference fails too.
    if (!(std::abs(found->second - spec.value()) <= 2e-12)) {
      return std::unexpected(Error::initial_constraint(spec.key()));
    }
  }
  return {};
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::allocation_failure());
}

std::expected<void, RietveldGeneralRefinementError> RietveldGeneralCheckpoint::validate_for(
    const RietveldInput& request, const RietveldParameterSelection& request_selection,
    std::span<const std::optional<LatticeBounds>> request_lattice_bounds,
    std::span<const Constraint> request_constraints) const try {
  // Has to come first, since the following steps dereference the shared input.
  if (!input) return std::unexpected(Error::of(Error::Kind::Invariant));
  if (auto valid = input->validate(); !valid) return std::unexpected(Error::rietveld(std::move(valid.error())));
  if (!accuracy.validate()) return invalid("profile accuracy is invalid");
  if (!same_selection(selection, request_selection)) return invalid("parameter selection changed");
  if (!std::ranges::equal(lattice_bounds, request_lattice_bounds)) return invalid("lattice bounds changed");
  if (!std::ranges::equal(constraints, request_constraints)) return invalid("constraints changed");
  if (!checkpoint_request_compatible(*input, request, request_selection)) return invalid("request contract changed");
  // The count is stored beside the history it repeats, so 3 completed iterations with 2 records
  // are rejected.
  if (completed_iterations != history.size()) return invalid("accepted iteration count does not match history");
  if (!finite_non_negative(objective)) return invalid("objective is invalid");
  if (!finite_positive(damping)) return invalid("damping is invalid");
  // Topology changes are looked up by phase identifier among the request's phases, after the
  // compatibility test has accepted those phases.
  if (!valid_history(history, request.phases)) return invalid("history is invalid");

  // Building both layouts from the request's selection and bounds is sound because the tests above
  // have found them equal to the checkpoint's own.
  auto own = RietveldParameterLayout::create(*input, request_selection, request_lattice_bounds);
  if (!own) return std::unexpected(Error::parameters(std::move(own.error())));
  auto requested = RietveldParameterLayout::create(request, request_selection, request_lattice_bounds);
  if (!requested) return std::unexpected(Error::parameters(std::move(requested.error())));
  // The stored parameters are held against two layouts: the request's for the contract, the
  // checkpoint input's for the values. Values are not compared with the request's layout, because
  // refined ones may differ there.
  if (!parameter_contract_matches(requested->parameters().specs(), parameters.specs()) ||
      !parameter_values_match(own->parameters().specs(), parameters.specs())) {
    return invalid("parameter contract changed");
  }
  // Uses the stored parameters and constraints, so the last check asks whether the values in the
  // checkpoint's own input satisfy the constraints it was saved with.
  auto transform = ConstraintTransform::create(parameters, constraints);
  if (!transform) return std::unexpected(Error::constraint(std::move(transform.error())));
  return validate_constraint_state(own->parameters().specs(), *transform);
} catch (const std::bad_alloc&) {
  return std::unexpected(Error::allocation_failure());
}

}  // namespace velkarinth::workflows
