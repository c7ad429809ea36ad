// PersistenceError: the one error of saving and loading projects and of
// turning their records into stored form and back.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "execution/resource_failure.hpp"
#include "io/bounded_file.hpp"
#include "model/domain_error.hpp"
#include "persistence/json/json_error.hpp"

namespace velkarinth::persistence {

class PersistenceError {
 public:
  enum class Kind {
    Domain,             // model::DomainError
    InvalidLimits,      // a read limit is zero
    LimitExceeded,      // text
    Destination,        // text
    Io,                 // io::OsError, or a fixed text (CRC-32, inflate)
    Json,               // json::JsonError
    UnsupportedFormat,  // format version
    InvalidArray,       // text
    InvalidArchive,     // text
    InvalidProject,     // text
  };

  // The wrapped errors convert implicitly, so that `return
  // std::unexpected(json_error)` needs no wording of its own.
  PersistenceError(model::DomainError error) : kind_(Kind::Domain), inner_(std::move(error)) {}  // NOLINT
  PersistenceError(io::OsError error) : kind_(Kind::Io), inner_(std::move(error)) {}            // NOLINT
  PersistenceError(json::JsonError error) : kind_(Kind::Json), inner_(std::move(error)) {}      // NOLINT

  static PersistenceError invalid_limits() { return PersistenceError(Kind::InvalidLimits, std::monostate{}); }
  static PersistenceError limit_exceeded(std::string text) { return PersistenceError(Kind::LimitExceeded, std::move(text)); }
  static PersistenceError destination(std::string text) { return PersistenceError(Kind::Destination, std::move(text)); }
  static PersistenceError io_failure(std::string text) { return PersistenceError(Kind::Io, std::move(text)); }
  // A failed file operation: the system's failure, then the path it was
  // about ("{from} -> {to}" for a rename).
  static PersistenceError file_failure(io::OsError error, std::string path) {
    PersistenceError failure(std::move(error));
    failure.path_ = std::move(path);
    return failure;
  }
  static PersistenceError unsupported_format(std::uint32_t version) {
    return PersistenceError(Kind::UnsupportedFormat, version);
  }
  static PersistenceError invalid_array(std::string text) { return PersistenceError(Kind::InvalidArray, std::move(text)); }
  static PersistenceError invalid_archive(std::string text) {
    return PersistenceError(Kind::InvalidArchive, std::move(text));
  }
  // The text of a workflow error that makes the project invalid; a failed
  // allocation it reports stays one (is_resource_failure), with that text.
  template <class Error>
  static PersistenceError invalid_project(std::string text, const Error& cause) {
    PersistenceError error = invalid_project(std::move(text));
    error.out_of_memory_ = execution::reports_resource_failure(cause);
    return error;
  }
  static PersistenceError invalid_project(std::string text) {
    return PersistenceError(Kind::InvalidProject, std::move(text));
  }

  Kind kind() const { return kind_; }
  // The one-line message: wrapped errors unchanged, texts without a prefix.
  std::string message() const;
  // Whether memory ran out (the system's ENOMEM, or a wrapped failed
  // allocation), not a fault of the stored project or the request.
  bool is_resource_failure() const { return out_of_memory_ || execution::is_resource_failure(inner_); }
  // The same error marked as memory running out (a failed allocation that
  // a library reported by its own code).
  PersistenceError out_of_memory() && {
    out_of_memory_ = true;
    return std::move(*this);
  }

  const model::DomainError* domain_error() const { return std::get_if<model::DomainError>(&inner_); }
  const io::OsError* os_error() const { return std::get_if<io::OsError>(&inner_); }
  const json::JsonError* json_error() const { return std::get_if<json::JsonError>(&inner_); }

  friend bool operator==(const PersistenceError&, const PersistenceError&) = default;

 private:
  using Payload =
      std::variant<std::monostate, std::string, std::uint32_t, model::DomainError, io::OsError, json::JsonError>;
  PersistenceError(Kind kind, Payload payload) : kind_(kind), inner_(std::move(payload)) {}

  Kind kind_;
  Payload inner_;
  std::string path_;  // Io: the path a file operation failed on, if any
  bool out_of_memory_ = false;
};

// The seven limits of every load; each must be positive, and a quantity
// equal to its limit is accepted.
struct ProjectReadLimits {
  std::uint64_t max_manifest_bytes = 0;
  std::uint64_t max_archive_bytes = 0;
  std::uint64_t max_arrays = 0;  // arrays a manifest declares, members of the archive
  std::uint64_t max_array_elements = 0;
  std::uint64_t max_uncompressed_array_bytes = 0;  // sum over the archive's members
  std::uint64_t max_histograms = 0;                // CW plus TOF histograms
  std::uint64_t max_phases = 0;

  bool all_positive() const {
    return max_manifest_bytes > 0 && max_archive_bytes > 0 && max_arrays > 0 && max_array_elements > 0 &&
           max_uncompressed_array_bytes > 0 && max_histograms > 0 && max_phases > 0;
  }
};

}  // namespace velkarinth::persistence
