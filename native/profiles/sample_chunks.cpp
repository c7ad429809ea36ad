#include "profiles/sample_chunks.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace velkarinth::profiles {

std::vector<std::size_t> split_samples_by_work(std::span<const std::size_t> starts,
                                               std::span<const std::size_t> offsets, std::span<const double> cost,
                                               std::size_t sample_count, std::size_t parts) {
  const WindowWork set{starts, offsets, cost, 0.0};
  return split_windows_by_work(std::span<const WindowWork>(&set, 1), sample_count, parts);
}

std::vector<std::size_t> split_windows_by_work(std::span<const WindowWork> sets, std::size_t sample_count,
                                               std::size_t parts) {
  parts = std::max<std::size_t>(parts, 1);
  // Work in units of 1/1024 of a unit cost, summed exactly in 64-bit
  // integers: a split needs no more precision, and the running sums over the
  // grid, one sample after another, then take a fraction of the time.
  const auto units = [](double cost) { return static_cast<std::int64_t>(std::llround(cost * 1024.0)); };
  // Work per sample as differences: +cost where a window starts, −cost after it.
  std::vector<std::int64_t> change(sample_count + 1, 0);
  for (const WindowWork& set : sets) {
    for (std::size_t k = 0; k < set.starts.size(); ++k) {
      const std::int64_t c = units((set.cost.empty() ? 1.0 : set.cost[k]) + set.added);
      const std::size_t end = set.starts[k] + (set.offsets[k + 1] - set.offsets[k]);
      change[set.starts[k]] += c;
      change[end] -= c;
    }
  }
  std::int64_t density = 0;
  std::int64_t total = 0;
  for (std::size_t s = 0; s < sample_count; ++s) {
    density += change[s];
    change[s] = density;
    total += density;
  }

  std::vector<std::size_t> bounds;
  bounds.reserve(parts + 1);
  bounds.push_back(0);
  std::int64_t done = 0;
  std::size_t s = 0;
  for (std::size_t part = 1; part < parts; ++part) {
    // ⌊total·part/parts⌋ without the product overflowing.
    const auto share = static_cast<std::int64_t>(parts);
    const auto index = static_cast<std::int64_t>(part);
    const std::int64_t target = total / share * index + total % share * index / share;
    while (s < sample_count && done + change[s] <= target) done += change[s++];
    bounds.push_back(s);
  }
  bounds.push_back(sample_count);
  return bounds;
}

}  // namespace velkarinth::profiles
