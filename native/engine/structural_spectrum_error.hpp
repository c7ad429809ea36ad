// StructuralSpectrumError: why a pattern over a fixed wavelength spectrum
// could not be calculated; a component's own error is kept whole.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "engine/structural_pattern_error.hpp"

namespace velkarinth::engine {

class StructuralSpectrumError {
 public:
  enum class Kind {
    ComponentCountMismatch,
    NoComponents,
    InvalidWavelength,
    InvalidRelativeIntensities,
    ContributionCountMismatch,
    ComponentLayoutMismatch,
    CompositionOverflow,
    StructuralPattern,  // StructuralPatternError of a component
  };

  static StructuralSpectrumError of(Kind kind) { return StructuralSpectrumError(kind, std::nullopt); }
  // CompositionOverflow, its message too, when the allocation itself failed.
  static StructuralSpectrumError out_of_memory() {
    StructuralSpectrumError error = of(Kind::CompositionOverflow);
    error.out_of_memory_ = true;
    return error;
  }
  static StructuralSpectrumError structural_pattern(StructuralPatternError error) {
    return StructuralSpectrumError(Kind::StructuralPattern, std::move(error));
  }

  Kind kind() const { return kind_; }
  const std::optional<StructuralPatternError>& pattern_error() const { return pattern_; }
  std::string message() const;
  bool is_resource_failure() const { return out_of_memory_ || (pattern_ && pattern_->is_resource_failure()); }

 private:
  StructuralSpectrumError(Kind kind, std::optional<StructuralPatternError> pattern)
      : kind_(kind), pattern_(std::move(pattern)) {}
  Kind kind_;
  std::optional<StructuralPatternError> pattern_;
  bool out_of_memory_ = false;
};

}  // namespace velkarinth::engine
