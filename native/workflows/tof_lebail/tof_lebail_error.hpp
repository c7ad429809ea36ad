// TofLeBailError: the one error of TOF Le Bail extraction (phases, input,
// options, the Chebyshev background, the pattern and partition, the run and
// its checkpoint). Wrapped errors of other modules show their own message.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "execution/execution_policy_error.hpp"
#include "execution/resource_failure.hpp"
#include "model/domain_error.hpp"
#include "profiles/tof_error.hpp"
#include "workflows/refinement/residual_error.hpp"
#include "workflows/refinement/runtime_error.hpp"

namespace velkarinth::workflows {

class TofLeBailError {
 public:
  enum class Kind {
    Domain,               // model::DomainError
    MissingObservations,
    Tof,                  // profiles::TofError
    InvalidInput,         // the rule's fixed text
    InvalidOptions,
    InvalidBackground,
    InvalidBackgroundGrid,
    GridOutsideBackgroundDomain,
    BackgroundCoefficientLength,
    BackgroundBasisShape,
    TooFewBackgroundObservations,
    BackgroundSolveFailed,
    IntensityLength,
    DSpacingLength,
    AllocationOverflow,
    InvalidCheckpoint,    // the rule's fixed text
    Residual,             // ResidualError
    Execution,            // execution::ExecutionPolicyError
    Runtime,              // RuntimeError
  };

  static TofLeBailError domain(model::DomainError error) { return wrap(Kind::Domain, std::move(error)); }
  static TofLeBailError tof(profiles::TofError error) { return wrap(Kind::Tof, std::move(error)); }
  static TofLeBailError invalid_input(std::string_view text) { return TofLeBailError(Kind::InvalidInput, text); }
  static TofLeBailError invalid_checkpoint(std::string_view text) {
    return TofLeBailError(Kind::InvalidCheckpoint, text);
  }
  static TofLeBailError residual(ResidualError error) { return wrap(Kind::Residual, std::move(error)); }
  static TofLeBailError execution(execution::ExecutionPolicyError error) {
    return wrap(Kind::Execution, std::move(error));
  }
  static TofLeBailError runtime(RuntimeError error) { return wrap(Kind::Runtime, std::move(error)); }
  // The payload-free kinds.
  static TofLeBailError of_kind(Kind kind) { return TofLeBailError(kind); }
  // AllocationOverflow, its message too, when the allocation itself failed.
  static TofLeBailError out_of_memory() {
    TofLeBailError error(Kind::AllocationOverflow);
    error.out_of_memory_ = true;
    return error;
  }

  Kind kind() const { return kind_; }
  // The fixed text of InvalidInput and InvalidCheckpoint, else empty.
  std::string_view text() const { return text_; }
  const model::DomainError* domain_error() const { return std::get_if<model::DomainError>(&inner_); }
  const profiles::TofError* tof_error() const { return std::get_if<profiles::TofError>(&inner_); }
  const ResidualError* residual_error() const { return std::get_if<ResidualError>(&inner_); }
  const RuntimeError* runtime_error() const { return std::get_if<RuntimeError>(&inner_); }
  std::string message() const;
  bool is_resource_failure() const { return out_of_memory_ || execution::is_resource_failure(inner_); }

  friend bool operator==(const TofLeBailError&, const TofLeBailError&) = default;

 private:
  explicit TofLeBailError(Kind kind, std::string_view text = {}) : kind_(kind), text_(text) {}
  template <typename Inner>
  static TofLeBailError wrap(Kind kind, Inner inner) {
    TofLeBailError out(kind);
    out.inner_ = std::move(inner);
    return out;
  }

  Kind kind_;
  std::string_view text_;  // always a string literal
  std::variant<std::monostate, model::DomainError, profiles::TofError, ResidualError,
               execution::ExecutionPolicyError, RuntimeError>
      inner_;
  bool out_of_memory_ = false;
};

}  // namespace velkarinth::workflows
