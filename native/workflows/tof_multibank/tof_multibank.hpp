// Several TOF banks of one sample: the bank record, the bank list with its
// checks (at least two banks, unique IDs, one shared phase and reflection
// topology), the per-bank accepted state, the per-bank calculation and
// residual statistics, aggregate statistics over all banks, and the rows that
// the shared-geometry least-squares blocks are built on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include <Eigen/Core>

#include "model/record_id.hpp"
#include "workflows/refinement/residuals.hpp"
#include "workflows/tof_lebail/tof_lebail_pattern.hpp"
#include "workflows/tof_multibank/tof_multibank_error.hpp"

namespace velkarinth::workflows {

struct TofLeBailBank {
  model::RecordId bank_id;  // in a project, the TOF histogram the bank was taken from
  TofLeBailInput input;     // pattern, phases, optional background, the bank's instrument
};

// Bank order is the order of every per-bank list of the multi-bank workflows.
struct TofMultiBankInput {
  std::vector<TofLeBailBank> banks;

  // First failure wins: fewer than two banks; per bank in order its input
  // (LeBail), then a repeated ID; then every later bank against the first
  // one (validate_shared_topology).
  std::expected<void, TofMultiBankError> validate() const;
};

struct AcceptedBankState {
  std::vector<TofLeBailPhase> phases;                 // the bank's input phases, current intensities and d-spacings
  std::optional<TofChebyshevBackground> background;  // absent when the bank's input has none

  friend bool operator==(const AcceptedBankState&, const AcceptedBankState&) = default;
};

// Residual statistics over the included points of all banks together.
struct AggregateMetrics {
  std::uint64_t included_samples = 0;
  double rp = 0.0;
  double rwp = 0.0;
  double chi_square = 0.0;
  double reduced_chi_square = 0.0;

  friend bool operator==(const AggregateMetrics&, const AggregateMetrics&) = default;
};

// TopologyMismatch naming `other_bank_id` unless both lists hold as many
// phases and, phase by phase, equal IDs and names, equal reflection IDs,
// Miller indices and d-spacings in order (numerically: 0 equals −0, a NaN
// matches nothing). Intensities and scales do not count.
std::expected<void, TofMultiBankError> validate_shared_topology(std::span<const TofLeBailPhase> reference,
                                                                std::span<const TofLeBailPhase> other,
                                                                const model::RecordId& other_bank_id);

// Per bank in order, the calculation of the bank's input with the state's
// phases and background, through the bank's profile memo when `memos` has
// one for it (see calculate_tof_lebail_pattern). The list operations pair
// banks, states and calculations by position up to the shortest list.
std::expected<std::vector<TofLeBailCalculation>, TofMultiBankError> calculate_states(
    std::span<const TofLeBailBank> banks, std::span<const AcceptedBankState> states, const TofLeBailOptions& options,
    std::span<profiles::TofProfileMemo> memos = {});

// Per bank in order, the residual statistics of its calculated pattern with
// the state's own fitted parameter count.
std::expected<std::vector<ResidualEvaluation>, TofMultiBankError> evaluate_bank_metrics(
    std::span<const TofLeBailBank> banks, std::span<const AcceptedBankState> states,
    std::span<const TofLeBailCalculation> calculations, const TofLeBailOptions& options);

// Integrated intensities plus background coefficients of every state;
// AllocationOverflow when the sum overflows.
std::expected<std::uint64_t, TofLeBailError> fitted_parameter_count(std::span<const AcceptedBankState> states);

// Σ over the banks, grid point after grid point, of the included points with
// r = calculated − observed: Rp = Σ|r| / Σ|obs| (never weighted), Rwp =
// √(Σ(r/σ)² / Σ(obs/σ)²) with σ = 1 for a bank without uncertainty or
// without uncertainty weighting, χ² and χ² / (N − P); +∞ for a vanishing
// denominator or N ≤ P. A bank without observations is MissingObservations.
std::expected<AggregateMetrics, TofMultiBankError> aggregate_metrics(std::span<const TofLeBailBank> banks,
                                                                     std::span<const TofLeBailCalculation> calculations,
                                                                     const TofLeBailOptions& options,
                                                                     std::uint64_t parameter_count);

// The weighted least-squares block of shared geometry over all banks: one row
// per mask-included point (banks in order, grid order within a bank), one
// column per variable divided by its scale.
struct MultiBankSystem {
  Eigen::MatrixXd jacobian;      // rows × n, column-major
  std::vector<double> residual;  // (observed − calculated)·w
};

// The rows × n zero system, or nothing when its size overflows or reaches
// 2^60 elements.
std::optional<MultiBankSystem> zero_system(std::size_t rows, std::size_t columns);

// Whether the calculated pattern and every per-point array of the bank's
// pattern hold one value per grid point.
bool bank_arrays_fit(const TofLeBailBank& bank, const TofLeBailCalculation& calculation);

// Σ over the banks of their mask-included points; nothing on overflow.
std::optional<std::size_t> included_point_count(std::span<const TofLeBailBank> banks);

// The rows one bank adds to a geometry system: its included grid points in
// grid order, their weights w = 1/σ under uncertainty weighting when the
// pattern has σ (else 1) and the weighted residuals (observed − calculated)·w.
struct BankRows {
  std::vector<std::size_t> points;
  std::vector<double> weights;
  std::vector<double> residual;
};

// MissingObservations (as LeBail) without observed_y. The caller has
// checked bank_arrays_fit.
std::expected<BankRows, TofMultiBankError> bank_rows(const TofLeBailBank& bank,
                                                     const TofLeBailCalculation& calculation,
                                                     const TofLeBailOptions& options);

}  // namespace velkarinth::workflows
