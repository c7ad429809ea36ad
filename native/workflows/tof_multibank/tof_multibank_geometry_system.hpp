// The numerical step of a joint TOF geometry cycle: the geometry packed into
// one scaled vector, the joint Jacobian and residual over the included points
// of all banks (lattice columns, then instrument columns), the damped and
// bounded least-squares step with its trial values, the instrument changes of
// an accepted trial, and the rank and correlation report of the final
// Jacobian.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include <Eigen/Core>

#include "workflows/tof_multibank/tof_multibank_cycle.hpp"
#include "workflows/tof_multibank/tof_multibank_geometry.hpp"

namespace velkarinth::workflows {

// Every list in geometry parameter order (lattice part, then instrument part).
struct PackedGeometry {
  PackedLattice lattice;
  PackedInstruments instruments;
  std::vector<double> values;
  std::vector<double> scales;
  std::vector<double> lower;
  std::vector<double> upper;

  std::size_t lattice_count() const { return lattice.values.size(); }
};

// From the current cell of every shared phase and the current instrument of
// every bank.
std::expected<PackedGeometry, TofMultiBankGeometryError> pack_geometry(
    const TofMultiBankGeometryInput& input, std::span<const crystallography::UnitCell> cells,
    std::span<const profiles::TofInstrument> instruments);

// J = [lattice block | instrument block] at the candidate's states and
// calculations, and r = w·(observed − calculated); the two blocks' residuals
// must agree bit for bit (InternalArrayInvariant).
std::expected<MultiBankSystem, TofMultiBankGeometryError> geometry_system(
    const TofMultiBankGeometryInput& input, const TofMultiBankInput& live_banks,
    std::span<const crystallography::UnitCell> cells, const MultiBankCycleCandidate& candidate,
    const PackedGeometry& packed, const TofMultiBankGeometryOptions& options);

// The clamped scaled step δ of one cycle.
struct GeometryStep {
  std::vector<double> delta;
  double squared_norm = 0.0;  // Σ δ_i²; exactly 0 means no trial

  // x_i + (f·s_i)·δ_i, each then limited to [lower_i, upper_i].
  std::vector<double> trial_values(const PackedGeometry& packed, double factor) const;
};

// (JᵀJ + λI)·δ = Jᵀr by LU with partial pivoting; an exactly zero pivot
// falls back to the minimum-norm least squares of J·δ = r by a thin SVD
// with singular values up to 2⁻⁵² (absolute) dropped. A failed or
// non-finite solve is LinearSolveFailed. Component i is then clamped to
// [max(lo_i/s_i − x_i/s_i, −m), min(hi_i/s_i − x_i/s_i, m)] as
// min(max(δ_i, lower), upper), a NaN limit giving way to ∓m; crossed limits
// yield the upper one.
std::expected<GeometryStep, TofMultiBankGeometryError> geometry_update(const MultiBankSystem& system,
                                                                       const PackedGeometry& packed,
                                                                       const TofMultiBankGeometryOptions& options);

// One change per selected coefficient whose new value differs bit for bit
// from the packed one (−0 against +0 counts).
std::expected<std::vector<TofInstrumentParameterChange>, TofMultiBankGeometryError> geometry_instrument_changes(
    std::span<const TofBankInstrumentModel> models, const PackedInstruments& packed, std::span<const double> after);

struct TofLatticeParameterKey {
  std::string phase_id;
  std::string name;  // the lattice variable
  friend bool operator==(const TofLatticeParameterKey&, const TofLatticeParameterKey&) = default;
};
struct TofInstrumentParameterKey {
  std::string bank_id;
  profiles::TofInstrumentParameter parameter = profiles::TofInstrumentParameter::Zero;
  friend bool operator==(const TofInstrumentParameterKey&, const TofInstrumentParameterKey&) = default;
};
using TofGeometryParameterKey = std::variant<TofLatticeParameterKey, TofInstrumentParameterKey>;

struct TofGeometryCorrelation {
  TofGeometryParameterKey first;   // earlier in parameter order
  TofGeometryParameterKey second;
  double correlation = 0.0;        // signed, within [−1, 1]
  friend bool operator==(const TofGeometryCorrelation&, const TofGeometryCorrelation&) = default;
};

struct TofGeometryDiagnostics {
  std::optional<double> maximum_absolute_correlation;  // absent when no pair was examined
  std::vector<TofGeometryCorrelation> unresolved_correlations;  // |correlation| ≥ the threshold, pair order
  std::uint64_t parameter_count = 0;
  std::uint64_t jacobian_rank = 0;
  friend bool operator==(const TofGeometryDiagnostics&, const TofGeometryDiagnostics&) = default;
};

// The keys in geometry parameter order.
std::vector<TofGeometryParameterKey> geometry_parameter_keys(const TofMultiBankGeometryInput& input);

// The rank of J (singular values above max(rows, columns)·2⁻⁵²·σmax) and the
// correlations (a·b)/(|b|·|a|), limited to [−1, 1], of every pair of columns
// a < b whose norms are not exactly 0.
std::expected<TofGeometryDiagnostics, TofMultiBankGeometryError> geometry_diagnostics(
    double unresolved_correlation, const TofMultiBankGeometryInput& input, const Eigen::MatrixXd& jacobian);

}  // namespace velkarinth::workflows
