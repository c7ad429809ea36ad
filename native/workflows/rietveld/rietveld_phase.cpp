/*
 * Builds Rietveld phases and derives altered copies of them. The factories assemble the
 * definition, reflection identifiers and contributions, then run validate() on the finished
 * object, so a phase whose parts disagree is returned as an error instead. With a lattice domain,
 * the reflections follow from the cell and wavelength, so changing either regenerates them;
 * without one, the reflections given at construction stay fixed. A sample-physics model is
 * attached separately and evaluated on request by resolved_sample_physics, which otherwise hands
 * back the stored contributions.
 */
#include "workflows/rietveld/rietveld_phase.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <new>
#include <string_view>
#include <unordered_set>

#include "engine/structural_pattern.hpp"
#include "model/blank_text.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"
#include "workflows/sample_physics/sample_physics_evaluation.hpp"

namespace velkarinth::workflows {
namespace {

using Kind = RietveldError::Kind;

std::unexpected<RietveldError> fail(Kind kind) { return std::unexpected(RietveldError::of(kind)); }

// "hkl:" and three signed 32-bit integers with two commas: at most 39 bytes.
// Written with to_chars, as validation spells every reflection's identifier.
class ReflectionIdBuffer {
 public:
  // The result views this buffer, so the next write overwrites it; copy the text to keep it, as
  // reflection_id does. Indices 1, 0, -2 give "hkl:1,0,-2".
  std::string_view write(const crystallography::Hkl& hkl) {
    char* end = text_ + 4;
    for (std::size_t i = 0; i < 3; ++i) {
      if (i > 0) *end++ = ',';
      // The longest index, -2147483648, takes 11 characters, so 4 + 3 * 11 + 2 = 39 bytes fit in
      // the 48 and to_chars cannot run out of room. It writes no terminator; the length comes from
      // the end pointer.
      end = std::to_chars(end, text_ + sizeof text_, hkl[i]).ptr;
    }
    return std::string_view(text_, static_cast<std::size_t>(end - text_));
  }

 private:
  char text_[48] = {'h', 'k', 'l', ':'};
};

// The set keeps only views, so key must return a view of text that the element itself owns; a view
// of a temporary string would dangle by the next insertion.
template <class T, class Key>
bool has_duplicates(std::span<const T> values, Key key) {
  // Hashed, not sorted: a phase of a few hundred thousand reflections is
  // validated at the start and the end of every refinement.
  std::unordered_set<std::string_view> seen;
  seen.reserve(values.size());
  for (const auto& value : values) {
    if (!seen.insert(key(value)).second) return true;
  }
  return false;
}

bool has_duplicates(std::span<const crystallography::Hkl> hkl) {
  // Each index in 21 bits, one integer a reflection (any real cell's); the
  // triples themselves otherwise.
  constexpr std::int32_t kLimit = 1 << 20;
  // Both bounds are strict: -1048575 to 1048575 pass, which the offset below moves to 1 to
  // 2097151, within 21 bits. An empty list passes too and ends up without duplicates.
  const bool packable = std::ranges::all_of(hkl, [](const crystallography::Hkl& r) {
    return std::ranges::all_of(r, [](std::int32_t i) { return i > -kLimit && i < kLimit; });
  });
  if (!packable) {
    std::vector<crystallography::Hkl> sorted(hkl.begin(), hkl.end());
    std::ranges::sort(sorted);
    return std::ranges::adjacent_find(sorted) != sorted.end();
  }
  std::vector<std::uint64_t> keys;
  keys.reserve(hkl.size());
  for (const crystallography::Hkl& r : hkl) {
    std::uint64_t key = 0;
    // The offset makes each index positive, so no sign bits spill into its neighbours: 1, 0, -2
    // become 1048577, 1048576, 1048574. Three fields fill 63 of the 64 bits, so different triples
    // give different keys.
    for (const std::int32_t i : r) key = (key << 21) | static_cast<std::uint64_t>(i + kLimit);
    keys.push_back(key);
  }
  // Sorting puts equal keys side by side, which lets one pass over neighbours find a repeat.
  std::ranges::sort(keys);
  return std::ranges::adjacent_find(keys) != keys.end();
}

// Adds no tolerance, so with_definition treats even a tiny change of the cell as a new cell.
bool same_cell(const crystallography::UnitCell& a, const crystallography::UnitCell& b) {
  return cell_parameters(a) == cell_parameters(b);
}

}  // namespace

std::string reflection_id(const crystallography::Hkl& hkl) {
  ReflectionIdBuffer buffer;
  return std::string(buffer.write(hkl));
}

std::expected<RietveldPhase, RietveldError> RietveldPhase::new_with_site_ids(
    model::RecordId phase_id, std::string name, std::vector<model::RecordId> site_ids,
    engine::StructuralPhaseDefinition definition, profiles::OwnedCwContributions contributions) try {
  // The identifiers must be spelled before the definition is moved into the phase below.
  std::vector<std::string> ids;
  ids.reserve(definition.hkl.size());
  for (const auto& hkl : definition.hkl) ids.push_back(reflection_id(hkl));
  RietveldPhase phase(std::move(phase_id), std::move(name), std::move(site_ids), std::move(definition),
                      std::move(ids), std::move(contributions), std::nullopt);
  if (auto valid = phase.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return phase;
} catch (const std::bad_alloc&) {
  return std::unexpected(RietveldError::allocation_failure());
}

// The reflections and multiplicities in the given definition are replaced by those the domain
// generates at its cell; the rest of the definition is kept.
std::expected<RietveldPhase, RietveldError> RietveldPhase::from_lattice_domain(
    model::RecordId phase_id, std::string name, std::vector<model::RecordId> site_ids,
    engine::StructuralPhaseDefinition definition, LatticeReflectionDomain domain) try {
  auto generated = domain.generate(definition.cell, nullptr);
  if (!generated) return std::unexpected(RietveldError::lattice(std::move(generated.error())));
  definition.hkl = std::move(generated->hkl);
  definition.multiplicity.assign(generated->multiplicities.begin(), generated->multiplicities.end());
  // Sized from the generated reflections, so it has to follow their assignment and precede the
  // move of the definition.
  auto contributions = profiles::OwnedCwContributions::neutral(definition.hkl.size());
  RietveldPhase phase(std::move(phase_id), std::move(name), std::move(site_ids), std::move(definition),
                      std::move(generated->reflection_ids), std::move(contributions), std::move(domain));
  if (auto valid = phase.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return phase;
} catch (const std::bad_alloc&) {
  return std::unexpected(RietveldError::allocation_failure());
}

// Returns the first failure only. The sample-physics model takes no part in these checks.
std::expected<void, RietveldError> RietveldPhase::validate() const try {
  if (model::is_blank(name_)) return fail(Kind::EmptyPhaseName);
  if (auto valid = definition_.validate(); !valid) {
    return std::unexpected(RietveldError::structural_pattern(std::move(valid.error())));
  }
  if (site_ids_.size() != definition_.fractional_xyz.size()) return fail(Kind::SiteCountMismatch);
  if (has_duplicates(std::span<const model::RecordId>(site_ids_),
                     [](const model::RecordId& id) { return std::string_view(id.text()); })) {
    return fail(Kind::DuplicateSiteId);
  }
  // Both counts must equal n before the loop below, which indexes the identifiers and the
  // reflections together up to n.
  const std::size_t n = contributions_.reflection_count();
  if (n != definition_.hkl.size()) return fail(Kind::ContributionCountMismatch);
  if (reflection_ids_.size() != n) return fail(Kind::InvalidReflectionIdentities);
  // Identities that are their reflections' own texts repeat exactly where
  // the reflections do, which are cheaper to compare; the texts themselves
  // only when some identity is not (a phase of a few hundred thousand
  // reflections is validated at the start and the end of every refinement).
  ReflectionIdBuffer buffer;
  bool own_texts = true;
  for (std::size_t i = 0; i < n && own_texts; ++i) own_texts = reflection_ids_[i] == buffer.write(definition_.hkl[i]);
  const bool repeated = own_texts ? has_duplicates(std::span<const crystallography::Hkl>(definition_.hkl))
                                  : has_duplicates(std::span<const std::string>(reflection_ids_),
                                                   [](const std::string& id) { return std::string_view(id); });
  // Repeats are reported ahead of foreign texts. TopologyMismatch is therefore left for unique
  // identifiers that do not match their positions, such as the right texts in another order.
  if (repeated) return fail(Kind::InvalidReflectionIdentities);
  if (!own_texts) return fail(Kind::TopologyMismatch);
  if (domain_) {
    if (auto inside = domain_->validate_cell(definition_.cell); !inside) {
      return std::unexpected(RietveldError::lattice(std::move(inside.error())));
    }
  }
  return {};
} catch (const std::bad_alloc&) {
  return std::unexpected(RietveldError::allocation_failure());
}

std::expected<RietveldPhase, RietveldError> RietveldPhase::with_definition(
    engine::StructuralPhaseDefinition definition) const try {
  // A new cell under a domain means a new reflection list, so any reflections and multiplicities
  // in the given definition are discarded for the generated ones.
  if (domain_ && !same_cell(definition.cell, definition_.cell)) {
    auto regenerated = regenerate_lattice_at_cell(definition.cell);
    if (!regenerated) return std::unexpected(std::move(regenerated.error()));
    RietveldPhase phase = std::move(regenerated->first);
    // These two must be taken out of the regenerated phase before its definition is overwritten.
    // Its identifiers and contributions stay, as they belong to the same generated list.
    definition.hkl = std::move(phase.definition_.hkl);
    definition.multiplicity = std::move(phase.definition_.multiplicity);
    phase.definition_ = std::move(definition);
    if (auto valid = phase.validate(); !valid) return std::unexpected(std::move(valid.error()));
    return phase;
  }
  // The identifiers and contributions are carried over unchanged, so a definition with other
  // reflections fails validation: another count gives ContributionCountMismatch, other unique
  // indices of the same count TopologyMismatch.
  RietveldPhase phase(phase_id_, name_, site_ids_, std::move(definition), reflection_ids_, contributions_, domain_);
  // The constructor does not take the sample-physics model; without this line the copy would lose
  // it.
  phase.sample_physics_ = sample_physics_;
  if (auto valid = phase.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return phase;
} catch (const std::bad_alloc&) {
  return std::unexpected(RietveldError::allocation_failure());
}

std::expected<RietveldPhase, RietveldError> RietveldPhase::with_wavelength(double wavelength_angstrom) const {
  RietveldPhase phase = *this;
  phase.definition_.correction_model = definition_.correction_model.at_wavelength(wavelength_angstrom);
  if (domain_) {
    auto domain = domain_->with_wavelength(wavelength_angstrom);
    if (!domain) return std::unexpected(RietveldError::lattice(std::move(domain.error())));
    // The copy needs its new domain before regenerating, and regeneration is called on the copy,
    // not on this phase, whose domain still has the old wavelength.
    phase.domain_ = std::move(*domain);
    auto regenerated = phase.regenerate_lattice_at_cell(phase.definition_.cell);
    if (!regenerated) return std::unexpected(std::move(regenerated.error()));
    phase = std::move(regenerated->first);
  }
  if (auto valid = phase.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return phase;
}

// For an expiring phase: moves it into the result instead of copying its arrays.
// replace_sample_physics leaves its source untouched. Neither one validates.
RietveldPhase RietveldPhase::with_sample_physics(std::optional<RietveldSamplePhysicsModel> sample_physics) && {
  sample_physics_ = std::move(sample_physics);
  return std::move(*this);
}

RietveldPhase RietveldPhase::replace_sample_physics(std::optional<RietveldSamplePhysicsModel> sample_physics) const {
  RietveldPhase phase = *this;
  phase.sample_physics_ = std::move(sample_physics);
  return phase;
}

std::expected<EvaluatedSamplePhysics, RietveldError> RietveldPhase::resolved_sample_physics(
    const profiles::ConstantWavelengthInstrument& instrument,
    const engine::PositionCorrection& position_correction) const try {
  if (!sample_physics_) return EvaluatedSamplePhysics{contributions_, {}};
  // The model is evaluated at each reflection's two-theta, so the angles are computed first, from
  // the same reflection list that evaluate receives.
  auto geometry = engine::calculate_monochromatic_reflection_geometry(definition_.cell, definition_.hkl, instrument,
                                                                      position_correction);
  if (!geometry) return std::unexpected(RietveldError::structural_pattern(std::move(geometry.error())));
  auto evaluated = evaluate(*sample_physics_, definition_.hkl, geometry->two_theta_deg,
                            instrument.wavelength_angstrom, definition_.cell, definition_.space_group.rotations());
  if (!evaluated) return std::unexpected(RietveldError::sample_physics(std::move(evaluated.error())));
  return std::move(*evaluated);
} catch (const std::bad_alloc&) {
  return std::unexpected(RietveldError::allocation_failure());
}

bool operator==(const RietveldPhase& a, const RietveldPhase& b) {
  // Both contribution counts are compared as well as the arrays, so equal numbers under a
  // different shape do not count as equal.
  return a.definition_ == b.definition_ && a.sample_physics_ == b.sample_physics_ && a.domain_ == b.domain_ &&
         a.phase_id_ == b.phase_id_ && a.name_ == b.name_ && a.site_ids_ == b.site_ids_ &&
         a.reflection_ids_ == b.reflection_ids_ &&
         a.contributions_.reflection_count() == b.contributions_.reflection_count() &&
         a.contributions_.parameter_count() == b.contributions_.parameter_count() &&
         a.contributions_.arrays() == b.contributions_.arrays();
}

}  // namespace velkarinth::workflows
