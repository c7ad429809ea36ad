// The space group of a CIF block from its four kinds of definition, in
// precedence order: explicit operations, Hall symbol, Hermann-Mauguin symbol,
// International Tables number. Definitions present must resolve and agree;
// a block with none is read as P1 with a warning. The Hermann-Mauguin tags
// hold Hermann-Mauguin symbols only, never Hall symbols.
#pragma once

#include <expected>
#include <map>
#include <string>

#include "crystallography/space_group.hpp"
#include "io/cif/cell.hpp"
#include "io/cif/diagnostic.hpp"
#include "io/cif/document.hpp"
#include "io/cif/io_error.hpp"

namespace velkarinth::io {

struct CifSpaceGroup {
  crystallography::SpaceGroup space_group;
  // "symmetry_source" (the chosen definition's label or "assumed_p1") and
  // "space_group_hall", "space_group_hm", "space_group_number" for each text
  // read, valid or not.
  std::map<std::string, std::string> metadata;
};

// The cell chooses the axes of an R symbol written without them.
std::expected<CifSpaceGroup, CifIoError> parse_space_group(const CifBlock& block, const CifCell& cell,
                                                           CifDiagnostics& diagnostics, bool strict);

}  // namespace velkarinth::io
