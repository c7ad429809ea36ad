#include "engine/structural_pattern_blocks.hpp"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "crystallography/powder_structure_factor.hpp"
#include "crystallography/structure_factor_derivatives.hpp"
#include "profiles/accumulation.hpp"
#include "profiles/cw_accumulation.hpp"
#include "profiles/cw_contribution_accumulation.hpp"
#include "profiles/grid.hpp"
#include "profiles/sample_chunks.hpp"

namespace velkarinth::engine {
namespace {

using profiles::cw_contributions::ContributionAccumulator;
using profiles::cw_contributions::PairRow;

constexpr std::size_t kCellParameterCount = 6;
// The first block's reflections at most, as if every window held 64 samples;
// later blocks are sized from the windows of the block before them. A block
// whose windows turn out to need more than the budget (a fine grid, or wider
// peaks than the last block's) is prepared again with fewer reflections
// before any of its peaks is evaluated.
constexpr std::size_t kFirstBlockReflections = 1024;
constexpr std::size_t kAssumedWindowValues = 2 * 64;
// With the local rows kept, every window is found first, in parts of this
// many reflections with the stop flag read before each (some milliseconds of
// work); a block then holds at most kKeptBlockReflections per worker, and
// kMostKeptBlockReflections in all, whose peak records (a few kilobytes a
// reflection with the FCJ nodes) are all it holds beyond the lists it
// returns.
constexpr std::size_t kLayoutReflections = std::size_t{1} << 16;
constexpr std::size_t kKeptBlockReflections = 8192;
constexpr std::size_t kMostKeptBlockReflections = 32768;
// A kept block's reflections cover a narrow part of the grid when they are
// dense: its samples are split into ranges of about equal work, four per
// worker but none narrower than this on average, since every range of a few
// samples cuts every window across it, whose local rows its neighbours then
// write beside it in the same cache lines (tiny ranges took twice the time
// of one worker).
constexpr std::size_t kKeptRangeSamples = 64;
constexpr std::size_t kKeptRangesPerWorker = 4;

// Reflections [first, first + count) of a list of `per` values per
// reflection (an empty list stays empty).
template <class T>
std::span<const T> part(std::span<const T> list, std::size_t first, std::size_t count, std::size_t per = 1) {
  return list.empty() ? list : list.subspan(first * per, count * per);
}

// Whether a list holds `per` values for each of `reflections` (or none, when
// it may be empty); the block split relies on it, the whole-list
// calculation reports any other length.
template <class T>
bool holds(std::span<const T> list, std::size_t reflections, std::size_t per, bool may_be_empty) {
  return (may_be_empty && list.empty()) || list.size() == reflections * per;
}

// The structure-factor input of reflections [first, first + count): the
// scattering lists hold one value per reflection and site.
crystallography::StructureFactorBatch batch_part(const crystallography::StructureFactorBatch& whole,
                                                 std::size_t first, std::size_t count, std::size_t sites) {
  crystallography::StructureFactorBatch batch = whole;
  batch.hkl = part(whole.hkl, first, count);
  batch.multiplicity = part(whole.multiplicity, first, count);
  batch.scattering_real = part(whole.scattering_real, first, count, sites);
  batch.scattering_imag = part(whole.scattering_imag, first, count, sites);
  batch.d_scattering_real_d_s = part(whole.d_scattering_real_d_s, first, count, sites);
  batch.d_scattering_imag_d_s = part(whole.d_scattering_imag_d_s, first, count, sites);
  batch.correction = part(whole.correction, first, count);
  batch.d_correction_d_q_squared = part(whole.d_correction_d_q_squared, first, count);
  return batch;
}

// Every per-reflection list the blocks take parts of has its length.
bool splittable(const crystallography::StructureFactorBatch& batch, const PreparedNumerics& numerics,
                const StructuralPatternRequest& request, std::size_t reflections, std::size_t sites) {
  using Reals = std::span<const double>;
  const auto& contributions = request.contributions;
  return holds(batch.multiplicity, reflections, 1, false) && holds(batch.scattering_real, reflections, sites, false) &&
         holds(batch.scattering_imag, reflections, sites, false) &&
         holds(batch.d_scattering_real_d_s, reflections, sites, true) &&
         holds(batch.d_scattering_imag_d_s, reflections, sites, true) &&
         holds(batch.correction, reflections, 1, false) &&
         holds(batch.d_correction_d_q_squared, reflections, 1, true) &&
         holds(Reals(numerics.tables->correction.d_correction_d_wavelength), reflections, 1, false) &&
         holds(Reals(numerics.two_theta_deg), reflections, 1, false) &&
         holds(Reals(numerics.d_two_theta_d_cell), reflections, kCellParameterCount, false) &&
         holds(Reals(numerics.d_two_theta_d_wavelength), reflections, 1, false) &&
         holds(Reals(numerics.d_two_theta_d_sample_displacement), reflections, 1, true) &&
         holds(Reals(numerics.d_two_theta_d_displace_x), reflections, 1, true) &&
         holds(Reals(numerics.d_two_theta_d_displace_y), reflections, 1, true) &&
         contributions.reflection_count() == reflections &&
         contributions.d_gaussian_variance_d_parameters().size() == reflections * contributions.parameter_count() &&
         contributions.d_lorentzian_fwhm_d_parameters().size() == reflections * contributions.parameter_count() &&
         contributions.d_intensity_multiplier_d_parameters().size() == reflections * contributions.parameter_count();
}

// The contributions of reflections [first, first + count); the provider
// lists (parameter-major) are copied, each parameter's part in order.
struct ContributionsPart {
  std::array<std::vector<double>, 3> by_parameter;
  profiles::CwContributionsView view;
};

std::expected<void, StructuralPatternError> take_contributions_part(const profiles::CwContributionsView& whole,
                                                                    std::size_t first, std::size_t count,
                                                                    ContributionsPart& out) {
  const std::size_t reflections = whole.reflection_count();
  const std::size_t parameters = whole.parameter_count();
  const std::array<std::span<const double>, 3> lists = {whole.d_gaussian_variance_d_parameters(),
                                                        whole.d_lorentzian_fwhm_d_parameters(),
                                                        whole.d_intensity_multiplier_d_parameters()};
  for (std::size_t a = 0; a < 3; ++a) {
    std::vector<double>& to = out.by_parameter[a];
    to.clear();
    for (std::size_t j = 0; j < parameters; ++j) {
      const auto from = lists[a].subspan(j * reflections + first, count);
      to.insert(to.end(), from.begin(), from.end());
    }
  }
  auto view = profiles::CwContributionsView::create(
      count, parameters, part(whole.gaussian_variance_deg2(), first, count),
      part(whole.lorentzian_fwhm_deg(), first, count), part(whole.intensity_multiplier(), first, count),
      part(whole.d_gaussian_variance_d_position(), first, count),
      part(whole.d_lorentzian_fwhm_d_position(), first, count),
      part(whole.d_intensity_multiplier_d_position(), first, count), out.by_parameter[0], out.by_parameter[1],
      out.by_parameter[2]);
  if (!view) return std::unexpected(StructuralPatternError::cw_contributions(view.error()));
  out.view = *view;
  return {};
}

void append(std::vector<double>& to, const std::vector<double>& from) { to.insert(to.end(), from.begin(), from.end()); }

// What the blocks form beyond the pattern. The plain terms form nothing but
// the values' structure factors; each other kind hides the steps it needs:
//   size(numerics, reflections, n): its own lists, before any peak;
//   factors(batch, first): the structure factors of the block of reflections
//     from `first`, keeping what the terms need of their derivatives;
//   add(accumulator, local, first, from, to): right after the block's peaks
//     at the samples [from, to), for disjoint ranges at once;
//   close(accumulator, local, first): once every sample of the block has run;
//   finish(whole, numerics): after the last block, over every reflection.
class PatternTerms {
 public:
  PatternTerms(const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
               const execution::ExecutionContext& context)
      : cell_(&cell), space_group_(&space_group), context_(&context) {}

  std::expected<void, StructuralPatternError> size(const PreparedNumerics&, std::size_t, std::size_t) { return {}; }
  std::expected<crystallography::StructureFactorValues, StructuralPatternError> factors(
      const crystallography::StructureFactorBatch& batch, std::size_t) {
    auto values =
        crystallography::calculate_powder_structure_factor_values_with_context(*cell_, *space_group_, batch, *context_);
    if (!values) return std::unexpected(StructuralPatternError::structure_factor(values.error()));
    return std::move(*values);
  }
  // factors of the same block of several patterns of one phase (a spectrum's
  // components), terms[k] for batches[k], each what factors gives it: the
  // amplitudes that the batches share are evaluated once.
  static std::expected<std::vector<crystallography::StructureFactorValues>, StructuralPatternError> factors_together(
      std::span<PatternTerms> terms, std::span<const crystallography::StructureFactorBatch> batches, std::size_t) {
    const PatternTerms& first = terms.front();
    return gather(crystallography::calculate_powder_structure_factor_values_shared(*first.cell_, *first.space_group_,
                                                                                  batches, *first.context_),
                  batches.size(), [](auto& values, std::size_t) { return std::move(values); });
  }
  void add(const ContributionAccumulator&, std::span<const double>, std::size_t, std::size_t, std::size_t) const {}
  void close(const ContributionAccumulator&, std::span<const double>, std::size_t) {}
  std::expected<void, StructuralPatternError> finish(const crystallography::StructureFactorBatch&,
                                                     const PreparedNumerics&) {
    return {};
  }

 protected:
  // The results of a shared structure-factor call, each passed through
  // take(result, k), or its first failure.
  template <class Results, class Take>
  static std::expected<std::vector<crystallography::StructureFactorValues>, StructuralPatternError> gather(
      Results&& results, std::size_t count, Take&& take) {
    if (results.size() != count) return std::unexpected(StructuralPatternError::out_of_memory());
    std::vector<crystallography::StructureFactorValues> values;
    values.reserve(count);
    for (std::size_t k = 0; k < count; ++k) {
      if (!results[k]) return std::unexpected(StructuralPatternError::structure_factor(results[k].error()));
      values.push_back(take(*results[k], k));
    }
    return values;
  }

  const crystallography::UnitCell* cell_;
  const crystallography::SpaceGroup* space_group_;
  const execution::ExecutionContext* context_;
};

// The selected rows (`selection` nullopt: every row) into out.rows and
// out.row_sums: per sample, in reflection order from +0, ∂I_i/∂p·L_I plus,
// for the cell rows, ∂pos_i/∂cell·L_pos, as the whole-list rows add them.
class RowTerms : public PatternTerms {
 public:
  RowTerms(const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
           const execution::ExecutionContext& context, std::optional<std::span<const bool>> selection,
           PatternBlocks& out)
      : PatternTerms(cell, space_group, context), selection_(selection), out_(&out) {}

  std::expected<void, StructuralPatternError> size(const PreparedNumerics& numerics, std::size_t, std::size_t n) {
    for (std::size_t k = 0; k < out_->parameter_count; ++k) {
      if (!selection_ || (*selection_)[k]) out_->rows.push_back(k);
    }
    std::size_t summed = 0;
    if (__builtin_mul_overflow(out_->rows.size(), n, &summed)) {
      return std::unexpected(StructuralPatternError::allocation_overflow());
    }
    auto sums = zeroed_values(summed);
    if (!sums) return std::unexpected(sums.error());
    out_->row_sums = std::move(*sums);
    cells_ = static_cast<std::size_t>(
        std::ranges::count_if(out_->rows, [](std::size_t k) { return k < kCellParameterCount; }));
    samples_ = n;
    d_two_theta_d_cell_ = numerics.d_two_theta_d_cell;
    return {};
  }

  std::expected<crystallography::StructureFactorValues, StructuralPatternError> factors(
      const crystallography::StructureFactorBatch& batch, std::size_t) {
    auto dense = crystallography::calculate_powder_structure_factor_selected_with_context(*cell_, *space_group_, batch,
                                                                                        *context_, selection_);
    if (!dense) return std::unexpected(StructuralPatternError::structure_factor(dense.error()));
    d_intensity_ = std::move(dense->d_intensity);
    return std::move(dense->values);
  }
  static std::expected<std::vector<crystallography::StructureFactorValues>, StructuralPatternError> factors_together(
      std::span<RowTerms> terms, std::span<const crystallography::StructureFactorBatch> batches, std::size_t) {
    const RowTerms& first = terms.front();
    return gather(crystallography::calculate_powder_structure_factor_selected_shared(
                      *first.cell_, *first.space_group_, batches, *first.context_, first.selection_),
                  batches.size(), [&](crystallography::StructureFactorDenseResult& dense, std::size_t k) {
                    terms[k].d_intensity_ = std::move(dense.d_intensity);
                    return std::move(dense.values);
                  });
  }

  void add(const ContributionAccumulator& accumulator, std::span<const double> local, std::size_t first_reflection,
           std::size_t first, std::size_t last) const {
    const std::span<const std::size_t> chosen = out_->rows;
    if (chosen.empty()) return;
    const auto starts = accumulator.window_starts();
    const auto offsets = accumulator.window_offsets();
    const std::size_t count = starts.size();
    const std::span<const double> d_two_theta_d_cell =
        d_two_theta_d_cell_.subspan(kCellParameterCount * first_reflection, kCellParameterCount * count);
    for (std::size_t i = 0; i < count; ++i) {
      const std::size_t start = starts[i];
      const std::size_t from = std::max(start, first);
      const std::size_t to = std::min(start + (offsets[i + 1] - offsets[i]), last);
      if (from >= to) continue;
      const double* pairs = local.data() + 2 * (offsets[i] + (from - start));
      for (std::size_t j = 0; j < chosen.size(); ++j) {
        const std::size_t k = chosen[j];
        const double by_intensity = d_intensity_[k * count + i];
        double* sums = out_->row_sums.data() + j * samples_;
        if (j < cells_) {
          const double by_position = d_two_theta_d_cell[kCellParameterCount * i + k];
          for (std::size_t s = from; s < to; ++s) {
            double term = by_intensity * pairs[2 * (s - from)];
            term = term + by_position * pairs[2 * (s - from) + 1];
            sums[s] = sums[s] + term;
          }
        } else {
          for (std::size_t s = from; s < to; ++s) sums[s] = sums[s] + by_intensity * pairs[2 * (s - from)];
        }
      }
    }
  }

 private:
  std::optional<std::span<const bool>> selection_;
  PatternBlocks* out_;
  std::size_t cells_ = 0;  // the chosen rows that are cell rows (they come first)
  std::size_t samples_ = 0;
  std::span<const double> d_two_theta_d_cell_;
  std::vector<double> d_intensity_;  // the block's: parameter k, reflection i at k·count + i
};

// The forward product along `tangent` into `out`: each block's intensity
// tangents from the structure-factor jvp of its reflections, the position
// tangents formed as JvpWork forms them, and the pattern tangent added per
// sample in reflection order onto the blocks before (add_pattern_tangent).
class JvpTerms : public PatternTerms {
 public:
  JvpTerms(const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
           const execution::ExecutionContext& context, std::span<const double> tangent, std::size_t parameters,
           StructuralPatternJvpResult& out)
      : PatternTerms(cell, space_group, context), tangent_(tangent), parameters_(parameters), out_(&out) {}

  std::expected<void, StructuralPatternError> size(const PreparedNumerics& numerics, std::size_t reflections,
                                                   std::size_t n) {
    // The structure-factor jvp's own check, made before the cell entries are read.
    if (tangent_.size() != parameters_) {
      return std::unexpected(StructuralPatternError::structure_factor(crystallography::StructureFactorBatchError::of(
          crystallography::StructureFactorBatchError::Kind::TangentLengthMismatch)));
    }
    for (auto* list : {&out_->intensity_tangent, &out_->two_theta_tangent}) {
      auto zeros = zeroed_values(reflections);
      if (!zeros) return std::unexpected(zeros.error());
      *list = std::move(*zeros);
    }
    auto zeros = zeroed_values(n);
    if (!zeros) return std::unexpected(zeros.error());
    out_->pattern_tangent = std::move(*zeros);
    form_two_theta_tangent(numerics.d_two_theta_d_cell, tangent_, out_->two_theta_tangent);
    return {};
  }

  std::expected<crystallography::StructureFactorValues, StructuralPatternError> factors(
      const crystallography::StructureFactorBatch& batch, std::size_t first) {
    auto forward = crystallography::calculate_powder_structure_factor_jvp_with_context(*cell_, *space_group_, batch,
                                                                                     tangent_, *context_);
    if (!forward) return std::unexpected(StructuralPatternError::structure_factor(forward.error()));
    if (forward->d_intensity.size() != batch.hkl.size()) {
      return std::unexpected(StructuralPatternError::of(StructuralPatternError::Kind::ReflectionCountMismatch));
    }
    std::ranges::copy(forward->d_intensity, out_->intensity_tangent.begin() + static_cast<std::ptrdiff_t>(first));
    return std::move(forward->values);
  }

  void add(const ContributionAccumulator& accumulator, std::span<const double> local, std::size_t first_reflection,
           std::size_t first, std::size_t last) const {
    const std::size_t count = accumulator.window_starts().size();
    add_pattern_tangent(accumulator.window_starts(), accumulator.window_offsets(), local,
                        std::span<const double>(out_->two_theta_tangent).subspan(first_reflection, count),
                        std::span<const double>(out_->intensity_tangent).subspan(first_reflection, count),
                        out_->pattern_tangent, first, last);
  }

 private:
  std::span<const double> tangent_;
  std::size_t parameters_;
  StructuralPatternJvpResult* out_;
};

// The reverse product with `weights` into out.gradient: each reflection's
// weighted sums over its window, formed once its block has run (as VjpWork
// forms them once the whole pattern has), then the gradient over every
// reflection (reverse_gradient).
class VjpTerms : public PatternTerms {
 public:
  VjpTerms(const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
           const execution::ExecutionContext& context, std::span<const double> weights,
           StructuralPatternVjpResult& out)
      : PatternTerms(cell, space_group, context), weights_(weights), out_(&out) {}

  std::expected<void, StructuralPatternError> size(const PreparedNumerics&, std::size_t reflections, std::size_t) {
    for (auto* list : {&intensity_weights_, &position_weights_}) {
      auto zeros = zeroed_values(reflections);
      if (!zeros) return std::unexpected(zeros.error());
      *list = std::move(*zeros);
    }
    return {};
  }

  void close(const ContributionAccumulator& accumulator, std::span<const double> local, std::size_t first) {
    const auto starts = accumulator.window_starts();
    const auto offsets = accumulator.window_offsets();
    // The reflections are independent tasks.
    context_->map_ordered(starts.size(), 2, [&](std::size_t i) {
      const auto [by_intensity, by_position] = window_weight_sums(starts, offsets, local, i, weights_);
      intensity_weights_[first + i] = by_intensity;
      position_weights_[first + i] = by_position;
      return 0;
    });
  }

  std::expected<void, StructuralPatternError> finish(const crystallography::StructureFactorBatch& whole,
                                                     const PreparedNumerics& numerics) {
    auto gradient = reverse_gradient(*cell_, *space_group_, whole, intensity_weights_, position_weights_,
                                     numerics.d_two_theta_d_cell, *context_);
    if (!gradient) return std::unexpected(gradient.error());
    out_->gradient = std::move(*gradient);
    return {};
  }

 private:
  std::span<const double> weights_;
  StructuralPatternVjpResult* out_;
  std::vector<double> intensity_weights_;
  std::vector<double> position_weights_;
};

// One of the patterns evaluated in the same blocks: its request and
// numerics, and what its blocks have formed so far.
struct BlockedPattern {
  const StructuralPatternRequest* request = nullptr;
  PreparedNumerics numerics;
  crystallography::StructureFactorBatch whole;
  std::optional<profiles::GridView> grid;
  // The values and global rows: the first block's lists, which every later
  // block adds onto in place.
  std::vector<double> values;
  std::vector<double> global;
  std::size_t global_rows = 0;
  crystallography::StructureFactorValues factors;
  std::vector<std::size_t> starts;
  std::vector<std::size_t> offsets;
  // The current block's lists, which its accumulator reads.
  ContributionsPart contributions;
  std::vector<double> wavelength_factor;
  std::vector<PairRow> pair_rows;
  // Kept local rows: every reflection's, which each block writes in place.
  profiles::LocalList local;
};

// The windows of every reflection of `p` (its starts and offsets, which the
// blocks then check theirs against) and its kept local rows as one unset
// list of their size. The windows are found in parts of kLayoutReflections,
// the stop flag read before each part. A failure of a part is the blocks'
// failure (the whole list reports it).
std::expected<void, StructuralPatternError> lay_out_kept_rows(BlockedPattern& p,
                                                              const execution::ExecutionContext& context) {
  const StructuralPatternRequest& request = *p.request;
  const CwPatternConditions& c = request.conditions;
  const std::size_t reflections = request.hkl.size();
  ContributionsPart contributions;
  for (std::size_t first = 0; first < reflections; first += kLayoutReflections) {
    if (context.stop_requested()) return std::unexpected(StructuralPatternError::stopped());
    const std::size_t count = std::min(kLayoutReflections, reflections - first);
    if (auto taken = take_contributions_part(request.contributions, first, count, contributions); !taken) {
      return std::unexpected(taken.error());
    }
    auto windows = profiles::cw_contributions::find_reflection_windows(
        *p.grid, std::span<const double>(p.numerics.two_theta_deg).subspan(first, count), c.support_fwhm,
        c.instrument, contributions.view, c.axial_geometry, c.accuracy, context);
    if (!windows) return std::unexpected(StructuralPatternError::cw_contributions(windows.error()));
    const std::size_t base = p.offsets.back();
    for (std::size_t i = 0; i < count; ++i) {
      p.starts.push_back(windows->starts[i]);
      std::size_t offset = 0;
      if (__builtin_add_overflow(base, windows->offsets[i + 1], &offset)) {
        return std::unexpected(StructuralPatternError::allocation_overflow());
      }
      p.offsets.push_back(offset);
    }
  }
  std::size_t values = 0;
  if (__builtin_mul_overflow(p.offsets.back(), profiles::kCwLocalParameterCount, &values)) {
    return std::unexpected(StructuralPatternError::allocation_overflow());
  }
  auto local = profiles::unset_local_list(values);
  if (!local) {
    return std::unexpected(local.error().is_resource_failure() ? StructuralPatternError::out_of_memory()
                                                               : StructuralPatternError::allocation_overflow());
  }
  p.local = std::move(*local);
  return {};
}

// The sample ranges of a kept block's peaks (see kKeptRangeSamples).
std::vector<std::size_t> kept_bounds(const ContributionAccumulator& accumulator, std::size_t samples,
                                     const execution::ExecutionContext& context) {
  const auto starts = accumulator.window_starts();
  const auto offsets = accumulator.window_offsets();
  std::size_t low = samples;
  std::size_t high = 0;
  for (std::size_t i = 0; i < starts.size(); ++i) {
    if (offsets[i + 1] == offsets[i]) continue;
    low = std::min(low, starts[i]);
    high = std::max(high, starts[i] + (offsets[i + 1] - offsets[i]));
  }
  const std::size_t covered = high > low ? high - low : 0;
  const std::size_t parts =
      std::clamp<std::size_t>(covered / kKeptRangeSamples, 1, kKeptRangesPerWorker * context.workers());
  if (parts == 1 || context.workers() < 2) return {0, samples};
  return profiles::split_samples_by_work(starts, offsets, accumulator.reflection_costs(), samples, parts);
}

// The reflections of the block from `first` with the local rows kept: as
// many as every pattern's windows allow within `block_local_values` per
// worker (so that a block takes about the same time on any number of
// workers), within the reflections above, at least one.
std::size_t kept_block(std::span<const BlockedPattern> patterns, std::size_t first, std::size_t reflections,
                       std::size_t block_local_values, std::size_t workers) {
  const std::size_t most = std::min(kMostKeptBlockReflections, kKeptBlockReflections * workers);
  std::size_t count = std::min(most, reflections - first);
  std::size_t samples = 0;
  if (__builtin_mul_overflow(block_local_values / profiles::kCwLocalParameterCount, workers, &samples)) {
    samples = std::numeric_limits<std::size_t>::max() / 2;
  }
  for (const BlockedPattern& p : patterns) {
    const std::size_t* offsets = p.offsets.data() + first;
    // The most reflections whose windows hold at most the budget's samples.
    const std::size_t fit = static_cast<std::size_t>(
        std::upper_bound(offsets + 1, offsets + count + 1, offsets[0] + samples) - (offsets + 1));
    count = std::max<std::size_t>(1, std::min(count, fit));
  }
  return count;
}

// The structure factors of one block of every pattern: each terms[k]'s
// factors of batches[k], those of several patterns at once where the terms
// can share their amplitudes.
template <class Terms>
std::expected<std::vector<crystallography::StructureFactorValues>, StructuralPatternError> factors_of_block(
    std::span<Terms> terms, std::span<const crystallography::StructureFactorBatch> batches, std::size_t first) {
  if constexpr (requires { Terms::factors_together(terms, batches, first); }) {
    if (terms.size() > 1) return Terms::factors_together(terms, batches, first);
  }
  std::vector<crystallography::StructureFactorValues> values;
  values.reserve(terms.size());
  for (std::size_t k = 0; k < terms.size(); ++k) {
    auto factors = terms[k].factors(batches[k], first);
    if (!factors) return std::unexpected(factors.error());
    values.push_back(std::move(*factors));
  }
  return values;
}

// The patterns of one phase's reflections (the components of a spectrum)
// block by block, each with what its terms[k] forms. They run in the same
// blocks, one after another within each; a block is sized by the widest
// windows among them. A pattern's result does not depend on the blocks or on
// the patterns beside it.
template <class Terms>
std::expected<std::vector<StructuralPatternResult>, StructuralPatternError> evaluate_in_blocks(
    std::span<BlockedPattern> patterns, std::span<Terms> terms, const execution::ExecutionContext& context,
    std::size_t block_local_values, LocalRows local_rows) {
  const bool kept = local_rows == LocalRows::kept;
  const std::size_t reflections = patterns.front().request->hkl.size();
  for (std::size_t k = 0; k < patterns.size(); ++k) {
    BlockedPattern& p = patterns[k];
    const StructuralPatternRequest& request = *p.request;
    const std::size_t n = request.x_deg.size();
    const std::size_t sites = request.fractional_xyz.size();
    const auto grid = profiles::GridView::create(request.x_deg);
    if (!grid) return std::unexpected(StructuralPatternError::profile(grid.error()));
    p.grid = *grid;
    p.whole = structure_factor_batch(request, p.numerics);
    if (request.hkl.size() != reflections || !splittable(p.whole, p.numerics, request, reflections, sites)) {
      return std::unexpected(StructuralPatternError::of(StructuralPatternError::Kind::ReflectionCountMismatch));
    }
    // Everything but a block's local pairs is sized here, before any peak.
    if (auto sized = terms[k].size(p.numerics, reflections, n); !sized) return std::unexpected(sized.error());
    for (auto* list : {&p.factors.real, &p.factors.imag, &p.factors.squared_modulus, &p.factors.intensity,
                       &p.factors.q_squared_inverse_angstrom2, &p.factors.s_inverse_angstrom}) {
      list->reserve(reflections);
    }
    p.starts.reserve(reflections);
    p.offsets.reserve(reflections + 1);
    p.offsets.push_back(0);
  }
  // Kept rows go into each pattern's own list; else one list of local pairs,
  // which each pattern's block fills in turn.
  profiles::LocalList local;
  if (kept) {
    for (BlockedPattern& p : patterns) {
      if (auto laid_out = lay_out_kept_rows(p, context); !laid_out) return std::unexpected(laid_out.error());
    }
  } else {
    local.reserve(block_local_values);
  }

  std::vector<crystallography::StructureFactorBatch> batches(patterns.size());
  std::vector<std::optional<ContributionAccumulator>> accumulators(patterns.size());
  std::size_t block = std::clamp<std::size_t>(block_local_values / kAssumedWindowValues, 1, kFirstBlockReflections);
  for (std::size_t first = 0; first < reflections;) {
    // A block is some milliseconds of work: the caller's stop is read before
    // each.
    if (context.stop_requested()) return std::unexpected(StructuralPatternError::stopped());
    const std::size_t count =
        kept ? kept_block(std::span<const BlockedPattern>(patterns), first, reflections, block_local_values,
                          context.workers())
             : std::min(block, reflections - first);
    for (std::size_t k = 0; k < patterns.size(); ++k) {
      batches[k] = batch_part(patterns[k].whole, first, count, patterns[k].request->fractional_xyz.size());
    }
    auto factors = factors_of_block(terms, std::span<const crystallography::StructureFactorBatch>(batches), first);
    if (!factors) return std::unexpected(factors.error());

    // The most local values per reflection that a pattern's block needs.
    std::size_t per_reflection = 1;
    bool over = false;
    for (std::size_t k = 0; k < patterns.size(); ++k) {
      BlockedPattern& p = patterns[k];
      const StructuralPatternRequest& request = *p.request;
      const crystallography::StructureFactorValues& block_factors = (*factors)[k];
      // The rows after the five widths, as PatternWork forms them.
      const auto& d_correction_d_wavelength = p.numerics.tables->correction.d_correction_d_wavelength;
      p.wavelength_factor.resize(count);
      for (std::size_t i = 0; i < count; ++i) {
        p.wavelength_factor[i] = static_cast<double>(request.multiplicity[first + i]) * request.scale *
                                 block_factors.squared_modulus[i] * d_correction_d_wavelength[first + i];
      }
      const PreparedNumerics& numerics = p.numerics;
      p.pair_rows.clear();
      p.pair_rows.push_back({part(std::span<const double>(numerics.d_two_theta_d_wavelength), first, count),
                             p.wavelength_factor});
      p.pair_rows.push_back({});
      if (request.conditions.position_correction.bragg_brentano) {
        p.pair_rows.push_back(
            {part(std::span<const double>(numerics.d_two_theta_d_sample_displacement), first, count), {}});
      }
      if (request.conditions.position_correction.debye_scherrer) {
        p.pair_rows.push_back({part(std::span<const double>(numerics.d_two_theta_d_displace_x), first, count), {}});
        p.pair_rows.push_back({part(std::span<const double>(numerics.d_two_theta_d_displace_y), first, count), {}});
      }
      if (auto taken = take_contributions_part(request.contributions, first, count, p.contributions); !taken) {
        return std::unexpected(taken.error());
      }
      const CwPatternConditions& c = request.conditions;
      const profiles::cw_contributions::AccumulationOutputs totals{p.values, p.global};
      auto accumulator = ContributionAccumulator::prepare(
          *p.grid, std::span<const double>(numerics.two_theta_deg).subspan(first, count), block_factors.intensity,
          c.support_fwhm, c.instrument, p.contributions.view, c.axial_geometry, c.accuracy, c.axial_derivatives,
          context, p.pair_rows, nullptr, first == 0 ? nullptr : &totals);
      if (!accumulator) return std::unexpected(StructuralPatternError::cw_contributions(accumulator.error()));
      const std::size_t needed = accumulator->local_count();
      over = over || needed > block_local_values;
      per_reflection = std::max(per_reflection, needed / count);
      accumulators[k].emplace(std::move(*accumulator));
    }
    if (over && count > 1 && !kept) {
      // As many reflections as fit at this block's local values per
      // reflection, and fewer than before.
      block = std::clamp<std::size_t>(block_local_values / per_reflection, 1, count - 1);
      continue;
    }

    for (std::size_t k = 0; k < patterns.size(); ++k) {
      BlockedPattern& p = patterns[k];
      ContributionAccumulator& accumulator = *accumulators[k];
      // Each block adds to the sums of the blocks before it, sample by sample
      // in reflection order, as one pass over every reflection would.
      const std::size_t needed = accumulator.local_count();
      std::span<double> block_local;
      if (kept) {
        // Where the windows found first place the block's rows; the block's
        // own windows must be those.
        const auto starts = accumulator.window_starts();
        const auto offsets = accumulator.window_offsets();
        const std::size_t base = p.offsets[first];
        for (std::size_t i = 0; i < count; ++i) {
          if (starts[i] != p.starts[first + i] || base + offsets[i + 1] != p.offsets[first + i + 1]) {
            return std::unexpected(StructuralPatternError::of(StructuralPatternError::Kind::ReflectionCountMismatch));
          }
        }
        block_local = std::span<double>(p.local).subspan(profiles::kCwLocalParameterCount * base, needed);
      } else {
        if (local.size() < needed) local.resize(needed);
        block_local = std::span<double>(local.data(), needed);
      }
      const std::vector<std::size_t> bounds =
          kept ? kept_bounds(accumulator, p.request->x_deg.size(), context) : accumulator.sample_bounds();
      profiles::for_each_sample_range(bounds, context, [&](std::size_t from, std::size_t to) {
        accumulator.run_samples(block_local, from, to);
        terms[k].add(accumulator, block_local, first, from, to);
      });
      terms[k].close(accumulator, block_local, first);

      if (!kept) {
        const std::size_t base = p.offsets.back();
        for (std::size_t i = 0; i < count; ++i) {
          p.starts.push_back(accumulator.window_starts()[i]);
          p.offsets.push_back(base + accumulator.window_offsets()[i + 1]);
        }
      }
      if (first == 0) {
        profiles::Accumulation lists = std::move(accumulator).take();
        p.values = std::move(lists.values);
        p.global = std::move(lists.global_jacobian->values);
        p.global_rows = lists.global_jacobian->parameter_count;
      }
      accumulators[k].reset();
      const crystallography::StructureFactorValues& block_factors = (*factors)[k];
      append(p.factors.real, block_factors.real);
      append(p.factors.imag, block_factors.imag);
      append(p.factors.squared_modulus, block_factors.squared_modulus);
      append(p.factors.intensity, block_factors.intensity);
      append(p.factors.q_squared_inverse_angstrom2, block_factors.q_squared_inverse_angstrom2);
      append(p.factors.s_inverse_angstrom, block_factors.s_inverse_angstrom);
    }

    // The next block aims at block_local_values local values, at the local
    // values per reflection of this one.
    block = std::max<std::size_t>(1, block_local_values / per_reflection);
    first += count;
  }

  std::vector<StructuralPatternResult> results;
  results.reserve(patterns.size());
  for (std::size_t k = 0; k < patterns.size(); ++k) {
    BlockedPattern& p = patterns[k];
    if (auto finished = terms[k].finish(p.whole, p.numerics); !finished) return std::unexpected(finished.error());
    const std::size_t n = p.request->x_deg.size();
    StructuralPatternResult& pattern = results.emplace_back();
    pattern.structure_factors = std::move(p.factors);
    pattern.d_spacing_angstrom = std::move(p.numerics.d_spacing_angstrom);
    pattern.two_theta_deg = std::move(p.numerics.two_theta_deg);
    profiles::Accumulation& accumulation = pattern.accumulation;
    accumulation.values = std::move(p.values);
    accumulation.support_starts = std::move(p.starts);
    accumulation.support_offsets = std::move(p.offsets);
    accumulation.local_jacobian = std::move(p.local);
    accumulation.local_parameter_count = profiles::kCwLocalParameterCount;
    accumulation.global_jacobian = profiles::GlobalJacobian{std::move(p.global), p.global_rows, n};
    accumulation.sample_count = n;
  }
  return results;
}

// The patterns of `requests` in blocks, each request's numerics from
// prepare(request), with what terms[k] forms into out[k], whose `pattern`
// it becomes.
template <class Result, class Terms, class Prepare>
std::expected<std::vector<Result>, StructuralPatternError> blocks_into(
    std::vector<Result>& out, std::vector<Terms>& terms, std::span<const StructuralPatternRequest> requests,
    Prepare&& prepare, const execution::ExecutionContext& context, std::size_t block_local_values,
    LocalRows local_rows) {
  std::vector<BlockedPattern> patterns(requests.size());
  for (std::size_t k = 0; k < requests.size(); ++k) {
    auto numerics = prepare(requests[k]);
    if (!numerics) return std::unexpected(numerics.error());
    patterns[k].request = &requests[k];
    patterns[k].numerics = std::move(*numerics);
  }
  auto results = evaluate_in_blocks(std::span<BlockedPattern>(patterns), std::span<Terms>(terms), context,
                                    block_local_values, local_rows);
  if (!results) return std::unexpected(results.error());
  for (std::size_t k = 0; k < out.size(); ++k) out[k].pattern = std::move((*results)[k]);
  return std::move(out);
}

// The one result of a call of blocks_into on one request.
template <class Result>
std::expected<Result, StructuralPatternError> only(std::expected<std::vector<Result>, StructuralPatternError> results) {
  if (!results) return std::unexpected(results.error());
  return std::move(results->front());
}

}  // namespace

std::expected<std::vector<PatternBlocks>, StructuralPatternError> evaluate_pattern_blocks_together(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    std::span<const StructuralPatternRequest> requests, const execution::ExecutionContext& context,
    const std::optional<std::span<const bool>>* selection, StructuralPreparationCache* cache,
    std::size_t block_local_values, LocalRows local_rows) {
  // Before the tables of every reflection, too.
  if (context.stop_requested()) return std::unexpected(StructuralPatternError::stopped());
  if (requests.empty()) return std::vector<PatternBlocks>();
  return guard_allocation([&]() -> std::expected<std::vector<PatternBlocks>, StructuralPatternError> {
    // Sized once: the terms keep their result's address.
    std::vector<PatternBlocks> out(requests.size());
    for (std::size_t k = 0; k < requests.size(); ++k) {
      out[k].parameter_count = crystallography::structure_parameter_count(requests[k].fractional_xyz.size());
    }
    if (selection == nullptr) {
      std::vector<PatternTerms> terms(requests.size(), PatternTerms(cell, space_group, context));
      return blocks_into(
          out, terms, requests,
          [&](const StructuralPatternRequest& request) { return prepare_cached(cell, request, nullptr, context); },
          context, block_local_values, local_rows);
    }
    std::vector<RowTerms> terms;
    terms.reserve(requests.size());
    for (PatternBlocks& blocks : out) terms.emplace_back(cell, space_group, context, *selection, blocks);
    return blocks_into(
        out, terms, requests,
        [&](const StructuralPatternRequest& request) {
          return DenseWork::prepare_numerics(cell, request, context, *selection, cache);
        },
        context, block_local_values, local_rows);
  });
}

std::expected<PatternBlocks, StructuralPatternError> evaluate_pattern_blocks(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, const execution::ExecutionContext& context,
    const std::optional<std::span<const bool>>* selection, StructuralPreparationCache* cache,
    std::size_t block_local_values, LocalRows local_rows) {
  return only(evaluate_pattern_blocks_together(cell, space_group, std::span(&request, 1), context, selection, cache,
                                               block_local_values, local_rows));
}

std::expected<StructuralPatternJvpResult, StructuralPatternError> evaluate_jvp_blocks(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, std::span<const double> tangent,
    const execution::ExecutionContext& context, std::size_t block_local_values, LocalRows local_rows) {
  // Before the tables of every reflection, too.
  if (context.stop_requested()) return std::unexpected(StructuralPatternError::stopped());
  return guard_allocation([&]() -> std::expected<StructuralPatternJvpResult, StructuralPatternError> {
    std::vector<StructuralPatternJvpResult> out(1);
    std::vector<JvpTerms> terms;
    terms.emplace_back(cell, space_group, context, tangent,
                       crystallography::structure_parameter_count(request.fractional_xyz.size()), out.front());
    return only(blocks_into(
        out, terms, std::span(&request, 1),
        [&](const StructuralPatternRequest& r) { return prepare_cached(cell, r, nullptr, context); }, context,
        block_local_values, local_rows));
  });
}

std::expected<StructuralPatternVjpResult, StructuralPatternError> evaluate_vjp_blocks(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, std::span<const double> sample_weights,
    const execution::ExecutionContext& context, std::size_t block_local_values, LocalRows local_rows) {
  if (auto checked = check_reverse_weights(request, sample_weights); !checked) {
    return std::unexpected(checked.error());
  }
  // Before the tables of every reflection, too.
  if (context.stop_requested()) return std::unexpected(StructuralPatternError::stopped());
  return guard_allocation([&]() -> std::expected<StructuralPatternVjpResult, StructuralPatternError> {
    std::vector<StructuralPatternVjpResult> out(1);
    std::vector<VjpTerms> terms;
    terms.emplace_back(cell, space_group, context, sample_weights, out.front());
    return only(blocks_into(
        out, terms, std::span(&request, 1),
        [&](const StructuralPatternRequest& r) { return prepare_cached(cell, r, nullptr, context); }, context,
        block_local_values, local_rows));
  });
}

bool runs_as_one_list(std::size_t reflections, std::size_t components, std::size_t samples) {
  // Two local values per window sample.
  std::size_t samples_of_windows = 0;
  return !__builtin_mul_overflow(reflections, components, &samples_of_windows) &&
         !__builtin_mul_overflow(samples_of_windows, samples, &samples_of_windows) &&
         samples_of_windows <= kWholeListLocalValues / 2;
}

void place_row_sums(const PatternBlocks& blocks, std::span<double> jacobian, double last_factor, bool onto_zero) {
  const std::size_t n = blocks.rows.empty() ? 0 : blocks.row_sums.size() / blocks.rows.size();
  for (std::size_t j = 0; j < blocks.rows.size(); ++j) {
    const std::size_t k = blocks.rows[j];
    const double factor = k + 1 == blocks.parameter_count ? last_factor : 1.0;
    double* row = jacobian.data() + k * n;
    const double* sums = blocks.row_sums.data() + j * n;
    for (std::size_t s = 0; s < n; ++s) row[s] = (onto_zero ? 0.0 : row[s]) + factor * sums[s];
  }
}

namespace {

// The blocked result, or else what the whole-list calculation gives: the
// same failure in its own order (a failed allocation and a stop are
// reported as they are), or its result, without the local rows unless they
// are kept. Without reflections there is nothing to split: the whole-list
// form runs.
template <class Result, class Blocked, class Whole>
std::expected<Result, StructuralPatternError> blocked_or_whole(bool in_blocks, LocalRows local_rows,
                                                               Blocked&& blocked, Whole&& whole) {
  if (in_blocks) {
    auto result = guard_allocation(std::forward<Blocked>(blocked));
    if (result || result.error() == StructuralPatternError::allocation_overflow() ||
        result.error().is_resource_failure() || result.error().is_stop()) {
      return result;
    }
  }
  auto fallback = whole();
  if (!fallback || local_rows == LocalRows::kept) return fallback;
  return guard_allocation([&]() -> std::expected<Result, StructuralPatternError> {
    if constexpr (std::is_same_v<Result, StructuralPatternResult>) {
      fallback->accumulation.local_jacobian = profiles::LocalList();
    } else {
      fallback->pattern.accumulation.local_jacobian = profiles::LocalList();
    }
    return std::move(*fallback);
  });
}

}  // namespace

std::expected<StructuralPatternResult, StructuralPatternError> calculate_structural_pattern_in_blocks(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, const execution::ExecutionContext& context,
    std::size_t block_local_values, LocalRows local_rows) {
  using Result = std::expected<StructuralPatternResult, StructuralPatternError>;
  return blocked_or_whole<StructuralPatternResult>(
      !request.hkl.empty(), local_rows,
      [&]() -> Result {
        auto blocked = evaluate_pattern_blocks(cell, space_group, request, context, nullptr, nullptr,
                                               block_local_values, local_rows);
        if (!blocked) return std::unexpected(blocked.error());
        return std::move(blocked->pattern);
      },
      [&] { return calculate_structural_pattern_with_context(cell, space_group, request, context); });
}

std::expected<StructuralPatternDenseResult, StructuralPatternError> linearize_structural_pattern_in_blocks(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, const execution::ExecutionContext& context,
    std::optional<std::span<const bool>> selection, StructuralPreparationCache* cache,
    std::size_t block_local_values, LocalRows local_rows) {
  using Result = std::expected<StructuralPatternDenseResult, StructuralPatternError>;
  return blocked_or_whole<StructuralPatternDenseResult>(
      !request.hkl.empty(), local_rows,
      [&]() -> Result {
        // The dense rows are sized before any block.
        const std::size_t parameters = crystallography::structure_parameter_count(request.fractional_xyz.size());
        std::size_t dense = 0;
        if (__builtin_mul_overflow(parameters, request.x_deg.size(), &dense)) {
          return std::unexpected(StructuralPatternError::allocation_overflow());
        }
        auto jacobian = zeroed_values(dense);
        if (!jacobian) return std::unexpected(jacobian.error());
        auto blocked = evaluate_pattern_blocks(cell, space_group, request, context, &selection, cache,
                                               block_local_values, local_rows);
        if (!blocked) return std::unexpected(blocked.error());
        // On the zeroed rows as the whole-list rows are placed: +0 + 1·sum.
        place_row_sums(*blocked, *jacobian, 1.0, false);
        return StructuralPatternDenseResult{std::move(blocked->pattern), std::move(*jacobian), parameters};
      },
      [&] {
        return calculate_structural_pattern_selected_with_context(cell, space_group, request, context, selection,
                                                                  cache);
      });
}

std::expected<StructuralPatternJvpResult, StructuralPatternError> calculate_structural_pattern_jvp_in_blocks(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, std::span<const double> tangent,
    const execution::ExecutionContext& context, std::size_t block_local_values, LocalRows local_rows) {
  return blocked_or_whole<StructuralPatternJvpResult>(
      !request.hkl.empty(), local_rows,
      [&] {
        return evaluate_jvp_blocks(cell, space_group, request, tangent, context, block_local_values, local_rows);
      },
      [&] { return calculate_structural_pattern_jvp_with_context(cell, space_group, request, tangent, context); });
}

std::expected<StructuralPatternVjpResult, StructuralPatternError> calculate_structural_pattern_vjp_in_blocks(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, std::span<const double> sample_weights,
    const execution::ExecutionContext& context, std::size_t block_local_values, LocalRows local_rows) {
  return blocked_or_whole<StructuralPatternVjpResult>(
      !request.hkl.empty(), local_rows,
      [&] {
        return evaluate_vjp_blocks(cell, space_group, request, sample_weights, context, block_local_values,
                                   local_rows);
      },
      [&] {
        return calculate_structural_pattern_vjp_with_context(cell, space_group, request, sample_weights, context);
      });
}

}  // namespace velkarinth::engine
