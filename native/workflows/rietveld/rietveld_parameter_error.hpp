// RietveldParameterError: the one error of the structural parameter layout,
// the site coordinate models and the write-back of structural values. The
// wrapping variants render the wrapped error's message unchanged.
#pragma once

#include <string>
#include <variant>

#include "execution/resource_failure.hpp"
#include "workflows/lattice/lattice_error.hpp"
#include "workflows/refinement/parameters.hpp"
#include "workflows/rietveld/rietveld_error.hpp"

namespace velkarinth::workflows {

class RietveldParameterError {
 public:
  enum class Kind {
    PhaseCountMismatch,
    LatticeBoundsRequired,
    DirectionLengthMismatch,
    NativeGradientLengthMismatch,
    DerivativeAllocationOverflow,
    PhysicalValueLengthMismatch,
    PhaseIdentityMismatch,
    InvalidSiteCoordinateModel,
    Parameter,  // ParameterError
    Lattice,    // LatticeError
    Rietveld,   // RietveldError
  };

  // The variants without a wrapped error.
  static RietveldParameterError of(Kind kind) { return RietveldParameterError(kind, std::monostate{}); }
  static RietveldParameterError parameter(ParameterError error) {
    return RietveldParameterError(Kind::Parameter, std::move(error));
  }
  static RietveldParameterError lattice(LatticeError error) {
    return RietveldParameterError(Kind::Lattice, std::move(error));
  }
  static RietveldParameterError rietveld(RietveldError error) {
    return RietveldParameterError(Kind::Rietveld, std::move(error));
  }
  // Memory ran out: reported as the derivative allocation overflow.
  static RietveldParameterError allocation_failure() {
    RietveldParameterError error = of(Kind::DerivativeAllocationOverflow);
    error.out_of_memory_ = true;
    return error;
  }

  Kind kind() const { return kind_; }
  // The wrapped error of the matching variant, else nullptr.
  template <class Inner>
  const Inner* inner() const {
    return std::get_if<Inner>(&inner_);
  }
  std::string message() const;
  bool is_resource_failure() const { return out_of_memory_ || execution::is_resource_failure(inner_); }

 private:
  using Inner = std::variant<std::monostate, ParameterError, LatticeError, RietveldError>;

  RietveldParameterError(Kind kind, Inner inner) : kind_(kind), inner_(std::move(inner)) {}

  Kind kind_;
  Inner inner_;
  bool out_of_memory_ = false;
};

}  // namespace velkarinth::workflows
