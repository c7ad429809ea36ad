// Reading the atom sites of a CIF block: labels, types, fractional or
// Cartesian coordinates, occupancy, isotropic U or B and, joined by label,
// anisotropic U or B. Strict mode refuses every doubtful site; lenient mode
// skips or repairs it and records a warning.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <vector>

#include "io/cif/atom_site.hpp"
#include "io/cif/diagnostic.hpp"
#include "io/cif/document.hpp"
#include "io/cif/io_error.hpp"

namespace velkarinth::io {

// cell: a, b, c (Å), alpha, beta, gamma (degrees) as read by the import.
std::expected<std::vector<CifAtomSite>, CifIoError> parse_sites(const CifBlock& block, const std::array<double, 6>& cell,
                                                                CifDiagnostics& diagnostics, bool strict,
                                                                std::size_t max_atom_sites);

}  // namespace velkarinth::io
