// Constant-wavelength accumulation with sample-physics contributions: each
// reflection (final position 2θ, base integrated intensity) becomes a TCH
// peak whose widths are the instrument's plus the contributions', optionally
// convolved with the FCJ axial asymmetry, and whose intensity is scaled by
// the contribution multiplier. Local columns "intensity" (the base intensity)
// and "position"; global rows "u", "v", "w", "x", "y", with an axial geometry
// "sample_over_radius" and "detector_over_radius", then the provider
// parameters of the contributions.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "execution/execution_policy.hpp"
#include "profiles/accumulation.hpp"
#include "profiles/accuracy.hpp"
#include "profiles/cw_contributions.hpp"
#include "profiles/cw_instrument.hpp"
#include "profiles/fcj.hpp"
#include "profiles/fcj_lanes.hpp"
#include "profiles/grid.hpp"
#include "profiles/pseudo_voigt.hpp"
#include "profiles/tch_shape.hpp"

namespace velkarinth::profiles {

inline constexpr std::array<std::string_view, 2> kCwLocalParameterOrder = {"intensity", "position"};
inline constexpr std::array<std::string_view, 5> kCwGlobalParameterOrder = {"u", "v", "w", "x", "y"};
inline constexpr std::array<std::string_view, 7> kCwFcjGlobalParameterOrder = {
    "u", "v", "w", "x", "y", "sample_over_radius", "detector_over_radius"};

// The two FCJ axial-divergence ratios S/L and H/L.
struct AxialGeometry {
  double sample_over_radius = 0.0;
  double detector_over_radius = 0.0;
  friend bool operator==(const AxialGeometry&, const AxialGeometry&) = default;
};

namespace cw_contributions {

// Reflections from this count on go through the context's ordered map.
inline constexpr std::size_t kMinimumParallelReflections = 16;

struct PreparedProfile {
  bool fcj = false;  // exactly with an axial geometry
  TchShape tch;      // of the total widths
  PseudoVoigtFactors factors;     // of tch
  // Of the FCJ profile, or of the TCH peak as a profile of one node at the
  // position.
  fcj_lanes::ProfileTerms terms;
  // Of the FCJ nodes (empty without FCJ), held by the batch.
  std::span<const fcj_lanes::NodeWeights> node_weights;
  fcj_lanes::WeightTotals weight_totals;  // of the nodes, or of the one node
  double half_width = 0.0;        // support multiple × Γ, degrees
  std::array<double, kCwProfileCoefficientCount> d_gaussian_fwhm_d_instrument{};
  std::array<double, kCwProfileCoefficientCount> d_lorentzian_fwhm_d_instrument{};
  double d_gaussian_fwhm_d_position = 0.0;
  double d_lorentzian_fwhm_d_position = 0.0;
  double d_gaussian_fwhm_d_variance = 0.0;  // K = ∂H_G/∂σ²
  double position_deg = 0.0;

  // The six numbers of an FcjProfilePoint at x: value, ∂/∂position, ∂/∂H_G,
  // ∂/∂H_L and the two axial-ratio derivatives (0 without FCJ, or when
  // `axial_derivatives` is off).
  FcjProfilePoint evaluate(double x, bool axial_derivatives) const;
};

struct PreparedBatch {
  std::vector<PreparedProfile> profiles;
  std::vector<std::size_t> starts;
  std::vector<std::size_t> offsets;  // n + 1 entries, offsets[0] = 0
  // The FCJ nodes of the profiles, one list per block of reflections
  // prepared together (a few large blocks to free instead of lists per
  // reflection); shared by copies of the batch, as their profiles point
  // into it.
  std::shared_ptr<const std::vector<std::vector<fcj_lanes::NodeWeights>>> nodes;
};

// Support multiple m for a unit-area pseudo-Voigt of mixing η so that at most
// `tolerance` of its area lies beyond ±m·Γ (48 bisection steps).
double tail_area_support_multiple(double eta, double tolerance);

// Windows and peak records of every reflection (each reflection prepared on
// the context's pool, the first failure in reflection order reported);
// validation of the request (support, accuracy, lengths, positions,
// instrument, counts) is the caller's.
std::expected<PreparedBatch, CwContributionsError> prepare_batch(
    const GridView& grid, std::span<const double> two_theta, double support_fwhm,
    const ConstantWavelengthInstrument& instrument, const CwContributionsView& contributions,
    const std::optional<AxialGeometry>& axial_geometry, const ProfileAccuracy& accuracy,
    const execution::ExecutionContext& context = {});

// Beyond this many FWHM of its axial range an FCJ profile's nodes cost a
// fraction of what they cost nearer: their Gaussian parts are negligible.
inline constexpr double kNodeReachFwhm = 8.0;

// Each reflection's window as `prepare` finds it, without its peak record:
// from its widths and (with an axial geometry) its FCJ minimum angle alone,
// a small part of the work of preparing it, for a caller that sizes the
// local rows of every reflection before it prepares them in parts. The
// checks of `prepare` that the windows rely on come first, each failing as
// it fails there; then the first failure in reflection order. With them,
// what the FCJ nodes of the profiles would cost (a TCH peak has none):
// their count, and each window's samples times its nodes summed, only the
// samples within kNodeReachFwhm of the profile's axial range counted (as a
// share of the window's extent in degrees), in task order, the same for
// every worker count.
struct ReflectionWindows {
  std::vector<std::size_t> starts;
  std::vector<std::size_t> offsets;  // n + 1 entries, offsets[0] = 0
  std::size_t fcj_nodes = 0;
  double node_samples = 0.0;
};
std::expected<ReflectionWindows, CwContributionsError> find_reflection_windows(
    const GridView& grid, std::span<const double> two_theta, double support_fwhm,
    const ConstantWavelengthInstrument& instrument, const CwContributionsView& contributions,
    const std::optional<AxialGeometry>& axial_geometry, const ProfileAccuracy& accuracy,
    const execution::ExecutionContext& context = {});

// The bytes that the peak records of `reflections` reflections with
// `fcj_nodes` FCJ nodes in all take while they are accumulated (the records,
// the terms the sample loop reads, the windows and the node weights).
std::size_t peak_record_bytes(std::size_t reflections, std::size_t fcj_nodes);

// The terms of each reflection that the sample loop reads (defined where the
// loop is).
struct KernelTable;

// A global row made of the local pairs of every window sample of reflection
// i: position_factor[i]·(∂y/∂position) + intensity_factor[i]·(∂y/∂intensity),
// an empty position list standing for factors of 1 and an empty intensity
// list for no intensity term (the structural pattern's wavelength, zero-shift
// and displacement rows).
struct PairRow {
  std::span<const double> position_factor;
  std::span<const double> intensity_factor;
};

// The windows and peak records of a `prepare` call made ahead, since they do
// not depend on the intensities (a caller forms those meanwhile): what that
// call would reach, or nothing when one of its checks before them fails.
struct PreparedWindows {
  std::optional<std::expected<PreparedBatch, CwContributionsError>> batch;
};

// Values and global rows of the caller's (one per grid sample, and the
// accumulation's row count times that) that an accumulation adds its peaks
// onto instead of lists of its own starting at +0: a caller that evaluates
// its reflections in blocks continues one pair of lists from block to block,
// so that no block allocates, zeroes or copies lists over the whole grid.
struct AccumulationOutputs {
  std::span<double> values;
  std::span<double> global;
};

// The accumulation in two steps, for callers that size outputs of their own
// before the work: `prepare` validates, prepares the windows, allocates the
// values and the global Jacobian and checks the effective intensities, so
// that it fails before any peak is evaluated; `run` evaluates the peaks,
// writing the local derivative pairs (local_count() values) where the caller
// says, so that the blocks of several accumulations can share one list. The
// global Jacobian carries the `pair_rows` after the five width rows. The
// borrowed grid, positions, intensities, contributions and pair-row factors
// must outlive both steps.
//
// The work is split over contiguous ranges of grid samples of about equal
// cost; each sample adds its reflections in reflection order within one task,
// so the result is the same, bit for bit, for every number of workers.
class ContributionAccumulator {
 public:
  // `windows`, when given, holds prepare_windows of the same grid, positions
  // and settings; the result is the same as without it. With `onto`, the
  // peaks are added onto those lists (which must outlive the accumulator),
  // and take() returns no values or global rows; lists of other lengths are
  // an inconsistent length.
  static std::expected<ContributionAccumulator, CwContributionsError> prepare(
      const GridView& grid, std::span<const double> two_theta, std::span<const double> base_intensities,
      double support_fwhm, const ConstantWavelengthInstrument& instrument, const CwContributionsView& contributions,
      const std::optional<AxialGeometry>& axial_geometry, const ProfileAccuracy& accuracy, bool axial_derivatives,
      const execution::ExecutionContext& context, std::span<const PairRow> pair_rows = {},
      PreparedWindows* windows = nullptr, const AccumulationOutputs* onto = nullptr);
  static PreparedWindows prepare_windows(const GridView& grid, std::span<const double> two_theta, double support_fwhm,
                                         const ConstantWavelengthInstrument& instrument,
                                         const CwContributionsView& contributions,
                                         const std::optional<AxialGeometry>& axial_geometry,
                                         const ProfileAccuracy& accuracy, const execution::ExecutionContext& context);

  std::size_t local_count() const { return 2 * batch_.offsets.back(); }
  // Bounds of the sample ranges of the parallel work (one range without it).
  const std::vector<std::size_t>& sample_bounds() const { return bounds_; }

  // The accumulation without local rows of its own (they are in `local`).
  Accumulation run(std::span<double> local) &&;

  // `run` in steps, for callers that evaluate several accumulations in one
  // map of their own: run_samples evaluates the peaks at the grid samples
  // [first, last) (their values, their local pairs in `local`, their global
  // rows), with the same flush-to-zero scope and kernel width as `run`; calls
  // on disjoint ranges may run at the same time. Once every sample has been
  // evaluated exactly once, take() returns what run() would have, without
  // evaluating anything.
  void run_samples(std::span<double> local, std::size_t first, std::size_t last) const;
  Accumulation take() &&;

  // The windows and the work per window sample of each reflection, as the
  // split into sample ranges weighs them: reflection i covers
  // window_starts()[i] to window_starts()[i] + window_offsets()[i + 1] −
  // window_offsets()[i] − 1.
  std::span<const std::size_t> window_starts() const { return batch_.starts; }
  std::span<const std::size_t> window_offsets() const { return batch_.offsets; }
  std::span<const double> reflection_costs() const { return costs_; }

  // The values and the global rows (row r of sample s at r·samples + s) that
  // run_samples writes; take() moves these same lists out, as they are then
  // (unless they are a caller's, `onto`).
  std::span<double> values() { return onto_ ? onto_->values : std::span<double>(values_); }
  std::span<double> global_values() { return onto_ ? onto_->global : std::span<double>(global_); }

 private:
  ContributionAccumulator() = default;
  std::span<const double> grid_;
  std::span<const double> base_intensities_;
  CwContributionsView contributions_;
  PreparedBatch batch_;
  bool axial_rows_ = false;
  bool axial_derivatives_ = true;
  std::span<const PairRow> pair_rows_;
  std::size_t row_count_ = 0;  // global rows, pair rows included
  execution::ExecutionContext context_;
  std::vector<std::size_t> bounds_;
  std::vector<double> costs_;  // per window sample of each reflection
  std::shared_ptr<const KernelTable> kernel_;
  // Written by run_samples, range by range: the lists of its own, or the
  // caller's.
  mutable std::vector<double> values_, global_;
  std::optional<AccumulationOutputs> onto_;
};

std::expected<Accumulation, CwContributionsError> accumulate_cw_contributions_with_accuracy(
    const GridView& grid, std::span<const double> two_theta, std::span<const double> base_intensities,
    double support_fwhm, const ConstantWavelengthInstrument& instrument, const CwContributionsView& contributions,
    const std::optional<AxialGeometry>& axial_geometry, const ProfileAccuracy& accuracy, bool axial_derivatives,
    const execution::ExecutionContext& context);

// No axial geometry, the default accuracy, axial derivatives on.
std::expected<Accumulation, CwContributionsError> accumulate_cw_contributions_batch_with_context(
    const GridView& grid, std::span<const double> two_theta, std::span<const double> base_intensities,
    double support_fwhm, const ConstantWavelengthInstrument& instrument, const CwContributionsView& contributions,
    const execution::ExecutionContext& context);

}  // namespace cw_contributions
}  // namespace velkarinth::profiles
