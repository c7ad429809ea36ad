// The evaluation of a CW Pawley model at a point of the free variables: the
// calculated pattern with its background, the reflections' current positions
// and intensities, the Jacobian in product form (and dense on request), the
// residual statistics, the free variables and reflections that no included
// sample sees, and the groups of reflections at bit-identical positions.
#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crystallography/cell.hpp"
#include "workflows/pawley/pawley_error.hpp"
#include "workflows/pawley/pawley_input.hpp"
#include "workflows/pawley/pawley_jacobian.hpp"
#include "workflows/refinement/parameters.hpp"
#include "workflows/refinement/residuals.hpp"

namespace velkarinth::workflows {

struct PawleyReflectionIdentity {
  std::string phase_id;
  std::string reflection_id;

  friend bool operator==(const PawleyReflectionIdentity&, const PawleyReflectionIdentity&) = default;
};

// Reflections that cannot be told apart by position (two or more, in
// reflection order) and their summed intensity.
struct PawleyCoincidentGroup {
  std::vector<PawleyReflectionIdentity> members;
  double intensity = 0.0;

  friend bool operator==(const PawleyCoincidentGroup&, const PawleyCoincidentGroup&) = default;
};

// n samples, R reflections (phases in input order), F free variables.
struct PawleyEvaluation {
  std::vector<double> calculated_y;             // peaks + background_y
  std::vector<double> background_y;             // the pattern's fixed background + the background model
  std::vector<double> intensities;              // R
  std::vector<double> positions;                // R, 2θ in degrees
  std::optional<Eigen::MatrixXd> jacobian;      // n × F, dense mode only
  PawleyJacobian jacobian_operator;             // always
  std::vector<double> residual;                 // calculated − observed
  std::vector<double> weighted_residual;        // residual / σ when weighted, else the residual
  std::vector<std::uint8_t> included;           // 1 = the sample takes part
  double rp = 0.0;
  double rwp = 0.0;
  double chi_square = 0.0;
  double reduced_chi_square = 0.0;              // F − inactive columns count as parameters
  std::vector<std::size_t> inactive_columns;    // ascending
  std::vector<PawleyReflectionIdentity> unobserved_reflections;  // reflection order
  std::vector<PawleyCoincidentGroup> coincident_groups;          // ascending position
};

// Validates the input, expands `free` without clamping and evaluates the
// model, with the dense Jacobian when `dense` is set. Before the pattern is
// accumulated the elements the chosen form needs are checked against
// max_elements ("Pawley dense memory element limit exceeded", "Pawley
// product memory element limit exceeded"; "size overflow" when a count
// overflows). Every other failure carries its source's message.
std::expected<PawleyEvaluation, PawleyError> evaluate_pawley_with_storage(const PawleyInput& input,
                                                                          std::span<const double> free,
                                                                          bool use_uncertainty,
                                                                          std::uint64_t max_elements,
                                                                          double support_fwhm, bool dense);

// Moves the residual statistics into the evaluation.
void take_residuals(PawleyEvaluation& evaluation, ResidualEvaluation residuals);

// d (Å) of each reflection at `cell`, with 1/d² summed in one canonical
// order: components of the reciprocal metric that are equal bit for bit
// share one term whose integer index factor is summed exactly, and
// off-diagonal components below 2⁻⁴⁰ of the diagonal scale count as zero.
// Reflections that a lattice's symmetry makes metrically equal (511 and 333
// of a cubic cell) get identical bits. Nothing when the cell has no geometry
// or a reflection no positive finite 1/d².
std::optional<std::vector<double>> canonical_d_spacings(const crystallography::UnitCell& cell,
                                                        std::span<const crystallography::Hkl> hkl);

// 2θ (degrees) at `wavelength_angstrom` of the canonical d-spacings; nothing
// also when a reflection has no Bragg angle.
std::optional<std::vector<double>> canonical_two_theta(const crystallography::UnitCell& cell,
                                                       std::span<const crystallography::Hkl> hkl,
                                                       double wavelength_angstrom);

// The phase's lattice values in its parameterisation's name order, read from
// the expanded values ("missing parameter" when one is absent).
std::expected<std::vector<double>, PawleyError> pawley_lattice_values(const PawleyPhase& phase,
                                                                      const ParameterValues& values);

}  // namespace velkarinth::workflows
