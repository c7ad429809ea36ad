// TofInstrument: the 15 coefficients of a TOF bank that map a d-spacing to a
// peak position (zero, difc, difa, difb), rise and decay rates (alpha, beta0,
// beta1, betaq), Gaussian variance (sigma0, sigma1, sigma2, sigmaq) and
// Lorentzian FWHM (x, y, z). Times in µs, d-spacings in Å.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string_view>

#include "profiles/tof_error.hpp"

namespace velkarinth::profiles {

inline constexpr std::size_t kTofCoefficientCount = 15;

// Names of the coefficients in storage order; rows of a TOF global Jacobian.
inline constexpr std::array<std::string_view, kTofCoefficientCount> TOF_GLOBAL_PARAMETER_ORDER = {
    "zero",  "difc",   "difa",   "difb",   "alpha", "beta0", "beta1", "betaq",
    "sigma0", "sigma1", "sigma2", "sigmaq", "x",     "y",     "z"};

// Columns of the local Jacobian of a TOF accumulation.
inline constexpr std::array<std::string_view, 2> TOF_LOCAL_PARAMETER_ORDER = {"intensity", "d_spacing"};

// One coefficient; the value is its storage index.
enum class TofInstrumentParameter : std::size_t {
  Zero,    // µs
  Difc,    // µs/Å
  Difa,    // µs/Å²
  Difb,    // µs·Å
  Alpha,   // Å/µs
  Beta0,   // 1/µs
  Beta1,   // Å⁴/µs
  Betaq,   // Å²/µs
  Sigma0,  // µs²
  Sigma1,  // µs²/Å²
  Sigma2,  // µs²/Å⁴
  Sigmaq,  // µs²/Å
  X,       // µs/Å
  Y,       // µs/Å²
  Z,       // µs
};

class TofInstrument {
 public:
  using Coefficients = std::array<double, kTofCoefficientCount>;

  // The coefficients in the order of TOF_GLOBAL_PARAMETER_ORDER.
  static std::expected<TofInstrument, TofError> from_values(const Coefficients& values);

  // All coefficients finite, then difc > 0. Signs of the width terms are
  // checked per reflection, where they combine.
  std::expected<void, TofError> validate() const;

  const Coefficients& values() const { return values_; }
  double operator[](TofInstrumentParameter p) const { return values_[static_cast<std::size_t>(p)]; }

  friend bool operator==(const TofInstrument&, const TofInstrument&) = default;

 private:
  explicit TofInstrument(const Coefficients& values) : values_(values) {}
  Coefficients values_;
};

}  // namespace velkarinth::profiles
