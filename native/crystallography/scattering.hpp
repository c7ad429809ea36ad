// Scattering lookups and prepared scattering: exact-key lookups in the
// embedded X-ray and neutron tables, and prepared per-site scattering that
// resolves species once and evaluates f(s) (X-ray) or b_coh (neutron) with
// df/ds for many s = sin θ/λ values in one point-major batch.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crystallography/scattering_error.hpp"
#include "crystallography/scattering_tables.hpp"

namespace velkarinth::crystallography {

// Exact, case-sensitive lookups; nothing for an unknown key.
const XrayTableRow* xray_row(std::string_view key);
const NeutronTableRow* neutron_row(std::string_view key);

struct XraySpeciesMetadata {
  std::string_view key;
  std::uint8_t z;
};
std::optional<XraySpeciesMetadata> xray_species_metadata(std::string_view key);
// The whole row; energy-dependent rows are reported, not refused.
std::optional<NeutronTableRow> neutron_species_metadata(std::string_view key);

// X-ray first, then neutron.
std::array<ScatteringTableProvenance, 2> scattering_table_provenance();

// P points × N sites, point-major: entry p·N + j is point p, site j.
struct ScatteringBatch {
  std::vector<double> scattering_real;
  std::vector<double> scattering_imag;
  std::vector<double> d_scattering_real_d_s;
  std::vector<double> d_scattering_imag_d_s;
  std::size_t point_count = 0;
  std::size_t site_count = 0;
  bool is_neutron = false;
};

// Four zero-filled lists of `total` doubles; an allocation failure is
// BatchAllocationOverflow.
std::expected<ScatteringBatch, ScatteringError> empty_batch(std::size_t total, std::size_t point_count,
                                                            std::size_t site_count, bool is_neutron);

// Each distinct row once, in the order of first appearance, and per site its
// position in that list.
template <class Row>
struct UniqueRows {
  std::vector<const Row*> rows;
  std::vector<std::size_t> site_rows;
};

template <class Row>
UniqueRows<Row> unique_rows(std::span<const Row* const> site_rows) {
  UniqueRows<Row> result;
  result.site_rows.reserve(site_rows.size());
  for (const Row* row : site_rows) {
    std::size_t index = 0;
    while (index < result.rows.size() && result.rows[index] != row) ++index;
    if (index == result.rows.size()) result.rows.push_back(row);
    result.site_rows.push_back(index);
  }
  return result;
}

class PreparedXrayScattering {
 public:
  // One key per site; the first unknown key in site order fails.
  static std::expected<PreparedXrayScattering, ScatteringError> create(std::span<const std::string> species);
  static std::expected<PreparedXrayScattering, ScatteringError> create(std::span<const std::string_view> species);

  // s in Å⁻¹, each finite and within [0, 6].
  std::expected<ScatteringBatch, ScatteringError> evaluate(std::span<const double> s_inverse_angstrom) const;

  const std::vector<const XrayTableRow*>& unique_rows() const { return rows_.rows; }
  const std::vector<std::size_t>& site_rows() const { return rows_.site_rows; }
  std::size_t site_count() const { return rows_.site_rows.size(); }
  std::size_t unique_species_count() const { return rows_.rows.size(); }

 private:
  explicit PreparedXrayScattering(UniqueRows<XrayTableRow> rows) : rows_(std::move(rows)) {}
  template <class Key>
  static std::expected<PreparedXrayScattering, ScatteringError> create_from(std::span<const Key> species);
  UniqueRows<XrayTableRow> rows_;
};

class PreparedNeutronScattering {
 public:
  // One key per site; an unknown or energy-dependent key fails, the first
  // failing site deciding.
  static std::expected<PreparedNeutronScattering, ScatteringError> create(std::span<const std::string> species);
  static std::expected<PreparedNeutronScattering, ScatteringError> create(
      std::span<const std::string_view> species);

  // s in Å⁻¹, each finite and not negative; b_coh does not depend on s.
  std::expected<ScatteringBatch, ScatteringError> evaluate(std::span<const double> s_inverse_angstrom) const;

  const std::vector<const NeutronTableRow*>& unique_rows() const { return rows_.rows; }
  const std::vector<std::size_t>& site_rows() const { return rows_.site_rows; }
  std::size_t site_count() const { return rows_.site_rows.size(); }
  std::size_t unique_species_count() const { return rows_.rows.size(); }

 private:
  explicit PreparedNeutronScattering(UniqueRows<NeutronTableRow> rows) : rows_(std::move(rows)) {}
  template <class Key>
  static std::expected<PreparedNeutronScattering, ScatteringError> create_from(std::span<const Key> species);
  UniqueRows<NeutronTableRow> rows_;
};

}  // namespace velkarinth::crystallography
