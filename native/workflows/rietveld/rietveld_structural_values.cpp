// The write-back half of RietveldStructuralLayout: the check that phases are
// the layout's and new structural values turned into new phases.
#include <cmath>
#include <new>
#include <string>
#include <utility>

#include "crystallography/structure_factor_derivatives.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"
#include "workflows/rietveld/rietveld_structural_layout.hpp"

namespace velkarinth::workflows {
namespace {

using Kind = RietveldParameterError::Kind;

std::unexpected<RietveldParameterError> fail(Kind kind) { return std::unexpected(RietveldParameterError::of(kind)); }

// An empty list passes. NaN and both infinities fail, which matters most for the current values,
// since they get no bounds test later.
bool all_finite(std::span<const double> values) {
  for (const double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// The position of (module, owner_id, name) in the set, if any.
std::expected<std::optional<std::size_t>, RietveldParameterError> index_for(const ParameterSet& parameters,
                                                                            std::string_view module,
                                                                            std::string_view owner_id,
                                                                            std::string_view name) {
  // The result has two levels: the outer error means that no key could be built from the three
  // strings, while an empty optional means that the key is well formed but the set has no such
  // parameter. Callers therefore test the expected first and the optional second.
  auto key = ParameterKey::create(std::string(module), std::string(owner_id), std::string(name));
  if (!key) return std::unexpected(RietveldParameterError::parameter(std::move(key.error())));
  return parameters.index_of(*key);
}

}  // namespace

// Compares by position, so the right phases in another order are rejected. Cell, coordinates,
// occupancies, displacement values and scale are not compared, so phases that differ just in those
// values pass.
std::expected<void, RietveldParameterError> RietveldStructuralLayout::validate_phases(
    std::span<const RietveldPhase> phases) const {
  // Must come before the loop, which indexes the stored per-phase lists with the positions of the
  // given phases.
  if (phases.size() != phase_ids_.size()) return fail(Kind::PhaseIdentityMismatch);
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const RietveldPhase& phase = phases[p];
    const auto& definition = phase.definition();
    if (phase.phase_id() != phase_ids_[p] || phase.site_ids() != site_ids_[p] ||
        definition.space_group != space_groups_[p] || definition.anisotropic_mask != anisotropic_masks_[p] ||
        crystallography::structure_parameter_count(definition.fractional_xyz.size()) !=
            derivatives_[p].native_count) {
      return fail(Kind::PhaseIdentityMismatch);
    }
  }
  return {};
}

// Looks the parameter up before it checks the list, so a name that the set lacks gives an empty
// optional even when the list has the wrong length.
std::expected<std::optional<double>, RietveldParameterError> RietveldStructuralLayout::value_for(
    std::string_view module, std::string_view owner_id, std::string_view name,
    std::span<const double> values) const try {
  const auto index = index_for(parameters_, module, owner_id, name);
  if (!index) return std::unexpected(index.error());
  if (!*index) return std::nullopt;
  // A list that is not one value per parameter cannot be read by position.
  if (values.size() != parameters_.size()) return fail(Kind::PhysicalValueLengthMismatch);
  // The first dereference opens the expected, the second the optional; both were tested above.
  return values[**index];
} catch (const std::bad_alloc&) {
  return std::unexpected(RietveldParameterError::allocation_failure());
}

// Works on a copy of each definition and leaves the given phases untouched. Parameters missing
// from the set keep the value they have in the phase. The first failure ends the call with an
// error, so a partly changed list is not returned.
std::expected<std::vector<RietveldPhase>, RietveldParameterError> RietveldStructuralLayout::apply_value_change(
    std::span<const RietveldPhase> phases, std::span<const double> current_values,
    std::span<const double> new_values) const try {
  // The loops below index site models and site ids by phase and site position, which holds only
  // once the phases are known to match the layout.
  if (auto valid = validate_phases(phases); !valid) return std::unexpected(std::move(valid.error()));
  const std::size_t count = parameters_.size();
  // Non-finite values are reported under the same kind as a wrong length.
  if (current_values.size() != count || new_values.size() != count || !all_finite(current_values) ||
      !all_finite(new_values)) {
    return fail(Kind::PhysicalValueLengthMismatch);
  }
  for (std::size_t i = 0; i < count; ++i) {
    const ParameterSpec& spec = parameters_.specs()[i];
    // Both bounds are inclusive. Just the new values are tested, and the first one outside its
    // range in set order is the one reported.
    if (!(spec.lower() <= new_values[i] && new_values[i] <= spec.upper())) {
      return std::unexpected(
          RietveldParameterError::parameter(ParameterError::value_out_of_bounds(spec.key(), new_values[i])));
    }
  }

  std::vector<RietveldPhase> changed;
  changed.reserve(phases.size());
  for (std::size_t p = 0; p < phases.size(); ++p) {
    const RietveldPhase& phase = phases[p];
    const std::string& phase_id = phase.phase_id().text();
    engine::StructuralPhaseDefinition definition = phase.definition();

    const auto parameterization = LatticeParameterization::create(definition.space_group, definition.cell);
    if (!parameterization) return std::unexpected(RietveldParameterError::lattice(parameterization.error()));
    // Starting from the values of the present cell lets a lattice parameter that is not in the set
    // keep its value while others of the same phase change.
    auto lattice = parameterization->values_from_cell(definition.cell);
    if (!lattice) return std::unexpected(RietveldParameterError::lattice(lattice.error()));
    bool lattice_replaced = false;
    for (std::size_t l = 0; l < lattice->size(); ++l) {
      const auto index = index_for(parameters_, "lattice", phase_id, parameterization->names()[l]);
      if (!index) return std::unexpected(index.error());
      if (!*index) continue;
      (*lattice)[l] = new_values[**index];
      lattice_replaced = true;
    }
    // Without a replaced value the cell stays exactly as it was, instead of passing through the
    // conversion to lattice values and back.
    if (lattice_replaced) {
      auto cell = parameterization->to_cell(*lattice);
      if (!cell) return std::unexpected(RietveldParameterError::lattice(cell.error()));
      definition.cell = *cell;
    }

    for (std::size_t j = 0; j < definition.fractional_xyz.size(); ++j) {
      // Coordinate names such as x or q0 repeat from site to site, so the owner built from phase
      // and site tells them apart.
      const std::string owner = site_owner(phase.phase_id(), phase.site_ids()[j]);
      const SiteCoordinateModel& model = site_models_[p][j];
      auto& xyz = definition.fractional_xyz[j];
      // A site with no free direction skips this loop and keeps its coordinates.
      for (std::size_t c = 0; c < model.free_count(); ++c) {
        const auto index = index_for(parameters_, "site", owner, model.names()[c]);
        if (!index) return std::unexpected(index.error());
        if (!*index) continue;
        // On a special position the parameter measures a shift along a direction, so just its
        // change moves the site. With direction (0.7071, 0.7071, 0), current value 0.01 and new
        // value 0.03, x and y each grow by about 0.0141 and z stays. The current values must
        // belong to the given phases, or the shift starts from the wrong place. Shifts along
        // several directions add up.
        if (model.constrained()) {
          const double delta = new_values[**index] - current_values[**index];
          for (std::size_t a = 0; a < 3; ++a) xyz[a] += model.component(a, c) * delta;
        } else {
          // In the general position direction c is axis c, so the value is the coordinate itself
          // and the current value is not needed.
          xyz[c] = new_values[**index];
        }
      }
      const auto occupancy = index_for(parameters_, "site", owner, "occupancy");
      if (!occupancy) return std::unexpected(occupancy.error());
      if (*occupancy) definition.occupancy[j] = new_values[**occupancy];
      const auto u_iso = index_for(parameters_, "site", owner, "u_iso_angstrom2");
      if (!u_iso) return std::unexpected(u_iso.error());
      if (*u_iso) definition.u_iso_angstrom2[j] = new_values[**u_iso];
    }

    const auto scale = index_for(parameters_, "phase", phase_id, "scale");
    if (!scale) return std::unexpected(scale.error());
    if (*scale) definition.scale = new_values[**scale];

    // The rebuilt phase can still be refused, for instance after single values passed their
    // bounds; the error then discards the phases already collected.
    auto rebuilt = phase.with_definition(std::move(definition));
    if (!rebuilt) return std::unexpected(RietveldParameterError::rietveld(std::move(rebuilt.error())));
    changed.push_back(std::move(*rebuilt));
  }
  return changed;
} catch (const std::bad_alloc&) {
  return std::unexpected(RietveldParameterError::allocation_failure());
}

}  // namespace velkarinth::workflows
