// The TCH peak batch and its accumulation onto a grid (local columns
// "intensity", "position", "gaussian_fwhm", "lorentzian_fwhm").
#pragma once

#include <cstddef>
#include <expected>
#include <span>

#include "profiles/accumulation.hpp"
#include "profiles/grid.hpp"
#include "profiles/profile_error.hpp"

namespace velkarinth::profiles {

inline constexpr std::size_t kTchParameterCount = 4;

class TchPeakBatchView {
 public:
  // Equal lengths; per peak a finite position and intensity and component
  // widths that pass every TCH rule except the total-width one.
  static std::expected<TchPeakBatchView, ProfileError> create(std::span<const double> positions,
                                                              std::span<const double> intensities,
                                                              std::span<const double> gaussian_fwhms,
                                                              std::span<const double> lorentzian_fwhms);

  std::size_t size() const { return positions_.size(); }
  std::span<const double> positions() const { return positions_; }
  std::span<const double> intensities() const { return intensities_; }
  std::span<const double> gaussian_fwhms() const { return gaussian_fwhms_; }
  std::span<const double> lorentzian_fwhms() const { return lorentzian_fwhms_; }

 private:
  TchPeakBatchView() = default;
  std::span<const double> positions_, intensities_, gaussian_fwhms_, lorentzian_fwhms_;
};

// Windows of half-width support_fwhm·Γ; rows [P, −I·∂P/∂d, I·∂P/∂H_G, I·∂P/∂H_L].
std::expected<Accumulation, ProfileError> accumulate_tch_batch(const GridView& grid, const TchPeakBatchView& peaks,
                                                               double support_fwhm);

}  // namespace velkarinth::profiles
