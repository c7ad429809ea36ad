/*
 * Builds the per-reflection tables of a phase and reuses them for calls with equal inputs.
 * prepared_tables forms a key, asks the cache, and on a miss builds the tables and stores them.
 * The build works on parts of the reflection list, which write q² into shared tables and hand back
 * their other lists to be joined. The cache's mutex guards its entry list only, and the tables are
 * shared as const, so callers can read them without a lock.
 */
#include "engine/preparation_cache.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <span>

namespace velkarinth::engine {

using crystallography::UnitCell;

// Copies the request's lists, so a stored key does not depend on the request living on. An input
// newly read by build_prepared_tables must be added here and to the comparison, or a hit could
// return tables made from other values.
PreparationKey PreparationKey::from(const UnitCell& cell, const StructuralPatternRequest& request) {
  PreparationKey key;
  key.cell = cell;
  key.hkl.assign(request.hkl.begin(), request.hkl.end());
  key.scattering_species.assign(request.scattering_species.begin(), request.scattering_species.end());
  key.scattering_real_offset.assign(request.scattering_real_offset.begin(), request.scattering_real_offset.end());
  key.scattering_imag_offset.assign(request.scattering_imag_offset.begin(), request.scattering_imag_offset.end());
  key.scattering_model = request.scattering_model;
  key.correction_model = request.correction_model;
  return key;
}

bool operator==(const PreparationKey& a, const PreparationKey& b) {
  // The comparison is exact, with no tolerance, so any change of a cell parameter is a miss. The
  // six cell numbers come first, which settles such a miss before the long lists are read.
  const UnitCell& p = a.cell;
  const UnitCell& q = b.cell;
  return p.a_angstrom == q.a_angstrom && p.b_angstrom == q.b_angstrom && p.c_angstrom == q.c_angstrom &&
         p.alpha_deg == q.alpha_deg && p.beta_deg == q.beta_deg && p.gamma_deg == q.gamma_deg && a.hkl == b.hkl &&
         a.scattering_species == b.scattering_species && a.scattering_real_offset == b.scattering_real_offset &&
         a.scattering_imag_offset == b.scattering_imag_offset && a.scattering_model == b.scattering_model &&
         a.correction_model == b.correction_model;
}

// Null means a miss. The returned pointer shares ownership, so the tables outlive their entry if a
// later insert drops it.
std::shared_ptr<const PreparedTables> StructuralPreparationCache::find(const PreparationKey& key) const {
  const std::lock_guard lock(mutex_);
  for (const auto& [entry_key, tables] : entries_) {
    if (entry_key == key) return tables;
  }
  return nullptr;
}

// Equal keys are not looked for, so a key inserted twice takes two places until the older one is
// dropped. With 32 entries held, the next insert removes the front one and the size stays 32.
void StructuralPreparationCache::insert(PreparationKey key, std::shared_ptr<const PreparedTables> tables) {
  const std::lock_guard lock(mutex_);
  if (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.emplace_back(std::move(key), std::move(tables));
}

std::size_t StructuralPreparationCache::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

namespace {

using crystallography::IntegratedIntensityCorrection;
using crystallography::IntegratedIntensityCorrectionError;
using crystallography::ScatteringBatch;
using crystallography::ScatteringError;

// The tables of reflections [first, last): q² and its cell derivatives go
// straight into the whole tables, the scattering and correction lists come
// back for the caller to join in reflection order.
struct TablePart {
  bool out_of_range = false;
  // Both results start as errors because a part may return before setting them. These placeholders
  // are not reported: the range flag and the species error are checked ahead of them.
  std::expected<ScatteringBatch, ScatteringError> scattering =
      std::unexpected(ScatteringError::batch_allocation_overflow());
  std::expected<IntegratedIntensityCorrection, IntegratedIntensityCorrectionError> correction =
      std::unexpected(IntegratedIntensityCorrectionError::InvalidQSquared);
};

template <class T>
void append(std::vector<T>& to, const std::vector<T>& from) {
  to.insert(to.end(), from.begin(), from.end());
}

}  // namespace

std::expected<PreparedTables, StructuralPatternError> build_prepared_tables(
    const UnitCell& cell, const StructuralPatternRequest& request, const execution::ExecutionContext& context) {
  const auto geometry = cell.geometry();
  if (!geometry) return std::unexpected(StructuralPatternError::cell(geometry.error()));
  const bool neutron = request.scattering_model == ScatteringModel::neutron_nuclear;
  std::optional<crystallography::PreparedNeutronScattering> neutron_scattering;
  std::optional<crystallography::PreparedXrayScattering> xray_scattering;
  // Held back rather than returned at once, since a reflection out of range is reported before a
  // bad species.
  std::optional<ScatteringError> species_error;
  if (neutron) {
    auto prepared = crystallography::PreparedNeutronScattering::create(request.scattering_species);
    // The casts to void give both branches of the conditional one type.
    prepared ? (void)neutron_scattering.emplace(std::move(*prepared)) : (void)species_error.emplace(prepared.error());
  } else {
    auto prepared = crystallography::PreparedXrayScattering::create(request.scattering_species);
    prepared ? (void)xray_scattering.emplace(std::move(*prepared)) : (void)species_error.emplace(prepared.error());
  }

  const std::size_t count = request.hkl.size();
  const std::size_t sites = request.scattering_species.size();
  PreparedTables tables;
  tables.q_squared.resize(count);
  // Sized in full before the parts run: each part then writes just its own rows, with no
  // reallocation and no lock.
  tables.d_q_squared_d_cell.resize(6 * count);
  // Every reflection's tables depend on that reflection alone, so the parts
  // give the same numbers as one pass; an empty list is one empty part.
  const ReflectionParts parts = reflection_parts(count, context);
  auto evaluated = context.map_ordered(parts.count, 2, [&](std::size_t part) {
    const std::size_t first = parts.first(part);
    const std::size_t last = parts.last(part);
    TablePart result;
    std::vector<double> s(last - first);
    for (std::size_t r = first; r < last; ++r) {
      const auto q = geometry->q_squared_and_derivatives(request.hkl[r]);
      // Reflection 0 0 0 has q² = 0 and ends here. The rows left unfilled do not matter, as the
      // whole build then fails.
      if (!std::isfinite(q.value) || !(q.value > 0.0)) {
        result.out_of_range = true;
        return result;
      }
      tables.q_squared[r] = q.value;
      for (std::size_t k = 0; k < 6; ++k) tables.d_q_squared_d_cell[6 * r + k] = q.derivatives[k];
      // s is sin θ/λ = q/2, indexed from the start of the part. For d = 2, q² is 0.25 and s is
      // 0.25.
      s[r - first] = 0.5 * std::sqrt(q.value);
    }
    // After a species error neither scattering object exists, so there is nothing to evaluate.
    if (!species_error) {
      result.scattering = neutron ? neutron_scattering->evaluate(s) : xray_scattering->evaluate(s);
      // The offsets do not depend on s, so the derivatives by s stay as they are. Both lists are
      // read for every site once the real one is not empty, so they must have the same length.
      if (result.scattering && !request.scattering_real_offset.empty()) {
        ScatteringBatch& batch = *result.scattering;
        for (std::size_t r = 0; r < last - first; ++r) {
          for (std::size_t i = 0; i < sites; ++i) {
            batch.scattering_real[r * sites + i] += request.scattering_real_offset[i];
            batch.scattering_imag[r * sites + i] += request.scattering_imag_offset[i];
          }
        }
      }
    }
    // Has to follow the loop above, which fills the q² values read here. The subspan keeps the
    // part to its own rows while others are still being written.
    result.correction = request.correction_model.evaluate(
        std::span<const double>(tables.q_squared).subspan(first, last - first));
    return result;
  });

  // The failures in the order of one pass: a reflection out of range, the
  // species, the scattering values, the correction.
  for (const TablePart& part : evaluated) {
    if (part.out_of_range) {
      return std::unexpected(StructuralPatternError::of(StructuralPatternError::Kind::ReflectionOutOfRange));
    }
  }
  if (species_error) return std::unexpected(StructuralPatternError::scattering(*species_error));
  // A separate loop for each kind of failure: one loop testing all of them would let an early
  // part's scattering error hide a later part's reflection out of range.
  for (const TablePart& part : evaluated) {
    if (!part.scattering) return std::unexpected(StructuralPatternError::scattering(part.scattering.error()));
  }
  for (const TablePart& part : evaluated) {
    if (!part.correction) return std::unexpected(StructuralPatternError::intensity_correction(part.correction.error()));
  }
  // A single part already holds the complete lists, so they are moved instead of copied.
  if (evaluated.size() == 1) {
    tables.scattering = std::move(*evaluated.front().scattering);
    tables.correction = std::move(*evaluated.front().correction);
    return tables;
  }
  ScatteringBatch& scattering = tables.scattering;
  // Each part's batch covers its own reflections only, so the totals are set here for the joined
  // one.
  scattering.point_count = count;
  scattering.site_count = sites;
  scattering.is_neutron = neutron;
  for (auto* list : {&scattering.scattering_real, &scattering.scattering_imag, &scattering.d_scattering_real_d_s,
                     &scattering.d_scattering_imag_d_s}) {
    list->reserve(count * sites);
  }
  IntegratedIntensityCorrection& correction = tables.correction;
  for (auto* list :
       {&correction.correction, &correction.d_correction_d_q_squared, &correction.d_correction_d_wavelength}) {
    list->reserve(count);
  }
  // Appending in part order keeps row r at r · sites. With 200 reflections in two parts of 100 and
  // 5 sites, the second part starts at element 500, which is reflection 100.
  for (const TablePart& part : evaluated) {
    append(scattering.scattering_real, part.scattering->scattering_real);
    append(scattering.scattering_imag, part.scattering->scattering_imag);
    append(scattering.d_scattering_real_d_s, part.scattering->d_scattering_real_d_s);
    append(scattering.d_scattering_imag_d_s, part.scattering->d_scattering_imag_d_s);
    append(correction.correction, part.correction->correction);
    append(correction.d_correction_d_q_squared, part.correction->d_correction_d_q_squared);
    append(correction.d_correction_d_wavelength, part.correction->d_correction_d_wavelength);
  }
  return tables;
}

std::expected<std::shared_ptr<const PreparedTables>, StructuralPatternError> prepared_tables(
    const UnitCell& cell, const StructuralPatternRequest& request, StructuralPreparationCache* cache,
    const execution::ExecutionContext& context) {
  // Without a cache nothing would ever compare the key, so none is built.
  std::optional<PreparationKey> key;
  if (cache) {
    key = PreparationKey::from(cell, request);
    if (auto hit = cache->find(*key)) return hit;
  }
  // Runs outside the cache's lock, so a long build does not block other callers. Two callers
  // missing the same key at once both build and both insert, which costs time and a place but
  // gives equal tables.
  auto built = build_prepared_tables(cell, request, context);
  // A failure is not stored, so the next call with these inputs builds again and reports it anew.
  if (!built) return std::unexpected(built.error());
  auto tables = std::make_shared<const PreparedTables>(std::move(*built));
  // The key is moved from here and must not be used afterwards. The cache and the caller share the
  // same tables.
  if (cache) cache->insert(std::move(*key), tables);
  return tables;
}

}  // namespace velkarinth::engine
