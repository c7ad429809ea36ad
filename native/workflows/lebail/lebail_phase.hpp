// LeBailPhase: one phase of a CW Le Bail extraction, its reflections with
// their positions and extracted intensities, fixed (its list never changes)
// or dynamic (a cell and a lattice reflection domain that regenerates the
// list as the cell moves); the stable-label rule of phase and reflection
// identifiers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crystallography/cell.hpp"
#include "workflows/lattice/lattice_reflection_domain.hpp"
#include "workflows/lebail/lebail_error.hpp"

namespace velkarinth::workflows {

// InvalidPhase "{kind} must be non-empty, trimmed, and contain neither '/'
// nor control characters" unless the value is non-empty, has no leading or
// trailing Unicode white space, no code point below 32 or in 127..159 and no
// '/'.
std::expected<void, LeBailError> validate_stable_label(std::string_view kind, std::string_view value);

// Plain members, assembled by create, replace_generated_domain or the caller
// (who then validates).
struct LeBailPhase {
  std::string phase_id;
  std::string name;
  std::vector<std::string> reflection_ids;
  std::vector<crystallography::Hkl> hkl;
  std::vector<double> d_spacing_angstrom;
  std::vector<double> two_theta_deg;
  std::vector<double> intensities;  // integrated, before the scale
  double scale = 1.0;
  std::optional<crystallography::UnitCell> cell;    // dynamic phases only
  std::optional<LatticeReflectionDomain> domain;    // dynamic phases only
  // Empty, or one flag per reflection: 1 keeps the intensity of a reflection
  // that no included point supports (a dynamic phase's guard reflections
  // outside the visible window), 0 lets it drop to zero.
  std::vector<std::uint8_t> preserve_unobserved;

  // A fixed phase of scale 1, validated.
  static std::expected<LeBailPhase, LeBailError> create(std::string phase_id, std::string name,
                                                        std::vector<std::string> reflection_ids,
                                                        std::vector<crystallography::Hkl> hkl,
                                                        std::vector<double> d_spacing_angstrom,
                                                        std::vector<double> two_theta_deg,
                                                        std::vector<double> intensities,
                                                        std::vector<std::uint8_t> preserve_unobserved);

  // The first broken rule: labels, name, at least one reflection, lengths,
  // unique reflection identifiers, d-spacings, positions in (0, 180),
  // intensities and scale >= 0 (−0 passes), both or neither of cell and
  // domain (the domain accepting the cell, one flag per reflection).
  std::expected<void, LeBailError> validate() const;

  // A copy with these intensities: InvalidPhase "replacement intensities
  // must match and remain non-negative" for another count or a negative or
  // non-finite value. Nothing else is checked again.
  std::expected<LeBailPhase, LeBailError> replace_intensities(std::span<const double> values) const;

  // A copy at `cell` with the generated list (identifiers, hkl, d-spacings,
  // positions, intensities, preserve = not visible), validated.
  std::expected<LeBailPhase, LeBailError> replace_generated_domain(const crystallography::UnitCell& cell,
                                                                   GeneratedLatticeDomain generated) const;

  std::size_t reflection_count() const { return reflection_ids.size(); }
  bool is_dynamic() const { return cell.has_value() && domain.has_value(); }

  // Member by member; cells by their six parameters.
  friend bool operator==(const LeBailPhase& a, const LeBailPhase& b);
};

}  // namespace velkarinth::workflows
