// Reflection generation: every symmetry-distinct, not systematically absent
// reflection family of a space group inside a d, q, 2θ or TOF range, with its
// key, multiplicity, d-spacing and d-spacing derivatives, sorted by ascending
// inverse d-spacing (ties by hkl). Prepared once per group, used for any cell;
// the enumeration reads its context's stop flag between blocks of candidates.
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
#include "execution/execution_policy.hpp"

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
  // truncated), then the families and absences while enumerating. The
  // enumeration runs on the calling thread; it reads the stop flag of
  // `context` before each block of kStopCheckCandidates candidates and ends
  // with Kind::Stopped once it is set.
  std::expected<std::vector<GeneratedReflection>, ReflectionGenerationError> generate(
      const UnitCell& cell, const ReflectionRange& range, const execution::ExecutionContext& context = {}) const;

  // generate() keeping only the reflections a wavelength reaches, λ < 2d
  // (2θ below 180°): the same checks on the whole range (the candidate box
  // included) and the same records, but shorter d-spacings are never
  // classified, which is most of the work when the range reaches far beyond
  // 2θ = 180° (the guarded range of a moving cell). InvalidRange also when
  // the wavelength is not finite and positive.
  std::expected<std::vector<GeneratedReflection>, ReflectionGenerationError> generate_reachable(
      const UnitCell& cell, const ReflectionRange& range, double wavelength_angstrom,
      const execution::ExecutionContext& context = {}) const;

  // Candidates between two reads of the stop flag: some milliseconds.
  static constexpr std::uint64_t kStopCheckCandidates = std::uint64_t{1} << 16;

  // The number of (h, k, l) candidates that generate(cell, range) would
  // enumerate, or the failure it would report before enumerating: a caller
  // can tell a long enumeration from a short one first.
  std::expected<std::uint64_t, ReflectionGenerationError> candidate_count(const UnitCell& cell,
                                                                          const ReflectionRange& range) const;

  const SpaceGroup& space_group() const { return space_group_; }
  bool merge_friedel() const { return merge_friedel_; }
  std::uint64_t max_candidates() const { return max_candidates_; }

 private:
  PreparedReflectionGenerator(SpaceGroup space_group, bool merge_friedel, std::uint64_t max_candidates)
      : space_group_(std::move(space_group)), merge_friedel_(merge_friedel), max_candidates_(max_candidates) {}

  // The checks before the enumeration and the box of candidates they give.
  struct CandidateBox {
    CellGeometry geometry;
    std::array<std::int64_t, 3> bound;  // |h|, |k|, |l| at most
    std::uint64_t count;
    double r_max;  // the largest and smallest 1/d of the range
    double r_min;
  };
  std::expected<CandidateBox, ReflectionGenerationError> candidate_box(const UnitCell& cell,
                                                                       const ReflectionRange& range,
                                                                       std::optional<double> wavelength) const;
  // With a wavelength, only reflections with λ < 2d.
  std::expected<std::vector<GeneratedReflection>, ReflectionGenerationError> enumerate(
      const UnitCell& cell, const ReflectionRange& range, std::optional<double> wavelength_angstrom,
      const execution::ExecutionContext& context) const;

  SpaceGroup space_group_;
  bool merge_friedel_;
  std::uint64_t max_candidates_;
};

}  // namespace velkarinth::crystallography
