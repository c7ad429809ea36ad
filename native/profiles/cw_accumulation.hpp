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
#include "profiles/cw_instrument.hpp"
#include "profiles/grid.hpp"
#include "profiles/profile_error.hpp"

namespace velkarinth::profiles {

inline constexpr std::size_t kCwLocalParameterCount = 2;

class CwBatchError {
 public:
  enum class Kind {
    ReflectionLengthMismatch,
    NonFiniteIntensity,  // reflection index
    Instrument,          // CwError
    Reflection,          // reflection index and CwError
    Profile,             // ProfileError
  };

  static CwBatchError reflection_length_mismatch() { return CwBatchError(Kind::ReflectionLengthMismatch); }
  static CwBatchError non_finite_intensity(std::size_t reflection) {
    CwBatchError error(Kind::NonFiniteIntensity);
    error.index_ = reflection;
    return error;
  }
  static CwBatchError instrument(CwError cw) {
    CwBatchError error(Kind::Instrument);
    error.cw_ = cw;
    return error;
  }
  static CwBatchError reflection(std::size_t reflection, CwError cw) {
    CwBatchError error(Kind::Reflection);
    error.index_ = reflection;
    error.cw_ = cw;
    return error;
  }
  static CwBatchError profile(ProfileError profile) {
    CwBatchError error(Kind::Profile);
    error.profile_ = profile;
    return error;
  }

  Kind kind() const { return kind_; }
  std::size_t index() const { return index_; }
  const std::optional<CwError>& cw_error() const { return cw_; }
  const std::optional<ProfileError>& profile_error() const { return profile_; }
  std::string message() const;

  friend bool operator==(const CwBatchError&, const CwBatchError&) = default;

 private:
  explicit CwBatchError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::size_t index_ = 0;
  std::optional<CwError> cw_;
  std::optional<ProfileError> profile_;
};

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
