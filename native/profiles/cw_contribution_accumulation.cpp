#include "profiles/cw_contribution_accumulation.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <numbers>
#include <span>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "profiles/flush_to_zero.hpp"
#include "profiles/kernel_width.hpp"
#include "profiles/lanes_masked.hpp"
#include "profiles/cw_sample_store.hpp"
#include "profiles/cw_tch_points.hpp"
#include "profiles/sample_chunks.hpp"

namespace velkarinth::profiles::cw_contributions {
namespace {

using Unexpected = std::unexpected<CwContributionsError>;
template <std::size_t N>
using Lanes = lanes::Lanes<N>;
using kernel::curvature_finite;
using kernel::gaussian_only_points;
using kernel::gaussian_tail_point;
using kernel::in_gaussian_tail;
using kernel::kGaussianOnlyGroups;
using kernel::kGaussianOnlyWidth;
using kernel::ReflectionTerms;
using kernel::reflection_terms;
using kernel::TailOffset;
using kernel::tail_offset;
using kernel::tch_point;

constexpr double kTwoOverPi = 0.6366197723675814;
// Sample ranges per worker in the parallel path: enough for the pool's
// guided claiming to even out what the cost estimate misses.
constexpr std::size_t kRangesPerWorker = 4;
// Reflections per task when the windows and peak records are prepared.
constexpr std::size_t kPreparedReflectionsPerBlock = 16;
// FCJ nodes reserved per reflection of a block: the 8-point rule with
// unequal ratios (a block with 48-point reflections grows its list).
constexpr std::size_t kReservedNodesPerReflection = 16;

Unexpected profile_failure(ProfileError error) { return Unexpected(CwContributionsError::profile(error)); }
Unexpected batch_failure(CwBatchError error) { return Unexpected(CwContributionsError::batch(error)); }
Unexpected reflection_failure(std::size_t reflection, CwError error) {
  return batch_failure(CwBatchError::reflection(reflection, error));
}

// The profile at lanes x, none below x_low or above x_high.
template <std::size_t N, bool AxialDerivatives>
[[gnu::always_inline]] inline fcj_lanes::Point<N> profile_point(const ReflectionTerms& r, Lanes<N> x, double x_low,
                                                               double x_high) {
  if (r.fcj) {
    return fcj_lanes::evaluate<N, AxialDerivatives>(r.terms, r.nodes, r.totals, r.f, x, x_low, x_high,
                                                    r.half_width);
  }
  return tch_point<N>(r, x, x_low, x_high);
}

}  // namespace

double tail_area_support_multiple(double eta, double tolerance) {
  double lo = 0.0;
  double hi = 1.0 / (std::numbers::pi * tolerance) + 3.0;
  for (int step = 0; step < 48; ++step) {
    const double mid = lo + (hi - lo) * 0.5;
    const double tail = eta * kTwoOverPi * std::atan(0.5 / mid) + (1.0 - eta) * std::exp(-kFourLn2 * mid * mid);
    if (tolerance >= tail) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return hi;
}

FcjProfilePoint PreparedProfile::evaluate(double x, bool axial_derivatives) const {
  const FlushToZero flush;
  const ReflectionTerms r = reflection_terms(*this);
  const auto p = axial_derivatives ? profile_point<1, true>(r, lanes::splat<1>(x), x, x)
                                   : profile_point<1, false>(r, lanes::splat<1>(x), x, x);
  return {p.value[0], p.d_position[0], p.d_gaussian_fwhm[0], p.d_lorentzian_fwhm[0], p.d_sample_over_radius[0],
          p.d_detector_over_radius[0]};
}

namespace {

// The last support multiple a block of reflections found, keyed by the bits
// of η and the tolerance: peaks of one batch often share η (every one when
// the Lorentzian width is 0).
class LastSupportMultiple {
 public:
  double of(double eta, double tolerance) {
    const auto eta_bits = std::bit_cast<std::uint64_t>(eta);
    const auto tolerance_bits = std::bit_cast<std::uint64_t>(tolerance);
    if (multiple_ >= 0.0 && eta_bits == eta_ && tolerance_bits == tolerance_) return multiple_;
    multiple_ = tail_area_support_multiple(eta, tolerance);
    eta_ = eta_bits;
    tolerance_ = tolerance_bits;
    return multiple_;
  }

 private:
  std::uint64_t eta_ = 0, tolerance_ = 0;
  double multiple_ = -1.0;  // none yet
};

// Reflection i's widths at `position`: the instrument's plus the
// contributions', their TCH shape and the multiple of its FWHM that its
// window reaches beyond its axial extent.
struct ReflectionShape {
  CwProfileParameters instrument;
  double sigma = 0.0;
  double gaussian = 0.0;
  TchShape tch;
  double multiple = 0.0;
};

std::expected<ReflectionShape, CwContributionsError> reflection_shape(
    std::size_t i, double position, double support_fwhm, const ConstantWavelengthInstrument& instrument,
    const CwContributionsView& contributions, const ProfileAccuracy& accuracy, LastSupportMultiple& last_multiple) {
  const auto instrument_profile = CwProfileParameters::widths_from_validated_instrument(instrument, position);
  if (!instrument_profile) return reflection_failure(i, instrument_profile.error());
  const double variance = instrument_profile->gaussian_variance_deg2 + contributions.gaussian_variance_deg2()[i];
  if (!(variance > 0.0) || !std::isfinite(variance)) {
    return reflection_failure(i, CwError::invalid_gaussian_variance());
  }
  const double sigma = std::sqrt(variance);
  const double gaussian = kGaussianFwhmPerSigma * sigma;
  const double lorentzian = instrument_profile->lorentzian_fwhm_deg + contributions.lorentzian_fwhm_deg()[i];
  const auto tch = TchShape::from_component_fwhm(gaussian, lorentzian);
  if (!tch) return reflection_failure(i, CwError::tch_transform_failed());
  const auto& tolerance = accuracy.tail_area_tolerance;
  const double multiple = tolerance ? last_multiple.of(tch->eta, *tolerance) : support_fwhm;
  return ReflectionShape{*instrument_profile, sigma, gaussian, *tch, multiple};
}

// The window of a reflection of `shape` at `position` whose axial extent
// runs from `range_start` to `range_end`.
SampleWindow window_of(const GridView& grid, const ReflectionShape& shape, double range_start, double range_end) {
  const double h = shape.multiple * shape.tch.fwhm;
  return find_window(grid, range_start - h, range_end + h);
}

// Reflection i's profile, written in place but for its node span, and its
// window; with an axial geometry its FCJ node weights are appended to
// `nodes`.
std::expected<SampleWindow, CwContributionsError> prepare_reflection(
    std::size_t i, PreparedProfile& profile, std::vector<fcj_lanes::NodeWeights>& nodes, const GridView& grid,
    double position, double support_fwhm, const ConstantWavelengthInstrument& instrument,
    const CwContributionsView& contributions, const std::optional<AxialGeometry>& axial_geometry,
    const ProfileAccuracy& accuracy, LastSupportMultiple& last_multiple) {
  const auto shape = reflection_shape(i, position, support_fwhm, instrument, contributions, accuracy, last_multiple);
  if (!shape) return std::unexpected(shape.error());
  const CwProfileParameters& instrument_profile = shape->instrument;
  const double sigma = shape->sigma;
  const double gaussian = shape->gaussian;
  const TchShape& tch = shape->tch;

  profile.tch = tch;
  profile.factors = PseudoVoigtFactors::of(1.0 / tch.fwhm, tch.eta);
  profile.position_deg = position;
  double range_start = position;
  double range_end = position;
  if (axial_geometry) {
    std::array<PreparedNode, kMaximumFcjNodes> prepared;
    FcjProfile fcj;
    const auto count =
        FcjProfile::with_tch_shape_into(accuracy.fast_fcj, position, tch, axial_geometry->sample_over_radius,
                                        axial_geometry->detector_over_radius, prepared, fcj);
    if (!count) return Unexpected(CwContributionsError::invalid_fcj_geometry(i, count.error()));
    const std::span<const PreparedNode> fcj_nodes(prepared.data(), *count);
    const std::size_t first = nodes.size();
    for (const PreparedNode& node : fcj_nodes) nodes.push_back(fcj_lanes::node_weights(node));
    profile.fcj = true;
    profile.terms = fcj_lanes::profile_terms(fcj, fcj_nodes);
    profile.weight_totals = fcj_lanes::weight_totals(std::span(nodes).subspan(first));
    range_start = std::min(fcj.position_deg, fcj.minimum_angle_deg);
    range_end = std::max(fcj.position_deg, fcj.minimum_angle_deg);
  } else {
    profile.weight_totals.weight = profile.weight_totals.slope = 1.0;
    profile.terms.lowest_angle = profile.terms.highest_angle = position;
    profile.terms.d_eta_d_gaussian = tch.d_eta_d_gaussian;
    profile.terms.d_fwhm_d_gaussian = tch.d_fwhm_d_gaussian;
    profile.terms.d_eta_d_lorentzian = tch.d_eta_d_lorentzian;
    profile.terms.d_fwhm_d_lorentzian = tch.d_fwhm_d_lorentzian;
  }
  const double k = kGaussianFwhmPerSigma / (2.0 * sigma);
  const double ratio = instrument_profile.gaussian_fwhm_deg / gaussian;
  for (std::size_t c = 0; c < kCwProfileCoefficientCount; ++c) {
    profile.d_gaussian_fwhm_d_instrument[c] = instrument_profile.d_gaussian_fwhm_d_parameters[c] * ratio;
    profile.d_lorentzian_fwhm_d_instrument[c] = instrument_profile.d_lorentzian_fwhm_d_parameters[c];
  }
  profile.d_gaussian_fwhm_d_position =
      ratio * instrument_profile.d_gaussian_fwhm_d_position + k * contributions.d_gaussian_variance_d_position()[i];
  profile.d_lorentzian_fwhm_d_position =
      instrument_profile.d_lorentzian_fwhm_d_position + contributions.d_lorentzian_fwhm_d_position()[i];
  profile.d_gaussian_fwhm_d_variance = k;

  profile.half_width = shape->multiple * tch.fwhm;
  return window_of(grid, *shape, range_start, range_end);
}

// Reflection i's window as prepare_reflection finds it, from its widths and
// (with an axial geometry) its FCJ minimum angle alone, the FCJ nodes its
// profile would have and the window's share of samples within
// kNodeReachFwhm of the profile's axial range (as a share of its extent in
// degrees).
struct WindowAndNodes {
  SampleWindow window;
  std::size_t fcj_nodes = 0;
  double near_share = 1.0;
};

std::expected<WindowAndNodes, CwContributionsError> reflection_window(
    std::size_t i, const GridView& grid, double position, double support_fwhm,
    const ConstantWavelengthInstrument& instrument, const CwContributionsView& contributions,
    const std::optional<AxialGeometry>& axial_geometry, const ProfileAccuracy& accuracy,
    LastSupportMultiple& last_multiple) {
  const auto shape = reflection_shape(i, position, support_fwhm, instrument, contributions, accuracy, last_multiple);
  if (!shape) return std::unexpected(shape.error());
  double range_start = position;
  double range_end = position;
  std::size_t nodes = 0;
  if (axial_geometry) {
    const auto minimum =
        FcjProfile::minimum_angle(position, axial_geometry->sample_over_radius, axial_geometry->detector_over_radius);
    if (!minimum) return Unexpected(CwContributionsError::invalid_fcj_geometry(i, minimum.error()));
    range_start = std::min(position, *minimum);
    range_end = std::max(position, *minimum);
    nodes = FcjProfile::node_count(accuracy.fast_fcj, position, *minimum, shape->tch.fwhm,
                                   axial_geometry->sample_over_radius, axial_geometry->detector_over_radius);
  }
  const double extent = range_end - range_start;
  const double reach = shape->multiple * shape->tch.fwhm;
  const double near = extent + 2.0 * std::min(reach, kNodeReachFwhm * shape->tch.fwhm);
  return WindowAndNodes{window_of(grid, *shape, range_start, range_end), nodes, near / (extent + 2.0 * reach)};
}

}  // namespace

namespace {

// Offsets from each reflection's window size at i + 1: offsets[0] = 0 and the
// running sums; false when a sum overflows.
bool sum_window_sizes(std::vector<std::size_t>& offsets) {
  offsets[0] = 0;
  for (std::size_t i = 0; i + 1 < offsets.size(); ++i) {
    if (__builtin_add_overflow(offsets[i], offsets[i + 1], &offsets[i + 1])) return false;
  }
  return true;
}

// The windows and peak records of every reflection; then(batch, i) runs in
// the task that prepared reflection i, once its record and start are set.
template <class Then>
std::expected<PreparedBatch, CwContributionsError> prepare_batch_then(
    const GridView& grid, std::span<const double> two_theta, double support_fwhm,
    const ConstantWavelengthInstrument& instrument, const CwContributionsView& contributions,
    const std::optional<AxialGeometry>& axial_geometry, const ProfileAccuracy& accuracy,
    const execution::ExecutionContext& context, Then&& then) {
  const std::size_t n = two_theta.size();
  // Reflections in blocks: a task per reflection cost more to hand out than
  // the reflection itself. A block stops at its first failure, so the first
  // block that failed holds the first failure in reflection order.
  const std::size_t blocks = (n + kPreparedReflectionsPerBlock - 1) / kPreparedReflectionsPerBlock;
  PreparedBatch batch;
  std::shared_ptr<std::vector<std::vector<fcj_lanes::NodeWeights>>> nodes;
  // A failed allocation here is the batch's allocation overflow, also under
  // ContributionAccumulator::prepare, whose own catch reports another error.
  try {
    if (n >= kMaximumElementCount) return Unexpected(CwContributionsError::allocation_overflow());
    batch.profiles.resize(n);
    batch.starts.resize(n);
    // Each reflection's window size at i + 1 until the sums below.
    batch.offsets.resize(n + 1);
    if (axial_geometry) nodes = std::make_shared<std::vector<std::vector<fcj_lanes::NodeWeights>>>(blocks);
  } catch (const std::bad_alloc&) {
    return Unexpected(CwContributionsError::out_of_memory());
  } catch (const std::length_error&) {
    return Unexpected(CwContributionsError::allocation_overflow());
  }
  auto failures = context.map_ordered(blocks, 2, [&](std::size_t b) -> std::optional<CwContributionsError> {
    const std::size_t first = b * kPreparedReflectionsPerBlock;
    const std::size_t end = std::min(n, first + kPreparedReflectionsPerBlock);
    // Each reflection's first node in the block's list, then its end.
    std::array<std::size_t, kPreparedReflectionsPerBlock + 1> node_starts{};
    std::vector<fcj_lanes::NodeWeights> unused;
    std::vector<fcj_lanes::NodeWeights>& block_nodes = nodes ? (*nodes)[b] : unused;
    LastSupportMultiple last_multiple;
    try {
      if (nodes) block_nodes.reserve((end - first) * kReservedNodesPerReflection);
      for (std::size_t i = first; i < end; ++i) {
        auto window = prepare_reflection(i, batch.profiles[i], block_nodes, grid, two_theta[i], support_fwhm,
                                         instrument, contributions, axial_geometry, accuracy, last_multiple);
        if (!window) return std::move(window.error());
        batch.starts[i] = window->start;
        batch.offsets[i + 1] = window->size();
        node_starts[i - first + 1] = block_nodes.size();
      }
    } catch (const std::bad_alloc&) {
      return CwContributionsError::out_of_memory();
    }
    // The list no longer moves.
    for (std::size_t i = first; i < end; ++i) {
      const std::size_t k = i - first;
      batch.profiles[i].node_weights =
          std::span(block_nodes).subspan(node_starts[k], node_starts[k + 1] - node_starts[k]);
      then(std::as_const(batch), i);
    }
    return std::nullopt;
  });
  batch.nodes = std::move(nodes);
  for (auto& failure : failures) {
    if (failure) return Unexpected(std::move(*failure));
  }
  if (!sum_window_sizes(batch.offsets)) return Unexpected(CwContributionsError::allocation_overflow());
  return batch;
}

}  // namespace

std::expected<ReflectionWindows, CwContributionsError> find_reflection_windows(
    const GridView& grid, std::span<const double> two_theta, double support_fwhm,
    const ConstantWavelengthInstrument& instrument, const CwContributionsView& contributions,
    const std::optional<AxialGeometry>& axial_geometry, const ProfileAccuracy& accuracy,
    const execution::ExecutionContext& context) {
  try {
    if (auto valid = validate_support_fwhm(support_fwhm); !valid) return profile_failure(valid.error());
    if (auto valid = accuracy.validate(); !valid) return profile_failure(valid.error());
    const std::size_t n = two_theta.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (!is_valid_two_theta(two_theta[i])) return reflection_failure(i, CwError::invalid_two_theta());
    }
    if (auto valid = instrument.validate(); !valid) return batch_failure(CwBatchError::instrument(valid.error()));
    if (contributions.reflection_count() != n) {
      return Unexpected(CwContributionsError::inconsistent_length(kContributionReflectionCountName));
    }
    if (n >= kMaximumElementCount) return Unexpected(CwContributionsError::allocation_overflow());
    ReflectionWindows windows;
    windows.starts.resize(n);
    // Each reflection's window size at i + 1 until the sums below.
    windows.offsets.resize(n + 1);
    // A window is a small part of a reflection's preparation: tasks of many.
    const std::size_t per_task = 16 * kPreparedReflectionsPerBlock;
    const std::size_t tasks = (n + per_task - 1) / per_task;
    struct TaskNodes {
      std::size_t nodes = 0;
      double node_samples = 0.0;
    };
    auto parts = context.map_ordered(tasks, 2, [&](std::size_t t) -> std::expected<TaskNodes, CwContributionsError> {
      const std::size_t end = std::min(n, (t + 1) * per_task);
      LastSupportMultiple last_multiple;
      TaskNodes totals;
      for (std::size_t i = t * per_task; i < end; ++i) {
        auto found = reflection_window(i, grid, two_theta[i], support_fwhm, instrument, contributions,
                                       axial_geometry, accuracy, last_multiple);
        if (!found) return Unexpected(std::move(found.error()));
        windows.starts[i] = found->window.start;
        windows.offsets[i + 1] = found->window.size();
        totals.nodes += found->fcj_nodes;
        totals.node_samples += static_cast<double>(found->window.size() * found->fcj_nodes) * found->near_share;
      }
      return totals;
    });
    // The tasks' totals in task order, so that they do not depend on the workers.
    for (auto& part : parts) {
      if (!part) return Unexpected(std::move(part.error()));
      windows.fcj_nodes += part->nodes;
      windows.node_samples += part->node_samples;
    }
    if (!sum_window_sizes(windows.offsets)) return Unexpected(CwContributionsError::allocation_overflow());
    return windows;
  } catch (const std::bad_alloc&) {
    return Unexpected(CwContributionsError::out_of_memory());
  } catch (const std::length_error&) {
    return Unexpected(CwContributionsError::allocation_overflow());
  }
}

std::expected<PreparedBatch, CwContributionsError> prepare_batch(const GridView& grid,
                                                                 std::span<const double> two_theta,
                                                                 double support_fwhm,
                                                                 const ConstantWavelengthInstrument& instrument,
                                                                 const CwContributionsView& contributions,
                                                                 const std::optional<AxialGeometry>& axial_geometry,
                                                                 const ProfileAccuracy& accuracy,
                                                                 const execution::ExecutionContext& context) {
  return prepare_batch_then(grid, two_theta, support_fwhm, instrument, contributions, axial_geometry, accuracy,
                            context, [](const PreparedBatch&, std::size_t) {});
}

namespace kernel {

StoreTerms store_terms(const Fill& fill, std::size_t i) {
  const PreparedProfile& profile = fill.batch.profiles[i];
  StoreTerms t;
  t.index = i;
  t.start = fill.batch.starts[i];
  t.intensity = fill.base_intensities[i];
  t.multiplier = fill.contributions.intensity_multiplier()[i];
  t.effective = t.intensity * t.multiplier;
  t.d_multiplier_d_position = fill.contributions.d_intensity_multiplier_d_position()[i];
  t.d_gaussian_fwhm_d_position = profile.d_gaussian_fwhm_d_position;
  t.d_lorentzian_fwhm_d_position = profile.d_lorentzian_fwhm_d_position;
  t.d_gaussian_fwhm_d_variance = profile.d_gaussian_fwhm_d_variance;
  t.d_gaussian_fwhm_d_instrument = profile.d_gaussian_fwhm_d_instrument;
  t.d_lorentzian_fwhm_d_instrument = profile.d_lorentzian_fwhm_d_instrument;
  for (std::size_t c = 0; c < kCwProfileCoefficientCount; ++c) {
    const bool by_gaussian = t.d_gaussian_fwhm_d_instrument[c] != 0.0;
    const bool by_lorentzian = t.d_lorentzian_fwhm_d_instrument[c] != 0.0;
    t.width_terms[c] = by_gaussian && by_lorentzian ? WidthTerm::both
                       : by_gaussian                ? WidthTerm::gaussian
                       : by_lorentzian              ? WidthTerm::lorentzian
                                                    : WidthTerm::none;
  }
  t.plain_widths = t.width_terms == std::array{WidthTerm::gaussian, WidthTerm::gaussian, WidthTerm::gaussian,
                                               WidthTerm::lorentzian, WidthTerm::lorentzian};
  t.pair_count = fill.pair_rows.size();
  for (std::size_t r = 0; r < t.pair_count; ++r) {
    const PairRow& row = fill.pair_rows[r];
    t.pair_scaled[r] = !row.position_factor.empty();
    t.pair_intensities[r] = !row.intensity_factor.empty();
    t.pair_position[r] = t.pair_scaled[r] ? row.position_factor[i] : 1.0;
    t.pair_intensity[r] = t.pair_intensities[r] ? row.intensity_factor[i] : 0.0;
  }
  t.after_widths = kCwProfileCoefficientCount + t.pair_count;
  t.axial_rows = fill.axial_rows;
  t.parameters = fill.contributions.parameter_count();
  // With ∂η/∂H_G = ±0 a tail point's ∂P/∂H_G is ±0, and with ∂H_L/∂position
  // = ±0 so is its position column; every factor finite, each product that
  // joins a value, Gaussian-only width, pair or axial row is then ±0.
  const auto& terms = profile.terms;
  const auto finite = [](const auto& list) {
    return std::all_of(list.begin(), list.end(), [](double v) { return std::isfinite(v); });
  };
  t.tail_rows = terms.d_eta_d_gaussian == 0.0 && std::isfinite(terms.d_fwhm_d_gaussian) &&
                std::isfinite(terms.d_eta_d_lorentzian) && std::isfinite(terms.d_fwhm_d_lorentzian) &&
                t.d_lorentzian_fwhm_d_position == 0.0 && std::isfinite(t.d_gaussian_fwhm_d_position) &&
                std::isfinite(t.multiplier) && std::isfinite(t.d_multiplier_d_position) &&
                finite(t.d_gaussian_fwhm_d_instrument) && finite(t.pair_position) && finite(t.pair_intensity);
  return t;
}

}  // namespace kernel

namespace {

using kernel::Fill;
using kernel::Group;
using kernel::StoreTerms;
using kernel::kMaximumPairRows;
using kernel::store;
using kernel::store_gaussian_tail;
using kernel::store_terms;

// What the sample loop reads of one reflection, without its nodes and its
// local pointer (set where a piece is evaluated).
struct KernelReflection {
  ReflectionTerms r;
  StoreTerms t;
};

// Reflection t.index's samples [s, to), N at a time: an FCJ profile from
// `nodes` (Fcj) or a TCH peak (the last lanes of a short group repeat its
// last sample and are neither read nor written).
template <std::size_t N, bool AxialDerivatives, bool Fcj, class Node = fcj_lanes::LaneNodeWeights<N>>
[[gnu::always_inline]] inline void fill_groups(const Fill& fill, const ReflectionTerms& r, std::span<const Node> nodes,
                                               const StoreTerms& t, std::size_t s, std::size_t to) {
  // Inlined always: out of line the lambda would be compiled for the baseline
  // target, which passes vector arguments otherwise than the kernels do.
  const auto point = [&](Lanes<N> x, double x_low, double x_high) __attribute__((always_inline)) {
    if constexpr (Fcj) {
      return fcj_lanes::evaluate<N, AxialDerivatives>(r.terms, nodes, r.totals, r.f, x, x_low, x_high,
                                                      r.half_width);
    } else {
      return tch_point<N>(r, x, x_low, x_high);
    }
  };
  for (; s < to; s += N) {
    const std::size_t count = std::min(N, to - s);
    // The grid increases, so its first and last sample bound the lanes.
    const double x_low = fill.grid[s];
    const double x_high = fill.grid[s + count - 1];
    if (count == N) {
      store<AxialDerivatives>(Group<N, false>{}, fill, t, s, point(lanes::load<N>(fill.grid + s), x_low, x_high));
      continue;
    }
    Lanes<N> x;
    for (std::size_t l = 0; l < N; ++l) x[l] = fill.grid[s + std::min(l, count - 1)];
    store<AxialDerivatives>(Group<N, true>{count}, fill, t, s, point(x, x_low, x_high));
  }
}

// The samples [from, to) of an FCJ reflection with its `nodes`, its local
// pairs from `local` on. Its nodes are repeated over the lanes once for all
// its groups, but for AVX-512, whose products take a broadcast operand from
// memory at no cost: there each node's weights are read in place, a tenth of
// the repeated ones' loads (the same products either way). Kept out of
// fill_samples (see the wrappers below), which then
// holds only the TCH peaks' code. The terms are copied, as copies the
// compiler keeps apart from the outputs (the table holds no pointers, as a
// copied accumulator shares it).
template <std::size_t N, bool AxialDerivatives>
[[gnu::always_inline]] inline void fill_fcj_samples(const Fill& fill, const KernelReflection& k,
                                                    std::span<const fcj_lanes::NodeWeights> nodes, double* local,
                                                    std::size_t from, std::size_t to) {
  ReflectionTerms r = k.r;
  r.nodes = nodes;
  StoreTerms t = k.t;
  t.local = local;
  if constexpr (N == 8) {
    fill_groups<N, AxialDerivatives, true, fcj_lanes::NodeWeights>(fill, r, r.nodes, t, from, to);
    return;
  }
  fcj_lanes::LaneNodeWeights<N> repeated[kMaximumFcjNodes];
  fcj_lanes::repeat_nodes<N>(r.nodes, repeated);
  fill_groups<N, AxialDerivatives, true>(fill, r, {repeated, r.nodes.size()}, t, from, to);
}

template <bool AxialDerivatives>
[[gnu::noinline]] void fill_fcj_samples_sse2(const Fill& fill, const KernelReflection& k,
                                             std::span<const fcj_lanes::NodeWeights> nodes, double* local,
                                             std::size_t from, std::size_t to) {
  fill_fcj_samples<2, AxialDerivatives>(fill, k, nodes, local, from, to);
}

template <bool AxialDerivatives>
[[gnu::noinline]] __attribute__((target("avx2"))) void fill_fcj_samples_avx2(
    const Fill& fill, const KernelReflection& k, std::span<const fcj_lanes::NodeWeights> nodes, double* local,
    std::size_t from, std::size_t to) {
  fill_fcj_samples<4, AxialDerivatives>(fill, k, nodes, local, from, to);
}

template <bool AxialDerivatives>
[[gnu::noinline]] __attribute__((target("avx512f,avx512dq,avx512vl"))) void fill_fcj_samples_avx512(
    const Fill& fill, const KernelReflection& k, std::span<const fcj_lanes::NodeWeights> nodes, double* local,
    std::size_t from, std::size_t to) {
  fill_fcj_samples<8, AxialDerivatives>(fill, k, nodes, local, from, to);
}

// The groups of a TCH reflection in its Gaussian tail, for `groups` whole
// groups of N samples from `from` on: groups [0, left) and [right, groups)
// are in it (in_gaussian_tail), those between are not. The exponential
// flushes at a group more than 16 FWHM below the peak by its last sample, or
// above it by its first; the grid increases, so the first are a leading run
// and the second a trailing one (no group is both). The farthest offset of a
// group grows with its distance from the peak either way, so c is finite at
// every group when it is at the first and the last; where it is not, nothing
// is returned and each group is tested. A peak with a Lorentzian part has no
// such tail.
struct TailGroups {
  std::size_t left = 0;
  std::size_t right = 0;
};

template <std::size_t N>
[[gnu::always_inline]] inline std::optional<TailGroups> gaussian_tail_groups(const double* grid,
                                                                            const ReflectionTerms& r,
                                                                            std::size_t from, std::size_t groups) {
  if (!r.gaussian_only) return TailGroups{0, groups};
  if (groups == 0) return TailGroups{};
  const auto low = [&](std::size_t k) { return grid[from + k * N]; };
  const auto high = [&](std::size_t k) { return grid[from + k * N + N - 1]; };
  if (!curvature_finite(r, low(0), high(0)) || !curvature_finite(r, low(groups - 1), high(groups - 1))) {
    return std::nullopt;
  }
  // The first group for which `in_tail` is false, of [begin, end) where it
  // is true up to some group and false after.
  const auto first_false = [](std::size_t begin, std::size_t end, auto in_tail) {
    while (begin < end) {
      const std::size_t middle = begin + (end - begin) / 2;
      if (in_tail(middle)) {
        begin = middle + 1;
      } else {
        end = middle;
      }
    }
    return begin;
  };
  TailGroups tail;
  tail.left = first_false(0, groups, [&](std::size_t k) { return gaussian_flushes(r.f, r.position - high(k)); });
  tail.right =
      first_false(tail.left, groups, [&](std::size_t k) { return !gaussian_flushes(r.f, low(k) - r.position); });
  return tail;
}

// store_gaussian_tail of gaussian_tail_point over whole groups [s, end), for
// the common rows: plain widths (only X and Y take the Lorentzian width) and
// no provider rows. The same operations in the same order, with the terms
// held in registers and the products with the point's zeros formed once.
//
// SignedColumn: the position column as one of two constants, by the sign of
// d. With ∂η/∂H_G and ∂H_L/∂position both ±0 (tail_rows) and ∂P/∂η >= +0
// finite, the column is a sum of zeros: d·0 with the sign of d; ∂P/∂H_G =
// ∂P/∂η·∂η/∂H_G + 0·∂Γ/∂H_G, the same zero at every lane, times
// ∂H_G/∂position; and ∂P/∂H_L times ±0. The sign of ∂P/∂H_L =
// ∂P/∂η·∂η/∂H_L + 0·∂Γ/∂H_L is that of ∂η/∂H_L at every lane, the product
// being zero or not, when ∂η/∂H_L has no sign bit or the added zero has one
// (tail_column_signs_fixed); so the sum, and the column made of it, depends
// on the sign of d alone.
inline bool tail_column_signs_fixed(const ReflectionTerms& r) {
  return !std::signbit(r.terms.d_eta_d_lorentzian) || std::signbit(r.zero_by_lorentzian_fwhm);
}

template <std::size_t N, bool SignedColumn>
[[gnu::always_inline]] inline void fill_plain_tail_groups(const Fill& fill, const ReflectionTerms& r,
                                                          const StoreTerms& t, std::size_t s, std::size_t end) {
  const double d_eta_d_gaussian = r.terms.d_eta_d_gaussian;
  const double d_eta_d_lorentzian = r.terms.d_eta_d_lorentzian;
  const double zero_by_gaussian_fwhm = r.zero_by_gaussian_fwhm;
  const double zero_by_lorentzian_fwhm = r.zero_by_lorentzian_fwhm;
  const double d_gaussian_fwhm_d_position = t.d_gaussian_fwhm_d_position;
  const double d_lorentzian_fwhm_d_position = t.d_lorentzian_fwhm_d_position;
  const double multiplier = t.multiplier;
  const double intensity = t.intensity;
  const double effective = t.effective;
  const double by_x = t.d_lorentzian_fwhm_d_instrument[3];
  const double by_y = t.d_lorentzian_fwhm_d_instrument[4];
  const Lanes<N> value = lanes::splat<N>(0.0);
  const Lanes<N> intensity_column = multiplier * value;
  const Lanes<N> multiplier_term = t.d_multiplier_d_position * value;
  // The position column from d·0 and the two width derivatives.
  const auto column_of = [&](Lanes<N> zero, Lanes<N> d_gaussian_fwhm, Lanes<N> d_lorentzian_fwhm)
                             __attribute__((always_inline)) {
    return ((zero + d_gaussian_fwhm * d_gaussian_fwhm_d_position + d_lorentzian_fwhm * d_lorentzian_fwhm_d_position) *
                multiplier +
            multiplier_term) *
           intensity;
  };
  // SignedColumn: the column of the lanes whose d·0 is +0 and −0.
  const Lanes<N> gaussian_fwhm_zero = lanes::splat<N>(d_eta_d_gaussian + zero_by_gaussian_fwhm);
  const Lanes<N> lorentzian_fwhm_zero = lanes::splat<N>(std::copysign(0.0, d_eta_d_lorentzian));
  const Lanes<N> column_of_positive = column_of(lanes::splat<N>(0.0), gaussian_fwhm_zero, lorentzian_fwhm_zero);
  const Lanes<N> column_of_negative = column_of(lanes::splat<N>(-0.0), gaussian_fwhm_zero, lorentzian_fwhm_zero);
  const double* grid = fill.grid;
  double* local = t.local + 2 * (s - t.start);
  double* x_row = fill.global + 3 * fill.sample_count;
  double* y_row = fill.global + 4 * fill.sample_count;
  if (s >= end) return;
  // The offset and ∂P/∂η of the group at `at`, formed two groups ahead of
  // their use: the division at the head of each group's long chain then
  // overlaps the last groups' products, which the out-of-order window does
  // not reach on its own.
  const auto d_eta_at = [&](std::size_t at) __attribute__((always_inline)) {
    return tail_offset<N>(r, lanes::load<N>(grid + at));
  };
  auto next = d_eta_at(s);
  auto after = s + N < end ? d_eta_at(s + N) : next;
  for (; s < end; s += N, local += 2 * N) {
    const auto [d, d_eta] = next;
    next = after;
    if (s + 2 * N < end) after = d_eta_at(s + 2 * N);
    const Lanes<N> d_lorentzian_fwhm = d_eta * d_eta_d_lorentzian + zero_by_lorentzian_fwhm;
    Lanes<N> position_column;
    if constexpr (SignedColumn) {
      const lanes::Mask<N> negative = reinterpret_cast<lanes::Mask<N>>(d) < 0;
      position_column = negative ? column_of_negative : column_of_positive;
    } else {
      position_column = column_of(d * 0.0, d_eta * d_eta_d_gaussian + zero_by_gaussian_fwhm, d_lorentzian_fwhm);
    }
    lanes::store_interleaved<N>(local, intensity_column, position_column);
    lanes::store<N>(x_row + s, lanes::load<N>(x_row + s) + by_x * d_lorentzian_fwhm * effective);
    lanes::store<N>(y_row + s, lanes::load<N>(y_row + s) + by_y * d_lorentzian_fwhm * effective);
  }
}

// store() of tch_point over whole groups [s, end), for the common rows:
// plain widths, no axial and no provider rows. The same operations in the
// same order, with the terms held in registers and the row pointers formed
// once. GaussianOnly: a gaussian_only peak with c finite over [s, end) and a
// width factor of at least kGaussianOnlyWidth, its points by
// gaussian_only_points.
template <std::size_t N, bool GaussianOnly>
[[gnu::always_inline]] inline void fill_plain_tch_groups(const Fill& fill, const ReflectionTerms& r,
                                                         const StoreTerms& t, std::size_t s, std::size_t end) {
  const double multiplier = t.multiplier;
  const double intensity = t.intensity;
  const double effective = t.effective;
  const double d_multiplier_d_position = t.d_multiplier_d_position;
  const double d_gaussian_fwhm_d_position = t.d_gaussian_fwhm_d_position;
  const double d_lorentzian_fwhm_d_position = t.d_lorentzian_fwhm_d_position;
  const std::array<double, 3> by_gaussian = {t.d_gaussian_fwhm_d_instrument[0], t.d_gaussian_fwhm_d_instrument[1],
                                             t.d_gaussian_fwhm_d_instrument[2]};
  const std::array<double, 2> by_lorentzian = {t.d_lorentzian_fwhm_d_instrument[3],
                                               t.d_lorentzian_fwhm_d_instrument[4]};
  const std::size_t stride = fill.sample_count;
  const double* grid = fill.grid;
  double* values = fill.values;
  const std::size_t s0 = s;
  double* local = t.local + 2 * (s - t.start);
  double* width_rows = fill.global;
  double* pair_rows = fill.global + kCwProfileCoefficientCount * stride;
  const auto add = [](double* to, Lanes<N> term) __attribute__((always_inline)) {
    lanes::store<N>(to, lanes::load<N>(to) + term);
  };
  if (s >= end) return;
  const auto store_point = [&](const fcj_lanes::Point<N>& p, std::size_t at) __attribute__((always_inline)) {
    const Lanes<N> P = p.value;
    add(values + at, effective * P);
    const Lanes<N> intensity_column = multiplier * P;
    const Lanes<N> position_column = ((p.d_position + p.d_gaussian_fwhm * d_gaussian_fwhm_d_position +
                                       p.d_lorentzian_fwhm * d_lorentzian_fwhm_d_position) *
                                          multiplier +
                                      d_multiplier_d_position * P) *
                                     intensity;
    lanes::store_interleaved<N>(local + 2 * (at - s0), intensity_column, position_column);
    add(width_rows + at, by_gaussian[0] * p.d_gaussian_fwhm * effective);
    add(width_rows + stride + at, by_gaussian[1] * p.d_gaussian_fwhm * effective);
    add(width_rows + 2 * stride + at, by_gaussian[2] * p.d_gaussian_fwhm * effective);
    add(width_rows + 3 * stride + at, by_lorentzian[0] * p.d_lorentzian_fwhm * effective);
    add(width_rows + 4 * stride + at, by_lorentzian[1] * p.d_lorentzian_fwhm * effective);
    for (std::size_t k = 0; k < t.pair_count; ++k) {
      Lanes<N> term = t.pair_scaled[k] ? t.pair_position[k] * position_column : position_column;
      if (t.pair_intensities[k]) term = term + t.pair_intensity[k] * intensity_column;
      add(pair_rows + k * stride + at, term);
    }
  };
  if constexpr (GaussianOnly) {
    constexpr std::size_t M = kGaussianOnlyGroups;
    for (; s + (M - 1) * N < end; s += M * N) {
      fcj_lanes::Point<N> points[M];
      gaussian_only_points<N, M>(r, grid + s, points);
#pragma GCC unroll 8
      for (std::size_t m = 0; m < M; ++m) store_point(points[m], s + m * N);
    }
    for (; s < end; s += N) {
      fcj_lanes::Point<N> point[1];
      gaussian_only_points<N, 1>(r, grid + s, point);
      store_point(point[0], s);
    }
    return;
  }
  const auto point_at = [&](std::size_t at) __attribute__((always_inline)) {
    return tch_point<N>(r, lanes::load<N>(grid + at), grid[at], grid[at + N - 1]);
  };
  // Each group's point is evaluated a group ahead of its products, so that
  // its long chain (the exponential, the division) overlaps theirs.
  fcj_lanes::Point<N> next = point_at(s);
  for (; s < end; s += N) {
    const fcj_lanes::Point<N> p = next;
    if (s + N < end) next = point_at(s + N);
    store_point(p, s);
  }
}

// Whole groups [s, end) of a TCH reflection in its Gaussian tail.
template <std::size_t N, bool AxialDerivatives>
[[gnu::always_inline]] inline void fill_tail_groups(const Fill& fill, const ReflectionTerms& r, const StoreTerms& t,
                                                    std::size_t s, std::size_t end) {
  if (t.tail_rows && t.plain_widths && t.parameters == 0) {
    if (tail_column_signs_fixed(r)) {
      fill_plain_tail_groups<N, true>(fill, r, t, s, end);
    } else {
      fill_plain_tail_groups<N, false>(fill, r, t, s, end);
    }
    return;
  }
  for (; s < end; s += N) {
    const Lanes<N> x = lanes::load<N>(fill.grid + s);
    if (t.tail_rows) {
      store_gaussian_tail<N>(fill, t, s, gaussian_tail_point<N>(r, x));
    } else {
      store<AxialDerivatives>(Group<N, false>{}, fill, t, s, gaussian_tail_point<N>(r, x));
    }
  }
}

// The samples [from, to) of a TCH reflection, its local pairs from `local`
// on: the far Gaussian tails by gaussian_tail_point, the groups between them
// and a last short group by tch_point. The terms are copied, as copies the
// compiler keeps apart from the outputs.
template <std::size_t N, bool AxialDerivatives>
[[gnu::always_inline]] inline void fill_tch_samples(const Fill& fill, const KernelReflection& k, double* local,
                                                    std::size_t from, std::size_t to) {
  const ReflectionTerms r = k.r;
  StoreTerms t = k.t;
  t.local = local;
  const std::size_t groups = (to - from) / N;
  const std::size_t whole_end = from + groups * N;
  if (const auto tail = gaussian_tail_groups<N>(fill.grid, r, from, groups)) {
    const std::size_t left_end = from + tail->left * N;
    const std::size_t right_start = from + tail->right * N;
    fill_tail_groups<N, AxialDerivatives>(fill, r, t, from, left_end);
    if (t.plain_widths && t.parameters == 0 && !(AxialDerivatives && t.axial_rows)) {
      // c is finite from the first group to the last (gaussian_tail_groups).
      if (r.gaussian_only && r.f.gaussian_width >= kGaussianOnlyWidth) {
        fill_plain_tch_groups<N, true>(fill, r, t, left_end, right_start);
      } else {
        fill_plain_tch_groups<N, false>(fill, r, t, left_end, right_start);
      }
    } else {
      fill_groups<N, AxialDerivatives, false>(fill, r, {}, t, left_end, right_start);
    }
    fill_tail_groups<N, AxialDerivatives>(fill, r, t, right_start, whole_end);
  } else {
    for (std::size_t s = from; s < whole_end; s += N) {
      const double x_low = fill.grid[s];
      const double x_high = fill.grid[s + N - 1];
      if (in_gaussian_tail(r, x_low, x_high)) {
        fill_tail_groups<N, AxialDerivatives>(fill, r, t, s, s + N);
      } else {
        fill_groups<N, AxialDerivatives, false>(fill, r, {}, t, s, s + N);
      }
    }
  }
  fill_groups<N, AxialDerivatives, false>(fill, r, {}, t, whole_end, to);
}

// The samples [first, last) of every reflection whose window meets them, in
// reflection order, N at a time.
template <std::size_t N, bool AxialDerivatives>
[[gnu::always_inline]] inline void fill_samples(const Fill& fill, std::span<const KernelReflection> reflections,
                                                std::size_t first, std::size_t last) {
  const PreparedBatch& batch = fill.batch;
  for (std::size_t i = 0; i < reflections.size(); ++i) {
    const std::size_t start = batch.starts[i];
    const std::size_t end = start + (batch.offsets[i + 1] - batch.offsets[i]);
    const std::size_t from = std::max(start, first);
    const std::size_t to = std::min(end, last);
    if (from >= to) continue;
    const KernelReflection& k = reflections[i];
    double* local = fill.local + 2 * batch.offsets[i];
    if (k.r.fcj) {
      const auto nodes = batch.profiles[i].node_weights;
      if constexpr (N == 2) {
        fill_fcj_samples_sse2<AxialDerivatives>(fill, k, nodes, local, from, to);
      } else if constexpr (N == 4) {
        fill_fcj_samples_avx2<AxialDerivatives>(fill, k, nodes, local, from, to);
      } else {
        fill_fcj_samples_avx512<AxialDerivatives>(fill, k, nodes, local, from, to);
      }
      continue;
    }
    fill_tch_samples<N, AxialDerivatives>(fill, k, local, from, to);
  }
}

template <bool AxialDerivatives>
void fill_samples_sse2(const Fill& fill, std::span<const KernelReflection> reflections, std::size_t first,
                       std::size_t last) {
  fill_samples<2, AxialDerivatives>(fill, reflections, first, last);
}

template <bool AxialDerivatives>
__attribute__((target("avx2"))) void fill_samples_avx2(const Fill& fill,
                                                       std::span<const KernelReflection> reflections,
                                                       std::size_t first, std::size_t last) {
  fill_samples<4, AxialDerivatives>(fill, reflections, first, last);
}

template <bool AxialDerivatives>
__attribute__((target("avx512f,avx512dq,avx512vl"))) void fill_samples_avx512(
    const Fill& fill, std::span<const KernelReflection> reflections, std::size_t first, std::size_t last) {
  fill_samples<8, AxialDerivatives>(fill, reflections, first, last);
}

void fill_range(const Fill& fill, std::span<const KernelReflection> reflections, bool axial_derivatives,
                KernelWidth width, std::size_t first, std::size_t last) {
  const FlushToZero flush;
  switch (width) {
    case KernelWidth::avx512:
      axial_derivatives ? fill_samples_avx512<true>(fill, reflections, first, last)
                        : fill_samples_avx512<false>(fill, reflections, first, last);
      return;
    case KernelWidth::avx2:
      axial_derivatives ? fill_samples_avx2<true>(fill, reflections, first, last)
                        : fill_samples_avx2<false>(fill, reflections, first, last);
      return;
    case KernelWidth::sse2:
      axial_derivatives ? fill_samples_sse2<true>(fill, reflections, first, last)
                        : fill_samples_sse2<false>(fill, reflections, first, last);
      return;
  }
}

std::expected<std::vector<double>, CwContributionsError> zeroed(std::size_t length) {
  auto values = zeroed_f64_vec(length);
  if (!values) return profile_failure(values.error());
  return std::move(*values);
}

}  // namespace

// The terms of every reflection that the sample loop reads, formed once.
// The storage is left unset: each record is constructed by the task that
// forms it, so it is written once, on the pool (setting all of it first,
// on one worker, took longer than forming the records). A vector with
// DefaultInitAllocator would not do: the records' member initialisers would
// still set every one of them when it is sized.
struct KernelTable {
  static_assert(std::is_trivially_destructible_v<KernelReflection>);
  explicit KernelTable(std::size_t count) : records(std::allocator<KernelReflection>().allocate(count)), size(count) {}
  KernelTable(const KernelTable&) = delete;
  KernelTable& operator=(const KernelTable&) = delete;
  ~KernelTable() { std::allocator<KernelReflection>().deallocate(records, size); }
  // Once every record is formed.
  std::span<const KernelReflection> reflections() const { return {records, size}; }
  KernelReflection* records;
  std::size_t size;
};

std::size_t peak_record_bytes(std::size_t reflections, std::size_t fcj_nodes) {
  // A profile and its kernel terms, its window's start and offset and its
  // cost in the sample split, then the node weights.
  constexpr std::size_t per_reflection =
      sizeof(PreparedProfile) + sizeof(KernelReflection) + 2 * sizeof(std::size_t) + sizeof(double);
  std::size_t bytes = 0;
  std::size_t node_bytes = 0;
  if (__builtin_mul_overflow(reflections, per_reflection, &bytes) ||
      __builtin_mul_overflow(fcj_nodes, sizeof(fcj_lanes::NodeWeights), &node_bytes) ||
      __builtin_add_overflow(bytes, node_bytes, &bytes)) {
    return std::numeric_limits<std::size_t>::max();
  }
  return bytes;
}

std::expected<ContributionAccumulator, CwContributionsError> ContributionAccumulator::prepare(
    const GridView& grid, std::span<const double> two_theta, std::span<const double> base_intensities,
    double support_fwhm, const ConstantWavelengthInstrument& instrument, const CwContributionsView& contributions,
    const std::optional<AxialGeometry>& axial_geometry, const ProfileAccuracy& accuracy, bool axial_derivatives,
    const execution::ExecutionContext& context, std::span<const PairRow> pair_rows, PreparedWindows* windows,
    const AccumulationOutputs* onto) {
  try {
    if (auto valid = validate_support_fwhm(support_fwhm); !valid) return profile_failure(valid.error());
    if (auto valid = accuracy.validate(); !valid) return profile_failure(valid.error());
    if (two_theta.size() != base_intensities.size()) {
      return batch_failure(CwBatchError::reflection_length_mismatch());
    }
    const std::size_t n = two_theta.size();
    for (std::size_t i = 0; i < n; ++i) {
      if (!is_valid_two_theta(two_theta[i])) return reflection_failure(i, CwError::invalid_two_theta());
      if (!std::isfinite(base_intensities[i])) return batch_failure(CwBatchError::non_finite_intensity(i));
    }
    if (auto valid = instrument.validate(); !valid) return batch_failure(CwBatchError::instrument(valid.error()));
    if (contributions.reflection_count() != n) {
      return Unexpected(CwContributionsError::inconsistent_length(kContributionReflectionCountName));
    }
    const std::size_t base_rows = axial_geometry ? 7 : 5;
    std::size_t row_count = 0;
    if (__builtin_add_overflow(base_rows, contributions.parameter_count(), &row_count) ||
        __builtin_add_overflow(row_count, pair_rows.size(), &row_count) || pair_rows.size() > kMaximumPairRows) {
      return Unexpected(CwContributionsError::allocation_overflow());
    }
    // The terms the sample loop reads are formed in the task that prepares
    // each reflection's record.
    auto table = std::make_shared<KernelTable>(n);
    const bool axial_rows = axial_geometry.has_value();
    const auto form_terms = [&](const PreparedBatch& prepared, std::size_t i) {
      const Fill fill{grid.values().data(), base_intensities, contributions, prepared, axial_rows,
                      pair_rows,           grid.size(),      nullptr,       nullptr,  nullptr};
      KernelReflection* record =
          std::construct_at(table->records + i, reflection_terms(prepared.profiles[i]), store_terms(fill, i));
      record->r.nodes = {};
    };
    const bool ahead = windows != nullptr && windows->batch.has_value();
    auto batch = ahead ? std::move(*windows->batch)
                       : prepare_batch_then(grid, two_theta, support_fwhm, instrument, contributions, axial_geometry,
                                            accuracy, context, form_terms);
    if (!batch) return Unexpected(batch.error());
    if (ahead) {
      // In the same blocks as the windows were prepared in.
      const std::size_t blocks = (n + kPreparedReflectionsPerBlock - 1) / kPreparedReflectionsPerBlock;
      context.map_ordered(blocks, 2, [&](std::size_t b) {
        const std::size_t end = std::min(n, (b + 1) * kPreparedReflectionsPerBlock);
        for (std::size_t i = b * kPreparedReflectionsPerBlock; i < end; ++i) form_terms(*batch, i);
        return 0;
      });
    }

    const std::size_t samples = grid.size();
    std::size_t local_count = 0;
    std::size_t global_count = 0;
    if (__builtin_mul_overflow(std::size_t{2}, batch->offsets.back(), &local_count) ||
        __builtin_mul_overflow(row_count, samples, &global_count)) {
      return Unexpected(CwContributionsError::allocation_overflow());
    }
    if (local_count >= kMaximumElementCount) return profile_failure(ProfileError::jacobian_too_large());
    ContributionAccumulator accumulator;
    if (onto != nullptr) {
      if (onto->values.size() != samples || onto->global.size() != global_count) {
        return Unexpected(CwContributionsError::inconsistent_length(kAccumulationOutputsName));
      }
      accumulator.onto_ = *onto;
    } else {
      auto values = zeroed(samples);
      if (!values) return Unexpected(values.error());
      accumulator.values_ = std::move(*values);
      auto global = zeroed(global_count);
      if (!global) return Unexpected(global.error());
      accumulator.global_ = std::move(*global);
    }

    for (std::size_t i = 0; i < n; ++i) {
      if (!std::isfinite(base_intensities[i] * contributions.intensity_multiplier()[i])) {
        return Unexpected(CwContributionsError::invalid_contribution(i, kEffectiveIntensityName));
      }
    }

    accumulator.costs_.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      const PreparedProfile& profile = batch->profiles[i];
      accumulator.costs_[i] = 2.0 + (profile.fcj ? static_cast<double>(profile.node_weights.size()) : 1.0);
    }
    if (n >= kMinimumParallelReflections && context.workers() > 1) {
      accumulator.bounds_ = split_samples_by_work(batch->starts, batch->offsets, accumulator.costs_, samples,
                                                  kRangesPerWorker * context.workers());
    } else {
      accumulator.bounds_ = {0, samples};
    }
    accumulator.grid_ = grid.values();
    accumulator.base_intensities_ = base_intensities;
    accumulator.contributions_ = contributions;
    accumulator.batch_ = std::move(*batch);
    accumulator.axial_rows_ = axial_rows;
    accumulator.axial_derivatives_ = axial_derivatives;
    accumulator.pair_rows_ = pair_rows;
    accumulator.row_count_ = row_count;
    accumulator.context_ = context;

    accumulator.kernel_ = std::move(table);
    return accumulator;
  } catch (const std::bad_alloc&) {
    return profile_failure(ProfileError::out_of_memory());
  } catch (const std::length_error&) {
    return profile_failure(ProfileError::jacobian_too_large());
  }
}

PreparedWindows ContributionAccumulator::prepare_windows(const GridView& grid, std::span<const double> two_theta,
                                                         double support_fwhm,
                                                         const ConstantWavelengthInstrument& instrument,
                                                         const CwContributionsView& contributions,
                                                         const std::optional<AxialGeometry>& axial_geometry,
                                                         const ProfileAccuracy& accuracy,
                                                         const execution::ExecutionContext& context) {
  // The checks of `prepare` that the windows rely on; `prepare` makes them
  // all again, in its order. Nothing is returned also when memory runs out:
  // `prepare` then prepares the batch itself and reports its own error.
  try {
    if (!validate_support_fwhm(support_fwhm) || !accuracy.validate() || !instrument.validate() ||
        contributions.reflection_count() != two_theta.size() ||
        !std::all_of(two_theta.begin(), two_theta.end(), [](double t) { return is_valid_two_theta(t); })) {
      return {};
    }
    return {prepare_batch(grid, two_theta, support_fwhm, instrument, contributions, axial_geometry, accuracy,
                          context)};
  } catch (const std::bad_alloc&) {
    return {};
  } catch (const std::length_error&) {
    return {};
  }
}

void ContributionAccumulator::run_samples(std::span<double> local, std::size_t first, std::size_t last) const {
  double* values = onto_ ? onto_->values.data() : values_.data();
  double* global = onto_ ? onto_->global.data() : global_.data();
  const Fill fill{grid_.data(), base_intensities_, contributions_, batch_, axial_rows_,
                  pair_rows_,    grid_.size(),      values,         local.data(), global};
  fill_range(fill, kernel_->reflections(), axial_derivatives_, kernel_width(), first, last);
}

Accumulation ContributionAccumulator::take() && {
  Accumulation result;
  result.values = std::move(values_);
  result.support_starts = std::move(batch_.starts);
  result.support_offsets = std::move(batch_.offsets);
  result.local_parameter_count = kCwLocalParameterCount;
  result.global_jacobian = GlobalJacobian{std::move(global_), row_count_, grid_.size()};
  result.sample_count = grid_.size();
  return result;
}

Accumulation ContributionAccumulator::run(std::span<double> local) && {
  // Every task writes its own samples; nothing is merged afterwards.
  for_each_sample_range(bounds_, context_, [&](std::size_t first, std::size_t last) {
    run_samples(local, first, last);
  });
  return std::move(*this).take();
}

std::expected<Accumulation, CwContributionsError> accumulate_cw_contributions_with_accuracy(
    const GridView& grid, std::span<const double> two_theta, std::span<const double> base_intensities,
    double support_fwhm, const ConstantWavelengthInstrument& instrument, const CwContributionsView& contributions,
    const std::optional<AxialGeometry>& axial_geometry, const ProfileAccuracy& accuracy, bool axial_derivatives,
    const execution::ExecutionContext& context) {
  auto accumulator = ContributionAccumulator::prepare(grid, two_theta, base_intensities, support_fwhm, instrument,
                                                      contributions, axial_geometry, accuracy, axial_derivatives,
                                                      context);
  if (!accumulator) return Unexpected(accumulator.error());
  try {
    auto local = unset_local_list(accumulator->local_count());
    if (!local) return profile_failure(local.error());
    Accumulation result = std::move(*accumulator).run(*local);
    result.local_jacobian = std::move(*local);
    return result;
  } catch (const std::bad_alloc&) {
    return profile_failure(ProfileError::out_of_memory());
  }
}

std::expected<Accumulation, CwContributionsError> accumulate_cw_contributions_batch_with_context(
    const GridView& grid, std::span<const double> two_theta, std::span<const double> base_intensities,
    double support_fwhm, const ConstantWavelengthInstrument& instrument, const CwContributionsView& contributions,
    const execution::ExecutionContext& context) {
  return accumulate_cw_contributions_with_accuracy(grid, two_theta, base_intensities, support_fwhm, instrument,
                                                   contributions, std::nullopt, ProfileAccuracy{}, true, context);
}

}  // namespace velkarinth::profiles::cw_contributions
