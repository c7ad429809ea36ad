// Reflection generation: every symmetry-distinct, not systematically absent
// reflection family of a space group inside a d, q, 2θ or TOF range, with its
// key, multiplicity, d-spacing and d-spacing derivatives, sorted by ascending
// inverse d-spacing (ties by hkl). Prepared once per group, used for any cell.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "crystallography/cell.hpp"
#include "crystallography/reflection_generation_error.hpp"
#include "crystallography/space_group.hpp"
#include "crystallography/symmetry_error.hpp"

namespace velkarinth::crystallography {

// Position x = d.
struct DSpacingRange {
  double d_min_angstrom;
  double d_max_angstrom;
};
// Position x = 2π/d.
struct QRange {
  double q_min_inverse_angstrom;
  double q_max_inverse_angstrom;
};
// Position x = 2θ in degrees, from Bragg's law.
struct ConstantWavelengthRange {
  double two_theta_min_deg;
  double two_theta_max_deg;
  double wavelength_angstrom;
};
// Position x = ((difc·d + zero) + difa·d²) + difb/d in µs; the d-spacing
// bounds limit the search as well.
struct TofRange {
  double tof_min_us;
  double tof_max_us;
  double d_min_angstrom;
  double d_max_angstrom;
  double zero_us;
  double difc_us_per_angstrom;
  double difa_us_per_angstrom2;
  double difb_us_angstrom;
};
using ReflectionRange = std::variant<DSpacingRange, QRange, ConstantWavelengthRange, TofRange>;

struct GeneratedReflection {
  std::string id;             // the family key "hkl:h,k,l" of `hkl`
  Hkl hkl;                    // the family's representative (smallest member)
  Hkl largest_member;
  std::uint64_t multiplicity;
  double d_spacing_angstrom;
  double d_star_inverse_angstrom;  // the sort key
  CellVector d_spacing_derivatives;
};

class PreparedReflectionGenerator {
 public:
  // InvalidCandidateLimit when max_candidates is 0.
  static std::expected<PreparedReflectionGenerator, ReflectionGenerationError> create(SpaceGroup space_group,
                                                                                     bool merge_friedel,
                                                                                     std::uint64_t max_candidates);

  // The reflections of `cell` inside `range`, or the first error of: the cell
  // geometry, the metric against the group's metric equations, the range, the
  // metric trace, the candidate box (refused above max_candidates, never
  // truncated), then the families and absences while enumerating.
  std::expected<std::vector<GeneratedReflection>, ReflectionGenerationError> generate(
      const UnitCell& cell, const ReflectionRange& range) const;

  // generate() keeping only the reflections a wavelength reaches, λ < 2d
  // (2θ below 180°): the same checks on the whole range (the candidate box
  // included) and the same records, but shorter d-spacings are never
  // classified, which is most of the work when the range reaches far beyond
  // 2θ = 180° (the guarded range of a moving cell). InvalidRange also when
  // the wavelength is not finite and positive.
  std::expected<std::vector<GeneratedReflection>, ReflectionGenerationError> generate_reachable(
      const UnitCell& cell, const ReflectionRange& range, double wavelength_angstrom) const;

  const SpaceGroup& space_group() const { return space_group_; }
  bool merge_friedel() const { return merge_friedel_; }
  std::uint64_t max_candidates() const { return max_candidates_; }

 private:
  PreparedReflectionGenerator(SpaceGroup space_group, bool merge_friedel, std::uint64_t max_candidates)
      : space_group_(std::move(space_group)), merge_friedel_(merge_friedel), max_candidates_(max_candidates) {}

  // With a wavelength, only reflections with λ < 2d.
  std::expected<std::vector<GeneratedReflection>, ReflectionGenerationError> enumerate(
      const UnitCell& cell, const ReflectionRange& range, std::optional<double> wavelength_angstrom) const;

  SpaceGroup space_group_;
  bool merge_friedel_;
  std::uint64_t max_candidates_;
};

}  // namespace velkarinth::crystallography
