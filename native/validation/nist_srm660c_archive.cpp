/*
 * Reads powder CIF members from a ZIP archive held in memory and turns a member's text into a cell
 * edge and two profile loops. read_pdcif_archive walks the entries in index order, filters and
 * checks the name, holds the declared size to the limits, and only then reads the member and hands
 * its text to the visitor. parse_pdcif works on text alone and knows nothing of the archive, so a
 * visitor can call it on what it receives. Both stop at the first failure and return it as an
 * error value.
 */
#include "validation/nist_srm660c_archive.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <array>
#include <cerrno>
#include <cmath>
#include <memory>
#include <set>

#include "io/bounded_file.hpp"
#include "io/text_scan.hpp"
#include "persistence/arrays/zip_failure.hpp"

namespace velkarinth::validation {
namespace {

using Error = NistSrm660cValidationError;
using persistence::PersistenceError;

constexpr std::string_view kMacMetadataFolder = "__MACOSX/";
constexpr std::string_view kCellTag = "_cell_length_a";
constexpr std::string_view kWeightColumn = "_pd_proc_ls_weight";
constexpr std::string_view kProfileBlockPrefix = "data_pd_proc_";

// The archive is opened read-only, so there is nothing to write back and it is discarded, not
// closed. This also frees the source that the archive took over on opening.
struct ArchiveClose {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryClose {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};

// Up to four words of `line`; the count, 4 meaning four or more.
std::size_t first_words(std::string_view line, std::array<std::string_view, 4>& words) {
  // The words are views into `line`. Entries at or past the returned count keep what an earlier
  // call left there, so callers test the count before they look at a word.
  std::size_t count = 0;
  for (std::string_view rest = io::trim_start(line); !rest.empty() && count < words.size();) {
    std::size_t end = 0;
    while (end < rest.size() && io::white_space_length(rest.substr(end)) == 0) ++end;
    words[count++] = rest.substr(0, end);
    rest = io::trim_start(rest.substr(end));
  }
  return count;
}

// Lines split at '\n', each without its '\n' and a '\r' just before it.
template <class Visit>
void for_each_line(std::string_view text, Visit visit) {
  // A final '\n' gives no extra empty line, and an empty text gives no visit. "a\r\nb\r" is
  // visited as "a" and "b\r", because the last line has no '\n' and so keeps its '\r'.
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    visit(line);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
}

std::optional<double> cell_edge(std::string_view text) {
  std::optional<double> found;
  std::array<std::string_view, 4> words;
  // The walk cannot be stopped from inside, so once a value is found the remaining lines return at
  // once. A tag line with an unusable value leaves `found` empty, and a later one can still supply
  // it.
  for_each_line(text, [&](std::string_view line) {
    if (found || first_words(line, words) < 2 || words[0] != kCellTag) return;
    const auto value = io::parse_decimal(words[1], true);
    if (value && std::isfinite(*value)) found = value;
  });
  return found;
}

bool is_valid_loop(const std::vector<ProfilePoint>& loop) {
  for (const ProfilePoint& point : loop) {
    // The negated comparison also refuses a NaN weight, which a test for `weight <= 0.0` would let
    // through.
    if (!std::isfinite(point.position) || !std::isfinite(point.intensity) || !(point.weight > 0.0)) return false;
  }
  return true;
}

bool has_extension_cif(std::string_view file_name) {
  if (file_name == "..") return false;
  const std::size_t dot = file_name.rfind('.');
  // A name that is only a dot and its extension (".cif") has no extension.
  if (dot == std::string_view::npos || dot == 0) return false;
  return io::equals_ignoring_ascii_case(file_name.substr(dot + 1), "cif");
}

// A relative path of ordinary names, read as a path parser reads it: empty
// components and '.' after the first are dropped; a root, a leading '.' and
// any '..' are refused; the last name must have the extension "cif".
bool is_safe_member_name(std::string_view name) {
  if (name.starts_with('/')) return false;
  std::string_view last;
  bool first = true;
  // `last` moves on ordinary names alone: "a//./b.cif" ends with "b.cif" and is accepted, while
  // "./b.cif" and "a/../b.cif" are refused.
  for (std::string_view rest = name;;) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    if (part == ".." || (first && part == ".")) return false;
    if (!part.empty() && part != ".") last = part;
    first = false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return !last.empty() && has_extension_cif(last);
}

// A skipped entry is passed over without an error, so this test comes before the name check:
// "data/" is ignored, but "../x.cif" and ".cif" go on to is_safe_member_name and fail the whole
// read. The length test keeps `size() - 4` from wrapping.
bool is_skipped(std::string_view name) {
  if (name.size() >= kMacMetadataFolder.size() && name.starts_with(kMacMetadataFolder)) return true;
  return name.size() < 4 || !io::equals_ignoring_ascii_case(name.substr(name.size() - 4), ".cif");
}

// libzip's failure of a reading step, `Kind` unless memory ran out (then
// libzip's "Malloc failure").
Error library_failure(Error::Kind kind, zip_error_t* error) {
  const PersistenceError failure = persistence::zip_failure(error);
  std::string text = failure.message();
  if (failure.is_resource_failure()) return Error::out_of_memory(kind, std::move(text));
  return kind == Error::Kind::Zip ? Error::zip(std::move(text)) : Error::io(std::move(text));
}

// The member's bytes: exactly its declared size, then the end of its data.
std::expected<std::string, Error> read_member(zip_t* archive, zip_uint64_t index, std::uint64_t size) {
  // Cleared so that a value left by earlier work is not taken for the cause of a failure here.
  errno = 0;
  const std::unique_ptr<zip_file_t, EntryClose> entry(zip_fopen_index(archive, index, 0));
  if (!entry) return std::unexpected(library_failure(Error::Kind::Zip, zip_get_error(archive)));
  // The caller has already held `size` to kMaxPdCifMemberBytes, so this allocates at most 2 MiB.
  std::string text(static_cast<std::size_t>(size), '\0');
  std::uint64_t done = 0;
  while (done < size) {
    errno = 0;
    // One call may deliver fewer bytes than asked for, so reading resumes at `done`. A return of 0
    // is the end of the data and must leave the loop, which would otherwise never finish.
    const zip_int64_t got = zip_fread(entry.get(), text.data() + done, size - done);
    if (got < 0) return std::unexpected(library_failure(Error::Kind::Io, zip_file_get_error(entry.get())));
    if (got == 0) return std::unexpected(Error::io("NIST pdCIF member is shorter than its declared size"));
    done += static_cast<std::uint64_t>(got);
  }
  // The read that meets the end of the data is the one at which libzip
  // compares the CRC-32.
  char extra = 0;
  errno = 0;
  const zip_int64_t more = zip_fread(entry.get(), &extra, 1);
  if (more < 0) return std::unexpected(library_failure(Error::Kind::Io, zip_file_get_error(entry.get())));
  if (more > 0) return std::unexpected(Error::io("NIST pdCIF member is longer than its declared size"));
  if (!io::is_valid_utf8(text)) return std::unexpected(Error::io(io::OsError::invalid_utf8().message()));
  return text;
}

}  // namespace

std::string NistSrm660cValidationError::message() const {
  if (const auto* verification = std::get_if<DatasetVerificationError>(&inner_)) return verification->message();
  if (const auto* contract = std::get_if<ValidationContractError>(&inner_)) return contract->message();
  // The string is the one alternative left here. A new alternative in the variant needs its own
  // branch above, or std::get would throw.
  return std::get<std::string>(inner_);
}

std::expected<ParsedPdCif, NistSrm660cValidationError> parse_pdcif(std::string_view text) {
  const auto cell_a = cell_edge(text);
  if (!cell_a) return std::unexpected(Error::owned(fmt::format("missing or invalid numeric tag {}", kCellTag)));

  std::vector<std::vector<ProfilePoint>> loops;
  std::vector<ProfilePoint> current;
  bool in_loop = false;
  const auto close_loop = [&] {
    // Empty loops are not stored, so a weight header with no rows does not count towards the two.
    // The clear() matters because a moved-from vector has no specified content.
    if (!current.empty()) loops.push_back(std::move(current));
    current.clear();
    in_loop = false;
  };
  bool non_numeric = false;
  std::array<std::string_view, 4> words;
  for_each_line(text, [&](std::string_view raw) {
    if (non_numeric) return;
    const std::string_view line = io::trim(raw);
    if (line.starts_with(kProfileBlockPrefix)) {
      close_loop();
    } else if (line == kWeightColumn) {
      in_loop = true;
    } else if (in_loop) {
      // Rows must follow the weight header directly. Any other word count, such as a blank line or
      // a further column header, ends the loop.
      if (first_words(line, words) != 3) {
        close_loop();
        return;
      }
      const auto x = io::parse_decimal(words[0], true);
      const auto y = io::parse_decimal(words[1], true);
      const auto w = io::parse_decimal(words[2], true);
      // Three words that are not all numbers fail the parse once a row has been read. Before the
      // first row they merely end the wait for rows until the next weight header.
      if (x && y && w) {
        current.push_back(ProfilePoint{*x, *y, *w});
      } else if (!current.empty()) {
        non_numeric = true;
      } else {
        in_loop = false;
      }
    }
  });
  if (non_numeric) return std::unexpected(Error::owned("non-numeric value inside a NIST profile loop"));
  // The last loop may run to the end of the text, with no later line to close it.
  close_loop();
  if (loops.size() != 2 || !is_valid_loop(loops[0]) || !is_valid_loop(loops[1])) {
    return std::unexpected(Error::owned("expected exactly two finite positive-weight profile loops"));
  }
  return ParsedPdCif{std::move(loops[0]), std::move(loops[1]), *cell_a};
}

std::expected<void, NistSrm660cValidationError> read_pdcif_archive(std::string_view archive_bytes,
                                                                   const PdCifMemberVisitor& visit) {
  zip_error_t error;
  zip_error_init(&error);
  errno = 0;
  // The 0 leaves ownership of the bytes with the caller, so `archive_bytes` must stay alive while
  // the archive is open.
  zip_source_t* source = zip_source_buffer_create(archive_bytes.data(), archive_bytes.size(), 0, &error);
  zip_t* opened = source != nullptr ? zip_open_from_source(source, ZIP_RDONLY, &error) : nullptr;
  if (opened == nullptr) {
    // The failure is built before zip_error_fini because it reads `error`. An open that fails does
    // not take over the source, so it is freed here.
    Error failure = library_failure(Error::Kind::Zip, &error);
    zip_error_fini(&error);
    if (source != nullptr) zip_source_free(source);
    return std::unexpected(std::move(failure));
  }
  zip_error_fini(&error);
  const std::unique_ptr<zip_t, ArchiveClose> archive(opened);

  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  std::set<std::string, std::less<>> accepted;
  std::uint64_t total = 0;
  for (zip_int64_t index = 0; index < count; ++index) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    errno = 0;
    if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(index), ZIP_FL_ENC_RAW, &stat) != 0 ||
        (stat.valid & ZIP_STAT_NAME) == 0 || (stat.valid & ZIP_STAT_SIZE) == 0) {
      return std::unexpected(library_failure(Error::Kind::Zip, zip_get_error(archive.get())));
    }
    const std::string_view name = stat.name;
    if (is_skipped(name)) continue;
    // Names are compared byte for byte, so "A.cif" and "a.cif" are two members.
    if (!is_safe_member_name(name) || !accepted.emplace(name).second) {
      return std::unexpected(Error::owned("NIST archive contains an unsafe or duplicate pdCIF member"));
    }
    if (stat.size > kMaxPdCifMemberBytes) {
      return std::unexpected(Error::owned("NIST pdCIF member exceeds the 2 MiB validation limit"));
    }
    // Written as a subtraction because `total + stat.size` could wrap and then look small.
    if (stat.size > UINT64_MAX - total) return std::unexpected(Error::fixed("archive size overflow"));
    total += stat.size;
    // Tested before reading, so the member that crosses the limit is not read. Twenty members of 2
    // MiB come to exactly 40 MiB and pass.
    if (total > kMaxPdCifArchiveBytes) {
      return std::unexpected(Error::owned("NIST pdCIF members exceed the 40 MiB validation limit"));
    }
    auto text = read_member(archive.get(), static_cast<zip_uint64_t>(index), stat.size);
    if (!text) return std::unexpected(std::move(text.error()));
    // Both arguments are views that last for this call, so the visitor must copy what it keeps.
    // Members visited before a later failure are not undone.
    if (auto visited = visit(name, *text); !visited) return visited;
  }
  return {};
}

}  // namespace velkarinth::validation
