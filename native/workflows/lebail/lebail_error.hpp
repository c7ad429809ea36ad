// LeBailError: the one error of CW Le Bail extraction (phases, options and
// inputs, the parameter set, the pattern, the partition, checkpoints, the
// loop and the result). Wrapped errors of other modules and the text kinds
// show their own message unchanged.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "execution/execution_policy_error.hpp"
#include "execution/resource_failure.hpp"
#include "model/domain_error.hpp"
#include "profiles/cw_contributions_error.hpp"
#include "profiles/profile_error.hpp"
#include "workflows/background/background_error.hpp"
#include "workflows/lattice/lattice_error.hpp"
#include "workflows/refinement/constraints.hpp"
#include "workflows/refinement/parameters.hpp"
#include "workflows/refinement/residual_error.hpp"
#include "workflows/refinement/runtime_error.hpp"

namespace velkarinth::workflows {

class LeBailError {
 public:
  enum class Kind {
    Domain,                  // model::DomainError
    MissingObserved,
    Parameter,               // ParameterError
    ConstraintSet,           // ConstraintError (the constraints or their transform)
    Lattice,                 // LatticeError
    Background,              // BackgroundError
    UnsupportedParameter,    // the key as text
    DomainValueOutOfBounds,  // the key as text
    ProfileSolveFailed,
    InvalidPhase,            // the rule's text
    InvalidOptions,          // the rule's text
    InvalidCheckpoint,       // the rule's text
    IntensityCountMismatch,
    PreserveMaskMismatch,
    Profile,                 // profiles::ProfileError
    CwContributions,         // profiles::CwContributionsError
    Residual,                // ResidualError
    Runtime,                 // RuntimeError
    Execution,               // execution::ExecutionPolicyError
    // Also memory that could not be had: nothing was returned.
    BudgetOverflow,
    InvalidInstrument,       // the instrument error's message
    InconsistentState,
  };

  static LeBailError domain(model::DomainError error) { return wrap(Kind::Domain, std::move(error)); }
  static LeBailError parameter(ParameterError error) { return wrap(Kind::Parameter, std::move(error)); }
  static LeBailError constraint(ConstraintError error) { return wrap(Kind::ConstraintSet, std::move(error)); }
  static LeBailError lattice(LatticeError error) { return wrap(Kind::Lattice, std::move(error)); }
  static LeBailError background(BackgroundError error) { return wrap(Kind::Background, std::move(error)); }
  static LeBailError profile(profiles::ProfileError error) { return wrap(Kind::Profile, std::move(error)); }
  static LeBailError cw_contributions(profiles::CwContributionsError error) {
    return wrap(Kind::CwContributions, std::move(error));
  }
  static LeBailError residual(ResidualError error) { return wrap(Kind::Residual, std::move(error)); }
  static LeBailError runtime(RuntimeError error) { return wrap(Kind::Runtime, std::move(error)); }
  static LeBailError execution(execution::ExecutionPolicyError error) {
    return wrap(Kind::Execution, std::move(error));
  }
  static LeBailError unsupported_parameter(std::string key_text) {
    return LeBailError(Kind::UnsupportedParameter, std::move(key_text));
  }
  static LeBailError domain_value_out_of_bounds(std::string key_text) {
    return LeBailError(Kind::DomainValueOutOfBounds, std::move(key_text));
  }
  static LeBailError invalid_phase(std::string_view text) { return LeBailError(Kind::InvalidPhase, std::string(text)); }
  static LeBailError invalid_options(std::string_view text) {
    return LeBailError(Kind::InvalidOptions, std::string(text));
  }
  static LeBailError invalid_checkpoint(std::string_view text) {
    return LeBailError(Kind::InvalidCheckpoint, std::string(text));
  }
  static LeBailError invalid_instrument(std::string message) {
    return LeBailError(Kind::InvalidInstrument, std::move(message));
  }
  // MissingObserved, ProfileSolveFailed, IntensityCountMismatch,
  // PreserveMaskMismatch, BudgetOverflow, InconsistentState.
  static LeBailError of_kind(Kind kind) { return LeBailError(kind); }
  // BudgetOverflow, its message too, when an allocation itself failed.
  static LeBailError out_of_memory() {
    LeBailError error(Kind::BudgetOverflow);
    error.out_of_memory_ = true;
    return error;
  }

  Kind kind() const { return kind_; }
  // The text of the text kinds, else empty.
  const std::string& text() const { return text_; }
  // The wrapped error when the kind carries one of type T, else nullptr.
  template <class T>
  const T* inner() const {
    return std::get_if<T>(&inner_);
  }
  std::string message() const;
  bool is_resource_failure() const { return out_of_memory_ || execution::is_resource_failure(inner_); }

  friend bool operator==(const LeBailError&, const LeBailError&) = default;

 private:
  explicit LeBailError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}
  template <typename Inner>
  static LeBailError wrap(Kind kind, Inner inner) {
    LeBailError out(kind);
    out.inner_ = std::move(inner);
    return out;
  }

  Kind kind_;
  std::string text_;
  std::variant<std::monostate, model::DomainError, ParameterError, ConstraintError, LatticeError, BackgroundError,
               profiles::ProfileError, profiles::CwContributionsError, ResidualError, RuntimeError,
               execution::ExecutionPolicyError>
      inner_;
  bool out_of_memory_ = false;
};

// The payload-free kinds and the text kinds as the failed value of an
// expected.
inline std::unexpected<LeBailError> lebail_failure(LeBailError::Kind kind) {
  return std::unexpected(LeBailError::of_kind(kind));
}

}  // namespace velkarinth::workflows
