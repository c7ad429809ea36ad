/*
 * Builds the errors that carry details and turns each kind into its message text. The two numeric
 * slots have no meaning of their own: the kind decides what they hold, and slots that a kind does
 * not use keep their defaults. Equality compares the details as well as the kind, so two errors of
 * one kind can still differ.
 */
#include "workflows/background/background_error.hpp"

#include <fmt/format.h>

#include <utility>

#include "crystallography/quoted_text.hpp"

namespace velkarinth::workflows {

BackgroundError BackgroundError::non_finite_grid(std::size_t index) {
  BackgroundError error(Kind::NonFiniteGrid);
  error.first_ = index;
  return error;
}

BackgroundError BackgroundError::duplicate_component_id(std::string id) {
  BackgroundError error(Kind::DuplicateComponentId);
  error.id_ = std::move(id);
  return error;
}

// Both arguments are plain sizes, so swapping them would compile unnoticed. A replacement of 2
// values for a model of 3 stores 2 and 3 and reads "length 2 does not match 3".
BackgroundError BackgroundError::coefficient_length_mismatch(std::size_t given, std::size_t expected) {
  BackgroundError error(Kind::CoefficientLengthMismatch);
  error.first_ = given;
  error.second_ = expected;
  return error;
}

std::string BackgroundError::message() const {
  // Every kind has a case and there is no default label, which lets a compiler that checks
  // switches over enums point out a newly added kind.
  switch (kind_) {
    case Kind::InvalidId: return "background_id must be non-empty and trimmed";
    case Kind::EmptyCoefficients: return "background coefficients must not be empty";
    case Kind::NonFiniteCoefficients: return "background coefficients must be finite";
    case Kind::InvalidDomain: return "background domain must contain two increasing finite values";
    case Kind::InvalidPointKnots:
      return "point background requires matching finite strictly increasing knots and values";
    case Kind::NonFiniteGrid: return fmt::format("background grid is non-finite at index {}", first_);
    case Kind::GridNotIncreasing: return "background grid must be strictly increasing";
    case Kind::GridOutsideDomain: return "background grid lies outside the explicit domain";
    case Kind::InvalidAmorphousPeak:
      return "amorphous area/center/FWHM must be finite with non-negative area and positive FWHM";
    case Kind::EmptyComponents: return "background components must not be empty";
    case Kind::DuplicateComponentId:
      return fmt::format("duplicate background component ID {}", crystallography::quoted(id_));
    case Kind::CoefficientLengthMismatch:
      return fmt::format("replacement coefficient length {} does not match {}", first_, second_);
    case Kind::MatrixSizeOverflow: return "background matrix size overflow";
    case Kind::InconsistentState: return "validated background state is inconsistent";
  }
  // Reached only if kind_ holds a value outside the enumerators.
  return {};
}

}  // namespace velkarinth::workflows
