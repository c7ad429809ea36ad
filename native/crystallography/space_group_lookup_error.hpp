// SpaceGroupLookupError: why a number, symbol or Hall setting named no
// space group.
#pragma once

#include <string>
#include <string_view>

#include "crystallography/symmetry_error.hpp"

namespace velkarinth::crystallography {

class SpaceGroupLookupError {
 public:
  enum class Kind { InvalidNumber, UnknownSymbol, InvalidDatabaseEntry, Symmetry };

  static SpaceGroupLookupError invalid_number() { return SpaceGroupLookupError(Kind::InvalidNumber); }
  // Keeps a copy of the text exactly as the caller gave it.
  static SpaceGroupLookupError unknown_symbol(std::string_view text);
  static SpaceGroupLookupError invalid_database_entry() { return SpaceGroupLookupError(Kind::InvalidDatabaseEntry); }
  static SpaceGroupLookupError symmetry(SymmetryError error);

  Kind kind() const { return kind_; }
  // The text of UnknownSymbol; empty otherwise.
  const std::string& symbol() const { return symbol_; }
  // The wrapped error of Symmetry.
  SymmetryError symmetry_error() const { return symmetry_error_; }
  bool is_resource_failure() const {
    return kind_ == Kind::Symmetry && crystallography::is_resource_failure(symmetry_error_);
  }
  std::string message() const;

  friend bool operator==(const SpaceGroupLookupError&, const SpaceGroupLookupError&) = default;

 private:
  explicit SpaceGroupLookupError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::string symbol_;
  SymmetryError symmetry_error_ = SymmetryError::Overflow;
};

}  // namespace velkarinth::crystallography
