/*
 * Finds a dataset record by id, checks the record itself, then compares its files on disk with the
 * recorded sizes and digests. Both public overloads end in verify_files, which validates the
 * record before it touches the disk and stops at the first failure. A failure travels as a
 * DatasetVerificationError that keeps its raw parts, and message() turns them into text only when
 * asked. A record that is not pinned gets the file type and size checks but never yields bytes.
 */
#include "validation/dataset.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <new>

#include "crystallography/quoted_text.hpp"
#include "persistence/arrays/sha256.hpp"
#include "validation/support.hpp"

namespace velkarinth::validation {
namespace {

using Error = DatasetVerificationError;

// The name is joined to the dataset directory, so it must stay one component: a leading slash
// would replace the directory, and a NUL would cut short the C string given to stat. Only the
// whole names "." and ".." are refused; "a..b" passes.
bool is_safe_basename(std::string_view name) {
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

// The digest is later compared as text, so only one spelling of it is accepted.
bool is_lowercase_hex_digest(std::string_view digest) {
  return digest.size() == 64 &&
         std::ranges::all_of(digest, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_https(std::string_view url) { return url.size() >= 8 && url.starts_with("https://"); }

// An empty id needs its own test, since all_of is true for an empty range. The explicit ranges
// keep the result independent of the locale.
bool is_dataset_id(std::string_view id) {
  return !id.empty() && std::ranges::all_of(id, [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Reads into `out` until it is full or the file ends; the count read, or errno.
std::expected<std::size_t, int> read_fully(int fd, char* out, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // One read may return fewer bytes than asked for, so each call continues where the last one
    // stopped.
    const ssize_t got = ::read(fd, out + done, size - done);
    if (got < 0) {
      // A signal arrived before any byte was transferred; nothing is lost by asking again.
      if (errno == EINTR) continue;
      return std::unexpected(errno);
    }
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  return done;
}

// Opens the file that `expected` describes (never waiting on a FIFO or
// device put in its place meanwhile), checks the descriptor against it and
// the pinned size, and reads it whole: one byte more than pinned is
// asked for, so that a file that grew is seen.
std::expected<std::string, Error> read_pinned_file(const std::filesystem::path& path, const struct stat& expected,
                                                   std::uint64_t size) {
  auto file = io::open_regular_file(path);
  if (!file && file.error().is_not_regular_file()) return std::unexpected(Error::not_a_file(path));
  if (!file) return std::unexpected(Error::access(path, std::move(file.error())));
  const struct stat& opened = file->status;
  // The earlier stat and this open each look the path up, so it may name another file by now.
  // Device and inode number together identify the file, whatever its name.
  if (opened.st_dev != expected.st_dev || opened.st_ino != expected.st_ino) {
    return std::unexpected(Error::access(path, "the file was replaced during verification"));
  }
  if (static_cast<std::uint64_t>(opened.st_size) != size) {
    return std::unexpected(Error::size_mismatch(path, size, static_cast<std::uint64_t>(opened.st_size)));
  }
  // With 100 bytes pinned, the buffer holds 101. A file that has since grown to 120 fills it and
  // is reported as 101 found, not 120; one cut to 60 is reported as 60.
  std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
  const auto got = read_fully(file->descriptor.get(), bytes.data(), bytes.size());
  if (!got) return std::unexpected(Error::access(path, io::OsError::from_errno(got.error())));
  if (*got != size) return std::unexpected(Error::size_mismatch(path, size, *got));
  // Drops the spare byte, so that the hash covers the file's content alone.
  bytes.resize(*got);
  return bytes;
}

// The result keeps the record's file order, one entry per file, so a caller may rely on positions.
// On failure the files already read are discarded.
std::expected<std::vector<VerifiedFile>, Error> verify_files(const ValidationDataset& dataset,
                                                             const std::filesystem::path& directory) {
  // Comes first because the loop relies on it: names that can be joined to the directory and, for
  // a pinned record, a well-formed digest for each file.
  if (auto valid = dataset.validate(); !valid) return std::unexpected(valid.error());
  std::vector<VerifiedFile> verified;
  verified.reserve(dataset.files.size());
  for (const ExternalValidationFile& file : dataset.files) {
    std::filesystem::path path = directory / file.filename;
    struct stat status {};
    if (::stat(path.c_str(), &status) != 0) return std::unexpected(Error::access(path, io::OsError::from_errno(errno)));
    if (!S_ISREG(status.st_mode)) return std::unexpected(Error::not_a_file(path));
    if (static_cast<std::uint64_t>(status.st_size) != file.size_bytes) {
      return std::unexpected(Error::size_mismatch(path, file.size_bytes, static_cast<std::uint64_t>(status.st_size)));
    }
    // There may be no digest to compare with, so the file is not read. The loop still goes on, so
    // that a missing or wrong-sized later file is named before the general refusal below.
    if (!dataset.pinned) continue;
    auto bytes = read_pinned_file(path, status, file.size_bytes);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    std::string digest = persistence::sha256_hex(*bytes);
    // The digest is taken from the same buffer that is handed out below; reading the file again
    // for the caller would break that link.
    if (digest != file.sha256) return std::unexpected(Error::digest_mismatch(path, file.sha256, std::move(digest)));
    verified.push_back(VerifiedFile{std::move(path), std::move(*bytes)});
  }
  if (!dataset.pinned) return std::unexpected(Error::not_pinned(dataset.id));
  return verified;
}

}  // namespace

Error Error::unknown_dataset(std::string_view id) { return Error(Kind::UnknownDataset, std::string(id)); }
Error Error::invalid_entry(std::string message) { return Error(Kind::InvalidEntry, std::move(message)); }
// Shares its kind with a broken registry rule, so callers can tell the two apart only by the
// message.
Error Error::not_pinned(std::string_view id) {
  return Error(Kind::InvalidEntry,
               fmt::format("validation dataset {} is not pinned in this build", crystallography::quoted(id)));
}
Error Error::not_a_file(const std::filesystem::path& path) { return Error(Kind::NotAFile, display_path(path)); }

// The sizes are stored as numbers, so the defaulted equality tells apart two mismatches of the
// same file.
Error Error::size_mismatch(const std::filesystem::path& path, std::uint64_t pinned, std::uint64_t found) {
  Error error(Kind::SizeMismatch, display_path(path));
  error.pinned_size_ = pinned;
  error.found_size_ = found;
  return error;
}

Error Error::digest_mismatch(const std::filesystem::path& path, std::string pinned, std::string computed) {
  Error error(Kind::DigestMismatch, display_path(path));
  error.pinned_digest_ = std::move(pinned);
  error.computed_digest_ = std::move(computed);
  return error;
}

// Fills os_error_ and leaves reason_ empty; the overload below does the reverse. message() prefers
// os_error_, and is_resource_failure() can be true only for this form.
Error Error::access(const std::filesystem::path& path, io::OsError failure) {
  Error error(Kind::Access, display_path(path));
  error.os_error_ = std::move(failure);
  return error;
}

Error Error::access(const std::filesystem::path& path, std::string reason) {
  Error error(Kind::Access, display_path(path));
  error.reason_ = std::move(reason);
  return error;
}

std::string Error::message() const {
  switch (kind_) {
    case Kind::UnknownDataset: return fmt::format("unknown validation dataset {}", crystallography::quoted(subject_));
    case Kind::InvalidEntry: return subject_;
    case Kind::NotAFile: return fmt::format("validation input is not a file: {}", subject_);
    case Kind::SizeMismatch:
      return fmt::format("size mismatch for {}: expected {}, got {}", subject_, pinned_size_, found_size_);
    case Kind::DigestMismatch:
      return fmt::format("SHA-256 mismatch for {}: expected {}, got {}", subject_, pinned_digest_, computed_digest_);
    case Kind::Access:
      return fmt::format("could not access {}: {}", subject_, os_error_ ? os_error_->message() : reason_);
  }
  // Reached only if kind_ holds no listed value. The switch has no default, so compilers can warn
  // when a new kind lacks its case.
  return {};
}

std::expected<void, Error> ExternalValidationFile::validate(bool pinned) const {
  if (!is_safe_basename(filename)) {
    return std::unexpected(Error::invalid_entry("external validation filename must be a safe basename"));
  }
  // An empty digest passes only when not pinned; one that is present is checked either way.
  if ((pinned || !sha256.empty()) && !is_lowercase_hex_digest(sha256)) {
    return std::unexpected(Error::invalid_entry("external validation SHA-256 must be lowercase hexadecimal"));
  }
  // Zero is also the field's default, so an entry whose size was never filled in fails here.
  if (size_bytes == 0) return std::unexpected(Error::invalid_entry("external validation size must be positive"));
  // all_of accepts an empty list, so the pinned case needs the separate test for having a URL at
  // all.
  if ((pinned && urls.empty()) || !std::ranges::all_of(urls, is_https)) {
    return std::unexpected(Error::invalid_entry("external validation files require HTTPS URLs"));
  }
  return {};
}

std::expected<void, Error> ValidationDataset::validate() const {
  if (!is_dataset_id(id)) {
    return std::unexpected(Error::invalid_entry("validation dataset ID must be alphanumeric with hyphens"));
  }
  if (title.empty() || (pinned && citation.empty()) || license_note.empty()) {
    return std::unexpected(Error::invalid_entry("validation dataset metadata must not be empty"));
  }
  if ((pinned || !source_url.empty()) && !source_url.starts_with("https://")) {
    return std::unexpected(Error::invalid_entry("validation dataset source URL must use HTTPS"));
  }
  if (files.empty()) return std::unexpected(Error::invalid_entry("validation dataset must contain files"));
  // Each name is compared with the earlier ones only, which covers every pair once: for a, b, a
  // the clash shows at i = 2, j = 0. A file's own rules are checked before its uniqueness.
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (auto valid = files[i].validate(pinned); !valid) return valid;
    for (std::size_t j = 0; j < i; ++j) {
      if (files[j].filename == files[i].filename) {
        return std::unexpected(Error::invalid_entry("validation dataset filenames must be unique"));
      }
    }
  }
  return {};
}

std::expected<ValidationDataset, Error> validation_dataset(std::string_view id) {
  std::vector<ValidationDataset> registry = validation_datasets();
  const auto found = std::ranges::find(registry, id, &ValidationDataset::id);
  if (found == registry.end()) return std::unexpected(Error::unknown_dataset(id));
  // The registry is a local copy, so its entry can be moved out without affecting later lookups.
  return std::move(*found);
}

std::expected<std::vector<VerifiedFile>, Error> verify_validation_dataset(const ValidationDataset& dataset,
                                                                         const std::filesystem::path& directory) {
  try {
    return verify_files(dataset, directory);
  } catch (const std::bad_alloc&) {
    // Running out of memory becomes an ordinary access failure with ENOMEM, which
    // is_resource_failure() is there to recognise. It names the directory, because the file being
    // read is no longer known here.
    return std::unexpected(Error::access(directory, io::OsError::from_errno(ENOMEM)));
  }
}

std::expected<std::vector<VerifiedFile>, Error> verify_validation_dataset(std::string_view dataset_id,
                                                                         const std::filesystem::path& directory) {
  // The lookup sits inside the try as well, since building the registry allocates too.
  try {
    auto dataset = validation_dataset(dataset_id);
    if (!dataset) return std::unexpected(std::move(dataset.error()));
    return verify_files(*dataset, directory);
  } catch (const std::bad_alloc&) {
    return std::unexpected(Error::access(directory, io::OsError::from_errno(ENOMEM)));
  }
}

}  // namespace velkarinth::validation
