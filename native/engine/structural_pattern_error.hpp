// StructuralPatternError: the one error of the CW structural pattern, its
// derivatives and the prepared structural phase. Wrapped errors show their
// own message unchanged.
#pragma once

#include <optional>
#include <string>

#include "crystallography/cell.hpp"
#include "crystallography/intensity_correction.hpp"
#include "crystallography/scattering_error.hpp"
#include "crystallography/structure_factor_error.hpp"
#include "execution/resource_failure.hpp"
#include "profiles/cw_contributions_error.hpp"
#include "profiles/cw_instrument_error.hpp"
#include "profiles/profile_error.hpp"

namespace velkarinth::engine {

// A kind plus one optional per wrapped error type, acting as a hand-written tagged union. The kind
// says which payload, if any, is engaged: an error of kind Profile has profile_ filled and the
// other six optionals empty. Construction goes through the static functions, and nothing in the
// class changes an error afterwards apart from whole-object assignment, so kind and payload stay
// in step.
class StructuralPatternError {
 public:
  enum class Kind {
    Cell,                        // CellError
    ReflectionCountMismatch,
    SiteCountMismatch,
    SpeciesCountMismatch,
    OffsetCountMismatch,
    NonFiniteOffset,
    NeutronOffset,
    Scattering,                  // ScatteringError
    IntensityCorrection,         // IntegratedIntensityCorrectionError
    TofCorrection,
    StructureFactor,             // StructureFactorBatchError
    Profile,                     // ProfileError
    CwContributions,             // CwContributionsError
    ReflectionOutOfRange,
    Cw,                          // CwError
    InvalidPositionCorrections,
    ReverseWeightsLength,
    NonFiniteReverseWeights,
    Stopped,                     // the context's stop flag was set (ExecutionContext::with_stop_flag)
  };

  // Meant for kinds that carry no payload. Given a wrapping kind such as Cell, it would leave the
  // optional empty, and message() would then dereference nothing; those kinds go through their
  // named factories.
  static StructuralPatternError of(Kind kind) { return StructuralPatternError(kind); }
  static StructuralPatternError cell(crystallography::CellError error);
  static StructuralPatternError scattering(crystallography::ScatteringError error);
  static StructuralPatternError intensity_correction(crystallography::IntegratedIntensityCorrectionError error);
  static StructuralPatternError structure_factor(crystallography::StructureFactorBatchError error);
  static StructuralPatternError profile(profiles::ProfileError error);
  static StructuralPatternError cw_contributions(profiles::CwContributionsError error);
  static StructuralPatternError cw(profiles::CwError error);
  // "contribution allocation size overflow": sizes and allocations of results.
  static StructuralPatternError allocation_overflow() {
    // Shares the kind CwContributions with out_of_memory() and ordinary contribution errors, so
    // kind() alone does not identify it. The spectrum's blocked_or_whole recognises it by
    // comparing against a fresh allocation_overflow().
    return cw_contributions(profiles::CwContributionsError::allocation_overflow());
  }
  // The same text when the allocation itself failed.
  static StructuralPatternError out_of_memory() {
    return cw_contributions(profiles::CwContributionsError::out_of_memory());
  }

  // A calculation that read its context's stop flag set and ended early.
  static StructuralPatternError stopped() { return StructuralPatternError(Kind::Stopped); }
  // Lets blocked_or_whole return a stop at once instead of starting the whole-list calculation as
  // it does for other failures.
  bool is_stop() const { return kind_ == Kind::Stopped; }

  Kind kind() const { return kind_; }
  // Engaged exactly when kind() is Cell; the other payload accessors pair with their kinds
  // likewise. The reference lives no longer than this error object.
  const std::optional<crystallography::CellError>& cell_error() const { return cell_; }
  const std::optional<crystallography::ScatteringError>& scattering_error() const { return scattering_; }
  const std::optional<crystallography::IntegratedIntensityCorrectionError>& correction_error() const {
    return correction_;
  }
  const std::optional<crystallography::StructureFactorBatchError>& structure_factor_error() const {
    return structure_factor_;
  }
  const std::optional<profiles::ProfileError>& profile_error() const { return profile_; }
  const std::optional<profiles::CwContributionsError>& cw_contributions_error() const { return contributions_; }
  const std::optional<profiles::CwError>& cw_error() const { return cw_; }
  std::string message() const;
  bool is_resource_failure() const {
    // Hands over four of the seven payloads; cell_, correction_ and cw_ are not consulted, so
    // errors of those kinds do not count as resource failures here.
    return execution::any_resource_failure(scattering_, structure_factor_, profile_, contributions_);
  }

  // Compares the kind and every payload, two empty optionals being equal, so errors of one kind
  // with different wrapped errors differ. Each wrapped type must itself be equality comparable.
  friend bool operator==(const StructuralPatternError&, const StructuralPatternError&) = default;

 private:
  // Starts with every payload empty; a wrapping factory fills its own before returning.
  explicit StructuralPatternError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<crystallography::CellError> cell_;
  std::optional<crystallography::ScatteringError> scattering_;
  std::optional<crystallography::IntegratedIntensityCorrectionError> correction_;
  std::optional<crystallography::StructureFactorBatchError> structure_factor_;
  std::optional<profiles::ProfileError> profile_;
  std::optional<profiles::CwContributionsError> contributions_;
  std::optional<profiles::CwError> cw_;
};

}  // namespace velkarinth::engine
