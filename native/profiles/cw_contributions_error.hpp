// CwContributionsError: why sample-physics contributions or their
// accumulation with the peaks were refused.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "profiles/cw_accumulation_error.hpp"
#include "profiles/fcj_error.hpp"
#include "profiles/profile_error.hpp"

namespace velkarinth::profiles {

// Carries one reason for refusal as a kind plus the payload that belongs to it. Objects are made
// by the static factories, which set kind and payload together; message() depends on that pairing
// when it reads the nested errors. Fields that a kind does not use keep their defaults, so an
// index of 0 means the first reflection or parameter just where the kind carries that index. Check
// kind() before reading the other accessors.
class CwContributionsError {
 public:
  enum class Kind {
    InconsistentLength,   // name
    InvalidContribution,  // reflection index, name
    InvalidDerivative,    // parameter index, reflection index, name
    Batch,                // CwBatchError
    InvalidFcjGeometry,   // reflection index, FcjError
    AllocationOverflow,
    Profile,              // ProfileError
  };

  static CwContributionsError inconsistent_length(std::string_view name);
  static CwContributionsError invalid_contribution(std::size_t reflection, std::string_view name);
  static CwContributionsError invalid_derivative(std::size_t parameter, std::size_t reflection,
                                                 std::string_view name);
  static CwContributionsError batch(CwBatchError error);
  static CwContributionsError invalid_fcj_geometry(std::size_t reflection, FcjError error);
  static CwContributionsError allocation_overflow();
  // AllocationOverflow, its message too, when the allocation itself failed.
  static CwContributionsError out_of_memory();
  static CwContributionsError profile(ProfileError error);

  Kind kind() const { return kind_; }
  // Always one of the static names above.
  std::string_view name() const { return name_; }
  std::size_t reflection_index() const { return reflection_; }
  std::size_t parameter_index() const { return parameter_; }
  // Engaged when the error was made by batch(); the two accessors below follow
  // invalid_fcj_geometry() and profile() in the same way.
  const std::optional<CwBatchError>& batch_error() const { return batch_; }
  const std::optional<FcjError>& fcj_error() const { return fcj_; }
  const std::optional<ProfileError>& profile_error() const { return profile_; }
  std::string message() const;
  // Tells a failed allocation from bad input, looking into nested batch and profile errors too. A
  // size overflow from allocation_overflow() gives false, although its kind and message match
  // those of out_of_memory().
  bool is_resource_failure() const {
    return out_of_memory_ || (batch_ && batch_->is_resource_failure()) || (profile_ && profile_->is_resource_failure());
  }

  // Compares the out-of-memory flag as well, so allocation_overflow() and out_of_memory() are
  // unequal.
  friend bool operator==(const CwContributionsError&, const CwContributionsError&) = default;

 private:
  explicit CwContributionsError(Kind kind) : kind_(kind) {}
  Kind kind_;
  // Not owned: a factory given a temporary string would leave this dangling.
  std::string_view name_;
  std::size_t reflection_ = 0;
  std::size_t parameter_ = 0;
  std::optional<CwBatchError> batch_;
  std::optional<FcjError> fcj_;
  std::optional<ProfileError> profile_;
  bool out_of_memory_ = false;
};

}  // namespace velkarinth::profiles
