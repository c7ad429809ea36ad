/*
 * Looks up scattering species by exact key in two sorted static tables and turns lists of site
 * species into prepared objects that evaluate many s values at once. Preparation resolves each key
 * to a table row and folds repeated rows together, so evaluation works from row pointers and does
 * no string lookups. Both evaluators check the s values first, then the size of the points × sites
 * product, and then fill a zeroed batch. Failures, including caught allocation failures, come back
 * as ScatteringError values.
 */
#include "crystallography/scattering.hpp"
#include "crystallography/quoted_text.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <new>
#include <stdexcept>

namespace velkarinth::crystallography {
namespace {

// Binary search, so the table must stay in ascending byte order of key; an unsorted row could be
// missed. lower_bound gives the first key not less than the wanted one, which may be a different,
// larger key or the end, hence both tests before the pointer into the table is returned.
template <class Row, std::size_t Count>
const Row* find_row(const std::array<Row, Count>& table, std::string_view key) {
  const auto it = std::lower_bound(table.begin(), table.end(), key,
                                   [](const Row& row, std::string_view wanted) { return row.key < wanted; });
  return it != table.end() && it->key == key ? &*it : nullptr;
}

// True means overflow; `product` then holds the wrapped value and must not be used as a size.
bool multiply_overflows(std::size_t a, std::size_t b, std::size_t& product) {
  return __builtin_mul_overflow(a, b, &product);
}

}  // namespace

std::string ScatteringError::message() const {
  switch (kind_) {
    case Kind::UnknownXraySpecies: return fmt::format("unknown X-ray scattering species {}", quoted(key_));
    case Kind::UnknownNeutronSpecies: return fmt::format("unknown neutron scattering species {}", quoted(key_));
    case Kind::EnergyDependentNeutronSpecies:
      return fmt::format("neutron species {} requires an energy-dependent model", quoted(key_));
    case Kind::InvalidScatteringVector:
      return "scattering vector s must be finite and non-negative, and X-ray s must not exceed 6 inverse angstrom";
    case Kind::BatchAllocationOverflow: return "scattering batch allocation overflow";
  }
  // Reached only if kind_ holds no listed enumerator; a new Kind needs its own case above or its
  // message is empty.
  return {};
}

const XrayTableRow* xray_row(std::string_view key) { return find_row(kXrayTable, key); }
const NeutronTableRow* neutron_row(std::string_view key) { return find_row(kNeutronTable, key); }

std::optional<XraySpeciesMetadata> xray_species_metadata(std::string_view key) {
  const XrayTableRow* row = xray_row(key);
  if (row == nullptr) return std::nullopt;
  // The key view comes from the table row, not from the argument, so the result does not depend on
  // the caller's string staying alive.
  return XraySpeciesMetadata{row->key, row->z};
}

std::optional<NeutronTableRow> neutron_species_metadata(std::string_view key) {
  const NeutronTableRow* row = neutron_row(key);
  if (row == nullptr) return std::nullopt;
  return *row;
}

std::array<ScatteringTableProvenance, 2> scattering_table_provenance() {
  return {kXrayTableProvenance, kNeutronTableProvenance};
}

// `total` is used as given and not compared with point_count × site_count, so callers must
// multiply with an overflow check first. A total of 0 gives empty lists.
std::expected<ScatteringBatch, ScatteringError> empty_batch(std::size_t total, std::size_t point_count,
                                                            std::size_t site_count, bool is_neutron) {
  try {
    ScatteringBatch batch;
    batch.scattering_real.assign(total, 0.0);
    batch.scattering_imag.assign(total, 0.0);
    batch.d_scattering_real_d_s.assign(total, 0.0);
    batch.d_scattering_imag_d_s.assign(total, 0.0);
    batch.point_count = point_count;
    batch.site_count = site_count;
    batch.is_neutron = is_neutron;
    return batch;
  } catch (const std::bad_alloc&) {
    return std::unexpected(ScatteringError::out_of_memory());
  } catch (const std::length_error&) {
    // Thrown when `total` exceeds what a vector can hold. The kind matches the bad_alloc case, but
    // is_resource_failure() is true only for that one.
    return std::unexpected(ScatteringError::batch_allocation_overflow());
  }
}

template <class Key>
std::expected<PreparedXrayScattering, ScatteringError> PreparedXrayScattering::create_from(
    std::span<const Key> species) {
  try {
    std::vector<const XrayTableRow*> rows;
    rows.reserve(species.size());
    for (const Key& key : species) {
      const XrayTableRow* row = xray_row(key);
      if (row == nullptr) return std::unexpected(ScatteringError::unknown_xray_species(key));
      rows.push_back(row);
    }
    // The qualifier is needed because the member unique_rows() hides the free template, and the
    // explicit row type lets the vector convert to a span. Species O2-, Ni, O2- give two rows and
    // site_rows 0, 1, 0.
    return PreparedXrayScattering(crystallography::unique_rows<XrayTableRow>(rows));
  } catch (const std::bad_alloc&) {
    return std::unexpected(ScatteringError::out_of_memory());
  }
}

std::expected<PreparedXrayScattering, ScatteringError> PreparedXrayScattering::create(
    std::span<const std::string> species) {
  return create_from(species);
}

std::expected<PreparedXrayScattering, ScatteringError> PreparedXrayScattering::create(
    std::span<const std::string_view> species) {
  return create_from(species);
}

// All points are checked before anything is allocated, so one bad s fails the whole call with no
// partial batch. Both ends of the range, 0 and 6, are accepted.
std::expected<ScatteringBatch, ScatteringError> PreparedXrayScattering::evaluate(
    std::span<const double> s_inverse_angstrom) const {
  for (const double s : s_inverse_angstrom) {
    // Comparisons with NaN are false; infinity exceeds 6.
    if (!(s >= 0.0 && s <= 6.0)) return std::unexpected(ScatteringError::invalid_scattering_vector());
  }
  const std::size_t points = s_inverse_angstrom.size();
  const std::size_t sites = site_count();
  std::size_t total = 0;
  // A wrapped total would size the lists too small for the writes below; once this passes, p *
  // sites + j stays below total.
  if (multiply_overflows(points, sites, total)) {
    return std::unexpected(ScatteringError::batch_allocation_overflow());
  }
  auto batch = empty_batch(total, points, sites, false);
  if (!batch) return batch;
  try {
    const auto& rows = rows_.rows;
    // Scratch per distinct row, reused for each point: 100 sites of 2 species cost 10 exponentials
    // per point instead of 500.
    std::vector<double> value(rows.size());
    std::vector<double> slope(rows.size());
    for (std::size_t p = 0; p < points; ++p) {
      const double s = s_inverse_angstrom[p];
      const double x = s * s;
      for (std::size_t u = 0; u < rows.size(); ++u) {
        const XrayTableRow& row = *rows[u];
        std::array<double, 5> e;
        for (std::size_t k = 0; k < 5; ++k) e[k] = std::exp(-row.b[k] * x);
        // Floating-point sums depend on their order; regrouping these terms or moving c can change
        // the last bits of the result.
        value[u] = row.a[0] * e[0] + row.c + row.a[1] * e[1] + row.a[2] * e[2] + row.a[3] * e[3] + row.a[4] * e[4];
        // The derivative of a·exp(-b·s²) is -2s·b·a·exp(-b·s²), with the common -2s taken out and
        // c dropping away. One term with a = 2, b = 1 at s = 1 contributes 2·0.3679·(-2) ≈ -1.472;
        // at s = 0 the slope is zero.
        slope[u] = (row.b[0] * row.a[0] * e[0] + row.b[1] * row.a[1] * e[1] + row.b[2] * row.a[2] * e[2] +
                    row.b[3] * row.a[3] * e[3] + row.b[4] * row.a[4] * e[4]) *
                   (-2.0 * s);
      }
      // Copies the per-row results out to the sites: with 3 sites, point 2 and site 1 land at
      // index 7. The imaginary lists keep their zeros from empty_batch.
      for (std::size_t j = 0; j < sites; ++j) {
        const std::size_t u = rows_.site_rows[j];
        batch->scattering_real[p * sites + j] = value[u];
        batch->d_scattering_real_d_s[p * sites + j] = slope[u];
      }
    }
  } catch (const std::bad_alloc&) {
    return std::unexpected(ScatteringError::out_of_memory());
  }
  return batch;
}

template <class Key>
std::expected<PreparedNeutronScattering, ScatteringError> PreparedNeutronScattering::create_from(
    std::span<const Key> species) {
  try {
    std::vector<const NeutronTableRow*> rows;
    rows.reserve(species.size());
    for (const Key& key : species) {
      const NeutronTableRow* row = neutron_row(key);
      if (row == nullptr) return std::unexpected(ScatteringError::unknown_neutron_species(key));
      // Refused here because evaluate() uses b_coh_fm as a constant for every s;
      // neutron_species_metadata() still returns such rows.
      if (row->energy_dependent) return std::unexpected(ScatteringError::energy_dependent_neutron_species(key));
      rows.push_back(row);
    }
    return PreparedNeutronScattering(crystallography::unique_rows<NeutronTableRow>(rows));
  } catch (const std::bad_alloc&) {
    return std::unexpected(ScatteringError::out_of_memory());
  }
}

std::expected<PreparedNeutronScattering, ScatteringError> PreparedNeutronScattering::create(
    std::span<const std::string> species) {
  return create_from(species);
}

std::expected<PreparedNeutronScattering, ScatteringError> PreparedNeutronScattering::create(
    std::span<const std::string_view> species) {
  return create_from(species);
}

std::expected<ScatteringBatch, ScatteringError> PreparedNeutronScattering::evaluate(
    std::span<const double> s_inverse_angstrom) const {
  for (const double s : s_inverse_angstrom) {
    // With no upper limit on s, infinity would pass the first comparison and needs its own test;
    // NaN fails both.
    if (!(s >= 0.0 && std::isfinite(s))) return std::unexpected(ScatteringError::invalid_scattering_vector());
  }
  const std::size_t points = s_inverse_angstrom.size();
  const std::size_t sites = site_count();
  std::size_t total = 0;
  if (multiply_overflows(points, sites, total)) {
    return std::unexpected(ScatteringError::batch_allocation_overflow());
  }
  auto batch = empty_batch(total, points, sites, true);
  if (!batch) return batch;
  // Only the real part is written. The values do not vary with s, so the zeros already in the
  // derivative lists are the correct slopes. Nothing here allocates, so no try block is needed.
  for (std::size_t p = 0; p < points; ++p) {
    for (std::size_t j = 0; j < sites; ++j) {
      batch->scattering_real[p * sites + j] = rows_.rows[rows_.site_rows[j]]->b_coh_fm;
    }
  }
  return batch;
}

}  // namespace velkarinth::crystallography
