// An imported atom site and its anisotropic displacement, each value with
// its standard uncertainty where the file gives one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velkarinth::io {

// 8π², B = 8π²·U.
inline constexpr double kEightPiSquared = 78.95683520871486;

enum class CifDisplacementConvention { UCif, BCif };

// "U_cif" or "B_cif".
std::string_view convention_name(CifDisplacementConvention convention);

struct CifAnisotropicDisplacement {
  // U11, U22, U33, U23, U13, U12 in Å² (B values divided by 8π²).
  std::array<double, 6> u_cif_angstrom2{};
  std::array<std::optional<double>, 6> standard_uncertainty{};
  CifDisplacementConvention source_convention = CifDisplacementConvention::UCif;

  bool operator==(const CifAnisotropicDisplacement&) const = default;
};

struct CifAtomSite {
  std::string site_id;       // the label, or "O1#2" for its second occurrence
  std::string source_label;  // the label as written
  std::string type_symbol;   // the type text used (written or inferred from the label)
  std::string element_symbol;  // "Fe"; H for deuterium and tritium
  std::array<double, 3> fractional_xyz{};
  std::array<std::optional<double>, 3> fractional_xyz_standard_uncertainty{};  // absent from Cartesian values
  double occupancy = 1.0;
  std::optional<double> occupancy_standard_uncertainty;
  std::optional<double> u_iso_angstrom2;
  std::optional<double> u_iso_standard_uncertainty;
  std::optional<CifAnisotropicDisplacement> anisotropic_displacement;
  std::optional<std::int32_t> charge;
  std::optional<std::uint32_t> isotope;  // mass number; 2 for D, 3 for T
  std::optional<std::string> disorder_group;

  bool operator==(const CifAtomSite&) const = default;
};

}  // namespace velkarinth::io
