// SamplePhysicsError: the one error of the sample-physics models, from listing
// and replacing their parameters to evaluating and composing their
// contributions; a rejected contributions record is carried unchanged.
#pragma once

#include <optional>
#include <string>

#include "profiles/cw_contributions_error.hpp"

namespace velkarinth::workflows {

class SamplePhysicsError {
 public:
  enum class Kind {
    InvalidModel,
    InvalidInput,
    EmptyComposite,
    DuplicateParameterNames,
    ParameterMismatch,
    Contributions,  // CwContributionsError
  };

  static SamplePhysicsError invalid_model() { return SamplePhysicsError(Kind::InvalidModel); }
  static SamplePhysicsError invalid_input() { return SamplePhysicsError(Kind::InvalidInput); }
  static SamplePhysicsError empty_composite() { return SamplePhysicsError(Kind::EmptyComposite); }
  static SamplePhysicsError duplicate_parameter_names() { return SamplePhysicsError(Kind::DuplicateParameterNames); }
  static SamplePhysicsError parameter_mismatch() { return SamplePhysicsError(Kind::ParameterMismatch); }
  static SamplePhysicsError contributions(profiles::CwContributionsError error);
  // Memory exhausted: reported as the contributions' allocation overflow.
  static SamplePhysicsError allocation_failure();

  Kind kind() const { return kind_; }
  // The rejection of Contributions.
  const std::optional<profiles::CwContributionsError>& contributions_error() const { return contributions_; }
  std::string message() const;
  bool is_resource_failure() const { return contributions_ && contributions_->is_resource_failure(); }

  friend bool operator==(const SamplePhysicsError&, const SamplePhysicsError&) = default;

 private:
  explicit SamplePhysicsError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::optional<profiles::CwContributionsError> contributions_;
};

}  // namespace velkarinth::workflows
