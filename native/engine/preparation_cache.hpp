// The reflection tables of a structural phase that do not change while its
// structure is refined (q² with its cell derivatives, scattering values per
// reflection and site, intensity corrections), and the shared cache that
// keeps up to 32 of them, first in first out.
#pragma once

#include <algorithm>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "crystallography/cell.hpp"
#include "crystallography/intensity_correction.hpp"
#include "crystallography/scattering.hpp"
#include "engine/structural_pattern_error.hpp"
#include "engine/structural_pattern_request.hpp"
#include "execution/execution_policy.hpp"

namespace velkarinth::engine {

// Everything the tables depend on. Doubles compare by value (NaN never
// matches, −0 equals +0).
struct PreparationKey {
  crystallography::UnitCell cell;
  std::vector<crystallography::Hkl> hkl;
  std::vector<std::string> scattering_species;
  std::vector<double> scattering_real_offset;
  std::vector<double> scattering_imag_offset;
  ScatteringModel scattering_model = ScatteringModel::xray_non_resonant;
  crystallography::IntegratedIntensityCorrectionModel correction_model;

  static PreparationKey from(const crystallography::UnitCell& cell, const StructuralPatternRequest& request);
  friend bool operator==(const PreparationKey& a, const PreparationKey& b);
};

struct PreparedTables {
  std::vector<double> q_squared;          // per reflection
  std::vector<double> d_q_squared_d_cell;  // six per reflection: a, b, c, α, β, γ
  crystallography::ScatteringBatch scattering;  // reflection-major, offsets added
  crystallography::IntegratedIntensityCorrection correction;
};

class StructuralPreparationCache {
 public:
  static constexpr std::size_t kCapacity = 32;

  // The oldest entry with an equal key; a hit does not reorder the entries.
  std::shared_ptr<const PreparedTables> find(const PreparationKey& key) const;
  // Appends at the end, first dropping the oldest entry of a full cache.
  void insert(PreparationKey key, std::shared_ptr<const PreparedTables> tables);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::deque<std::pair<PreparationKey, std::shared_ptr<const PreparedTables>>> entries_;
};

// Reflections per task where the per-reflection tables and geometry are
// prepared on an execution context with a pool: some 40 µs of work each
// (about 0.4 µs a reflection on the PbSO4 X-ray pattern), since every part
// adds lists to allocate and join and a nested map to wait for. The
// wavelength components prepare theirs side by side, so one component's
// parts are not all the pool has: with 256 a part, each component of that
// pattern's 383 reflections was one task and the step took half as long
// again. Without a pool, or for fewer reflections, they are one part.
inline constexpr std::size_t kReflectionsPerTask = 96;

// Such parts of `count` reflections: `count` parts (at least one), part p
// covering reflections [first(p), last(p)), none empty but for the one part
// of an empty list.
struct ReflectionParts {
  std::size_t count = 1;
  std::size_t length = 0;
  std::size_t reflections = 0;
  std::size_t first(std::size_t part) const { return part * length; }
  std::size_t last(std::size_t part) const { return std::min(reflections, (part + 1) * length); }
};

inline ReflectionParts reflection_parts(std::size_t count, const execution::ExecutionContext& context) {
  const std::size_t wanted = context.workers() < 2 ? 1 : std::max<std::size_t>(1, count / kReflectionsPerTask);
  const std::size_t length = (count + wanted - 1) / wanted;
  // The length rounded up can leave fewer parts than wanted (9,505
  // reflections in 99 parts wanted are 98 parts of 97): the parts past them
  // would be empty or start after the list ends.
  return {length == 0 ? 1 : (count + length - 1) / length, length, count};
}

// Builds the tables (without any lock), reflections in parts on the context.
std::expected<PreparedTables, StructuralPatternError> build_prepared_tables(
    const crystallography::UnitCell& cell, const StructuralPatternRequest& request,
    const execution::ExecutionContext& context = {});

// From the cache when it holds the key, else built and (with a cache) stored.
std::expected<std::shared_ptr<const PreparedTables>, StructuralPatternError> prepared_tables(
    const crystallography::UnitCell& cell, const StructuralPatternRequest& request,
    StructuralPreparationCache* cache, const execution::ExecutionContext& context = {});

}  // namespace velkarinth::engine
