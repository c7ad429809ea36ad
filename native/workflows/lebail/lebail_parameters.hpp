// The parameters of the CW Le Bail profile step: instrument widths
// "instrument[cw].u_deg2" … "y_deg", lattice variables "lattice[phase].a_angstrom"
// … of dynamic phases, phase scales "phase[phase].scale", positions
// "reflection[phase/reflection].two_theta_deg" of fixed phases' reflections
// and background coefficients "background[id].name". The default set, the
// check of a caller's set against a model, the live values, the model with
// new values put in, and the exact Jacobian of the calculated pattern.
#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "profiles/cw_instrument.hpp"
#include "workflows/background/background_model.hpp"
#include "workflows/lebail/lebail_calculation.hpp"
#include "workflows/lebail/lebail_error.hpp"
#include "workflows/lebail/lebail_phase.hpp"
#include "workflows/refinement/constraints.hpp"
#include "workflows/refinement/parameters.hpp"

namespace velkarinth::workflows {

// Specifications in this order: the instrument names as given, then per
// phase its lattice variables (include_lattice), its scale (refine_scales)
// and its reflection positions (refine_positions). Positions and lattice
// together are refused first; the phases are not validated here.
std::expected<ParameterSet, LeBailError> build_lebail_parameter_set_with_lattice(
    const profiles::ConstantWavelengthInstrument& instrument, const std::vector<LeBailPhase>& phases,
    const std::vector<std::string>& instrument_parameter_names, bool refine_scales, bool refine_positions,
    bool include_lattice);
std::expected<ParameterSet, LeBailError> build_lebail_parameter_set(
    const profiles::ConstantWavelengthInstrument& instrument, const std::vector<LeBailPhase>& phases,
    const std::vector<std::string>& instrument_parameter_names, bool refine_scales, bool refine_positions);

// U, V, W, X or Y for "u_deg2", "v_deg2", "w_deg2", "x_deg", "y_deg".
std::optional<double> instrument_parameter(const profiles::ConstantWavelengthInstrument& instrument,
                                           std::string_view name);

// Lattice keys name a dynamic phase and one of its variables, background
// keys the model's identifier and a parameter, reflection keys no dynamic
// phase; other modules pass here.
std::expected<void, LeBailError> validate_parameter_selection(const std::vector<LeBailPhase>& phases,
                                                              const BackgroundModel* background,
                                                              std::span<const ParameterSpec> specifications);

// The live value of every specification, each within its bounds.
std::expected<ParameterValues, LeBailError> domain_parameter_values(
    const profiles::ConstantWavelengthInstrument& instrument, const std::vector<LeBailPhase>& phases,
    const BackgroundModel* background, std::span<const ParameterSpec> specifications);

// The free count of the transform of copies of both; 0 without a set.
std::expected<std::size_t, LeBailError> free_parameter_count(const std::optional<ParameterSet>& parameters,
                                                             const std::vector<Constraint>& constraints);

struct LeBailModelState {
  profiles::ConstantWavelengthInstrument instrument;
  std::vector<LeBailPhase> phases;
  std::optional<BackgroundModel> background;
};

// New instrument, phases and background with the values put in (a lattice
// variable moves the cell and every position of its phase; the reflection
// list is not regenerated); entries that name nothing are ignored. The
// arguments are not changed.
std::expected<LeBailModelState, LeBailError> apply_parameter_values(
    const profiles::ConstantWavelengthInstrument& instrument, const std::vector<LeBailPhase>& phases,
    const BackgroundModel* background, const ParameterValues& values);

// One column of the Jacobian: value i belongs to grid point start + i;
// outside its window the column is zero.
struct JacobianColumn {
  std::size_t start = 0;
  std::vector<double> values;

  friend bool operator==(const JacobianColumn&, const JacobianColumn&) = default;
};

// ∂(calculated_y)/∂(parameter) of every specification, for the calculation
// of `phases` (made in this order): global rows for U … Y and the scales,
// the position derivative blocks for positions and (through the lattice
// geometry's ∂2θ/∂x) lattice variables, the basis for background
// coefficients. A column keeps only the span from its first to its last
// non-zero value.
std::expected<std::vector<JacobianColumn>, LeBailError> parameter_column_windows(
    const LeBailCalculation& calculation, std::span<const ParameterSpec> specifications,
    const std::vector<LeBailPhase>& phases, double wavelength_angstrom, const BackgroundModel* background,
    std::span<const double> x_deg);

// The same as a dense matrix, grid points × specifications.
std::expected<Eigen::MatrixXd, LeBailError> parameter_columns(const LeBailCalculation& calculation,
                                                              std::span<const ParameterSpec> specifications,
                                                              const std::vector<LeBailPhase>& phases,
                                                              double wavelength_angstrom,
                                                              const BackgroundModel* background,
                                                              std::span<const double> x_deg);

}  // namespace velkarinth::workflows
