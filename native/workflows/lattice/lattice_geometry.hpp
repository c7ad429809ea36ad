// Reflection positions of a parameterised lattice: d-spacings with 2θ at a
// constant wavelength or times of flight of a TOF bank, and their exact
// derivatives with respect to the lattice variables (chain rule through the
// six cell parameters).
#pragma once

#include <expected>
#include <span>
#include <string>
#include <vector>

#include "crystallography/cell.hpp"
#include "profiles/tof_instrument.hpp"
#include "workflows/lattice/lattice_error.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"
#include "workflows/refinement/row_major_matrix.hpp"

namespace velkarinth::workflows {

// n reflections in input order, p variables; derivative matrices n × p
// (row = reflection, column = variable), per Å or per degree as the variable
// names say.
struct CwLatticeGeometry {
  std::vector<double> d_spacings;           // Å
  std::vector<double> two_theta_deg;        // Bragg positions, degrees
  RowMajorMatrix d_spacing_derivatives;     // ∂d/∂x_j
  RowMajorMatrix two_theta_derivatives;     // ∂(2θ)/∂x_j, degrees per variable unit
  std::vector<std::string> names;           // the parameterisation's variable names

  friend bool operator==(const CwLatticeGeometry&, const CwLatticeGeometry&) = default;
};

struct TofLatticeGeometry {
  std::vector<double> d_spacings;           // Å
  std::vector<double> tof_us;               // µs
  RowMajorMatrix d_spacing_derivatives;     // ∂d/∂x_j
  RowMajorMatrix tof_derivatives;           // ∂t/∂x_j, µs per variable unit
  std::vector<std::string> names;

  friend bool operator==(const TofLatticeGeometry&, const TofLatticeGeometry&) = default;
};

// Checks in order: the wavelength finite and positive (InvalidWavelength);
// the cell expressed by the parameterisation (values_from_cell); its
// geometry; then per reflection its d-spacing (Cell for (0, 0, 0)) and
// λ/2d < 1 (ReflectionOutsideBraggDomain). The first failure ends the call.
std::expected<CwLatticeGeometry, LatticeError> cw_lattice_geometry(const LatticeParameterization& parameterization,
                                                                   const crystallography::UnitCell& cell,
                                                                   std::span<const crystallography::Hkl> hkl,
                                                                   double wavelength_angstrom);

// t = difa·d² + (difc·d + zero) + difb/d with the instrument's first four
// coefficients. The instrument is validated first (Tof); a time of flight
// that is not finite is the TOF error "derived TOF position must be finite".
std::expected<TofLatticeGeometry, LatticeError> tof_lattice_geometry(const LatticeParameterization& parameterization,
                                                                     const crystallography::UnitCell& cell,
                                                                     std::span<const crystallography::Hkl> hkl,
                                                                     const profiles::TofInstrument& instrument);

}  // namespace velkarinth::workflows
