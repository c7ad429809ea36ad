// TofProfileParameters: the peak of one reflection on a TOF bank — position,
// rise and decay rates, Gaussian and Lorentzian widths and their TCH shape —
// with the analytic derivatives with respect to the d-spacing and to the 15
// instrument coefficients.
#pragma once

#include <array>
#include <cstddef>
#include <expected>

#include "profiles/tch_shape.hpp"
#include "profiles/tof_error.hpp"
#include "profiles/tof_instrument.hpp"

namespace velkarinth::profiles {

// Rows of d_spacing_derivatives and parameter_derivatives.
enum class TofPeakQuantity : std::size_t { Position, Alpha, Beta, GaussianFwhm, LorentzianFwhm };
inline constexpr std::size_t kTofPeakQuantityCount = 5;

struct TofProfileParameters {
  TchShape tch;
  double position_us = 0.0;
  double alpha_per_us = 0.0;
  double beta_per_us = 0.0;
  double gaussian_variance_us2 = 0.0;
  double gaussian_fwhm_us = 0.0;
  double lorentzian_fwhm_us = 0.0;
  // ∂(t₀, α, β, H_G, γ)/∂d.
  std::array<double, kTofPeakQuantityCount> d_spacing_derivatives{};
  // 5 × 15, row-major: rows t₀, α, β, H_G, γ; columns the instrument
  // coefficients in storage order.
  std::array<double, kTofPeakQuantityCount * kTofCoefficientCount> parameter_derivatives{};

  // t₀ = zero + difc·d + difa·d² + difb/d, α = alpha/d,
  // β = beta0 + beta1/d⁴ + betaq/d², v = sigma0 + sigma1·d² + sigma2·d⁴ + sigmaq·d,
  // γ = z + x·d + y·d², H_G = 2√(2 ln 2)·√v.
  static std::expected<TofProfileParameters, TofError> from_instrument(const TofInstrument& instrument,
                                                                       double d_spacing_angstrom);

  double parameter_derivative(TofPeakQuantity row, std::size_t coefficient) const {
    return parameter_derivatives[static_cast<std::size_t>(row) * kTofCoefficientCount + coefficient];
  }
};

}  // namespace velkarinth::profiles
