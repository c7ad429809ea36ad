#include "engine/structural_pattern_derivatives.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <tuple>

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

// Every selected row of the dense Jacobian at the samples [first, last):
// row_k[s] += ∂I_i/∂p_k·L_I + ∂pos_i/∂cell_k·L_pos over the reflections whose
// window holds s, in reflection order, as each row's sum is formed for the
// whole grid. Row k of sample s is rows[k·row_stride + s].
//
// The samples go in blocks and each block in tiles of two lane vectors. The
// rows of a tile are formed in passes of a few rows, whose sums for every
// lane vector of the tile stay in registers while each reflection that meets
// the tile adds its terms, each factor broadcast once for the whole tile; so
// each row element is read and written once per tile. The first pass reads the
// reflections' local pairs and leaves their two columns in a panel (L_I and
// L_pos apart, one reflection after another, +0 in the lanes outside its
// window), which stays in the L1 cache for the other passes. Each element is
// the same two products and two sums in the same order as one sample at a
// time, in lanes of the width the processor has: a lane outside a window
// adds f·(+0) + g·(+0), a zero, to a sum that starts at +0 and so is never
// −0, which leaves the sum as it is. That holds for finite factors; when a
// factor of the range is not finite, the panel also marks the lanes inside
// each window and only those take the terms.
constexpr std::size_t kRowBlockSamples = 64;

// A reflection's window samples [from, to) within a range or a block, and
// its place in the range's list of reflections.
struct RowPart {
  std::size_t from = 0;
  std::size_t to = 0;
  const double* pairs = nullptr;  // the local pair of sample `from`
  std::size_t index = 0;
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

// The value at `from` in every lane, read by a broadcast load at AVX2: left
// to itself, GCC reads neighbouring factors as one vector and spreads them
// by shuffles, which compete with the loads of the columns.
template <std::size_t N>
[[gnu::always_inline]] inline RowLanes<N> broadcast(const double* from) {
  if constexpr (N == 4) {
    return __builtin_ia32_vbroadcastsd256(from);
  } else {
    return profiles::lanes::splat<N>(*from);
  }
}

// The shape of a tile at lane width N: `groups` lane vectors, and the most
// rows of a pass, which keeps rows × groups sums, the tile's columns and a
// factor or two in the vector registers (16 of them up to AVX2, 32 with
// AVX-512).
template <std::size_t N>
struct RowTile {
  static constexpr std::size_t groups = 2;
  static constexpr std::size_t samples = groups * N;
  static constexpr std::size_t rows = N == 8 ? 12 : 6;
  static constexpr std::size_t cell_rows = N == 8 ? 6 : 3;
};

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

// One pass: the chosen rows [first, first + count), all cell rows or none.
// The factors of the range's reflection q lie at factors[offset + q·width],
// width = count, or 2·count for cell rows: ∂I/∂p of each row, then
// ∂pos/∂cell of each.
struct RowPass {
  std::size_t first = 0;
  std::size_t count = 0;
  bool cells = false;
  std::size_t offset = 0;
};

// The panel of a tile of T = groups·N samples: the m-th reflection that meets
// the tile is reflection parts[m] of the range, with its L_I of lane l at
// intensity[m·T + l] and its L_pos at position[m·T + l] (only when there are
// cell rows). Unless `masked`, the first pass over the tile writes them as it
// reads the reflection's pairs from sources[m] (its own pairs, or at a window
// edge a copy in `edges` with +0 outside the window), so that their loads
// overlap with the pass's products; when `masked` (a factor is not finite),
// the panel is written beforehand, with all bits set at inside[m·T + l] where
// the lane lies within the window.
struct TilePanel {
  std::vector<std::size_t> parts;
  std::vector<const double*> sources;
  std::vector<double> edges;
  std::vector<double> intensity;
  std::vector<double> position;
  std::vector<std::int64_t> inside;
  std::size_t meeting = 0;
};

// The panel's lanes hold their samples in the order the pairs unpack to
// without a lane-crossing shuffle: lane k of a vector holds sample
// lane_sample(k) of its N (0, 2, 1, 3 at AVX2). The sums are put back in
// sample order once a pass has added every reflection of the tile.
template <std::size_t N>
constexpr std::size_t lane_sample(std::size_t k) {
  return (k % 2) * (N / 2) + k / 2;
}

// The L_I and L_pos of N samples from their interleaved pairs, in lane order.
template <std::size_t N>
[[gnu::always_inline]] inline std::pair<RowLanes<N>, RowLanes<N>> load_pairs(const double* from) {
  const RowLanes<N> low = profiles::lanes::load<N>(from);
  const RowLanes<N> high = profiles::lanes::load<N>(from + N);
  if constexpr (N == 2) {
    return {__builtin_shufflevector(low, high, 0, 2), __builtin_shufflevector(low, high, 1, 3)};
  } else if constexpr (N == 4) {
    return {__builtin_shufflevector(low, high, 0, 4, 2, 6), __builtin_shufflevector(low, high, 1, 5, 3, 7)};
  } else {
    static_assert(N == 8);
    return {__builtin_shufflevector(low, high, 0, 8, 2, 10, 4, 12, 6, 14),
            __builtin_shufflevector(low, high, 1, 9, 3, 11, 5, 13, 7, 15)};
  }
}

// Lanes in lane order put back in sample order.
template <std::size_t N>
[[gnu::always_inline]] inline RowLanes<N> in_sample_order(RowLanes<N> v) {
  if constexpr (N == 2) {
    return v;
  } else if constexpr (N == 4) {
    return __builtin_shufflevector(v, v, 0, 2, 1, 3);
  } else {
    static_assert(N == 8);
    return __builtin_shufflevector(v, v, 0, 2, 4, 6, 1, 3, 5, 7);
  }
}

// The panel of the tile [tile, tile_end) of a block from the block's parts:
// its reflections and their sources, and unless `masked` nothing more.
template <std::size_t N>
[[gnu::always_inline]] inline void fill_panel(TilePanel& panel, std::span<const RowPart> parts, std::size_t tile,
                                              std::size_t tile_end, bool positions, bool masked) {
  constexpr std::size_t T = RowTile<N>::samples;
  std::size_t m = 0;
  std::size_t edges = 0;
  for (const RowPart& part : parts) {
    if (part.to <= tile || part.from >= tile_end) continue;
    panel.parts[m] = part.index;
    if (part.from <= tile && part.to >= tile + T) {
      panel.sources[m] = part.pairs + 2 * (tile - part.from);
    } else {
      // A window edge, or the end of the block.
      double* copy = panel.edges.data() + 2 * T * edges++;
      for (std::size_t l = 0; l < T; ++l) {
        const std::size_t s = tile + l;
        const bool inside = s >= part.from && s < part.to;
        copy[2 * l] = inside ? part.pairs[2 * (s - part.from)] : 0.0;
        copy[2 * l + 1] = inside ? part.pairs[2 * (s - part.from) + 1] : 0.0;
      }
      panel.sources[m] = copy;
    }
    if (masked) {
      double* intensity = panel.intensity.data() + m * T;
      for (std::size_t g = 0; g < T; g += N) {
        const auto [i, p] = load_pairs<N>(panel.sources[m] + 2 * g);
        profiles::lanes::store<N>(intensity + g, i);
        if (positions) profiles::lanes::store<N>(panel.position.data() + m * T + g, p);
        for (std::size_t k = 0; k < N; ++k) {
          const std::size_t s = tile + g + lane_sample<N>(k);
          panel.inside[m * T + g + k] = s >= part.from && s < part.to ? -1 : 0;
        }
      }
    }
    ++m;
  }
  panel.meeting = m;
}

// Pass `pass` (R rows, Cells whether they are cell rows) over the tile
// [tile, tile_end) of the panel; Masked: only the lanes inside a window take
// its terms; Loads: the first pass of an unmasked panel, which reads the
// columns from the sources and writes them to the panel. R runs down to the
// pass's own count.
template <std::size_t N, std::size_t R, bool Cells, bool Masked, bool Loads>
[[gnu::always_inline]] inline void add_tile_rows(TilePanel& panel, const RowPass& pass, const double* factors,
                                                 std::span<const std::size_t> chosen, std::size_t parameters,
                                                 const RowOutput& out, std::size_t tile, std::size_t tile_end) {
  if constexpr (R > 1) {
    if (pass.count < R) {
      return add_tile_rows<N, R - 1, Cells, Masked, Loads>(panel, pass, factors, chosen, parameters, out, tile,
                                                           tile_end);
    }
  }
  using Mask = profiles::lanes::Mask<N>;
  constexpr std::size_t G = RowTile<N>::groups;
  constexpr std::size_t T = RowTile<N>::samples;
  constexpr std::size_t width = Cells ? 2 * R : R;
  const double* pass_factors = factors + pass.offset;
  RowLanes<N> sums[R][G];
#pragma GCC unroll 16
  for (std::size_t j = 0; j < R; ++j) {
#pragma GCC unroll 4
    for (std::size_t g = 0; g < G; ++g) sums[j][g] = profiles::lanes::splat<N>(0.0);
  }
  double* intensities = panel.intensity.data();
  double* positions = panel.position.data();
  const std::int64_t* inside = panel.inside.data();
  for (std::size_t m = 0; m < panel.meeting; ++m) {
    const double* f = pass_factors + panel.parts[m] * width;
    RowLanes<N> intensity[G];
    RowLanes<N> position[G];
    Mask mask[G];
#pragma GCC unroll 4
    for (std::size_t g = 0; g < G; ++g) {
      if constexpr (Loads) {
        std::tie(intensity[g], position[g]) = load_pairs<N>(panel.sources[m] + 2 * g * N);
        profiles::lanes::store<N>(intensities + m * T + g * N, intensity[g]);
        if constexpr (Cells) profiles::lanes::store<N>(positions + m * T + g * N, position[g]);
      } else {
        intensity[g] = profiles::lanes::load<N>(intensities + m * T + g * N);
        if constexpr (Cells) position[g] = profiles::lanes::load<N>(positions + m * T + g * N);
      }
      if constexpr (Masked) std::memcpy(&mask[g], inside + m * T + g * N, sizeof(Mask));
    }
#pragma GCC unroll 16
    for (std::size_t j = 0; j < R; ++j) {
      const RowLanes<N> by_intensity = broadcast<N>(f + j);
#pragma GCC unroll 4
      for (std::size_t g = 0; g < G; ++g) {
        RowLanes<N> term = by_intensity * intensity[g];
        if constexpr (Cells) term = term + broadcast<N>(f + R + j) * position[g];
        if constexpr (Masked) {
          sums[j][g] = select<N>(mask[g], sums[j][g] + term, sums[j][g]);
        } else {
          sums[j][g] = sums[j][g] + term;
        }
      }
    }
  }
#pragma GCC unroll 16
  for (std::size_t j = 0; j < R; ++j) {
    const std::size_t row = chosen[pass.first + j];
    double* target = out.rows + row * out.row_stride;
    const double factor = row + 1 == parameters ? out.last_factor : 1.0;
#pragma GCC unroll 4
    for (std::size_t g = 0; g < G; ++g) {
      const std::size_t s = tile + g * N;
      if (s >= tile_end) break;
      const std::size_t count = std::min(N, tile_end - s);
      const RowLanes<N> before = out.onto_zero   ? profiles::lanes::splat<N>(0.0)
                                 : count == N    ? profiles::lanes::load<N>(target + s)
                                                 : profiles::lanes::load_first<N>(target + s, count);
      const RowLanes<N> v = before + factor * in_sample_order<N>(sums[j][g]);
      if (count == N) {
        profiles::lanes::store<N>(target + s, v);
      } else {
        profiles::lanes::store_first<N>(target + s, v, count);
      }
    }
  }
}

template <std::size_t N, bool Masked>
[[gnu::always_inline]] inline void add_tile(TilePanel& panel, std::span<const RowPass> passes,
                                            const double* factors, std::span<const std::size_t> chosen,
                                            std::size_t parameters, const RowOutput& out, std::size_t tile,
                                            std::size_t tile_end) {
  for (std::size_t k = 0; k < passes.size(); ++k) {
    const RowPass& pass = passes[k];
    constexpr std::size_t R = RowTile<N>::rows;
    constexpr std::size_t C = RowTile<N>::cell_rows;
    if (!Masked && k == 0 && pass.cells) {
      add_tile_rows<N, C, true, false, true>(panel, pass, factors, chosen, parameters, out, tile, tile_end);
    } else if (!Masked && k == 0) {
      add_tile_rows<N, R, false, false, true>(panel, pass, factors, chosen, parameters, out, tile, tile_end);
    } else if (pass.cells) {
      add_tile_rows<N, C, true, Masked, false>(panel, pass, factors, chosen, parameters, out, tile, tile_end);
    } else {
      add_tile_rows<N, R, false, Masked, false>(panel, pass, factors, chosen, parameters, out, tile, tile_end);
    }
  }
}

// Rows [first, first + count) in passes of at most `most` rows, of sizes
// that differ by at most one.
void plan_passes(std::vector<RowPass>& passes, std::size_t first, std::size_t count, std::size_t most, bool cells) {
  if (count == 0) return;
  const std::size_t pass_count = (count + most - 1) / most;
  for (std::size_t p = 0; p < pass_count; ++p) {
    const std::size_t size = count / pass_count + (p < count % pass_count ? 1 : 0);
    passes.push_back({first, size, cells, 0});
    first += size;
  }
}

template <std::size_t N>
[[gnu::always_inline]] inline void fill_rows_generic(const RowInputs& in, const RowOutput& out, std::size_t first,
                                                     std::size_t last) {
  constexpr std::size_t T = RowTile<N>::samples;
  static_assert(kRowBlockSamples % T == 0);
  const Windows& windows = in.windows;
  const std::size_t reflections = windows.starts.size();
  const std::span<const std::size_t> chosen = in.chosen;
  const std::size_t cells = in.cells;
  // The reflections that meet [first, last), then their factors, gathered
  // once, pass by pass.
  std::vector<RowPart> parts;
  std::vector<std::size_t> indices;
  for (std::size_t i = 0; i < reflections; ++i) {
    const WindowPart part = window_part(windows, in.local, i, first, last);
    if (part.width == 0) continue;
    parts.push_back({part.from, part.from + part.width, part.pairs, parts.size()});
    indices.push_back(i);
  }
  std::vector<RowPass> passes;
  plan_passes(passes, 0, cells, RowTile<N>::cell_rows, true);
  plan_passes(passes, cells, chosen.size() - cells, RowTile<N>::rows, false);
  if (passes.empty()) return;
  std::vector<double> factors((chosen.size() + cells) * parts.size());
  std::size_t offset = 0;
  for (RowPass& pass : passes) {
    pass.offset = offset;
    const std::size_t width = pass.cells ? 2 * pass.count : pass.count;
    for (std::size_t q = 0; q < indices.size(); ++q) {
      double* to = factors.data() + offset + q * width;
      for (std::size_t j = 0; j < pass.count; ++j) {
        const std::size_t row = chosen[pass.first + j];
        to[j] = in.d_intensity[row * reflections + indices[q]];
        if (pass.cells) to[pass.count + j] = in.numerics.d_two_theta_d_cell[kCellParameterCount * indices[q] + row];
      }
    }
    offset += width * indices.size();
  }
  const bool masked = !std::all_of(factors.begin(), factors.end(), [](double f) { return std::isfinite(f); });
  // The panel, sized for the most reflections a block has met so far.
  TilePanel panel;
  const auto size_panel = [&](std::size_t meeting) {
    if (meeting <= panel.parts.size()) return;
    panel.parts.resize(meeting);
    panel.sources.resize(meeting);
    panel.edges.resize(2 * T * meeting);
    panel.intensity.resize(meeting * T);
    if (cells > 0) panel.position.resize(meeting * T);
    if (masked) panel.inside.resize(meeting * T);
  };
  std::vector<RowPart> block_parts;
  block_parts.reserve(parts.size());
  for (std::size_t block = first; block < last; block += kRowBlockSamples) {
    const std::size_t block_end = std::min(last, block + kRowBlockSamples);
    block_parts.clear();
    for (const RowPart& part : parts) {
      const std::size_t from = std::max(part.from, block);
      const std::size_t to = std::min(part.to, block_end);
      if (from < to) block_parts.push_back({from, to, part.pairs + 2 * (from - part.from), part.index});
    }
    // Rows met by no reflection keep what they hold: no term to add, and a
    // merge of their sum +0 would leave them as they are.
    if (block_parts.empty() && !out.onto_zero) continue;
    size_panel(block_parts.size());
    for (std::size_t tile = block; tile < block_end; tile += T) {
      const std::size_t tile_end = std::min(block_end, tile + T);
      fill_panel<N>(panel, block_parts, tile, tile_end, cells > 0, masked);
      if (masked) {
        add_tile<N, true>(panel, passes, factors.data(), chosen, in.parameters, out, tile, tile_end);
      } else {
        add_tile<N, false>(panel, passes, factors.data(), chosen, in.parameters, out, tile, tile_end);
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

void form_two_theta_tangent(std::span<const double> d_two_theta_d_cell, std::span<const double> tangent,
                            std::span<double> two_theta_tangent) {
  for (std::size_t i = 0; i < two_theta_tangent.size(); ++i) {
    double sum = 0.0;
    for (std::size_t k = 0; k < kCellParameterCount; ++k) {
      sum += d_two_theta_d_cell[kCellParameterCount * i + k] * tangent[k];
    }
    two_theta_tangent[i] = sum;
  }
}

void add_pattern_tangent(std::span<const std::size_t> starts, std::span<const std::size_t> offsets,
                         std::span<const double> local, std::span<const double> two_theta_tangent,
                         std::span<const double> intensity_tangent, std::span<double> pattern_tangent,
                         std::size_t first, std::size_t last) {
  const Windows windows{starts, offsets};
  for (std::size_t i = 0; i < starts.size(); ++i) {
    const WindowPart part = window_part(windows, local, i, first, last);
    const double d_position = two_theta_tangent[i];
    const double d_intensity = intensity_tangent[i];
    double* target = pattern_tangent.data() + part.from;
    for (std::size_t j = 0; j < part.width; ++j) {
      target[j] += part.pairs[2 * j + 1] * d_position + part.pairs[2 * j] * d_intensity;
    }
  }
}

std::pair<double, double> window_weight_sums(std::span<const std::size_t> starts,
                                             std::span<const std::size_t> offsets, std::span<const double> local,
                                             std::size_t i, std::span<const double> weights) {
  const WindowPart part = window_part(Windows{starts, offsets}, local, i, 0, weights.size());
  const double* w = weights.data() + part.from;
  double by_intensity = 0.0;
  double by_position = 0.0;
  for (std::size_t j = 0; j < part.width; ++j) {
    by_intensity += w[j] * part.pairs[2 * j];
    by_position += w[j] * part.pairs[2 * j + 1];
  }
  return {by_intensity, by_position};
}

std::expected<std::vector<double>, StructuralPatternError> reverse_gradient(
    const crystallography::UnitCell& cell, const crystallography::SpaceGroup& space_group,
    const crystallography::StructureFactorBatch& batch, std::span<const double> intensity_weights,
    std::span<const double> position_weights, std::span<const double> d_two_theta_d_cell,
    const execution::ExecutionContext& context) {
  auto reverse = crystallography::calculate_powder_structure_factor_intensity_vjp_with_context(
      cell, space_group, batch, intensity_weights, context);
  if (!reverse) return std::unexpected(StructuralPatternError::structure_factor(reverse.error()));
  std::vector<double> gradient = std::move(reverse->gradient);
  for (std::size_t i = 0; i < position_weights.size(); ++i) {
    for (std::size_t k = 0; k < kCellParameterCount; ++k) {
      gradient[k] += d_two_theta_d_cell[kCellParameterCount * i + k] * position_weights[i];
    }
  }
  return gradient;
}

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
    form_two_theta_tangent(numerics->d_two_theta_d_cell, tangent, *two_theta_tangent);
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
    profiles::for_each_sample_range(pattern_.sample_bounds(), context_, [&](std::size_t first, std::size_t last) {
      pattern_.run_samples(local, first, last);
      add_pattern_tangent(pattern_.window_starts(), pattern_.window_offsets(), local, two_theta_tangent_,
                          d_intensity_, pattern_tangent_, first, last);
    });
    StructuralPatternJvpResult result;
    result.pattern = std::move(pattern_).take();
    result.pattern_tangent = std::move(pattern_tangent_);
    result.intensity_tangent = std::move(d_intensity_);
    result.two_theta_tangent = std::move(two_theta_tangent_);
    return result;
  });
}

std::expected<void, StructuralPatternError> check_reverse_weights(const StructuralPatternRequest& request,
                                                                  std::span<const double> weights) {
  if (weights.size() != request.x_deg.size()) {
    return std::unexpected(StructuralPatternError::of(Kind::ReverseWeightsLength));
  }
  for (double w : weights) {
    if (!std::isfinite(w)) return std::unexpected(StructuralPatternError::of(Kind::NonFiniteReverseWeights));
  }
  return {};
}

std::expected<VjpWork, StructuralPatternError> VjpWork::prepare(const crystallography::UnitCell& cell,
                                                                const crystallography::SpaceGroup& space_group,
                                                                const StructuralPatternRequest& request,
                                                                std::span<const double> weights,
                                                                const execution::ExecutionContext& context) {
  if (auto checked = check_reverse_weights(request, weights); !checked) return std::unexpected(checked.error());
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
    // The reflections are independent tasks.
    context_.map_ordered(accumulation.support_starts.size(), 2, [&](std::size_t i) {
      const auto [by_intensity, by_position] =
          window_weight_sums(accumulation.support_starts, accumulation.support_offsets, local, i, weights_);
      intensity_weights_[i] = by_intensity;
      position_weights_[i] = by_position;
      return 0;
    });
    auto gradient = reverse_gradient(*cell_, *space_group_, batch_, intensity_weights_, position_weights_,
                                     pattern_.numerics().d_two_theta_d_cell, context_);
    if (!gradient) return std::unexpected(gradient.error());
    result.gradient = std::move(*gradient);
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
