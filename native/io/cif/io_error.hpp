// The one error of the CIF reader. Each kind renders one line; the payloads
// are what a caller (the Python boundary) tells apart.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <system_error>

#include "crystallography/cell.hpp"
#include "crystallography/space_group_lookup_error.hpp"
#include "crystallography/symmetry_error.hpp"

namespace velkarinth::io {

class CifIoError {
 public:
  enum class Kind {
    InvalidLimits,        // a read limit is zero
    InputTooLarge,        // text or file above max_bytes
    Io,                   // the operating system's failure
    Syntax,               // the text is not CIF the reader accepts
    LimitExceeded,        // blocks, loop rows or atom sites above their limit
    Invalid,              // a value or a combination of values is refused
    UnsupportedFeatures,  // magnetic, modulated or macromolecular tags, strict mode
    SpaceGroupLookup,     // a symbol or number the database does not resolve
    Cell,                 // the cell parameters do not form a cell
    Symmetry,             // operations that are no valid operation or group
  };

  static CifIoError invalid_limits();
  static CifIoError input_too_large(std::size_t actual, std::size_t limit);
  static CifIoError io(std::error_code code, std::string message);
  static CifIoError syntax(std::optional<std::size_t> line, std::string message);
  static CifIoError limit_exceeded(std::string message);
  static CifIoError invalid(std::string message);
  static CifIoError unsupported_features(std::string feature_kind, std::string message);
  static CifIoError space_group_lookup(crystallography::SpaceGroupLookupError error);
  static CifIoError cell(crystallography::CellError error);
  static CifIoError symmetry(crystallography::SymmetryError error);

  Kind kind() const { return kind_; }
  std::string message() const;

  // Help that the one-line message has no room for, shown beside it (a
  // Python exception's note); the message stays the same with or without.
  CifIoError with_note(std::string note) &&;
  const std::optional<std::string>& note() const { return note_; }

  // Syntax: the 1-based line where the offending token begins, when known.
  std::optional<std::size_t> line() const { return line_; }
  // InputTooLarge: the sizes compared.
  std::size_t actual_size() const { return actual_; }
  std::size_t limit() const { return limit_; }
  // Io: the operating system's error code.
  std::error_code io_code() const { return io_code_; }
  // UnsupportedFeatures: "magnetic", "modulated" or "macromolecular".
  const std::string& feature_kind() const { return feature_kind_; }
  // SpaceGroupLookup: the lookup error.
  const std::optional<crystallography::SpaceGroupLookupError>& lookup_error() const { return lookup_error_; }
  // Cell: the cell error.
  crystallography::CellError cell_error() const { return cell_error_; }
  // Symmetry: the symmetry error.
  crystallography::SymmetryError symmetry_error() const { return symmetry_error_; }
  // Whether memory ran out: the reader's own failed allocations (Io,
  // ENOMEM), or in the symmetry or the space-group lookup.
  bool is_resource_failure() const {
    return (kind_ == Kind::Io && io_code_ == std::errc::not_enough_memory) ||
           (kind_ == Kind::Symmetry && crystallography::is_resource_failure(symmetry_error_)) ||
           (kind_ == Kind::SpaceGroupLookup && lookup_error_ && lookup_error_->is_resource_failure());
  }

 private:
  explicit CifIoError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string text_;
  std::optional<std::string> note_;
  std::optional<std::size_t> line_;
  std::size_t actual_ = 0;
  std::size_t limit_ = 0;
  std::error_code io_code_;
  std::string feature_kind_;
  std::optional<crystallography::SpaceGroupLookupError> lookup_error_;
  crystallography::CellError cell_error_ = crystallography::CellError::NonFiniteParameter;
  crystallography::SymmetryError symmetry_error_ = crystallography::SymmetryError::Overflow;
};

}  // namespace velkarinth::io
