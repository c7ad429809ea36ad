/*
 * Makes the reader's errors and renders them as text. Each factory sets the kind and fills only
 * the payload fields that belong to it; the others keep their defaults. message() then switches on
 * the kind and reads just those fields, so a new kind needs both a factory and a branch there. A
 * note travels beside the message and never enters it.
 */
#include "io/cif/io_error.hpp"

#include <fmt/format.h>

#include <utility>

namespace velkarinth::io {

CifIoError CifIoError::invalid_limits() { return CifIoError(Kind::InvalidLimits); }

CifIoError CifIoError::input_too_large(std::size_t actual, std::size_t limit) {
  CifIoError error(Kind::InputTooLarge);
  error.actual_ = actual;
  error.limit_ = limit;
  return error;
}

CifIoError CifIoError::io(std::error_code code, std::string message) {
  CifIoError error(Kind::Io);
  error.io_code_ = code;
  error.text_ = std::move(message);
  return error;
}

// Without a line number, message() drops the "at line" part.
CifIoError CifIoError::syntax(std::optional<std::size_t> line, std::string message) {
  CifIoError error(Kind::Syntax);
  error.line_ = line;
  error.text_ = std::move(message);
  return error;
}

CifIoError CifIoError::limit_exceeded(std::string message) {
  CifIoError error(Kind::LimitExceeded);
  error.text_ = std::move(message);
  return error;
}

CifIoError CifIoError::invalid(std::string message) {
  CifIoError error(Kind::Invalid);
  error.text_ = std::move(message);
  return error;
}

CifIoError CifIoError::unsupported_features(std::string feature_kind, std::string message) {
  CifIoError error(Kind::UnsupportedFeatures);
  error.feature_kind_ = std::move(feature_kind);
  error.text_ = std::move(message);
  return error;
}

CifIoError CifIoError::space_group_lookup(crystallography::SpaceGroupLookupError lookup_error) {
  CifIoError error(Kind::SpaceGroupLookup);
  error.lookup_error_ = std::move(lookup_error);
  return error;
}

// The cell_error_ field holds a valid-looking default in errors of other kinds, so callers must
// check kind() before they trust it; symmetry_error_ works the same way.
CifIoError CifIoError::cell(crystallography::CellError cell_error) {
  CifIoError error(Kind::Cell);
  error.cell_error_ = cell_error;
  return error;
}

CifIoError CifIoError::symmetry(crystallography::SymmetryError symmetry_error) {
  CifIoError error(Kind::Symmetry);
  error.symmetry_error_ = symmetry_error;
  return error;
}

// Consumes the temporary it is called on; a second call replaces the earlier note.
CifIoError CifIoError::with_note(std::string note) && {
  note_ = std::move(note);
  return std::move(*this);
}

std::string CifIoError::message() const {
  switch (kind_) {
    case Kind::InvalidLimits:
      return "all CIF read limits must be positive";
    case Kind::InputTooLarge:
      return fmt::format("CIF input exceeds max_bytes: {} > {}", actual_, limit_);
    case Kind::Syntax:
      if (line_) return fmt::format("invalid CIF syntax at line {}: {}", *line_, text_);
      return fmt::format("invalid CIF syntax: {}", text_);
    case Kind::Cell:
      return std::string(crystallography::message(cell_error_));
    case Kind::SpaceGroupLookup:
      // lookup_error_ is optional, so it is tested before use; an absent one gives an empty
      // message.
      return lookup_error_ ? lookup_error_->message() : std::string();
    case Kind::Symmetry:
      return std::string(crystallography::message(symmetry_error_));
    case Kind::Io:
    case Kind::LimitExceeded:
    case Kind::Invalid:
    case Kind::UnsupportedFeatures:
      return text_;
  }
  // Reached only if kind_ holds a value outside the enumerators, since each case above returns.
  return text_;
}

}  // namespace velkarinth::io
