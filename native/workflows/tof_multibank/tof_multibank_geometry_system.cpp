/*
 * Builds and solves one joint linear step for the shared cells and the chosen instrument
 * coefficients, then reports how well the data separate them. The starting state is packed into
 * flat vectors, the two Jacobian blocks are set side by side over one common residual, and the
 * damped solution is cut to the bounds and turned into trial values. Lattice parameters come first
 * and instrument parameters after them in every joint vector, column and key list; that shared
 * order is the only link between a number and its parameter. Nothing is kept between calls, so the
 * caller must hand the same packed state to the system, the update and the trial values.
 */
#include "workflows/tof_multibank/tof_multibank_geometry_system.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <optional>
#include <utility>

#include <Eigen/LU>

#include "workflows/lebail/lebail_least_squares.hpp"

namespace velkarinth::workflows {

namespace {

using Kind = TofMultiBankGeometryError::Kind;

std::unexpected<TofMultiBankGeometryError> fail(Kind kind) {
  return std::unexpected(TofMultiBankGeometryError::of_kind(kind));
}

// 2⁻⁵²: singular values of J up to this (absolute) count as zero in the
// fallback solve.
constexpr double kSingularValueCut = 2.220446049250313e-16;

// Stricter than == on zeros and looser on NaN: 0.0 and -0.0 differ, while two NaNs with the same
// payload match.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

std::vector<double> concatenated(const std::vector<double>& first, const std::vector<double>& second) {
  std::vector<double> out = first;
  out.insert(out.end(), second.begin(), second.end());
  return out;
}

// Solves (JᵀJ + damping·I)·δ = Jᵀr for δ in scaled units. δ is later added to the values without a
// sign change, so J and r must be signed such that J·δ approximates r.
std::expected<Eigen::VectorXd, TofMultiBankGeometryError> solve_damped(const MultiBankSystem& system,
                                                                       double damping) {
  const Eigen::MatrixXd& j = system.jacobian;
  const Eigen::Map<const Eigen::VectorXd> r(system.residual.data(), static_cast<Eigen::Index>(system.residual.size()));
  Eigen::MatrixXd a = j.transpose() * j;
  const Eigen::VectorXd g = j.transpose() * r;
  // One damping value suits every parameter because the columns are already multiplied by their
  // scales. For a single column with JᵀJ = 4 and Jᵀr = 2, damping 1 shortens the step from 0.5 to
  // 2/5 = 0.4.
  a.diagonal().array() += damping;
  // Eigen's LU reports no singular matrix: an exactly zero pivot is tested
  // here and sends the solve to the SVD of J itself.
  const Eigen::PartialPivLU<Eigen::MatrixXd> lu(a);
  const auto pivots = lu.matrixLU().diagonal();
  bool singular = false;
  for (Eigen::Index i = 0; i < pivots.size(); ++i) singular = singular || pivots(i) == 0.0;
  std::optional<Eigen::VectorXd> delta;
  if (singular) {
    // This path takes J and r directly, so the damping has no part in its result.
    delta = svd_least_squares(j, r, kSingularValueCut);
  } else {
    delta = lu.solve(g);
  }
  // A NaN pivot does not compare equal to zero and so goes through the LU branch; the finiteness
  // test catches what comes out of it, as well as an SVD that gives no solution.
  if (!delta || !delta->allFinite()) return fail(Kind::LinearSolveFailed);
  return std::move(*delta);
}

}  // namespace

// Joins both blocks' values, scales and bounds, lattice first. The separate blocks stay in the
// result because each block's system needs its own scales and the instrument change report its own
// values.
std::expected<PackedGeometry, TofMultiBankGeometryError> pack_geometry(
    const TofMultiBankGeometryInput& input, std::span<const crystallography::UnitCell> cells,
    std::span<const profiles::TofInstrument> instruments) {
  PackedGeometry packed;
  auto lattice = pack_lattice(input.lattice_input(), cells);
  if (!lattice) return std::unexpected(TofMultiBankGeometryError::lattice(std::move(lattice.error())));
  auto selected = pack_instruments(input.instrument_input(), instruments);
  if (!selected) return std::unexpected(TofMultiBankGeometryError::instrument(std::move(selected.error())));
  packed.lattice = std::move(*lattice);
  packed.instruments = std::move(*selected);
  packed.values = concatenated(packed.lattice.values, packed.instruments.values);
  packed.scales = concatenated(packed.lattice.scales, packed.instruments.scales);
  packed.lower = concatenated(packed.lattice.lower, packed.instruments.lower);
  packed.upper = concatenated(packed.lattice.upper, packed.instruments.upper);
  const auto count = input.parameter_count();
  if (!count) return std::unexpected(std::move(count.error()));
  // The input counts its parameters independently of the packing, so a disagreement here means the
  // flat indices can no longer be trusted.
  if (packed.values.size() != *count) return fail(Kind::InternalArrayInvariant);
  return packed;
}

// Both blocks are evaluated from the same candidate calculations and live banks, so that their
// rows describe the same observations in the same order.
std::expected<MultiBankSystem, TofMultiBankGeometryError> geometry_system(
    const TofMultiBankGeometryInput& input, const TofMultiBankInput& live_banks,
    std::span<const crystallography::UnitCell> cells, const MultiBankCycleCandidate& candidate,
    const PackedGeometry& packed, const TofMultiBankGeometryOptions& options) {
  auto lattice = lattice_system(TofMultiBankLatticeInput{live_banks, input.lattice_phases}, cells, candidate.states,
                                candidate.calculations, packed.lattice.scales, options.lebail);
  if (!lattice) return std::unexpected(TofMultiBankGeometryError::lattice(std::move(lattice.error())));
  auto instrument = instrument_system(TofMultiBankInstrumentInput{live_banks, input.instrument_models}, live_banks,
                                      candidate.calculations, packed.instruments.scales, options.lebail);
  if (!instrument) return std::unexpected(TofMultiBankGeometryError::instrument(std::move(instrument.error())));
  const Eigen::Index rows = lattice->jacobian.rows();
  // Columns can stand side by side only if row k means the same residual in both blocks. Bitwise
  // equality is demanded, with no tolerance, since both should derive the residual from identical
  // inputs; the row test also keeps the block assignments below within matching dimensions.
  if (instrument->jacobian.rows() != rows ||
      !std::ranges::equal(lattice->residual, instrument->residual, same_bits)) {
    return fail(Kind::InternalArrayInvariant);
  }
  const Eigen::Index lattice_columns = lattice->jacobian.cols();
  const Eigen::Index instrument_columns = instrument->jacobian.cols();
  auto joint = zero_system(static_cast<std::size_t>(rows), static_cast<std::size_t>(lattice_columns) +
                                                               static_cast<std::size_t>(instrument_columns));
  if (!joint) return fail(Kind::AllocationOverflow);
  joint->jacobian.leftCols(lattice_columns) = lattice->jacobian;
  joint->jacobian.rightCols(instrument_columns) = instrument->jacobian;
  joint->residual = std::move(lattice->residual);
  return std::move(*joint);
}

std::vector<double> GeometryStep::trial_values(const PackedGeometry& packed, double factor) const {
  std::vector<double> trial(delta.size());
  for (std::size_t i = 0; i < delta.size(); ++i) {
    const double value = packed.values[i] + (factor * packed.scales[i]) * delta[i];
    // The step was already limited to the bounds in scaled units, but dividing by the scale and
    // multiplying back can round just past them; this clamp makes the limits exact.
    trial[i] = std::min(std::max(value, packed.lower[i]), packed.upper[i]);
  }
  return trial;
}

// Limits each component on its own instead of shrinking the whole vector, so one parameter at its
// bound does not hold back the others, though the step's direction may change. Scales must be
// nonzero, as the bounds are divided by them.
std::expected<GeometryStep, TofMultiBankGeometryError> geometry_update(const MultiBankSystem& system,
                                                                       const PackedGeometry& packed,
                                                                       const TofMultiBankGeometryOptions& options) {
  const std::size_t n = packed.values.size();
  if (static_cast<std::size_t>(system.jacobian.cols()) != n ||
      static_cast<std::size_t>(system.jacobian.rows()) != system.residual.size() || packed.scales.size() != n ||
      packed.lower.size() != n || packed.upper.size() != n) {
    return fail(Kind::InternalArrayInvariant);
  }
  auto solved = solve_damped(system, options.geometry_damping);
  if (!solved) return std::unexpected(std::move(solved.error()));
  const double m = options.max_scaled_geometry_step;
  GeometryStep step;
  step.delta.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double s = packed.scales[i];
    const double x = packed.values[i];
    // The distance to each bound is measured in scaled units and capped at m. With x = 5, s = 0.5,
    // bounds 4.9 and 6, and m = 1, the range is -0.2 to 1: a solved -0.7 becomes -0.2 and a solved
    // 1.6 becomes 1.
    const double lower = std::fmax(packed.lower[i] / s - x / s, -m);
    const double upper = std::fmin(packed.upper[i] / s - x / s, m);
    step.delta[i] = std::fmin(std::fmax((*solved)(static_cast<Eigen::Index>(i)), lower), upper);
    // Summed after limiting, so the norm describes the step at factor 1, not the raw solution.
    step.squared_norm += step.delta[i] * step.delta[i];
  }
  return step;
}

// Takes the instrument block alone, not the joint vector: `packed` holds the values before the
// step and `after` those following it, both in model order and, within a model, bound order.
std::expected<std::vector<TofInstrumentParameterChange>, TofMultiBankGeometryError> geometry_instrument_changes(
    std::span<const TofBankInstrumentModel> models, const PackedInstruments& packed,
    std::span<const double> after) {
  if (after.size() != packed.values.size() || after.size() != packed.scales.size()) {
    return fail(Kind::InternalArrayInvariant);
  }
  std::vector<TofInstrumentParameterChange> changes;
  std::size_t i = 0;
  for (const TofBankInstrumentModel& model : models) {
    for (const TofInstrumentParameterBound& bound : model.bounds) {
      if (i >= after.size()) return fail(Kind::InternalArrayInvariant);
      const double before = packed.values[i];
      // An unchanged coefficient yields no record. A move from 2.0 to 2.1 at scale 0.05 is
      // recorded with a scaled change of 2.
      if (!same_bits(before, after[i])) {
        changes.push_back(
            {model.bank_id.text(), bound.parameter, before, after[i], (after[i] - before) / packed.scales[i]});
      }
      // Advances for unchanged coefficients too, otherwise later bounds would read their
      // neighbours' values.
      ++i;
    }
  }
  return changes;
}

// Must walk phases and models in the order used for packing, because the diagnostics name column k
// by key k.
std::vector<TofGeometryParameterKey> geometry_parameter_keys(const TofMultiBankGeometryInput& input) {
  std::vector<TofGeometryParameterKey> keys;
  for (const TofSharedLatticePhase& phase : input.lattice_phases) {
    for (const std::string& name : phase.parameterization.names()) {
      keys.emplace_back(TofLatticeParameterKey{phase.phase_id.text(), name});
    }
  }
  for (const TofBankInstrumentModel& model : input.instrument_models) {
    for (const TofInstrumentParameterBound& bound : model.bounds) {
      keys.emplace_back(TofInstrumentParameterKey{model.bank_id.text(), bound.parameter});
    }
  }
  return keys;
}

// Correlation here is the cosine between two Jacobian columns, without subtracting means, so
// positive parameter scales do not affect it. Columns (1, 0) and (1, 1) give 1/√2, about 0.71.
std::expected<TofGeometryDiagnostics, TofMultiBankGeometryError> geometry_diagnostics(
    double unresolved_correlation, const TofMultiBankGeometryInput& input, const Eigen::MatrixXd& jacobian) {
  const auto count = input.parameter_count();
  if (!count) return std::unexpected(std::move(count.error()));
  if (static_cast<std::uint64_t>(jacobian.cols()) != *count) return fail(Kind::InternalArrayInvariant);
  TofGeometryDiagnostics diagnostics;
  diagnostics.parameter_count = *count;
  diagnostics.jacobian_rank = matrix_rank(jacobian);
  const std::vector<TofGeometryParameterKey> keys = geometry_parameter_keys(input);
  const Eigen::Index n = jacobian.cols();
  if (keys.size() != static_cast<std::size_t>(n)) return fail(Kind::InternalArrayInvariant);
  const Eigen::VectorXd norms = jacobian.colwise().norm().transpose();
  for (Eigen::Index a = 0; a < n; ++a) {
    // A zero column has no direction and would divide by zero. It still counts as a parameter but
    // adds nothing to the rank; with fewer than two nonzero columns the maximum correlation stays
    // unset.
    if (norms(a) == 0.0) continue;
    for (Eigen::Index b = a + 1; b < n; ++b) {
      if (norms(b) == 0.0) continue;
      double correlation = jacobian.col(a).dot(jacobian.col(b)) / (norms(b) * norms(a));
      // Rounding can carry parallel columns slightly beyond ±1.
      if (correlation > 1.0) correlation = 1.0;
      if (correlation < -1.0) correlation = -1.0;
      const double magnitude = std::abs(correlation);
      diagnostics.maximum_absolute_correlation =
          diagnostics.maximum_absolute_correlation ? std::fmax(*diagnostics.maximum_absolute_correlation, magnitude)
                                                   : magnitude;
      // The threshold is inclusive and ignores sign, while the stored correlation keeps it. Each
      // pair appears once, earlier column first.
      if (magnitude >= unresolved_correlation) {
        diagnostics.unresolved_correlations.push_back(
            {keys[static_cast<std::size_t>(a)], keys[static_cast<std::size_t>(b)], correlation});
      }
    }
  }
  return diagnostics;
}

}  // namespace velkarinth::workflows
