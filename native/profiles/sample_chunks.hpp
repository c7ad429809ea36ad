// Contiguous ranges of grid samples of about equal work, for the parallel
// passes over peak windows: each range is written by one task, and every
// sample still sums its peaks in peak order whichever range holds it, so the
// results never depend on the split or on the number of workers.
#pragma once

#include <cstddef>
#include <span>
#include <vector>

#include "execution/execution_policy.hpp"

namespace velkarinth::profiles {

// `parts` + 1 non-decreasing bounds from 0 to sample_count (ranges may be
// empty). Peak k covers the samples starts[k] to starts[k] + offsets[k + 1] −
// offsets[k] − 1 and costs cost[k] per sample (1 when `cost` is empty).
std::vector<std::size_t> split_samples_by_work(std::span<const std::size_t> starts,
                                               std::span<const std::size_t> offsets, std::span<const double> cost,
                                               std::size_t sample_count, std::size_t parts);

// The peaks of several accumulations over one grid, evaluated together: set
// j's peak k costs cost[k] (1 when empty) plus `added` per sample.
struct WindowWork {
  std::span<const std::size_t> starts;
  std::span<const std::size_t> offsets;
  std::span<const double> cost;
  double added = 0.0;
};

// The bounds of split_samples_by_work over the work of every set.
std::vector<std::size_t> split_windows_by_work(std::span<const WindowWork> sets, std::size_t sample_count,
                                               std::size_t parts);

// The range that the i-th claim of `count` ranges (in grid order) takes: the
// even ones first, then the odd ones. Ranges claimed together are then not
// neighbours: neighbours that run at the same time write the same cache line
// at their common bound in every row and pass it to and fro between their
// processors.
constexpr std::size_t range_of_claim(std::size_t i, std::size_t count) {
  const std::size_t even = (count + 1) / 2;
  return i < even ? 2 * i : 2 * (i - even) + 1;
}

// task(bounds[r], bounds[r + 1]) for every range r of `bounds` on the
// context, in the order of range_of_claim.
template <class Task>
void for_each_sample_range(std::span<const std::size_t> bounds, const execution::ExecutionContext& context,
                           Task&& task) {
  const std::size_t ranges = bounds.size() - 1;
  context.map_ordered(ranges, 2, [&](std::size_t i) {
    const std::size_t r = range_of_claim(i, ranges);
    task(bounds[r], bounds[r + 1]);
    return 0;
  });
}

}  // namespace velkarinth::profiles
