// CIF texts of the lead sulfate tests' own structures: a CsCl-type cubic
// cell, and a one-site orthorhombic cell with the reference cell's edges.
#pragma once

#include <string>
#include <string_view>

namespace velkarinth::validation::test {

// Right angles; each site row is "label type x y z occupancy U_iso" (U_iso
// may be "?").
inline std::string written_cif(std::string_view a, std::string_view b, std::string_view c, std::string_view group,
                               std::string_view site_rows) {
  return "data_written\n_cell_length_a " + std::string(a) + "\n_cell_length_b " + std::string(b) +
         "\n_cell_length_c " + std::string(c) +
         "\n_cell_angle_alpha 90\n_cell_angle_beta 90\n_cell_angle_gamma 90\n_symmetry_space_group_name_H-M '" +
         std::string(group) +
         "'\nloop_\n_atom_site_label\n_atom_site_type_symbol\n_atom_site_fract_x\n_atom_site_fract_y\n"
         "_atom_site_fract_z\n_atom_site_occupancy\n_atom_site_U_iso_or_equiv\n" +
         std::string(site_rows);
}

// Cs with U_iso 0.012, Cl without one.
inline std::string cubic_cif() {
  return written_cif("4.11", "4.11", "4.11", "P m -3 m", "Cs1 Cs 0 0 0 1.0 0.012\nCl1 Cl 0.5 0.5 0.5 1.0 ?\n");
}

inline std::string reference_cell_cif() {
  return written_cif("8.48", "5.398", "6.958", "P m m m", "Pb1 Pb 0 0 0 1.0 0.01\n");
}

}  // namespace velkarinth::validation::test
