// The two embedded scattering tables: X-ray form-factor coefficients
// (Waasmaier-Kirfel, five Gaussians plus a constant) and bound coherent
// neutron scattering lengths, both sorted by key in byte order, with where
// they come from. The data live in the generated scattering_tables.cpp.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velkarinth::crystallography {

// f(s) = sum_k a[k]·exp(-b[k]·s²) + c, s = sin θ/λ in Å⁻¹; a and c in
// electrons, b in Å².
struct XrayTableRow {
  std::string_view key;  // element, or ion as element, charge digit, sign ("O2-")
  std::uint8_t z;
  std::array<double, 5> a;
  std::array<double, 5> b;
  double c;
};

struct NeutronTableRow {
  std::string_view key;  // element ("Ni") or isotope ("Ni-58")
  std::uint8_t z;
  std::optional<std::uint16_t> mass_number;  // isotope rows only
  double b_coh_fm;                           // real part, femtometres
  std::optional<double> uncertainty_fm;
  bool energy_dependent;
  // For an element known only through isotopes: the isotope whose values
  // the element row carries.
  std::optional<std::string_view> alias;
};

// Identifies one generated table: label, SHA-1 of the source data as read,
// SHA-256 and FNV-1a 64 of the table's canonical text, row count (see
// tools/generate_scattering_tables.py for the exact texts).
struct ScatteringTableProvenance {
  std::string_view label;
  std::string_view identifier;
  std::string_view digest;
  std::uint64_t fingerprint;
  std::size_t row_count;
};

inline constexpr std::size_t kXrayTableRows = 211;
inline constexpr std::size_t kNeutronTableRows = 367;

extern const std::array<XrayTableRow, kXrayTableRows> kXrayTable;
extern const std::array<NeutronTableRow, kNeutronTableRows> kNeutronTable;
extern const ScatteringTableProvenance kXrayTableProvenance;
extern const ScatteringTableProvenance kNeutronTableProvenance;

}  // namespace velkarinth::crystallography
