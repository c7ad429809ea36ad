/*
 * Builds linear inequality rows that keep peak widths from going negative in the next step. For
 * each phase it gets the table positions and 2θ derivatives of the cell variables, then walks
 * reflections and wavelengths, forms the derivatives of both width expressions by table parameter,
 * and hands them to append_linearized_row with the scales. Rows enter the caller's system as they
 * are made, so an error in a later phase leaves those of earlier phases in place.
 */
#include "workflows/pawley/pawley_width_rows.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "crystallography/cell.hpp"
#include "workflows/lattice/lattice_geometry.hpp"
#include "workflows/pawley/pawley_evaluation.hpp"
#include "workflows/pawley/pawley_inequalities.hpp"
#include "workflows/pawley/pawley_parameters.hpp"

namespace velkarinth::workflows {

namespace {

// dθ/d(2θ) in radians per degree.
constexpr double kHalfRadiansPerDegree = 0.008726646259971648;

// The lattice share of one phase: the table positions of its variables and
// ∂2θ/∂(variable) per reflection.
struct LatticeShare {
  std::vector<std::size_t> parameters;
  // Row r is the r-th reflection of the phase, and column j belongs to parameters[j].
  RowMajorMatrix derivatives;
};

std::expected<std::optional<LatticeShare>, PawleyError> lattice_share(const PawleyPhase& phase,
                                                                      const PawleyInput& input,
                                                                      const ParameterValues& values) {
  // Without a lattice the widths get no cell terms and depend on U … Y alone.
  if (!phase.lattice) return std::nullopt;
  const LatticeParameterization& parameterization = phase.lattice->parameterization();
  const auto lattice_values = pawley_lattice_values(phase, values);
  if (!lattice_values) return std::unexpected(lattice_values.error());
  const auto cell = parameterization.to_cell(*lattice_values);
  if (!cell) return std::unexpected(PawleyError::from(cell.error()));
  auto geometry = cw_lattice_geometry(parameterization, *cell, phase.hkl, input.instrument.wavelength_angstrom);
  if (!geometry) return std::unexpected(PawleyError::from(geometry.error()));
  LatticeShare share{{}, std::move(geometry->two_theta_derivatives)};
  // names() must run in the column order of two_theta_derivatives, as the pairing is by position.
  for (const std::string& name : parameterization.names()) {
    const auto key = pawley_key("lattice", phase.id, name);
    if (!key) return std::unexpected(key.error());
    const auto index = input.parameters.index_of(*key);
    if (!index) return std::unexpected(PawleyError("missing cell parameter"));
    share.parameters.push_back(*index);
  }
  return share;
}

}  // namespace

std::expected<void, PawleyError> append_cw_width_rows(const PawleyInput& input, const ParameterValues& values,
                                                      const RowMajorMatrix& derivatives,
                                                      std::span<const double> column_scales,
                                                      std::span<const double> positions, InequalitySystem& rows) {
  const auto keys = pawley_profile_keys();
  if (!keys) return std::unexpected(keys.error());
  std::array<std::size_t, 5> profile{};
  std::array<double, 5> coefficient{};
  for (std::size_t k = 0; k < profile.size(); ++k) {
    const auto index = input.parameters.index_of((*keys)[k]);
    if (!index) return std::unexpected(PawleyError("missing profile parameter"));
    profile[k] = *index;
    coefficient[k] = values.at((*keys)[k]);
  }
  const auto [u, v, w, x, y] = coefficient;
  const double reference = input.instrument.wavelength_angstrom;
  const std::vector<double> single = {reference};
  const std::vector<double>& wavelengths = input.fixed_spectrum ? input.fixed_spectrum->wavelengths_angstrom() : single;
  if (wavelengths.empty()) return {};

  // Prepared once, since each reflection and line reuses the same parameter rows.
  std::vector<SparseRow> derivative_rows(derivatives.rows);
  for (std::size_t k = 0; k < derivatives.rows; ++k) derivative_rows[k] = sparse_row(derivatives, k);

  std::vector<std::pair<std::size_t, double>> gaussian;
  std::vector<std::pair<std::size_t, double>> lorentzian;
  const auto by_parameter = [](const auto& a, const auto& b) { return a.first < b.first; };
  // Counts reflections over all phases, while r restarts in each: after a first phase with three
  // reflections, the second starts at positions[3] but at row 0 of its own derivatives.
  std::size_t running = 0;
  for (const PawleyPhase& phase : input.phases) {
    const auto share = lattice_share(phase, input, values);
    if (!share) return std::unexpected(share.error());
    for (std::size_t r = 0; r < phase.reflection_ids.size(); ++r, ++running) {
      const double theta0 = positions[running] * crystallography::kRadiansPerDegree * 0.5;
      for (const double wavelength : wavelengths) {
        const double rho = wavelength / reference;
        // Bragg's law at equal spacing gives sinθ = ρ·sinθ0: ρ = 1.5 and θ0 = 30° give sinθ =
        // 0.75, θ about 48.6°. With a single wavelength ρ is 1 and the angle stays.
        const double theta = std::asin(rho * std::sin(theta0));
        const double cosine = std::cos(theta);
        const double t = std::tan(theta);
        const double sec = 1.0 / cosine;
        // dθ/dθ0 from the same relation, needed because the lattice derivatives are taken at the
        // reference wavelength.
        const double chain = rho * std::cos(theta0) / cosine;
        gaussian = {{profile[0], t * t}, {profile[1], t}, {profile[2], 1.0}};
        lorentzian = {{profile[3], sec}, {profile[4], t}};
        if (*share) {
          // tanθ has the derivative sec²θ. At θ = 45° with U = 0.1, V = −0.05 and chain = 1 this
          // is (0.2 − 0.05)·2 = 0.3 per radian, about 0.00262 per degree of 2θ.
          const double gaussian_slope = (2.0 * u * t + v) * (sec * sec) * kHalfRadiansPerDegree * chain;
          const double lorentzian_slope = (x * sec * t + y * (sec * sec)) * kHalfRadiansPerDegree * chain;
          for (std::size_t j = 0; j < (*share)->parameters.size(); ++j) {
            const double d_position = (*share)->derivatives(r, j);
            gaussian.emplace_back((*share)->parameters[j], gaussian_slope * d_position);
            lorentzian.emplace_back((*share)->parameters[j], lorentzian_slope * d_position);
          }
        }
        std::erase_if(gaussian, [](const auto& entry) { return entry.second == 0.0; });
        std::erase_if(lorentzian, [](const auto& entry) { return entry.second == 0.0; });
        // Lattice parameters can stand before or after the profile ones in the table, so the
        // entries are put in table order.
        std::stable_sort(gaussian.begin(), gaussian.end(), by_parameter);
        std::stable_sort(lorentzian.begin(), lorentzian.end(), by_parameter);
        // The second argument is the variance at the current point, the constant of the
        // linearisation: t = 1, U = 0.1, V = −0.05 and W = 0.02 give 0.07.
        append_linearized_row(gaussian, u * (t * t) + v * t + w, derivative_rows, column_scales, rows);
        append_linearized_row(lorentzian, x * sec + y * t, derivative_rows, column_scales, rows);
      }
    }
  }
  return {};
}

}  // namespace velkarinth::workflows
