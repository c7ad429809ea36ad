// CwBatchError: why a batch of constant-wavelength reflections could not be
// accumulated onto the grid.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "profiles/cw_instrument_error.hpp"
#include "profiles/profile_error.hpp"

namespace velkarinth::profiles {

// Carries one reason for a failed batch as a kind plus the details that kind needs. Each static
// factory sets the kind through the private constructor and fills just its own fields, leaving the
// others at index 0 and empty optionals. Callers therefore branch on kind() before they read a
// detail.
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
  // Zero stands for reflection 0 as well as for a kind without an index, so the value means
  // something only for NonFiniteIntensity and Reflection.
  std::size_t index() const { return index_; }
  const std::optional<CwError>& cw_error() const { return cw_; }
  const std::optional<ProfileError>& profile_error() const { return profile_; }
  bool is_resource_failure() const { return profile_ && profile_->is_resource_failure(); }
  std::string message() const;

  friend bool operator==(const CwBatchError&, const CwBatchError&) = default;

 private:
  explicit CwBatchError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::size_t index_ = 0;
  // Filled for both Instrument and Reflection; only the kind tells a bad instrument from a bad
  // reflection.
  std::optional<CwError> cw_;
  std::optional<ProfileError> profile_;
};

}  // namespace velkarinth::profiles
