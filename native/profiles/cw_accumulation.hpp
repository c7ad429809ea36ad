// Single-wavelength constant-wavelength accumulation: a batch of reflections
// (2θ, integrated intensity) turned into TCH peaks by the instrument, with
// local columns "intensity", "position" and the global rows "u", "v", "w",
// "x", "y".
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "profiles/accumulation.hpp"
#include "profiles/cw_accumulation_error.hpp"
#include "profiles/cw_instrument.hpp"
#include "profiles/grid.hpp"
#include "profiles/profile_error.hpp"

namespace velkarinth::profiles {

inline constexpr std::size_t kCwLocalParameterCount = 2;

class CwReflectionBatchView {
 public:
  // Equal lengths; per reflection 0 < 2θ < 180, then a finite intensity
  // (negative intensities are accepted).
  static std::expected<CwReflectionBatchView, CwBatchError> create(std::span<const double> two_theta_deg,
                                                                   std::span<const double> intensities);

  std::size_t size() const { return two_theta_deg_.size(); }
  std::span<const double> two_theta_deg() const { return two_theta_deg_; }
  std::span<const double> intensities() const { return intensities_; }

 private:
  CwReflectionBatchView() = default;
  std::span<const double> two_theta_deg_, intensities_;
};

std::expected<Accumulation, CwBatchError> accumulate_cw_batch(const GridView& grid,
                                                              const CwReflectionBatchView& reflections,
                                                              const ConstantWavelengthInstrument& instrument,
                                                              double support_fwhm);

}  // namespace velkarinth::profiles
