// ProfileError: the error of grids, peak batches, accuracy settings and
// accumulation. The constant-wavelength, multi-wavelength and TOF errors wrap
// it and show its message unchanged.
#pragma once

#include <cstddef>
#include <string>

#include "profiles/tch_error.hpp"

namespace velkarinth::profiles {

class ProfileError {
 public:
  enum class Kind {
    NonFiniteGrid,             // grid index
    NonIncreasingGrid,         // grid index
    NonFinitePeak,             // peak index
    NonPositiveFwhm,           // peak index
    EtaOutOfRange,             // peak index
    InvalidSupport,
    PeakLengthMismatch,
    TchPeakLengthMismatch,
    InvalidTchPeak,            // peak index and TchError
    JacobianTooLarge,
    SupportOutsideGrid,
    InvalidTailAreaTolerance,
  };

  static ProfileError non_finite_grid(std::size_t index) { return {Kind::NonFiniteGrid, index}; }
  static ProfileError non_increasing_grid(std::size_t index) { return {Kind::NonIncreasingGrid, index}; }
  static ProfileError non_finite_peak(std::size_t peak) { return {Kind::NonFinitePeak, peak}; }
  static ProfileError non_positive_fwhm(std::size_t peak) { return {Kind::NonPositiveFwhm, peak}; }
  static ProfileError eta_out_of_range(std::size_t peak) { return {Kind::EtaOutOfRange, peak}; }
  static ProfileError invalid_support() { return {Kind::InvalidSupport, 0}; }
  static ProfileError peak_length_mismatch() { return {Kind::PeakLengthMismatch, 0}; }
  static ProfileError tch_peak_length_mismatch() { return {Kind::TchPeakLengthMismatch, 0}; }
  static ProfileError invalid_tch_peak(std::size_t peak, TchError error) {
    return {Kind::InvalidTchPeak, peak, error};
  }
  static ProfileError jacobian_too_large() { return {Kind::JacobianTooLarge, 0}; }
  // The same kind and message as jacobian_too_large() when the allocation itself failed.
  static ProfileError out_of_memory() {
    ProfileError error = jacobian_too_large();
    error.out_of_memory_ = true;
    return error;
  }
  static ProfileError support_outside_grid() { return {Kind::SupportOutsideGrid, 0}; }
  static ProfileError invalid_tail_area_tolerance() { return {Kind::InvalidTailAreaTolerance, 0}; }

  Kind kind() const { return kind_; }
  // The grid or peak index of the variants that carry one, else 0.
  std::size_t index() const { return index_; }
  // The embedded TCH error of InvalidTchPeak.
  TchError tch_error() const { return tch_error_; }
  std::string message() const;
  bool is_resource_failure() const { return out_of_memory_; }

  friend bool operator==(const ProfileError&, const ProfileError&) = default;

 private:
  ProfileError(Kind kind, std::size_t index, TchError tch_error = TchError::NonFiniteGaussianFwhm)
      : kind_(kind), index_(index), tch_error_(tch_error) {}

  Kind kind_;
  std::size_t index_;
  TchError tch_error_;
  bool out_of_memory_ = false;
};

}  // namespace velkarinth::profiles
