#include "engine/preparation_cache.hpp"

#include <cmath>
#include <optional>

namespace velkarinth::engine {

using crystallography::UnitCell;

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
  const UnitCell& p = a.cell;
  const UnitCell& q = b.cell;
  return p.a_angstrom == q.a_angstrom && p.b_angstrom == q.b_angstrom && p.c_angstrom == q.c_angstrom &&
         p.alpha_deg == q.alpha_deg && p.beta_deg == q.beta_deg && p.gamma_deg == q.gamma_deg && a.hkl == b.hkl &&
         a.scattering_species == b.scattering_species && a.scattering_real_offset == b.scattering_real_offset &&
         a.scattering_imag_offset == b.scattering_imag_offset && a.scattering_model == b.scattering_model &&
         a.correction_model == b.correction_model;
}

std::shared_ptr<const PreparedTables> StructuralPreparationCache::find(const PreparationKey& key) const {
  const std::lock_guard lock(mutex_);
  for (const auto& [entry_key, tables] : entries_) {
    if (entry_key == key) return tables;
  }
  return nullptr;
}

void StructuralPreparationCache::insert(PreparationKey key, std::shared_ptr<const PreparedTables> tables) {
  const std::lock_guard lock(mutex_);
  if (entries_.size() >= kCapacity) entries_.pop_front();
  entries_.emplace_back(std::move(key), std::move(tables));
}

std::size_t StructuralPreparationCache::size() const {
  const std::lock_guard lock(mutex_);
  return entries_.size();
}

std::expected<PreparedTables, StructuralPatternError> build_prepared_tables(const UnitCell& cell,
                                                                            const StructuralPatternRequest& request) {
  const auto geometry = cell.geometry();
  if (!geometry) return std::unexpected(StructuralPatternError::cell(geometry.error()));
  const std::size_t count = request.hkl.size();
  PreparedTables tables;
  tables.q_squared.resize(count);
  tables.d_q_squared_d_cell.resize(6 * count);
  std::vector<double> s(count);
  for (std::size_t r = 0; r < count; ++r) {
    const auto q = geometry->q_squared_and_derivatives(request.hkl[r]);
    if (!std::isfinite(q.value) || !(q.value > 0.0)) {
      return std::unexpected(StructuralPatternError::of(StructuralPatternError::Kind::ReflectionOutOfRange));
    }
    tables.q_squared[r] = q.value;
    for (std::size_t k = 0; k < 6; ++k) tables.d_q_squared_d_cell[6 * r + k] = q.derivatives[k];
    s[r] = 0.5 * std::sqrt(q.value);
  }

  std::expected<crystallography::ScatteringBatch, crystallography::ScatteringError> batch =
      std::unexpected(crystallography::ScatteringError::batch_allocation_overflow());
  if (request.scattering_model == ScatteringModel::neutron_nuclear) {
    const auto prepared = crystallography::PreparedNeutronScattering::create(request.scattering_species);
    if (!prepared) return std::unexpected(StructuralPatternError::scattering(prepared.error()));
    batch = prepared->evaluate(s);
  } else {
    const auto prepared = crystallography::PreparedXrayScattering::create(request.scattering_species);
    if (!prepared) return std::unexpected(StructuralPatternError::scattering(prepared.error()));
    batch = prepared->evaluate(s);
  }
  if (!batch) return std::unexpected(StructuralPatternError::scattering(batch.error()));
  tables.scattering = std::move(*batch);
  const std::size_t sites = request.scattering_species.size();
  if (!request.scattering_real_offset.empty()) {
    for (std::size_t r = 0; r < count; ++r) {
      for (std::size_t i = 0; i < sites; ++i) {
        tables.scattering.scattering_real[r * sites + i] += request.scattering_real_offset[i];
        tables.scattering.scattering_imag[r * sites + i] += request.scattering_imag_offset[i];
      }
    }
  }
  auto correction = request.correction_model.evaluate(tables.q_squared);
  if (!correction) return std::unexpected(StructuralPatternError::intensity_correction(correction.error()));
  tables.correction = std::move(*correction);
  return tables;
}

std::expected<std::shared_ptr<const PreparedTables>, StructuralPatternError> prepared_tables(
    const UnitCell& cell, const StructuralPatternRequest& request, StructuralPreparationCache* cache) {
  // Without a cache nothing would ever compare the key, so none is built.
  std::optional<PreparationKey> key;
  if (cache) {
    key = PreparationKey::from(cell, request);
    if (auto hit = cache->find(*key)) return hit;
  }
  auto built = build_prepared_tables(cell, request);
  if (!built) return std::unexpected(built.error());
  auto tables = std::make_shared<const PreparedTables>(std::move(*built));
  if (cache) cache->insert(std::move(*key), tables);
  return tables;
}

}  // namespace velkarinth::engine
