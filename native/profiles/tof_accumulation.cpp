/*
 * Adds time-of-flight reflections onto a grid, with two local derivatives per window sample and a
 * dense block of instrument derivatives over the whole grid. A preparation pass validates each
 * reflection and fixes its profile and window; then the arrays are sized, and each window's shapes
 * are read from the memo or evaluated. Large batches are evaluated in parallel into separate
 * blocks and merged in reflection order, small ones are written directly. New shapes are committed
 * to the memo only after the last window is done.
 */
#include "profiles/tof_accumulation.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>

#include "profiles/tof_profile.hpp"
#include "profiles/tof_profile_memo.hpp"
#include "profiles/tof_profile_parameters.hpp"

namespace velkarinth::profiles {

namespace {

// Serves both as the smallest batch that takes the parallel path and as the threshold handed to
// map_ordered.
constexpr std::size_t kMinimumParallelReflections = 16;
// Columns of a local row: the derivative by intensity, then the one by d-spacing.
constexpr std::size_t kLocalColumns = 2;

// The row of the 5 × 15 parameter matrix that holds coefficient p's only
// non-zero entry: t₀ for zero…difb, α for alpha, β for beta0…betaq, H_G for
// sigma0…sigmaq, γ for x, y, z.
constexpr std::array<std::size_t, kTofCoefficientCount> kRowOfCoefficient = {0, 0, 0, 0, 1, 2, 2, 2,
                                                                             3, 3, 3, 3, 4, 4, 4};

// What the evaluation of one window needs, computed up front on the calling thread so that the
// parallel tasks only read it.
struct PreparedReflection {
  TofProfile profile;
  TofProfileParameters parameters;
  double intensity;
  double radius_us;
  SampleWindow window;
};

// Everything one window point contributes.
struct PointContribution {
  double value;
  // The bare shape value, without the intensity factor that the other fields carry.
  double d_intensity;
  double d_spacing;
  std::array<double, kTofCoefficientCount> global;
};

// The profile takes a time relative to the reflection's position. The radius passed is the one
// that was used to choose the window, so both stay consistent.
TofProfileEvaluation shape_at(const PreparedReflection& r, double tof_us) {
  return r.profile.evaluate_with_radius(tof_us - r.parameters.position_us, r.radius_us);
}

PointContribution contribution(const PreparedReflection& r, const TofProfileEvaluation& e) {
  const auto& p = r.parameters;
  // The order must match the rows named at kRowOfCoefficient and the entries of
  // d_spacing_derivatives, because all three are paired by index below.
  const std::array<double, kTofPeakQuantityCount> slopes = {e.d_position, e.d_alpha, e.d_beta, e.d_gaussian_fwhm,
                                                            e.d_lorentzian_fwhm};
  const auto& dd = p.d_spacing_derivatives;
  PointContribution out{};
  out.value = r.intensity * e.value;
  out.d_intensity = e.value;
  out.d_spacing = r.intensity * (slopes[0] * dd[0] + slopes[1] * dd[1] + slopes[2] * dd[2] + slopes[3] * dd[3] +
                                 slopes[4] * dd[4]);
  for (std::size_t c = 0; c < kTofCoefficientCount; ++c) {
    const std::size_t row = kRowOfCoefficient[c];
    // With one non-zero entry per column, a single product replaces a sum over five rows.
    // Coefficient 5, for example, has row 2, so it reads element 2 * 15 + 5 = 35 and multiplies it
    // by the beta slope.
    out.global[c] = r.intensity * (p.parameter_derivatives[row * kTofCoefficientCount + c] * slopes[row]);
  }
  return out;
}

// The shapes of one reflection's window: those a memo kept (`kept`), else
// evaluated, and written to `recorded` when a memo records them. Either span
// is empty or has the window's length.
struct WindowShapes {
  std::span<const TofProfileEvaluation> kept;
  std::span<TofProfileEvaluation> recorded;

  // The index counts from the start of the window, for the spans as for the grid offset. Kept
  // shapes are returned without touching the profile.
  TofProfileEvaluation at(const PreparedReflection& r, std::span<const double> grid, std::size_t i) const {
    if (!kept.empty()) return kept[i];
    const TofProfileEvaluation e = shape_at(r, grid[r.window.start + i]);
    if (!recorded.empty()) recorded[i] = e;
    return e;
  }
};

// Writes only to its own block and to this window's part of the recording, so reflections with
// overlapping windows can be evaluated at the same time.
TofReflectionBlock evaluate_block(const PreparedReflection& r, std::span<const double> grid,
                                  const WindowShapes& shapes) {
  const std::size_t length = r.window.size();
  TofReflectionBlock block;
  block.values.assign(length, 0.0);
  block.local_derivatives.assign(kLocalColumns * length, 0.0);
  block.global_derivatives.assign(kTofCoefficientCount * length, 0.0);
  block.start = r.window.start;
  for (std::size_t i = 0; i < length; ++i) {
    const PointContribution c = contribution(r, shapes.at(r, grid, i));
    block.values[i] = c.value;
    block.local_derivatives[kLocalColumns * i] = c.d_intensity;
    block.local_derivatives[kLocalColumns * i + 1] = c.d_spacing;
    // Stored coefficient by coefficient, unlike the local derivatives, which are interleaved by
    // sample. In a window of 40 samples, coefficient 2 at sample 5 is element 85.
    for (std::size_t p = 0; p < kTofCoefficientCount; ++p) block.global_derivatives[p * length + i] = c.global[p];
  }
  return block;
}

std::expected<Accumulation, TofError> accumulate(const GridView& grid, std::span<const double> d_spacings,
                                                 std::span<const double> intensities, double support_fwhm,
                                                 double tail_log, const TofInstrument& instrument,
                                                 const execution::ExecutionContext& execution,
                                                 TofProfileMemo* memo) {
  if (d_spacings.size() != intensities.size()) return std::unexpected(TofError::length_mismatch());
  // Written as a negated conjunction so that NaN, infinity, zero and negative values all end here.
  if (!(std::isfinite(support_fwhm) && support_fwhm > 0.0)) {
    return std::unexpected(TofError::profile(ProfileError::invalid_support()));
  }
  if (auto valid = instrument.validate(); !valid) return std::unexpected(valid.error());

  const std::size_t count = d_spacings.size();
  auto layout = SupportLayout::reserve(count);
  if (!layout) {
    return std::unexpected(layout.error().is_resource_failure() ? TofError::out_of_memory()
                                                                : TofError::allocation_overflow());
  }
  std::vector<PreparedReflection> prepared;
  prepared.reserve(count);

  // One quadrature serves every reflection, since it depends only on tail_log. It is built at the
  // first reflection, after that reflection's parameters have passed, so an error in those is
  // reported before one in tail_log, and an empty batch builds none.
  std::shared_ptr<const TofQuadrature> quadrature;
  for (std::size_t j = 0; j < count; ++j) {
    if (!std::isfinite(intensities[j])) return std::unexpected(TofError::non_finite_intensity(j));
    auto parameters = TofProfileParameters::from_instrument(instrument, d_spacings[j]);
    if (!parameters) return std::unexpected(parameters.error());
    if (!quadrature) {
      auto built = TofQuadrature::create(tail_log);
      if (!built) return std::unexpected(built.error());
      quadrature = std::move(*built);
    }
    const auto& p = *parameters;
    const double radius = support_fwhm * p.tch.fwhm;
    // The window is asymmetric: each side gets the radius plus tail_log divided by its own rate.
    // With tail_log 10, alpha 0.5 and beta 0.05 per microsecond, it reaches 20 µs further before
    // the position and 200 µs further after it.
    const double lower = p.position_us - radius - tail_log / p.alpha_per_us;
    const double upper = p.position_us + radius + tail_log / p.beta_per_us;
    const SampleWindow window = find_window(grid, lower, upper);
    if (!layout->push(window)) return std::unexpected(TofError::allocation_overflow());
    prepared.push_back(PreparedReflection{TofProfile::from_parts(quadrature, p.tch, p.alpha_per_us, p.beta_per_us),
                                          p, intensities[j], radius, window});
  }

  const std::size_t n = grid.size();
  const std::size_t rows = layout->total_samples();
  auto values = zeroed_f64_vec(n);
  if (!values) return std::unexpected(TofError::profile(values.error()));
  // Dividing the limit instead of multiplying rows keeps the test itself from overflowing.
  if (rows > static_cast<std::size_t>(PTRDIFF_MAX) / kLocalColumns) {
    return std::unexpected(TofError::allocation_overflow());
  }
  auto local = zeroed_local_list(kLocalColumns * rows);
  if (!local) return std::unexpected(TofError::profile(local.error()));
  std::size_t global_length = 0;
  // The builtin returns true when the product does not fit, in which case global_length must not
  // be used.
  if (__builtin_mul_overflow(kTofCoefficientCount, n, &global_length)) {
    return std::unexpected(TofError::allocation_overflow());
  }
  auto global = zeroed_f64_vec(global_length);
  if (!global) return std::unexpected(TofError::profile(global.error()));

  const auto samples = grid.values();
  const auto& offsets = layout->offsets();
  double* y = values->data();
  double* jacobian = local->data();
  double* dense = global->data();

  // The memo's shapes when they are this accumulation's, else room to record
  // them (none past its size limit); the memo stays locked until the end.
  TofProfileMemo::Use use(memo);
  // Intensities are left out of the key because the shapes do not depend on them: they are
  // multiplied in afterwards by contribution. A call that changes only intensities can therefore
  // reuse the shapes.
  const TofProfileKey key{.grid = samples, .d_spacings = d_spacings, .support_fwhm = support_fwhm,
                          .tail_log = tail_log, .instrument = instrument.values()};
  const std::span<const TofProfileEvaluation> kept = use.find(key, rows);
  const std::span<TofProfileEvaluation> recorded =
      kept.empty() ? use.begin_recording(rows) : std::span<TofProfileEvaluation>();
  // Cuts out reflection j's part by the same offsets as the local rows. The parts do not overlap,
  // so tasks can record into them without further locking.
  const auto shapes_of = [&](std::size_t j) {
    const std::size_t length = prepared[j].window.size();
    return WindowShapes{.kept = kept.empty() ? kept : kept.subspan(offsets[j], length),
                        .recorded = recorded.empty() ? recorded : recorded.subspan(offsets[j], length)};
  };

  // Each reflection, on whichever thread evaluates it, first reads the
  // context's stop flag; once it is set the remaining reflections are
  // skipped and the accumulation ends as interrupted, keeping nothing.
  if (count > kMinimumParallelReflections - 1 && execution.workers() > 1) {
    using Evaluated = std::optional<TofReflectionBlock>;
    // An empty optional marks a reflection that was skipped because of the stop flag.
    const auto blocks = execution.map_ordered(count, kMinimumParallelReflections, [&](std::size_t j) -> Evaluated {
      if (execution.stop_requested()) return std::nullopt;
      return evaluate_block(prepared[j], samples, shapes_of(j));
    });
    // Must come before the merge, which dereferences every block.
    if (std::ranges::any_of(blocks, [](const auto& block) { return !block; })) {
      return std::unexpected(TofError::interrupted());
    }
    // The merge runs on the calling thread in reflection order, so overlapping windows are added
    // in the same order as in the serial loop, whichever task finished first.
    for (std::size_t j = 0; j < count; ++j) {
      const auto& block = *blocks[j];
      const std::size_t length = block.values.size();
      std::copy(block.local_derivatives.begin(), block.local_derivatives.end(), jacobian + kLocalColumns * offsets[j]);
      for (std::size_t i = 0; i < length; ++i) y[block.start + i] += block.values[i];
      for (std::size_t p = 0; p < kTofCoefficientCount; ++p) {
        // Source and target have different strides: the block's is the window length, the dense
        // array's is the grid size. With n 1000, start 200 and length 50, coefficient 2 at sample
        // 3 goes from element 103 to element 2203.
        for (std::size_t i = 0; i < length; ++i) dense[p * n + block.start + i] += block.global_derivatives[p * length + i];
      }
    }
  } else {
    // One thread can add straight into the shared arrays, which saves the temporary blocks.
    for (std::size_t j = 0; j < count; ++j) {
      if (execution.stop_requested()) return std::unexpected(TofError::interrupted());
      const auto& r = prepared[j];
      const WindowShapes shapes = shapes_of(j);
      for (std::size_t i = 0; i < r.window.size(); ++i) {
        const std::size_t index = r.window.start + i;
        const PointContribution c = contribution(r, shapes.at(r, samples, i));
        y[index] += c.value;
        // Two indices are in play: index is the grid sample, shared by overlapping reflections and
        // therefore added to, while row belongs to this reflection alone and is assigned.
        const std::size_t row = offsets[j] + i;
        jacobian[kLocalColumns * row] = c.d_intensity;
        jacobian[kLocalColumns * row + 1] = c.d_spacing;
        for (std::size_t p = 0; p < kTofCoefficientCount; ++p) dense[p * n + index] += c.global[p];
      }
    }
  }
  // Reached only when no reflection was skipped, so a partly filled recording is never committed.
  // When kept shapes were used, recorded is empty and there is nothing to commit.
  if (!recorded.empty()) use.commit(key);

  // From here on offsets, y and jacobian must not be used, since the containers they refer to are
  // moved away.
  auto out = assemble_accumulation(std::move(*values), std::move(*layout), std::move(*local), kLocalColumns, n);
  // The dense array is handed over with its shape: one row per coefficient, each n samples long.
  out.global_jacobian = GlobalJacobian{std::move(*global), kTofCoefficientCount, n};
  return out;
}

}  // namespace

std::expected<Accumulation, TofError> accumulate_tof_batch_with_context(
    const GridView& grid, std::span<const double> d_spacings, std::span<const double> intensities,
    double support_fwhm, double tail_log, const TofInstrument& instrument,
    const execution::ExecutionContext& execution, TofProfileMemo* memo) {
  // The vectors of prepared reflections and the blocks allocate by throwing, so both exceptions
  // are turned into the error type that callers check.
  try {
    return accumulate(grid, d_spacings, intensities, support_fwhm, tail_log, instrument, execution, memo);
  } catch (const std::bad_alloc&) {
    return std::unexpected(TofError::out_of_memory());
  } catch (const std::length_error&) {
    return std::unexpected(TofError::allocation_overflow());
  }
}

// The plain form: a default-constructed execution context and no memo argument, with the same
// checks and results layout.
std::expected<Accumulation, TofError> accumulate_tof_batch(const GridView& grid, std::span<const double> d_spacings,
                                                           std::span<const double> intensities, double support_fwhm,
                                                           double tail_log, const TofInstrument& instrument) {
  return accumulate_tof_batch_with_context(grid, d_spacings, intensities, support_fwhm, tail_log, instrument,
                                           execution::ExecutionContext());
}

}  // namespace velkarinth::profiles
