// The error of the Thompson-Cox-Hastings width transform: a payload-free tag
// that the profile, FCJ and TOF errors embed and show after their prefix.
#pragma once

#include <string_view>

namespace velkarinth::profiles {

enum class TchError {
  NonFiniteGaussianFwhm,
  NonFiniteLorentzianFwhm,
  NegativeGaussianFwhm,
  NegativeLorentzianFwhm,
  ZeroComponentFwhms,
  NonFiniteTotalFwhm,
};

std::string_view message(TchError error);

}  // namespace velkarinth::profiles
