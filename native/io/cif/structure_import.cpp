/*
 * Turns CIF text, bytes or a file into one CifStructure. The three entry points bound the input
 * and lead to parse_cif_text_inner, which selects a block and runs the steps in an order they
 * depend on: the cell helps to read the space group, the group then adjusts the cell, and the
 * sites are parsed against the adjusted cell. One diagnostics list is passed through the steps and
 * gathers their warnings in that order. Failures travel as CifIoError values, and the entry points
 * turn std::bad_alloc into one too.
 */
#include "io/cif/structure_import.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <new>
#include <set>

#include "io/bounded_file.hpp"
#include "io/cif/atom_sites.hpp"
#include "io/cif/number.hpp"
#include "io/cif/space_group_definition.hpp"
#include "io/cif/syntax.hpp"
#include "io/cif/text.hpp"
#include "io/text_scan.hpp"

namespace velkarinth::io {

namespace {

constexpr std::string_view kNameTags[] = {"_chemical_name_common", "_chemical.name_common",
                                          "_chemical_formula_structural", "_chemical_formula_sum", "_pd_phase_name"};

// Pairs a key of CifStructure::metadata with the two tag spellings its text is taken from.
struct MetadataTags {
  std::string_view key;
  std::string_view tags[2];
};

// The values are copied as text and not parsed, so a formula weight stays a string. A tag that is
// not found leaves its key out of the map.
constexpr MetadataTags kMetadataTags[] = {
    {"chemical_formula_sum", {"_chemical_formula_sum", "_chemical.formula_sum"}},
    {"chemical_formula_structural", {"_chemical_formula_structural", "_chemical.formula_structural"}},
    {"formula_units_per_cell", {"_cell_formula_units_z", "_cell.formula_units_z"}},
    {"formula_mass_g_mol", {"_chemical_formula_weight", "_chemical.formula_weight"}},
    {"radiation_wavelength", {"_diffrn_radiation_wavelength", "_diffrn_radiation.wavelength"}},
};

// All three prefixes have to be filled in: an empty string_view is a prefix of every tag, so a
// spare slot would make each block match the kind.
struct UnsupportedKind {
  std::string_view kind;
  std::string_view prefixes[3];
};

// The order matters in strict mode, where the first kind that matches is the one reported.
constexpr UnsupportedKind kUnsupportedKinds[] = {
    {"magnetic", {"_atom_site_moment", "_space_group_symop_magn", "_space_group_magn"}},
    {"modulated", {"_cell_wave_vector", "_atom_site_fourier", "_space_group_symop_ssg"}},
    {"macromolecular", {"_entity_poly", "_pdbx_", "_atom_site.label_asym_id"}},
};


// The error value that the entry points return in place of a std::bad_alloc.
CifIoError out_of_memory() {
  return CifIoError::io(std::make_error_code(std::errc::not_enough_memory), "memory allocation failed");
}

// The pointer returned points into document, which must outlive it. If two blocks share the
// requested name, the first is taken. Without a name the document must hold at least one block,
// because front() is used.
std::expected<const CifBlock*, CifIoError> select_block(const CifDocument& document,
                                                        std::optional<std::string_view> name, bool strict,
                                                        CifDiagnostics& diagnostics) {
  if (name) {
    for (const CifBlock& block : document.blocks) {
      if (block.name == *name) return &block;
    }
    return std::unexpected(import_error(fmt::format("CIF block {} was not found", quoted(*name))));
  }
  if (document.blocks.size() == 1) return &document.blocks.front();
  if (strict) return std::unexpected(import_error("multi-block CIF requires an explicit block in strict mode"));
  diagnostics.push_back(CifDiagnostic::warning(
      "multiple_blocks_first_selected",
      fmt::format("selected first of {} CIF blocks: {}", document.blocks.size(), document.blocks.front().name)));
  return &document.blocks.front();
}

// The block chosen below is a reference into the local document, so what the result keeps of it,
// such as its name, is copied.
std::expected<CifReadResult, CifIoError> parse_cif_text_inner(std::string_view text,
                                                              std::optional<std::filesystem::path> source_path,
                                                              std::optional<std::string_view> block_name, bool strict,
                                                              const CifReadLimits& limits) {
  // The file and bytes forms have made this check already; it is needed here for parse_cif_text,
  // which makes none of its own.
  if (!limits.all_positive()) return std::unexpected(CifIoError::invalid_limits());
  if (text.size() > limits.max_bytes) return std::unexpected(CifIoError::input_too_large(text.size(), limits.max_bytes));
  // A byte-order mark (U+FEFF) that an editor wrote before the text counts
  // toward the size, as the powder readers count it, and is skipped.
  text = without_byte_order_mark(text);
  auto document = parse_document(text, limits);
  if (!document) return std::unexpected(std::move(document.error()));

  std::vector<std::string> block_names;
  block_names.reserve(document->blocks.size());
  for (const CifBlock& block : document->blocks) block_names.push_back(block.name);
  CifDiagnostics diagnostics;
  auto selected = select_block(*document, block_name, strict, diagnostics);
  if (!selected) return std::unexpected(std::move(selected.error()));
  const CifBlock& block = **selected;

  // Runs before the numbers are parsed, so strict mode names the unsupported kind and not some
  // later error it may lead to. Lenient mode goes on and reads the block as an ordinary structure.
  if (auto checked = check_unsupported_features(block, diagnostics, strict); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  auto cell = parse_cell(block, diagnostics, strict);
  if (!cell) return std::unexpected(std::move(cell.error()));
  auto space_group = parse_space_group(block, *cell, diagnostics, strict);
  if (!space_group) return std::unexpected(std::move(space_group.error()));
  auto adjusted = adjust_cell_to_symmetry(*cell, space_group->space_group, diagnostics);
  if (!adjusted) return std::unexpected(std::move(adjusted.error()));
  // The adjusted cell replaces the parsed one before the sites are read, so the sites and the
  // finished structure share the same cell values.
  cell = std::move(*adjusted);
  auto sites = parse_sites(block, cell->values, diagnostics, strict, limits.max_atom_sites);
  if (!sites) return std::unexpected(std::move(sites.error()));

  const auto name = first_tag_text(block, kNameTags);
  // Takes the space-group keys over as the start of the map. The group itself is a separate member
  // and is moved out further down.
  std::map<std::string, std::string> metadata = std::move(space_group->metadata);
  for (const MetadataTags& entry : kMetadataTags) {
    if (const auto found = first_tag_text(block, entry.tags)) metadata[std::string(entry.key)] = std::string(found->text);
  }
  CifStructureSource source;
  source.block_name = block.name;
  source.path = std::move(source_path);
  // The diagnostics are copied here, not moved, because the return statement below moves the same
  // list into the result.
  CifStructure structure{
      .structure_id = stable_structure_id(block.name),
      .name = name ? std::string(name->text) : block.name,
      .cell = cell->values,
      .cell_standard_uncertainties = cell->standard_uncertainties,
      .space_group = std::move(space_group->space_group),
      .sites = std::move(*sites),
      .source = std::move(source),
      .diagnostics = diagnostics,
      .metadata = std::move(metadata),
  };
  return CifReadResult{std::move(structure), std::move(diagnostics), block.name, std::move(block_names)};
}

CifIoError os_error(int error_number) {
  const std::error_code code(error_number, std::system_category());
  return CifIoError::io(code, code.message());
}

CifIoError invalid_utf8() {
  return CifIoError::io(std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8");
}

// A file that opened as no regular file: EISDIR for a directory, EINVAL
// (the path names nothing a reader reads) for a FIFO, device or socket.
CifIoError open_error(const OsError& error) {
  // An error that carries no number is reported as EIO, so the caller still gets an error code.
  if (!error.is_not_regular_file()) return os_error(error.code().value_or(EIO));
  return CifIoError::io(std::error_code(error.code().value_or(EINVAL), std::system_category()), error.message());
}

// Reads at most limit + 1 bytes: enough to tell that the file is too large.
std::expected<std::string, CifIoError> read_bounded(const std::filesystem::path& path, std::size_t limit) {
  auto opened = open_regular_file(path);
  if (!opened) return std::unexpected(open_error(opened.error()));
  // The descriptor is borrowed from opened, which has to stay in scope until the last read.
  const int fd = opened->descriptor.get();
  // A negative size is raised to 0 first; converted to the unsigned type it would become huge and
  // be refused as too large.
  const auto size = static_cast<std::uintmax_t>(std::max<off_t>(opened->status.st_size, 0));
  // Refuses on the reported size before reading anything. The loop below still counts, because
  // that size may be 0 or out of date.
  if (size > limit) return std::unexpected(CifIoError::input_too_large(static_cast<std::size_t>(size), limit));
  std::string content;
  constexpr std::size_t kChunk = 1 << 16;
  while (content.size() <= limit) {
    // With a limit of 100000 the first request is for 65536 bytes and the second for 34465, which
    // makes 100001 at most. That one extra byte ends the loop and shows that the file is too
    // large.
    const std::size_t wanted = std::min(kChunk, limit - content.size() + 1);
    const std::size_t old_size = content.size();
    content.resize(old_size + wanted);
    const ssize_t got = ::read(fd, content.data() + old_size, wanted);
    if (got < 0) {
      if (errno == EINTR) {
        // Drops the part that was added for this read; otherwise its zero bytes would stay in the
        // content when the read is tried again.
        content.resize(old_size);
        continue;
      }
      return std::unexpected(os_error(errno));
    }
    // A read may return fewer bytes than asked for, so the unfilled tail is cut off. A count of 0
    // means the end of the file.
    content.resize(old_size + static_cast<std::size_t>(got));
    if (got == 0) break;
  }
  if (content.size() > limit) {
    // A file that grew, or one that reports no size (as /proc's do): the
    // size seen is at least this.
    const std::size_t seen = std::max<std::size_t>(static_cast<std::size_t>(size), content.size());
    return std::unexpected(CifIoError::input_too_large(seen, limit));
  }
  return content;
}

}  // namespace

// Takes the text as it is given: the UTF-8 check belongs to the file and bytes forms. The source
// path stays empty.
std::expected<CifReadResult, CifIoError> parse_cif_text(std::string_view text, std::optional<std::string_view> block,
                                                        bool strict, const CifReadLimits& limits) {
  try {
    return parse_cif_text_inner(text, std::nullopt, block, strict, limits);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  }
}

std::expected<CifReadResult, CifIoError> read_cif_file(const std::filesystem::path& path,
                                                       std::optional<std::string_view> block, bool strict,
                                                       const CifReadLimits& limits) {
  try {
    // Checked before the file is opened, since max_bytes is what bounds the read.
    if (!limits.all_positive()) return std::unexpected(CifIoError::invalid_limits());
    auto text = read_bounded(path, limits.max_bytes);
    if (!text) return std::unexpected(std::move(text.error()));
    if (!is_valid_utf8(*text)) return std::unexpected(invalid_utf8());
    return parse_cif_text_inner(*text, path, block, strict, limits);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  }
}

std::expected<CifReadResult, CifIoError> read_cif_bytes(std::string_view bytes, const std::filesystem::path& path,
                                                        std::optional<std::string_view> block, bool strict,
                                                        const CifReadLimits& limits) {
  try {
    if (!limits.all_positive()) return std::unexpected(CifIoError::invalid_limits());
    // Tested ahead of the UTF-8 check, so oversized input is not scanned and gives the same error
    // as in the file form, even if it is also invalid UTF-8.
    if (bytes.size() > limits.max_bytes) return std::unexpected(CifIoError::input_too_large(bytes.size(), limits.max_bytes));
    if (!is_valid_utf8(bytes)) return std::unexpected(invalid_utf8());
    return parse_cif_text_inner(bytes, path, block, strict, limits);
  } catch (const std::bad_alloc&) {
    return std::unexpected(out_of_memory());
  }
}

// The result depends on the name alone, but different names can share an identifier: "a b" and
// "a_b" both give a_b. A character of several bytes gives one '_', so "α-Fe" becomes "_-Fe" and
// then "-Fe".
std::string stable_structure_id(std::string_view name) {
  const std::string_view trimmed = trim_whitespace(name);
  std::string id;
  id.reserve(trimmed.size());
  for (const char c : trimmed) {
    const auto b = static_cast<unsigned char>(c);
    if ((b & 0xc0) == 0x80) continue;  // continuation byte: its character is already replaced
    // The ranges are written out because std::isalnum depends on the locale, which could change
    // the identifier.
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_';
    id.push_back(kept ? c : '_');
  }
  const std::size_t begin = id.find_first_not_of('_');
  // Reached for an empty name and for one like "###", which has become "___". Past this point a
  // kept character exists, so the search from the end finds one as well.
  if (begin == std::string::npos) return "structure";
  const std::size_t end = id.find_last_not_of('_');
  return id.substr(begin, end - begin + 1);
}

std::expected<void, CifIoError> check_unsupported_features(const CifBlock& block, CifDiagnostics& diagnostics,
                                                           bool strict) {
  const std::vector<std::string_view> all = block.all_tags();
  // The set sorts the tags and drops duplicates, so the message does not depend on their order in
  // the block.
  const std::set<std::string_view> tags(all.begin(), all.end());
  for (const UnsupportedKind& kind : kUnsupportedKinds) {
    std::string listed;
    std::size_t count = 0;
    for (const std::string_view tag : tags) {
      // Three tags are enough for the message; further matches are left out without a note.
      if (count == 3) break;
      bool matches = false;
      for (const std::string_view prefix : kind.prefixes) matches = matches || tag.starts_with(prefix);
      if (!matches) continue;
      // The count is tested before it is raised, so the first tag gets no comma in front.
      if (count++ > 0) listed += ", ";
      listed += tag;
    }
    if (count == 0) continue;
    std::string message = fmt::format("{} CIF features are not supported: {}", kind.kind, listed);
    // Strict returns at the first kind found. Lenient goes on to the next kind, so one block can
    // give up to three warnings, with codes such as "unsupported_magnetic_features".
    if (strict) return std::unexpected(CifIoError::unsupported_features(std::string(kind.kind), std::move(message)));
    diagnostics.push_back(CifDiagnostic::warning(fmt::format("unsupported_{}_features", kind.kind), std::move(message)));
  }
  return {};
}

}  // namespace velkarinth::io
