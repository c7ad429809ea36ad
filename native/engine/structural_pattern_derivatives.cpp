#include "engine/structural_pattern_derivatives.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "crystallography/powder_structure_factor.hpp"
#include "crystallography/structure_factor_derivatives.hpp"
#include "profiles/kernel_width.hpp"
#include "profiles/lanes_masked.hpp"
#include "profiles/sample_chunks.hpp"

namespace velkarinth::engine {

using crystallography::StructureFactorBatchError;
using Kind = StructuralPatternError::Kind;

namespace {

constexpr std::size_t kCellParameterCount = 6;

// The window samples of reflection i within [first, last): the first sample
// and the count, and the reflection's local pairs from that sample on.
struct WindowPart {
  std::size_t from = 0;
  std::size_t width = 0;
  const double* pairs = nullptr;
};

// The windows of a pattern: reflection i covers the samples starts[i] to
// starts[i] + offsets[i + 1] − offsets[i] − 1.
struct Windows {
  std::span<const std::size_t> starts;
  std::span<const std::size_t> offsets;
};

WindowPart window_part(const Windows& windows, std::span<const double> local, std::size_t i, std::size_t first,
                       std::size_t last) {
  const std::size_t start = windows.starts[i];
  const std::span<const std::size_t> offsets = windows.offsets;
  const std::size_t from = std::max(start, first);
  const std::size_t to = std::min(start + (offsets[i + 1] - offsets[i]), last);
  if (from >= to) return {};
  return {from, to - from, local.data() + 2 * (offsets[i] + (from - start))};
}

WindowPart window_part(const profiles::Accumulation& accumulation, std::span<const double> local, std::size_t i,
                       std::size_t first, std::size_t last) {
  return window_part(Windows{accumulation.support_starts, accumulation.support_offsets}, local, i, first, last);
}

// Every selected row of the dense Jacobian at the samples [first, last):
// row_k[s] += ∂I_i/∂p_k·L_I + ∂pos_i/∂cell_k·L_pos over the reflections whose
// window holds s, in reflection order, as each row's sum is formed for the
// whole grid. Row k of sample s is rows[k·row_stride + s]. The
// samples go in blocks; N samples at a time hold up to K rows in registers
// while every reflection of the block that meets them adds its terms, so each
// row element is read and written once per block rather than once per
// reflection (each element is the same two products and two sums in the same
// order either way, in lanes of the width the processor has).
constexpr std::size_t kRowBlockSamples = 64;

// A reflection's window samples [from, to) within a range or a block; its
// factors of the chosen rows start at `factors` in the range's list: ∂I/∂p_k
// of each, then ∂pos/∂cell_k of each chosen cell row.
struct RowPart {
  std::size_t from = 0;
  std::size_t to = 0;
  const double* pairs = nullptr;  // the local pair of sample `from`
  std::size_t factors = 0;
};

template <std::size_t N>
using RowLanes = profiles::lanes::Lanes<N>;

// a where the mask is set, b elsewhere, bit for bit (by bitwise operations,
// which GCC keeps in vector registers at every width).
template <std::size_t N>
[[gnu::always_inline]] inline RowLanes<N> select(profiles::lanes::Mask<N> mask, RowLanes<N> a, RowLanes<N> b) {
  using Mask = profiles::lanes::Mask<N>;
  return reinterpret_cast<RowLanes<N>>((reinterpret_cast<Mask>(a) & mask) | (reinterpret_cast<Mask>(b) & ~mask));
}

// Where the rows of the samples go: row k of sample s at rows[k·row_stride +
// s], the rows' own sums (from +0) times their factor (1, `last_factor` on
// the last row) added on +0 (onto_zero) or on what is there.
struct RowOutput {
  double* rows = nullptr;
  std::size_t row_stride = 0;
  bool onto_zero = false;
  double last_factor = 1.0;
};

// What the rows are formed from.
struct RowInputs {
  std::size_t parameters = 0;
  std::span<const std::size_t> chosen;  // the selected rows, cell rows first
  std::size_t cells = 0;                // how many of them are cell rows
  Windows windows;
  std::span<const double> local;
  std::span<const double> d_intensity;
  const PreparedNumerics& numerics;
};

// Chosen rows [c0, c0 + kc) (kc ≤ K) of the samples [block, block_end), the
// first `cells` of them cell rows; Cells ≥ 0 fixes that count and kc = K.
// With Repeated, part q's factors of these rows also lie at repeated +
// (kc + cells)·N·q, each repeated over N lanes (∂I/∂p of the kc rows, then
// ∂pos/∂cell of the cell rows), and a whole group's products read them as
// operands instead of broadcasting each factor for every group. A window edge
// broadcasts them from the part's own factors either way: reading the
// repeated ones on both paths, GCC loads them once for both and keeps them on
// the stack. targets[j] and factor[j] are the place of the block and the
// merge factor of chosen row c0 + j.
template <std::size_t N, std::size_t K, int Cells, bool Repeated>
[[gnu::always_inline]] inline void add_row_chunk(std::span<const RowPart> parts, const double* factors,
                                                 const double* repeated, std::size_t chosen_count,
                                                 std::size_t runtime_cells, std::size_t c0, std::size_t runtime_kc,
                                                 double* const* targets, const double* merge_factors,
                                                 const RowOutput& out, std::size_t block, std::size_t block_end) {
  using Mask = profiles::lanes::Mask<N>;
  const std::size_t kc = Cells >= 0 ? K : runtime_kc;
  const std::size_t cells = Cells >= 0 ? static_cast<std::size_t>(Cells) : runtime_cells;
  const auto load = [](const double* from, std::size_t count) {
    return count == N ? profiles::lanes::load<N>(from) : profiles::lanes::load_first<N>(from, count);
  };
  for (std::size_t s = block; s < block_end; s += N) {
    const std::size_t count = std::min(N, block_end - s);
    const std::size_t offset = s - block;
    RowLanes<N> sums[K];
#pragma GCC unroll 16
    for (std::size_t j = 0; j < K; ++j) {
      sums[j] = profiles::lanes::splat<N>(0.0);
    }
    for (std::size_t q = 0; q < parts.size(); ++q) {
      const RowPart& part = parts[q];
      if (part.to <= s || part.from >= s + count) continue;
      if (part.from <= s && part.to >= s + N) {
        // Factor j of a list, as lanes.
        const auto factor = [](const double* list, std::size_t j) {
          if constexpr (Repeated) {
            return profiles::lanes::load<N>(list + j * N);
          } else {
            return profiles::lanes::splat<N>(list[j]);
          }
        };
        const double* by_intensity = Repeated ? repeated + (kc + cells) * N * q : factors + part.factors + c0;
        // Cell rows only.
        const double* by_position = Repeated ? by_intensity + kc * N : factors + part.factors + chosen_count + c0;
        // The two local columns of the group, from their interleaved pairs.
        const auto [intensity, position] = profiles::lanes::load_interleaved<N>(part.pairs + 2 * (s - part.from));
#pragma GCC unroll 16
        for (std::size_t j = 0; j < K; ++j) {
          if (j < kc) {
            RowLanes<N> term = factor(by_intensity, j) * intensity;
            if (j < cells) term = term + factor(by_position, j) * position;
            sums[j] = sums[j] + term;
          }
        }
      } else {
        const double* by_intensity = factors + part.factors + c0;
        const double* by_position = factors + part.factors + chosen_count + c0;  // cell rows only
        // A window edge: only the lanes of its samples take the terms.
        RowLanes<N> intensity = profiles::lanes::splat<N>(0.0);
        RowLanes<N> position = intensity;
        Mask inside{};
        const std::size_t lo = std::max(part.from, s);
        const std::size_t hi = std::min(part.to, s + count);
        for (std::size_t l = lo; l < hi; ++l) {
          intensity[l - s] = part.pairs[2 * (l - part.from)];
          position[l - s] = part.pairs[2 * (l - part.from) + 1];
          inside[l - s] = -1;
        }
#pragma GCC unroll 16
        for (std::size_t j = 0; j < K; ++j) {
          if (j < kc) {
            RowLanes<N> term = by_intensity[j] * intensity;
            if (j < cells) term = term + by_position[j] * position;
            sums[j] = select<N>(inside, sums[j] + term, sums[j]);
          }
        }
      }
    }
#pragma GCC unroll 16
    for (std::size_t j = 0; j < K; ++j) {
      if (j < kc) {
        double* to = targets[j] + offset;
        const RowLanes<N> v =
            (out.onto_zero ? profiles::lanes::splat<N>(0.0) : load(to, count)) + merge_factors[j] * sums[j];
        if (count == N) {
          profiles::lanes::store<N>(to, v);
        } else {
          profiles::lanes::store_first<N>(to, v, count);
        }
      }
    }
  }
}

template <std::size_t N>
[[gnu::always_inline]] inline void fill_rows_generic(const RowInputs& in, const RowOutput& out, std::size_t first,
                                                     std::size_t last) {
  // Rows kept in registers per pass: a quarter of the vector registers stay
  // for the columns and the products.
  constexpr std::size_t K = N == 8 ? 16 : 8;
  // AVX-512 broadcasts a factor within the product itself, so its factors
  // are never repeated.
  constexpr bool kRepeats = N < 8;
  // The most repeated factors of a block (2 MiB): beyond it, as when a block
  // meets very many reflections, the factors are broadcast.
  constexpr std::size_t kMostRepeated = std::size_t{1} << 18;
  const Windows& windows = in.windows;
  const std::size_t reflections = windows.starts.size();
  const std::span<const std::size_t> chosen = in.chosen;
  const std::size_t cells = in.cells;
  // The reflections that meet [first, last), then their factors, gathered
  // once: row by row, as the factors of one row lie next to each other.
  std::vector<RowPart> parts;
  std::vector<std::size_t> indices;
  const std::size_t stride = chosen.size() + cells;
  for (std::size_t i = 0; i < reflections; ++i) {
    const WindowPart part = window_part(windows, in.local, i, first, last);
    if (part.width == 0) continue;
    parts.push_back({part.from, part.from + part.width, part.pairs, parts.size() * stride});
    indices.push_back(i);
  }
  std::vector<double> factors(parts.size() * stride);
  for (std::size_t j = 0; j < chosen.size(); ++j) {
    const double* row = in.d_intensity.data() + chosen[j] * reflections;
    for (std::size_t q = 0; q < indices.size(); ++q) factors[q * stride + j] = row[indices[q]];
  }
  for (std::size_t q = 0; q < indices.size(); ++q) {
    const double* by_cell = in.numerics.d_two_theta_d_cell.data() + kCellParameterCount * indices[q];
    for (std::size_t j = 0; j < cells; ++j) factors[q * stride + chosen.size() + j] = by_cell[chosen[j]];
  }
  std::vector<RowPart> block_parts;
  block_parts.reserve(parts.size());
  std::vector<double> repeated;
  std::array<double*, K> targets{};
  std::array<double, K> merge_factors{};
  for (std::size_t block = first; block < last; block += kRowBlockSamples) {
    const std::size_t block_end = std::min(last, block + kRowBlockSamples);
    block_parts.clear();
    for (const RowPart& part : parts) {
      const std::size_t from = std::max(part.from, block);
      const std::size_t to = std::min(part.to, block_end);
      if (from < to) block_parts.push_back({from, to, part.pairs + 2 * (from - part.from), part.factors});
    }
    // Rows met by no reflection keep what they hold: no term to add, and a
    // merge of their sum +0 would leave them as they are.
    if (block_parts.empty() && !out.onto_zero) continue;
    const bool repeats = kRepeats && (K + kCellParameterCount) * N * block_parts.size() <= kMostRepeated;
    if (repeats) repeated.resize(std::max(repeated.size(), (K + kCellParameterCount) * N * block_parts.size()));
    for (std::size_t c0 = 0; c0 < chosen.size(); c0 += K) {
      const std::size_t kc = std::min(K, chosen.size() - c0);
      for (std::size_t j = 0; j < kc; ++j) {
        targets[j] = out.rows + chosen[c0 + j] * out.row_stride + block;
        merge_factors[j] = chosen[c0 + j] + 1 == in.parameters ? out.last_factor : 1.0;
      }
      // The cell rows of this pass.
      const std::size_t chunk_cells = std::min(kc, cells > c0 ? cells - c0 : 0);
      // Each block part's factors of this pass, repeated over the lanes.
      for (std::size_t q = 0; repeats && q < block_parts.size(); ++q) {
        const double* by_intensity = factors.data() + block_parts[q].factors + c0;
        const double* by_position = by_intensity + chosen.size();
        double* to = repeated.data() + (kc + chunk_cells) * N * q;
        for (std::size_t j = 0; j < kc; ++j) {
          profiles::lanes::store<N>(to + j * N, profiles::lanes::splat<N>(by_intensity[j]));
        }
        for (std::size_t j = 0; j < chunk_cells; ++j) {
          profiles::lanes::store<N>(to + (kc + j) * N, profiles::lanes::splat<N>(by_position[j]));
        }
      }
      const auto chunk = [&]<int Cells>() {
        const auto run = [&]<bool Repeated>() {
          add_row_chunk<N, K, Cells, Repeated>(block_parts, factors.data(), repeated.data(), chosen.size(),
                                               chunk_cells, c0, kc, targets.data(), merge_factors.data(), out, block,
                                               block_end);
        };
        if constexpr (kRepeats) {
          if (repeats) return run.template operator()<true>();
        }
        run.template operator()<false>();
      };
      if (kc == K && chunk_cells == 0) {
        chunk.template operator()<0>();
      } else if (kc == K && chunk_cells == kCellParameterCount) {
        chunk.template operator()<static_cast<int>(kCellParameterCount)>();
      } else {
        chunk.template operator()<-1>();
      }
    }
  }
}

void fill_rows_sse2(const RowInputs& in, const RowOutput& out, std::size_t first, std::size_t last) {
  fill_rows_generic<2>(in, out, first, last);
}

__attribute__((target("avx2"))) void fill_rows_avx2(const RowInputs& in, const RowOutput& out, std::size_t first,
                                                    std::size_t last) {
  fill_rows_generic<4>(in, out, first, last);
}

__attribute__((target("avx512f,avx512dq,avx512vl"))) void fill_rows_avx512(const RowInputs& in,
                                                                            const RowOutput& out, std::size_t first,
                                                                            std::size_t last) {
  fill_rows_generic<8>(in, out, first, last);
}

void fill_rows(const RowInputs& in, const RowOutput& out, std::size_t first, std::size_t last) {
  switch (profiles::kernel_width()) {
    case profiles::KernelWidth::avx512: return fill_rows_avx512(in, out, first, last);
    case profiles::KernelWidth::avx2: return fill_rows_avx2(in, out, first, last);
    case profiles::KernelWidth::sse2: return fill_rows_sse2(in, out, first, last);
  }
}

}  // namespace

std::expected<DenseWork, StructuralPatternError> DenseWork::prepare(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, const execution::ExecutionContext& context,
    std::optional<std::span<const bool>> selection, StructuralPreparationCache* cache) {
  return guard_allocation([&]() -> std::expected<DenseWork, StructuralPatternError> {
    auto numerics = prepare_numerics(cell, request, context, selection, cache);
    if (!numerics) return std::unexpected(numerics.error());
    auto dense = crystallography::calculate_powder_structure_factor_selected_with_context(
        cell, space_group, structure_factor_batch(request, *numerics), context, selection);
    if (!dense) return std::unexpected(StructuralPatternError::structure_factor(dense.error()));
    return assemble(request, std::move(*numerics), std::move(*dense), context, selection);
  });
}

std::expected<PreparedNumerics, StructuralPatternError> DenseWork::prepare_numerics(
    const crystallography::UnitCell& cell, const StructuralPatternRequest& request,
    const execution::ExecutionContext& context, std::optional<std::span<const bool>> selection,
    StructuralPreparationCache* cache) {
  if (selection && selection->size() != crystallography::structure_parameter_count(request.fractional_xyz.size())) {
    return std::unexpected(StructuralPatternError::structure_factor(
        StructureFactorBatchError::of(StructureFactorBatchError::Kind::TangentLengthMismatch)));
  }
  return prepare_cached(cell, request, cache, context);
}

std::expected<DenseWork, StructuralPatternError> DenseWork::assemble(
    const StructuralPatternRequest& request, PreparedNumerics numerics,
    crystallography::StructureFactorDenseResult structure_factors, const execution::ExecutionContext& context,
    std::optional<std::span<const bool>> selection, profiles::cw_contributions::PreparedWindows* windows) {
  return guard_allocation([&]() -> std::expected<DenseWork, StructuralPatternError> {
    const std::size_t parameters = crystallography::structure_parameter_count(request.fractional_xyz.size());
    const std::size_t n = request.x_deg.size();
    std::size_t total = 0;
    if (__builtin_mul_overflow(parameters, n, &total)) {
      return std::unexpected(StructuralPatternError::allocation_overflow());
    }
    auto pattern =
        PatternWork::prepare(request, std::move(numerics), std::move(structure_factors.values), context, windows);
    if (!pattern) return std::unexpected(pattern.error());
    // Sized now, allocated when the peaks are evaluated.
    if (total >= profiles::kMaximumElementCount) return std::unexpected(StructuralPatternError::allocation_overflow());
    return DenseWork(std::move(*pattern), std::move(structure_factors.d_intensity), selection, parameters, n,
                     context);
  });
}

DenseWork::DenseWork(PatternWork pattern, std::vector<double> d_intensity,
                     std::optional<std::span<const bool>> selection, std::size_t parameters, std::size_t sample_count,
                     execution::ExecutionContext context)
    : pattern_(std::move(pattern)),
      d_intensity_(std::move(d_intensity)),
      parameters_(parameters),
      sample_count_(sample_count),
      context_(std::move(context)) {
  chosen_.reserve(parameters);
  for (std::size_t k = 0; k < parameters; ++k) {
    if (!selection || (*selection)[k]) chosen_.push_back(k);
  }
  chosen_cells_ = static_cast<std::size_t>(
      std::count_if(chosen_.begin(), chosen_.end(), [](std::size_t k) { return k < kCellParameterCount; }));
}

void DenseWork::merge_rows(std::span<const double> local, std::size_t first, std::size_t last, double* rows,
                           std::size_t row_stride, double last_factor, bool onto_zero) const {
  const RowInputs in{parameters_,
                     chosen_,
                     chosen_cells_,
                     Windows{pattern_.window_starts(), pattern_.window_offsets()},
                     local,
                     d_intensity_,
                     pattern_.numerics()};
  fill_rows(in, RowOutput{rows, row_stride, onto_zero, last_factor}, first, last);
}

std::expected<StructuralPatternDenseResult, StructuralPatternError> DenseWork::finish(std::span<double> local) && {
  return guard_allocation([&]() -> std::expected<StructuralPatternDenseResult, StructuralPatternError> {
    auto jacobian = zeroed_values(parameters_ * sample_count_);
    if (!jacobian) return std::unexpected(jacobian.error());
    // Each range's rows are formed right after its peaks, while its local
    // pairs are in the cache.
    profiles::for_each_sample_range(pattern_.sample_bounds(), context_, [&](std::size_t first, std::size_t last) {
      run_samples(local, first, last);
      // Onto the zeroed Jacobian: +0 + 1·v is v, bit for bit.
      merge_rows(local, first, last, jacobian->data(), sample_count_, 1.0, false);
    });
    StructuralPatternDenseResult result;
    result.pattern = std::move(*this).take();
    result.jacobian = std::move(*jacobian);
    result.parameter_count = parameters_;
    return result;
  });
}

std::expected<JvpWork, StructuralPatternError> JvpWork::prepare(const crystallography::UnitCell& cell,
                                                                const crystallography::SpaceGroup& space_group,
                                                                const StructuralPatternRequest& request,
                                                                std::span<const double> tangent,
                                                                const execution::ExecutionContext& context) {
  return guard_allocation([&]() -> std::expected<JvpWork, StructuralPatternError> {
    auto numerics = prepare_cached(cell, request, nullptr, context);
    if (!numerics) return std::unexpected(numerics.error());
    auto forward = crystallography::calculate_powder_structure_factor_jvp_with_context(
        cell, space_group, structure_factor_batch(request, *numerics), tangent, context);
    if (!forward) return std::unexpected(StructuralPatternError::structure_factor(forward.error()));
    const std::size_t reflections = request.hkl.size();
    auto two_theta_tangent = zeroed_values(reflections);
    if (!two_theta_tangent) return std::unexpected(two_theta_tangent.error());
    for (std::size_t i = 0; i < reflections; ++i) {
      double sum = 0.0;
      for (std::size_t k = 0; k < kCellParameterCount; ++k) {
        sum += numerics->d_two_theta_d_cell[kCellParameterCount * i + k] * tangent[k];
      }
      (*two_theta_tangent)[i] = sum;
    }
    auto pattern = PatternWork::prepare(request, std::move(*numerics), std::move(forward->values), context);
    if (!pattern) return std::unexpected(pattern.error());
    auto pattern_tangent = zeroed_values(request.x_deg.size());
    if (!pattern_tangent) return std::unexpected(pattern_tangent.error());
    return JvpWork(std::move(*pattern), std::move(forward->d_intensity), std::move(*two_theta_tangent),
                   std::move(*pattern_tangent), context);
  });
}

std::expected<StructuralPatternJvpResult, StructuralPatternError> JvpWork::finish(std::span<double> local) && {
  return guard_allocation([&]() -> std::expected<StructuralPatternJvpResult, StructuralPatternError> {
    // Each range's tangent is formed right after its peaks.
    const Windows windows{pattern_.window_starts(), pattern_.window_offsets()};
    profiles::for_each_sample_range(pattern_.sample_bounds(), context_, [&](std::size_t first, std::size_t last) {
      pattern_.run_samples(local, first, last);
      for (std::size_t i = 0; i < windows.starts.size(); ++i) {
        const WindowPart part = window_part(windows, local, i, first, last);
        const double d_position = two_theta_tangent_[i];
        const double d_intensity = d_intensity_[i];
        double* target = pattern_tangent_.data() + part.from;
        for (std::size_t j = 0; j < part.width; ++j) {
          target[j] += part.pairs[2 * j + 1] * d_position + part.pairs[2 * j] * d_intensity;
        }
      }
    });
    StructuralPatternJvpResult result;
    result.pattern = std::move(pattern_).take();
    result.pattern_tangent = std::move(pattern_tangent_);
    result.intensity_tangent = std::move(d_intensity_);
    result.two_theta_tangent = std::move(two_theta_tangent_);
    return result;
  });
}

std::expected<VjpWork, StructuralPatternError> VjpWork::prepare(const crystallography::UnitCell& cell,
                                                                const crystallography::SpaceGroup& space_group,
                                                                const StructuralPatternRequest& request,
                                                                std::span<const double> weights,
                                                                const execution::ExecutionContext& context) {
  if (weights.size() != request.x_deg.size()) {
    return std::unexpected(StructuralPatternError::of(Kind::ReverseWeightsLength));
  }
  for (double w : weights) {
    if (!std::isfinite(w)) return std::unexpected(StructuralPatternError::of(Kind::NonFiniteReverseWeights));
  }
  return guard_allocation([&]() -> std::expected<VjpWork, StructuralPatternError> {
    auto numerics = prepare_cached(cell, request, nullptr, context);
    if (!numerics) return std::unexpected(numerics.error());
    auto batch = structure_factor_batch(request, *numerics);
    auto values =
        crystallography::calculate_powder_structure_factor_values_with_context(cell, space_group, batch, context);
    if (!values) return std::unexpected(StructuralPatternError::structure_factor(values.error()));
    auto pattern = PatternWork::prepare(request, std::move(*numerics), std::move(*values), context);
    if (!pattern) return std::unexpected(pattern.error());
    const std::size_t reflections = request.hkl.size();
    auto intensity_weights = zeroed_values(reflections);
    if (!intensity_weights) return std::unexpected(intensity_weights.error());
    auto position_weights = zeroed_values(reflections);
    if (!position_weights) return std::unexpected(position_weights.error());
    return VjpWork(std::move(*pattern), std::move(batch), cell, space_group, weights, std::move(*intensity_weights),
                   std::move(*position_weights), context);
  });
}

std::expected<StructuralPatternVjpResult, StructuralPatternError> VjpWork::finish(std::span<double> local) && {
  return guard_allocation([&]() -> std::expected<StructuralPatternVjpResult, StructuralPatternError> {
    StructuralPatternVjpResult result;
    result.pattern = std::move(pattern_).run(local);
    const profiles::Accumulation& accumulation = result.pattern.accumulation;
    const std::size_t reflections = accumulation.support_starts.size();
    // Each reflection's two sums over its window, in sample order; the
    // reflections are independent tasks.
    context_.map_ordered(reflections, 2, [&](std::size_t i) {
      const WindowPart part = window_part(accumulation, local, i, 0, accumulation.sample_count);
      const double* w = weights_.data() + part.from;
      double w_intensity = 0.0;
      double w_position = 0.0;
      for (std::size_t j = 0; j < part.width; ++j) {
        w_intensity += w[j] * part.pairs[2 * j];
        w_position += w[j] * part.pairs[2 * j + 1];
      }
      intensity_weights_[i] = w_intensity;
      position_weights_[i] = w_position;
      return 0;
    });
    auto reverse = crystallography::calculate_powder_structure_factor_intensity_vjp_with_context(
        *cell_, *space_group_, batch_, intensity_weights_, context_);
    if (!reverse) return std::unexpected(StructuralPatternError::structure_factor(reverse.error()));
    result.gradient = std::move(reverse->gradient);
    const PreparedNumerics& numerics = pattern_.numerics();
    for (std::size_t i = 0; i < reflections; ++i) {
      for (std::size_t k = 0; k < kCellParameterCount; ++k) {
        result.gradient[k] += numerics.d_two_theta_d_cell[kCellParameterCount * i + k] * position_weights_[i];
      }
    }
    return result;
  });
}

namespace {

// A work's product with local rows of its own.
template <class Work>
auto complete(std::expected<Work, StructuralPatternError> work)
    -> decltype(std::move(*work).finish(std::span<double>{})) {
  if (!work) return std::unexpected(work.error());
  return guard_allocation([&]() -> decltype(std::move(*work).finish(std::span<double>{})) {
    auto local = profiles::unset_local_list(work->local_count());
    if (!local) {
      return std::unexpected(
          StructuralPatternError::cw_contributions(profiles::CwContributionsError::profile(local.error())));
    }
    auto result = std::move(*work).finish(*local);
    if (result) result->pattern.accumulation.local_jacobian = std::move(*local);
    return result;
  });
}

}  // namespace

std::expected<StructuralPatternDenseResult, StructuralPatternError> calculate_structural_pattern_selected_with_context(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, const execution::ExecutionContext& context,
    std::optional<std::span<const bool>> selection, StructuralPreparationCache* cache) {
  return complete(DenseWork::prepare(cell, space_group, request, context, selection, cache));
}

std::expected<StructuralPatternJvpResult, StructuralPatternError> calculate_structural_pattern_jvp_with_context(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, std::span<const double> tangent,
    const execution::ExecutionContext& context) {
  return complete(JvpWork::prepare(cell, space_group, request, tangent, context));
}

std::expected<StructuralPatternVjpResult, StructuralPatternError> calculate_structural_pattern_vjp_with_context(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const StructuralPatternRequest& request, std::span<const double> sample_weights,
    const execution::ExecutionContext& context) {
  return complete(VjpWork::prepare(cell, space_group, request, sample_weights, context));
}

}  // namespace velkarinth::engine
