// ProfileEstimationError: the one error of effective-profile estimation
// (options, lattice alignment, the fixed wavelength, a fitted profile that
// cannot be evaluated, and the Le Bail fits, whose error shows unchanged).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "execution/resource_failure.hpp"
#include "profiles/cw_instrument_error.hpp"
#include "workflows/lebail/lebail_error.hpp"

namespace velkarinth::workflows {

class ProfileEstimationError {
 public:
  enum class Kind : std::uint8_t {
    InvalidOptions,               // the broken rule's text
    LatticeAlignmentUnavailable,
    WavelengthChanged,
    InvalidFittedProfile,         // the angle (degrees 2θ) and the CW error
    LeBail,                       // LeBailError
  };

  static ProfileEstimationError invalid_options(std::string_view rule) {
    return ProfileEstimationError(Kind::InvalidOptions, std::string(rule));
  }
  static ProfileEstimationError lattice_alignment_unavailable() {
    return ProfileEstimationError(Kind::LatticeAlignmentUnavailable, std::monostate{});
  }
  static ProfileEstimationError wavelength_changed() {
    return ProfileEstimationError(Kind::WavelengthChanged, std::monostate{});
  }
  static ProfileEstimationError invalid_fitted_profile(double two_theta_deg, profiles::CwError error) {
    return ProfileEstimationError(Kind::InvalidFittedProfile, FittedProfileFailure{two_theta_deg, std::move(error)});
  }
  static ProfileEstimationError lebail(LeBailError error) {
    return ProfileEstimationError(Kind::LeBail, std::move(error));
  }

  Kind kind() const { return kind_; }
  // InvalidOptions: the rule's text; else empty.
  std::string_view text() const;
  // InvalidFittedProfile: the angle in degrees 2θ; else NaN.
  double two_theta_deg() const;
  // The CW error of InvalidFittedProfile, the Le Bail error of LeBail; else
  // nullptr.
  const profiles::CwError* cw_error() const;
  const LeBailError* lebail_error() const { return std::get_if<LeBailError>(&payload_); }
  std::string message() const;
  bool is_resource_failure() const { return execution::is_resource_failure(payload_); }

 private:
  struct FittedProfileFailure {
    double two_theta_deg;
    profiles::CwError error;
  };
  using Payload = std::variant<std::monostate, std::string, FittedProfileFailure, LeBailError>;

  ProfileEstimationError(Kind kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  Kind kind_;
  Payload payload_;
};

}  // namespace velkarinth::workflows
