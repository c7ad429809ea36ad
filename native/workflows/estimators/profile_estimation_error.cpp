/*
 * Reads the error's variant payload back and words the message for each kind, passing nested CW
 * and Le Bail messages through.
 */
#include "workflows/estimators/profile_estimation_error.hpp"

#include <fmt/format.h>

#include <limits>

#include "crystallography/message_number.hpp"

namespace velkarinth::workflows {

std::string_view ProfileEstimationError::text() const {
  // The view points into this error's own payload, so it must not outlive the error or an
  // assignment to it.
  const std::string* rule = std::get_if<std::string>(&payload_);
  return rule ? std::string_view(*rule) : std::string_view();
}

double ProfileEstimationError::two_theta_deg() const {
  const FittedProfileFailure* failure = std::get_if<FittedProfileFailure>(&payload_);
  return failure ? failure->two_theta_deg : std::numeric_limits<double>::quiet_NaN();
}

const profiles::CwError* ProfileEstimationError::cw_error() const {
  const FittedProfileFailure* failure = std::get_if<FittedProfileFailure>(&payload_);
  return failure ? &failure->error : nullptr;
}

std::string ProfileEstimationError::message() const {
  switch (kind_) {
    case Kind::InvalidOptions: return fmt::format("invalid options: {}", text());
    case Kind::LatticeAlignmentUnavailable:
      return "lattice alignment requires a phase with a bounded lattice reflection domain";
    case Kind::WavelengthChanged: return "fixed wavelength changed during estimation";
    case Kind::InvalidFittedProfile:
      // cw_error() is dereferenced unchecked because the private constructor leaves
      // invalid_fitted_profile as the one way to this kind, and it always stores the failure. The
      // LeBail case relies on the same pairing, so a new factory must keep kind and payload
      // matched.
      return fmt::format("fitted profile is invalid at {} degrees 2theta: {}",
                         crystallography::display_number(two_theta_deg()), cw_error()->message());
    case Kind::LeBail: return lebail_error()->message();
  }
  return "unknown profile estimation error";
}

}  // namespace velkarinth::workflows
