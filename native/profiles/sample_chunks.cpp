#include "profiles/sample_chunks.hpp"

#include <algorithm>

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
  // Work per sample as differences: +cost where a window starts, −cost after it.
  std::vector<double> change(sample_count + 1, 0.0);
  for (const WindowWork& set : sets) {
    for (std::size_t k = 0; k < set.starts.size(); ++k) {
      const double c = (set.cost.empty() ? 1.0 : set.cost[k]) + set.added;
      const std::size_t end = set.starts[k] + (set.offsets[k + 1] - set.offsets[k]);
      change[set.starts[k]] += c;
      change[end] -= c;
    }
  }
  double density = 0.0;
  double total = 0.0;
  for (std::size_t s = 0; s < sample_count; ++s) {
    density += change[s];
    change[s] = density;
    total += density;
  }

  std::vector<std::size_t> bounds;
  bounds.reserve(parts + 1);
  bounds.push_back(0);
  double done = 0.0;
  std::size_t s = 0;
  for (std::size_t part = 1; part < parts; ++part) {
    const double target = total * static_cast<double>(part) / static_cast<double>(parts);
    while (s < sample_count && done + change[s] <= target) done += change[s++];
    bounds.push_back(s);
  }
  bounds.push_back(sample_count);
  return bounds;
}

}  // namespace velkarinth::profiles
