// Regeneration of a dynamic phase's reflection list at a new cell, with the
// per-reflection contributions carried over by reflection identifier.
#include "workflows/rietveld/rietveld_phase.hpp"

#include <algorithm>
#include <limits>
#include <string_view>

namespace velkarinth::workflows {

// Builds a phase for a new unit cell by generating its reflection list afresh and carrying the
// per-reflection contributions over by identifier, since a reflection may change its place in the
// list. regenerate_lattice_at_cell asks the domain for the new list, has transfer_contributions
// reorder the old values to fit it, and puts both into a copy of the phase definition. The present
// phase is left unchanged. A reflection without an earlier counterpart gets neutral values and
// zero parameter derivatives.
std::expected<profiles::OwnedCwContributions, RietveldError> transfer_contributions(
    const profiles::OwnedCwContributions& current, std::span<const std::string> current_ids,
    std::span<const std::string> new_ids) {
  const std::size_t m = current.reflection_count();
  const std::size_t n = new_ids.size();
  const std::size_t parameters = current.parameter_count();
  if (current_ids.size() != m) {
    return std::unexpected(RietveldError::of(RietveldError::Kind::InvalidReflectionIdentities));
  }
  // The derivative arrays below hold n * parameters values, so a product that would wrap is
  // refused before anything is allocated. The zero test keeps the division defined.
  if (parameters != 0 && n > std::numeric_limits<std::size_t>::max() / parameters) {
    return std::unexpected(RietveldError::cw_contributions(profiles::CwContributionsError::allocation_overflow()));
  }

  // Identifier and old position, sorted for binary search. The views point into current_ids. If an
  // identifier were repeated, the lowest position would sort first and be the one found.
  std::vector<std::pair<std::string_view, std::size_t>> position;
  position.reserve(m);
  for (std::size_t j = 0; j < m; ++j) position.emplace_back(current_ids[j], j);
  std::ranges::sort(position);

  const auto& from = current.arrays();
  profiles::OwnedCwContributionArrays to = profiles::OwnedCwContributions::neutral(n).arrays();
  // neutral(n) is not given the parameter count, so the three derivative arrays get their full
  // size here; the zeros remain for new reflections.
  to.d_gaussian_variance_d_parameters.assign(n * parameters, 0.0);
  to.d_lorentzian_fwhm_d_parameters.assign(n * parameters, 0.0);
  to.d_intensity_multiplier_d_parameters.assign(n * parameters, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    const std::string_view id = new_ids[i];
    const auto found = std::ranges::lower_bound(position, id, {}, &std::pair<std::string_view, std::size_t>::first);
    if (found == position.end() || found->first != id) continue;
    const std::size_t j = found->second;
    to.gaussian_variance_deg2[i] = from.gaussian_variance_deg2[j];
    to.lorentzian_fwhm_deg[i] = from.lorentzian_fwhm_deg[j];
    to.intensity_multiplier[i] = from.intensity_multiplier[j];
    to.d_gaussian_variance_d_position[i] = from.d_gaussian_variance_d_position[j];
    to.d_lorentzian_fwhm_d_position[i] = from.d_lorentzian_fwhm_d_position[j];
    to.d_intensity_multiplier_d_position[i] = from.d_intensity_multiplier_d_position[j];
    for (std::size_t p = 0; p < parameters; ++p) {
      // Values of one parameter lie together, with a stride of n in the new arrays and m in the
      // old. With m = 3, n = 5, i = 1, j = 2 and p = 1, element 2 + 3 = 5 is copied to 1 + 5 = 6.
      to.d_gaussian_variance_d_parameters[i + p * n] = from.d_gaussian_variance_d_parameters[j + p * m];
      to.d_lorentzian_fwhm_d_parameters[i + p * n] = from.d_lorentzian_fwhm_d_parameters[j + p * m];
      to.d_intensity_multiplier_d_parameters[i + p * n] = from.d_intensity_multiplier_d_parameters[j + p * m];
    }
  }
  auto contributions = profiles::OwnedCwContributions::create(n, parameters, std::move(to));
  if (!contributions) return std::unexpected(RietveldError::cw_contributions(std::move(contributions.error())));
  return std::move(*contributions);
}

std::expected<std::pair<RietveldPhase, RietveldTopologyChange>, RietveldError>
RietveldPhase::regenerate_lattice_at_cell(const crystallography::UnitCell& cell) const {
  if (!domain_) return std::unexpected(RietveldError::of(RietveldError::Kind::FixedPhaseRegeneration));
  ReflectionIntensities earlier;
  // The same 1.0 for each reflection, so the map tells the generator which identifiers existed but
  // does not rank them.
  for (const auto& id : reflection_ids_) earlier.emplace(id, 1.0);
  auto generated = domain_->generate(cell, &earlier);
  if (!generated) return std::unexpected(RietveldError::lattice(std::move(generated.error())));

  // Has to run before the new identifiers are moved into the phase below.
  auto contributions = transfer_contributions(contributions_, reflection_ids_, generated->reflection_ids);
  if (!contributions) return std::unexpected(std::move(contributions.error()));
  RietveldTopologyChange change{phase_id_, std::move(generated->added_reflection_ids),
                                std::move(generated->removed_reflection_ids),
                                generated->preserved_reflection_count};

  engine::StructuralPhaseDefinition definition = definition_;
  definition.cell = cell;
  definition.hkl = std::move(generated->hkl);
  definition.multiplicity.assign(generated->multiplicities.begin(), generated->multiplicities.end());
  RietveldPhase phase(phase_id_, name_, site_ids_, std::move(definition), std::move(generated->reflection_ids),
                      std::move(*contributions), domain_);
  // The constructor call does not take the sample physics, so without this line the new phase
  // would lose it; set before validate() so that the finished phase is what gets checked.
  phase.sample_physics_ = sample_physics_;
  if (auto valid = phase.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return std::pair{std::move(phase), std::move(change)};
}

}  // namespace velkarinth::workflows
