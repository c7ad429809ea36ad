/*
 * Checks a structural phase's definition, keeps it immutable behind a shared pointer, and turns
 * each call's input into a request that borrows the definition's lists. The operations that take a
 * route use the caller's, or else ask route() for an estimate, then hand the same cell, space
 * group, request and context to a function that works on one list or on blocks of reflections. The
 * _in_blocks operations skip that choice and leave block size and row handling at the block
 * functions' defaults. Phases are built from a definition through create(), so the operations rely
 * on validate() having passed and do not repeat it.
 */
#include "engine/prepared_structural_phase.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <utility>
#include <variant>

#include "crystallography/scattering.hpp"
#include "engine/structural_pattern_blocks.hpp"

namespace velkarinth::engine {

using crystallography::IntegratedIntensityCorrectionModel;
using Kind = StructuralPatternError::Kind;

// The checks run in a fixed order and the first failure is returned, so a definition with several
// faults reports one of them. The scattering species come last, after the list sizes are known to
// agree.
std::expected<void, StructuralPatternError> StructuralPhaseDefinition::validate() const {
  if (auto geometry = cell.geometry(); !geometry) return std::unexpected(StructuralPatternError::cell(geometry.error()));
  // Entry i of multiplicity belongs to entry i of hkl. Two empty lists agree, which is the state
  // siteless_definition leaves them in.
  if (hkl.size() != multiplicity.size()) return std::unexpected(StructuralPatternError::of(Kind::ReflectionCountMismatch));
  // The coordinates set the number of sites, and the other per-site lists are measured against it.
  const std::size_t n = fractional_xyz.size();
  const bool sites_match = occupancy.size() == n && u_iso_angstrom2.size() == n && anisotropic_mask.size() == n &&
                           u_aniso_cif_angstrom2.size() == n && scattering_species.size() == n;
  // The offsets are optional, but only as a pair: both empty, or both one per site. With 3 sites,
  // 3 real offsets and no imaginary ones, each list passes its own test and the last comparison
  // refuses the pair.
  const bool offsets_match = (scattering_real_offset.empty() || scattering_real_offset.size() == n) &&
                             (scattering_imag_offset.empty() || scattering_imag_offset.size() == n) &&
                             scattering_real_offset.empty() == scattering_imag_offset.empty();
  if (!sites_match || !offsets_match) return std::unexpected(StructuralPatternError::of(Kind::SiteCountMismatch));
  // NaN and both infinities are refused here. Real and imaginary offsets report the same error
  // kind, so the error does not tell which list held the value.
  for (double value : scattering_real_offset) {
    if (!std::isfinite(value)) return std::unexpected(StructuralPatternError::of(Kind::NonFiniteOffset));
  }
  for (double value : scattering_imag_offset) {
    if (!std::isfinite(value)) return std::unexpected(StructuralPatternError::of(Kind::NonFiniteOffset));
  }
  // The prepared scattering is built only to learn whether the species are accepted, and is then
  // discarded; the definition keeps the names. The scattering model decides which preparation
  // judges them, so a change of model calls for a new validation. Any model other than
  // neutron_nuclear is checked as X-ray.
  if (scattering_model == ScatteringModel::neutron_nuclear) {
    if (auto prepared = crystallography::PreparedNeutronScattering::create(scattering_species); !prepared) {
      return std::unexpected(StructuralPatternError::scattering(prepared.error()));
    }
  } else {
    if (auto prepared = crystallography::PreparedXrayScattering::create(scattering_species); !prepared) {
      return std::unexpected(StructuralPatternError::scattering(prepared.error()));
    }
  }
  return {};
}

// Every list starts empty, so the counts agree at zero. A caller that appends must grow the
// parallel lists together: hkl with multiplicity, the six per-site lists with one another, and the
// two offset lists either both or not at all. Otherwise validate() refuses the result.
StructuralPhaseDefinition siteless_definition(const crystallography::UnitCell& cell,
                                              crystallography::SpaceGroup group, double scale,
                                              double coordinate_tolerance, ScatteringModel scattering,
                                              crystallography::IntegratedIntensityCorrectionModel correction) {
  return StructuralPhaseDefinition{
      .cell = cell,
      .space_group = std::move(group),
      .hkl = {},
      .multiplicity = {},
      .fractional_xyz = {},
      .occupancy = {},
      .u_iso_angstrom2 = {},
      .anisotropic_mask = {},
      .u_aniso_cif_angstrom2 = {},
      .scattering_species = {},
      .scattering_real_offset = {},
      .scattering_imag_offset = {},
      .scale = scale,
      .coordinate_tolerance = coordinate_tolerance,
      .scattering_model = scattering,
      .correction_model = std::move(correction),
  };
}

// The comparison is written out by hand, so a field added to the definition must be added here
// too, or two definitions that differ only in it would compare equal. The doubles are compared
// exactly; coordinate_tolerance is itself a compared value and loosens nothing. The cell and the
// scalars of the group come before the long lists, so unequal cells are told apart without reading
// them.
bool operator==(const StructuralPhaseDefinition& a, const StructuralPhaseDefinition& b) {
  const auto& p = a.cell;
  const auto& q = b.cell;
  return p.a_angstrom == q.a_angstrom && p.b_angstrom == q.b_angstrom && p.c_angstrom == q.c_angstrom &&
         p.alpha_deg == q.alpha_deg && p.beta_deg == q.beta_deg && p.gamma_deg == q.gamma_deg &&
         a.space_group == b.space_group && a.hkl == b.hkl && a.multiplicity == b.multiplicity &&
         a.fractional_xyz == b.fractional_xyz && a.occupancy == b.occupancy &&
         a.u_iso_angstrom2 == b.u_iso_angstrom2 && a.anisotropic_mask == b.anisotropic_mask &&
         a.u_aniso_cif_angstrom2 == b.u_aniso_cif_angstrom2 && a.scattering_species == b.scattering_species &&
         a.scattering_real_offset == b.scattering_real_offset &&
         a.scattering_imag_offset == b.scattering_imag_offset && a.scale == b.scale &&
         a.coordinate_tolerance == b.coordinate_tolerance && a.scattering_model == b.scattering_model &&
         a.correction_model == b.correction_model;
}

// The mask must be copied before the definition is moved into its shared object, because a
// moved-from vector can no longer be relied on for its contents.
PreparedStructuralPhase::PreparedStructuralPhase(StructuralPhaseDefinition definition,
                                                 execution::ExecutionContext context)
    : context_(std::move(context)) {
  const std::size_t n = definition.anisotropic_mask.size();
  // std::vector<bool> packs its values into bits and cannot back a std::span<const bool>, so the
  // mask gets a plain array of its own. At least one element is allocated, so a phase without
  // sites still has an array; that element is not set, and request() spans zero elements of it.
  std::shared_ptr<bool[]> mask(new bool[n > 0 ? n : 1]);
  for (std::size_t i = 0; i < n; ++i) mask[i] = definition.anisotropic_mask[i];
  anisotropic_mask_ = std::move(mask);
  definition_ = std::make_shared<const StructuralPhaseDefinition>(std::move(definition));
}

// An allocation that fails during validation or construction becomes an out_of_memory error
// instead of an exception. The copies that fill the by-value parameters are made by the caller,
// before this try block is entered, so moving the arguments in avoids them.
std::expected<PreparedStructuralPhase, StructuralPatternError> PreparedStructuralPhase::create(
    StructuralPhaseDefinition definition, execution::ExecutionContext context) {
  try {
    if (auto valid = definition.validate(); !valid) return std::unexpected(valid.error());
    return PreparedStructuralPhase(std::move(definition), std::move(context));
  } catch (const std::bad_alloc&) {
    return std::unexpected(StructuralPatternError::out_of_memory());
  }
}

// The request is a view, not a copy: it stays usable while a phase that shares this definition and
// the data behind the input are alive. Nothing is written to the phase, so calls with different
// inputs can share one definition.
StructuralPatternRequest PreparedStructuralPhase::request(const StructuralPhaseInput& input) const {
  const StructuralPhaseDefinition& d = *definition_;
  StructuralPatternRequest r;
  r.hkl = d.hkl;
  r.multiplicity = d.multiplicity;
  r.fractional_xyz = d.fractional_xyz;
  r.occupancy = d.occupancy;
  r.u_iso_angstrom2 = d.u_iso_angstrom2;
  // The length comes from the definition, not from the allocation, so zero sites give an empty
  // span although the array has one element.
  r.anisotropic_mask = std::span<const bool>(anisotropic_mask_.get(), d.anisotropic_mask.size());
  r.u_aniso_cif_angstrom2 = d.u_aniso_cif_angstrom2;
  r.scattering_species = d.scattering_species;
  r.scattering_real_offset = d.scattering_real_offset;
  r.scattering_imag_offset = d.scattering_imag_offset;
  r.scattering_model = d.scattering_model;
  r.scale = d.scale;
  r.coordinate_tolerance = d.coordinate_tolerance;

  const double wavelength = input.conditions.instrument.wavelength_angstrom;
  // A definition prepared with a correction at 1.54 and called with an instrument wavelength of
  // 1.2 is corrected at 1.2, while the stored model keeps 1.54. This keeps the correction in step
  // with the conditions of the same request.
  r.correction_model = std::visit(
      [&](const auto& model) -> IntegratedIntensityCorrectionModel {
        using Model = std::decay_t<decltype(model)>;
        if constexpr (std::is_same_v<Model, IntegratedIntensityCorrectionModel::BraggBrentanoUnpolarizedLp>) {
          return IntegratedIntensityCorrectionModel::bragg_brentano_unpolarized_lp(wavelength);
        } else if constexpr (std::is_same_v<Model, IntegratedIntensityCorrectionModel::BraggBrentanoPolarizedLp>) {
          // Only the wavelength belongs to the call; the polarization is carried over from the
          // definition.
          return IntegratedIntensityCorrectionModel::bragg_brentano_polarized_lp(wavelength, model.polarization);
        } else if constexpr (std::is_same_v<Model,
                                            IntegratedIntensityCorrectionModel::ConstantWavelengthNeutronLorentz>) {
          return IntegratedIntensityCorrectionModel::constant_wavelength_neutron_lorentz(wavelength);
        } else {
          // The remaining models are passed on as they were defined.
          return IntegratedIntensityCorrectionModel(model);
        }
      },
      d.correction_model.model());

  r.x_deg = input.x_deg;
  r.conditions = input.conditions;
  r.contributions = input.contributions;
  return r;
}

// The copy takes two shared pointers and the context, so its cost does not grow with the number of
// reflections or sites. This phase keeps its own context and stop flag.
PreparedStructuralPhase PreparedStructuralPhase::with_stop_flag(std::shared_ptr<const std::atomic<bool>> flag) const {
  PreparedStructuralPhase phase = *this;
  phase.context_ = context_.with_stop_flag(std::move(flag));
  return phase;
}

// The estimate is made on the same request the calculation would use, so it sees the call's grid,
// conditions and contributions.
PhaseCallRoute PreparedStructuralPhase::route(const StructuralPhaseInput& input, PhaseCall call,
                                              std::size_t dense_rows) const {
  return phase_call_route(definition_->cell, definition_->space_group, request(input), call, dense_rows, context_);
}

std::expected<StructuralPatternResult, StructuralPatternError> PreparedStructuralPhase::calculate(
    const StructuralPhaseInput& input, std::optional<PhaseCallRoute> route) const {
  // A route given by the caller is followed without an estimate. The parameter hides the method of
  // the same name, hence this->route.
  if ((route ? *route : this->route(input, PhaseCall::calculate)) == PhaseCallRoute::one_list) {
    return calculate_structural_pattern_with_context(definition_->cell, definition_->space_group, request(input),
                                                     context_);
  }
  // LocalRows::kept makes the block path return the local rows too, so a caller gets the same
  // content whichever route was taken.
  return calculate_structural_pattern_in_blocks(definition_->cell, definition_->space_group, request(input), context_,
                                                kKeptRowsBlockLocalValues, LocalRows::kept);
}

std::expected<StructuralPatternDenseResult, StructuralPatternError> PreparedStructuralPhase::linearize(
    const StructuralPhaseInput& input, std::optional<PhaseCallRoute> route) const {
  // No selection means every structure parameter, and no preparation cache is used.
  return linearize_selected(input, std::nullopt, nullptr, route);
}

std::expected<StructuralPatternDenseResult, StructuralPatternError> PreparedStructuralPhase::linearize_selected(
    const StructuralPhaseInput& input, std::optional<std::span<const bool>> selection,
    StructuralPreparationCache* cache, std::optional<PhaseCallRoute> route) const {
  // The estimate needs the number of derivative rows: the true entries of the selection, or all
  // parameters without one. Four sites give 5 * 4 + 7 = 27 rows; a selection of 27 entries with 3
  // true gives 3. A given route skips this count.
  if (!route) {
    const std::size_t rows =
        selection ? static_cast<std::size_t>(std::ranges::count(*selection, true)) : structural_parameter_count();
    route = this->route(input, PhaseCall::linearize, rows);
  }
  if (*route == PhaseCallRoute::one_list) {
    return calculate_structural_pattern_selected_with_context(definition_->cell, definition_->space_group,
                                                              request(input), context_, selection, cache);
  }
  return linearize_structural_pattern_in_blocks(definition_->cell, definition_->space_group, request(input), context_,
                                                selection, cache, kKeptRowsBlockLocalValues, LocalRows::kept);
}

// Goes to blocks even for a handful of reflections. PreparedStructuralModel picks the one-list
// path for such small calls before it gets here.
std::expected<StructuralPatternResult, StructuralPatternError> PreparedStructuralPhase::calculate_in_blocks(
    const StructuralPhaseInput& input) const {
  return calculate_structural_pattern_in_blocks(definition_->cell, definition_->space_group, request(input), context_);
}

std::expected<StructuralPatternDenseResult, StructuralPatternError>
PreparedStructuralPhase::linearize_selected_in_blocks(const StructuralPhaseInput& input,
                                                      std::optional<std::span<const bool>> selection,
                                                      StructuralPreparationCache* cache) const {
  return linearize_structural_pattern_in_blocks(definition_->cell, definition_->space_group, request(input),
                                                context_, selection, cache);
}

// A single tangent direction goes in, so the route is estimated with dense_rows left at 0, unlike
// in linearize_selected.
std::expected<StructuralPatternJvpResult, StructuralPatternError> PreparedStructuralPhase::jvp(
    const StructuralPhaseInput& input, std::span<const double> tangent, std::optional<PhaseCallRoute> route) const {
  if ((route ? *route : this->route(input, PhaseCall::jvp)) == PhaseCallRoute::one_list) {
    return calculate_structural_pattern_jvp_with_context(definition_->cell, definition_->space_group, request(input),
                                                         tangent, context_);
  }
  return calculate_structural_pattern_jvp_in_blocks(definition_->cell, definition_->space_group, request(input),
                                                    tangent, context_, kKeptRowsBlockLocalValues, LocalRows::kept);
}

// The transposed product of jvp: weights on the samples go in and are carried back to the
// parameters. Here too the route is estimated without dense rows.
std::expected<StructuralPatternVjpResult, StructuralPatternError> PreparedStructuralPhase::vjp(
    const StructuralPhaseInput& input, std::span<const double> sample_weights,
    std::optional<PhaseCallRoute> route) const {
  if ((route ? *route : this->route(input, PhaseCall::vjp)) == PhaseCallRoute::one_list) {
    return calculate_structural_pattern_vjp_with_context(definition_->cell, definition_->space_group, request(input),
                                                         sample_weights, context_);
  }
  return calculate_structural_pattern_vjp_in_blocks(definition_->cell, definition_->space_group, request(input),
                                                    sample_weights, context_, kKeptRowsBlockLocalValues,
                                                    LocalRows::kept);
}

std::expected<StructuralPatternJvpResult, StructuralPatternError> PreparedStructuralPhase::jvp_in_blocks(
    const StructuralPhaseInput& input, std::span<const double> tangent) const {
  return calculate_structural_pattern_jvp_in_blocks(definition_->cell, definition_->space_group, request(input),
                                                    tangent, context_);
}

std::expected<StructuralPatternVjpResult, StructuralPatternError> PreparedStructuralPhase::vjp_in_blocks(
    const StructuralPhaseInput& input, std::span<const double> sample_weights) const {
  return calculate_structural_pattern_vjp_in_blocks(definition_->cell, definition_->space_group, request(input),
                                                    sample_weights, context_);
}

}  // namespace velkarinth::engine
