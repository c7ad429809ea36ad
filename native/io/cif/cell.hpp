// The cell of a CIF block: its six parameters with their standard
// uncertainties and written precision, the check of the cell against the
// space group's metric, and the adjustment of a cell rounded in its last
// digits to the nearest cell that meets that metric exactly.
#pragma once

#include <array>
#include <expected>
#include <optional>

#include "crystallography/space_group.hpp"
#include "io/cif/diagnostic.hpp"
#include "io/cif/document.hpp"
#include "io/cif/io_error.hpp"

namespace velkarinth::io {

struct CifCell {
  std::array<double, 6> values{};  // a, b, c (Å), alpha, beta, gamma (degrees)
  std::array<std::optional<double>, 6> standard_uncertainties{};
  std::array<double, 6> last_digit_units{1.0, 1.0, 1.0, 1.0, 1.0, 1.0};  // of each value as written
};

// The six cell parameters, each read strictly whatever the mode; the dotted
// and underscore forms must agree.
std::expected<CifCell, CifIoError> parse_cell(const CifBlock& block, CifDiagnostics& diagnostics, bool strict);

// Each metric-constraint row r of the group must give r·G ≈ 0 for the
// direct metric G of the cell: within 1e-10 of max|G| (at least 1).
std::expected<void, CifIoError> validate_cell_metric(const std::array<double, 6>& cell,
                                                     const crystallography::SpaceGroup& space_group);

// The cell as the space group allows it. A cell that meets the metric is
// returned as it is. One that misses it only by its rounding, each parameter
// within three of its standard uncertainties of the nearest allowed cell (or,
// without one, within 5 in its last written digit), becomes that cell, with
// a "cell_adjusted_to_symmetry" warning in both modes: lengths and angles
// the group ties averaged (weighted by 1/su² when each of them has one),
// angles it fixes set exactly. Any other cell keeps validate_cell_metric's
// error.
std::expected<CifCell, CifIoError> adjust_cell_to_symmetry(const CifCell& cell,
                                                           const crystallography::SpaceGroup& space_group,
                                                           CifDiagnostics& diagnostics);

// Whether the cell has rhombohedral axes within the same allowance: a = b = c
// and alpha = beta = gamma, not all of them 90 degrees.
bool is_rhombohedral_cell(const CifCell& cell);

}  // namespace velkarinth::io
