// LatticeReflectionDomain: the reflections of a CW phase whose cell moves
// inside its lattice bounds. The list is generated over a guarded d-spacing
// range that holds every reflection visible at any cell of the bounds box;
// intensities follow reflections by identifier from one list to the next.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "crystallography/cell.hpp"
#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/lattice/lattice_error.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"

namespace velkarinth::workflows {

// Reflection identifier ("hkl:h,k,l") → intensity, in byte order of the
// identifiers.
using ReflectionIntensities = std::map<std::string, double, std::less<>>;

struct GuardedDRange {
  double d_min_angstrom;
  double d_max_angstrom;

  friend bool operator==(const GuardedDRange&, const GuardedDRange&) = default;
};

// The list at one cell: n reflections in the generator's order.
struct GeneratedLatticeDomain {
  std::vector<std::string> reflection_ids;
  std::vector<crystallography::Hkl> hkl;  // representatives
  std::vector<std::uint64_t> multiplicities;
  std::vector<double> d_spacings;         // Å
  std::vector<double> two_theta_deg;      // Bragg positions at the cell and wavelength
  std::vector<double> intensities;        // carried over by identifier, else the initial intensity
  std::vector<std::uint8_t> visible;      // 1 when min <= 2θ <= max of the visible window
  std::vector<std::string> added_reflection_ids;    // not among the earlier ones, in list order
  std::vector<std::string> removed_reflection_ids;  // earlier ones no longer listed, in byte order
  GuardedDRange guarded_d_range;
  std::uint64_t preserved_reflection_count = 0;

  friend bool operator==(const GeneratedLatticeDomain&, const GeneratedLatticeDomain&) = default;
};

class LatticeReflectionDomain {
 public:
  // InvalidDomain unless: the wavelength is finite and positive, the initial
  // intensity finite and >= 0 (−0 passes), the window (min, max) finite with
  // 0 < min < max < 180, guard_scale finite and >= 1 and max_candidates >= 1.
  // Then the bounds are validated for the parameterisation and the guarded
  // range must exist at the reference cell.
  static std::expected<LatticeReflectionDomain, LatticeError> create(
      LatticeParameterization parameterization, LatticeBounds bounds, double wavelength_angstrom,
      std::array<double, 2> visible_two_theta_deg, double initial_intensity, bool merge_friedel,
      std::uint64_t max_candidates, double guard_scale);

  // The same domain at another wavelength, built (and checked) anew.
  std::expected<LatticeReflectionDomain, LatticeError> with_wavelength(double wavelength_angstrom) const;

  // The variable values of a cell inside the bounds: values_from_cell's
  // error, else CellOutsideBounds.
  std::expected<std::vector<double>, LatticeError> validate_cell(const crystallography::UnitCell& cell) const;

  // A d-spacing range at `cell` that holds every reflection whose 2θ lies in
  // the visible window for some cell of the bounds box: from the box's edge
  // and angle extremes (AngleBoundsTooBroad when they allow a cell volume
  // factor of zero) and the extreme eigenvalues of the cell's reciprocal
  // metric, widened by guard_scale.
  std::expected<GuardedDRange, LatticeError> guarded_d_range(const crystallography::UnitCell& cell) const;

  // The reflection list at `cell` (inside the bounds) over the guarded range,
  // keeping only reflections with λ < 2d. `earlier` is the map of the current
  // list (nullptr for the first list); its intensities must be finite and
  // >= 0.
  std::expected<GeneratedLatticeDomain, LatticeError> generate(const crystallography::UnitCell& cell,
                                                              const ReflectionIntensities* earlier) const;

  const LatticeParameterization& parameterization() const { return parameterization_; }
  const LatticeBounds& bounds() const { return bounds_; }
  double wavelength_angstrom() const { return wavelength_angstrom_; }
  const std::array<double, 2>& visible_two_theta_deg() const { return visible_two_theta_deg_; }
  double initial_intensity() const { return initial_intensity_; }
  bool merge_friedel() const { return merge_friedel_; }
  std::uint64_t max_candidates() const { return max_candidates_; }
  double guard_scale() const { return guard_scale_; }

  friend bool operator==(const LatticeReflectionDomain&, const LatticeReflectionDomain&) = default;

 private:
  LatticeReflectionDomain(LatticeParameterization parameterization, LatticeBounds bounds, double wavelength_angstrom,
                          std::array<double, 2> visible_two_theta_deg, double initial_intensity, bool merge_friedel,
                          std::uint64_t max_candidates, double guard_scale)
      : parameterization_(std::move(parameterization)), bounds_(std::move(bounds)),
        wavelength_angstrom_(wavelength_angstrom), visible_two_theta_deg_(visible_two_theta_deg),
        initial_intensity_(initial_intensity), merge_friedel_(merge_friedel), max_candidates_(max_candidates),
        guard_scale_(guard_scale) {}

  LatticeParameterization parameterization_;
  LatticeBounds bounds_;
  double wavelength_angstrom_;
  std::array<double, 2> visible_two_theta_deg_;
  double initial_intensity_;
  bool merge_friedel_;
  std::uint64_t max_candidates_;
  double guard_scale_;
};

}  // namespace velkarinth::workflows
