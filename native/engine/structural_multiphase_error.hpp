// StructuralMultiphaseError: why the sum of several phases' patterns could
// not be calculated; a phase's own error is kept whole.
#pragma once

#include <cstddef>
#include <string>
#include <utility>
#include <variant>

#include "engine/structural_pattern_error.hpp"
#include "engine/structural_spectrum_error.hpp"
#include "execution/resource_failure.hpp"

namespace velkarinth::engine {

class StructuralMultiphaseError {
 public:
  enum class Kind {
    NoPhases,
    InputCountMismatch,
    TangentCountMismatch,
    MonochromaticBatchCount,
    SampleGridMismatch,
    // The grids have the same length but differ in some position: summing
    // them would silently give a meaningless total.
    SampleGridDiffers,   // model index
    StructuralPattern,   // StructuralPatternError of a monochromatic model
    StructuralSpectrum,  // StructuralSpectrumError of a fixed-spectrum model
  };

  static StructuralMultiphaseError of(Kind kind) { return StructuralMultiphaseError(kind); }
  static StructuralMultiphaseError sample_grid_differs(std::size_t model) {
    StructuralMultiphaseError error(Kind::SampleGridDiffers);
    error.model_ = model;
    return error;
  }
  static StructuralMultiphaseError structural_pattern(StructuralPatternError error) {
    StructuralMultiphaseError wrapped(Kind::StructuralPattern);
    wrapped.inner_ = std::move(error);
    return wrapped;
  }
  static StructuralMultiphaseError structural_spectrum(StructuralSpectrumError error) {
    StructuralMultiphaseError wrapped(Kind::StructuralSpectrum);
    wrapped.inner_ = std::move(error);
    return wrapped;
  }

  Kind kind() const { return kind_; }
  std::size_t model_index() const { return model_; }
  std::string message() const;
  bool is_resource_failure() const { return execution::is_resource_failure(inner_); }

 private:
  explicit StructuralMultiphaseError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::size_t model_ = 0;
  std::variant<std::monostate, StructuralPatternError, StructuralSpectrumError> inner_;
};

}  // namespace velkarinth::engine
