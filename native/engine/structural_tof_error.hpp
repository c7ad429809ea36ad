// StructuralTofError: the one error of the structural TOF pattern. Wrapped
// errors (cell, scattering, intensity correction, structure factor, TOF)
// show their own message unchanged.
#pragma once

#include <string>
#include <variant>

#include "crystallography/cell.hpp"
#include "crystallography/intensity_correction.hpp"
#include "crystallography/scattering_error.hpp"
#include "crystallography/structure_factor_error.hpp"
#include "execution/resource_failure.hpp"
#include "profiles/tof_error.hpp"

namespace velkarinth::engine {

class StructuralTofError {
 public:
  enum class Kind {
    Cell,
    SpeciesCountMismatch,
    Scattering,
    IntensityCorrection,
    InvalidCorrection,
    StructureFactor,
    Tof,
    AllocationOverflow,
    ReverseWeightsLength,
    NonFiniteReverseWeights,
  };

  static StructuralTofError cell(crystallography::CellError error) { return {Kind::Cell, error}; }
  static StructuralTofError species_count_mismatch() { return StructuralTofError(Kind::SpeciesCountMismatch); }
  static StructuralTofError scattering(crystallography::ScatteringError error) {
    return {Kind::Scattering, std::move(error)};
  }
  static StructuralTofError intensity_correction(crystallography::IntegratedIntensityCorrectionError error) {
    return {Kind::IntensityCorrection, error};
  }
  static StructuralTofError invalid_correction() { return StructuralTofError(Kind::InvalidCorrection); }
  static StructuralTofError structure_factor(crystallography::StructureFactorBatchError error) {
    return {Kind::StructureFactor, std::move(error)};
  }
  static StructuralTofError tof(profiles::TofError error) { return {Kind::Tof, std::move(error)}; }
  static StructuralTofError allocation_overflow() { return StructuralTofError(Kind::AllocationOverflow); }
  // AllocationOverflow, its message too, when the allocation itself failed.
  static StructuralTofError out_of_memory() {
    StructuralTofError error(Kind::AllocationOverflow);
    error.out_of_memory_ = true;
    return error;
  }
  static StructuralTofError reverse_weights_length() { return StructuralTofError(Kind::ReverseWeightsLength); }
  static StructuralTofError non_finite_reverse_weights() {
    return StructuralTofError(Kind::NonFiniteReverseWeights);
  }

  Kind kind() const { return kind_; }
  std::string message() const;
  bool is_resource_failure() const { return out_of_memory_ || execution::is_resource_failure(inner_); }

  using Inner = std::variant<std::monostate, crystallography::CellError, crystallography::ScatteringError,
                             crystallography::IntegratedIntensityCorrectionError,
                             crystallography::StructureFactorBatchError, profiles::TofError>;
  // The wrapped error, or std::monostate for the kinds of this module.
  const Inner& inner() const { return inner_; }

  friend bool operator==(const StructuralTofError&, const StructuralTofError&) = default;

 private:
  explicit StructuralTofError(Kind kind) : kind_(kind) {}
  // The wrapped error is built in place: moving a whole variant trips a
  // false maybe-uninitialized warning of GCC 12 in sanitized builds.
  template <class Error>
  StructuralTofError(Kind kind, Error&& inner) : kind_(kind), inner_(std::forward<Error>(inner)) {}
  Kind kind_;
  Inner inner_;
  bool out_of_memory_ = false;
};

}  // namespace velkarinth::engine
