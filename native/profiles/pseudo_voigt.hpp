// The unit-area pseudo-Voigt peak with its derivatives, the pseudo-Voigt peak
// batch, and its accumulation onto a grid (local columns "intensity",
// "position", "fwhm", "eta").
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <expected>
#include <span>
#include <vector>

#include "profiles/accumulation.hpp"
#include "profiles/grid.hpp"
#include "profiles/profile_error.hpp"

namespace velkarinth::profiles {

inline constexpr double kGaussianPeakFactor = 0.9394372786996513;  // 2·√(ln 2/π)
inline constexpr double kFourLn2 = 2.772588722239781;
inline constexpr double kEightLn2 = 5.545177444479562;
inline constexpr std::size_t kPseudoVoigtParameterCount = 4;

// The unit-area profile P = (1 − η)·G + η·L at offset d = x − position and its
// derivatives, for a peak of FWHM Γ given as u = 1/Γ.
struct PseudoVoigtTerms {
  double value;       // P
  double gaussian;    // G
  double lorentzian;  // L
  double d_position;  // ∂P/∂position = −∂P/∂d
  double d_fwhm;      // ∂P/∂Γ
  double d_eta;       // ∂P/∂η = L − G
};

// Inline: it runs once per sample and quadrature node.
inline PseudoVoigtTerms evaluate_pseudo_voigt(double offset, double inverse_fwhm, double eta) {
  const double d = offset;
  const double u = inverse_fwhm;
  const double du = d * u;
  const double c = du * du;
  const double u2 = u * u;
  const double denominator = 1.0 + 4.0 * c;
  const double gaussian = kGaussianPeakFactor * u * std::exp(-kFourLn2 * c);
  const double lorentzian = 2.0 * u / (std::numbers::pi * denominator);
  const double gaussian_share = 1.0 - eta;
  PseudoVoigtTerms terms;
  terms.gaussian = gaussian;
  terms.lorentzian = lorentzian;
  terms.value = gaussian_share * gaussian + eta * lorentzian;
  terms.d_position = gaussian_share * kEightLn2 * d * u2 * gaussian + eta * 8.0 * d * u2 * lorentzian / denominator;
  terms.d_fwhm = gaussian_share * u * gaussian * (kEightLn2 * c - 1.0) +
                 eta * u * lorentzian * (8.0 * c / denominator - 1.0);
  terms.d_eta = lorentzian - gaussian;
  return terms;
}

// The value alone, bit for bit equal to evaluate_pseudo_voigt(...).value.
double evaluate_pseudo_voigt_value(double offset, double inverse_fwhm, double eta);

class PeakBatchView {
 public:
  // Equal lengths; per peak finite values, fwhm > 0 and 0 <= eta <= 1.
  static std::expected<PeakBatchView, ProfileError> create(std::span<const double> positions,
                                                           std::span<const double> intensities,
                                                           std::span<const double> fwhms,
                                                           std::span<const double> etas);

  std::size_t size() const { return positions_.size(); }
  std::span<const double> positions() const { return positions_; }
  std::span<const double> intensities() const { return intensities_; }
  std::span<const double> fwhms() const { return fwhms_; }
  std::span<const double> etas() const { return etas_; }

 private:
  PeakBatchView() = default;
  std::span<const double> positions_, intensities_, fwhms_, etas_;
};

// Fails with InvalidSupport unless support_fwhm is positive and finite.
std::expected<void, ProfileError> validate_support_fwhm(double support_fwhm);

// Windows of half-width support_fwhm·Γ around each peak; rows
// [P, I·∂P/∂position, I·∂P/∂Γ, I·∂P/∂η].
std::expected<Accumulation, ProfileError> accumulate_batch(const GridView& grid, const PeakBatchView& peaks,
                                                           double support_fwhm);
// The values of accumulate_batch without any Jacobian.
std::expected<std::vector<double>, ProfileError> accumulate_values_batch(const GridView& grid,
                                                                          const PeakBatchView& peaks,
                                                                          double support_fwhm);

}  // namespace velkarinth::profiles
