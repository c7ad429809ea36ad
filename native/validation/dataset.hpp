// The registry of the external reference datasets (each file pinned by name,
// size and SHA-256) and the verification of a dataset directory against it,
// which hands the runners the very bytes it hashed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "io/bounded_file.hpp"

namespace velkarinth::validation {

class DatasetVerificationError {
 public:
  enum class Kind : std::uint8_t {
    UnknownDataset,  // the id, quoted
    InvalidEntry,    // the broken registry rule, or a dataset not pinned in this build
    NotAFile,        // a directory, device, pipe or socket
    SizeMismatch,
    DigestMismatch,
    Access,  // the operating system's failure
  };

  static DatasetVerificationError unknown_dataset(std::string_view id);
  static DatasetVerificationError invalid_entry(std::string message);
  static DatasetVerificationError not_pinned(std::string_view id);
  static DatasetVerificationError not_a_file(const std::filesystem::path& path);
  static DatasetVerificationError size_mismatch(const std::filesystem::path& path, std::uint64_t pinned,
                                                std::uint64_t found);
  static DatasetVerificationError digest_mismatch(const std::filesystem::path& path, std::string pinned,
                                                  std::string computed);
  static DatasetVerificationError access(const std::filesystem::path& path, io::OsError error);
  // A failure without an operating-system number, such as a file replaced
  // between its checks.
  static DatasetVerificationError access(const std::filesystem::path& path, std::string reason);

  Kind kind() const { return kind_; }
  std::string message() const;
  // Whether memory ran out while the files were checked (ENOMEM).
  bool is_resource_failure() const { return os_error_ && os_error_->is_resource_failure(); }

  friend bool operator==(const DatasetVerificationError&, const DatasetVerificationError&) = default;

 private:
  DatasetVerificationError(Kind kind, std::string subject) : kind_(kind), subject_(std::move(subject)) {}

  Kind kind_;
  std::string subject_;  // the id, the entry's message or the displayed path
  std::uint64_t pinned_size_ = 0;
  std::uint64_t found_size_ = 0;
  std::string pinned_digest_;
  std::string computed_digest_;
  std::optional<io::OsError> os_error_;
  std::string reason_;  // an access failure without an operating-system number
};

// One pinned file. An empty digest or URL list stands for a value that is
// not known in this build (allowed only in a dataset that is not pinned).
struct ExternalValidationFile {
  std::string filename;  // one ordinary path component
  std::string sha256;    // 64 lowercase hexadecimal digits
  std::vector<std::string> urls;
  std::uint64_t size_bytes = 0;

  std::expected<void, DatasetVerificationError> validate(bool pinned = true) const;
};

struct ValidationDataset {
  std::string id;  // ASCII letters, digits and '-'
  std::string title;
  std::string source_url;  // the landing page
  std::string citation;
  std::string license_note;
  std::vector<ExternalValidationFile> files;  // in the order of verification
  std::uint8_t category = 0;      // 0, 1 or 2; stored, read by nothing
  std::uint8_t holdout_flag = 0;  // 0 or 1; stored, read by nothing
  // False for a dataset whose digests, download locations, landing page and
  // citation are not known in this build: validate checks only the values
  // present, and verification names a missing or wrong file, then refuses.
  bool pinned = true;

  // The first broken rule: id, metadata, source URL, files, then each file's
  // own rules and its name's uniqueness.
  std::expected<void, DatasetVerificationError> validate() const;
};

// The registry, in order, built afresh on each call.
std::vector<ValidationDataset> validation_datasets();
// The entry whose id equals `id` byte for byte.
std::expected<ValidationDataset, DatasetVerificationError> validation_dataset(std::string_view id);

struct VerifiedFile {
  std::filesystem::path path;  // the directory joined with the file name
  std::string bytes;           // the whole file, exactly the bytes hashed
};

// For each file in order: its metadata (symbolic links followed) must be a
// regular file of the pinned size; the file is then opened once, the open
// descriptor checked again (regular, the same file, the pinned size), read
// whole and hashed. Runners parse only the returned bytes. The first failure
// ends the verification.
std::expected<std::vector<VerifiedFile>, DatasetVerificationError> verify_validation_dataset(
    std::string_view dataset_id, const std::filesystem::path& directory);
// A dataset record of the caller's (the registry's, or one pinning other files).
std::expected<std::vector<VerifiedFile>, DatasetVerificationError> verify_validation_dataset(
    const ValidationDataset& dataset, const std::filesystem::path& directory);

}  // namespace velkarinth::validation
