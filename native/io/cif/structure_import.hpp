// CIF structure import: CIF text or a CIF file to one crystal structure —
// the input bounded, one block selected, unsupported structure kinds refused
// or reported, the cell with its standard uncertainties, the space group,
// the cell checked against the symmetry (and adjusted to it where only its
// rounding misses it), the atom sites, a name, metadata, a stable identifier
// and the diagnostics of the read.
#pragma once

#include <array>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crystallography/space_group.hpp"
#include "io/cif/atom_site.hpp"
#include "io/cif/cell.hpp"
#include "io/cif/diagnostic.hpp"
#include "io/cif/document.hpp"
#include "io/cif/io_error.hpp"
#include "io/cif/read_limits.hpp"

namespace velkarinth::io {

struct CifStructureSource {
  std::string format = "CIF";
  std::string block_name;
  std::string backend = "velkarinth-native";
  std::string backend_version = "0.7.0";
  std::optional<std::filesystem::path> path;  // the path given to read_cif_file
};

struct CifStructure {
  std::string structure_id;  // stable_structure_id(block name)
  std::string name;          // the first name tag's text, else the block name
  std::array<double, 6> cell{};  // a, b, c (Å), alpha, beta, gamma (degrees)
  std::array<std::optional<double>, 6> cell_standard_uncertainties{};
  crystallography::SpaceGroup space_group;
  std::vector<CifAtomSite> sites;
  CifStructureSource source;
  CifDiagnostics diagnostics;
  std::map<std::string, std::string> metadata;  // space-group and chemical keys
};

struct CifReadResult {
  CifStructure structure;
  CifDiagnostics diagnostics;  // the same list as structure.diagnostics
  std::string block_name;
  std::vector<std::string> block_names;  // every block of the document, in order
};

// block: the name of the block to read (exact); none lets the reader choose.
std::expected<CifReadResult, CifIoError> parse_cif_text(std::string_view text, std::optional<std::string_view> block,
                                                        bool strict, const CifReadLimits& limits);

// Reads at most max_bytes + 1 bytes of the file, whatever size the file
// system reports, so an oversized input is refused without reading it whole.
std::expected<CifReadResult, CifIoError> read_cif_file(const std::filesystem::path& path,
                                                       std::optional<std::string_view> block, bool strict,
                                                       const CifReadLimits& limits);

// The bytes of the file at `path`, already in memory: the file form's
// limits, UTF-8 check and messages, and `path` as the source.
std::expected<CifReadResult, CifIoError> read_cif_bytes(std::string_view bytes, const std::filesystem::path& path,
                                                        std::optional<std::string_view> block, bool strict,
                                                        const CifReadLimits& limits);

// The name trimmed, every character other than ASCII letters, digits, '-',
// '.' and '_' replaced by '_', leading and trailing '_' removed; "structure"
// when nothing is left. Fe2O3(alpha) gives Fe2O3_alpha.
std::string stable_structure_id(std::string_view name);

// Magnetic, modulated and macromolecular tags: strict refuses the first kind
// found, lenient warns about each kind.
std::expected<void, CifIoError> check_unsupported_features(const CifBlock& block, CifDiagnostics& diagnostics,
                                                           bool strict);

}  // namespace velkarinth::io
