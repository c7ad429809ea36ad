// ResidualError: why residuals against a pattern record could not be formed:
// the record's own error, a missing observation or a calculated point.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "model/domain_error.hpp"

namespace velkarinth::workflows {

class ResidualError {
 public:
  enum class Kind { Domain, MissingObserved, LengthMismatch, NonFiniteCalculated };

  static ResidualError domain(model::DomainError error);
  static ResidualError missing_observed();
  static ResidualError length_mismatch(std::size_t calculated_length, std::size_t pattern_length);
  static ResidualError non_finite_calculated(std::size_t index);

  Kind kind() const { return kind_; }
  // The record's error of Domain.
  const std::optional<model::DomainError>& domain_error() const { return domain_; }
  std::size_t calculated_length() const { return first_; }
  std::size_t pattern_length() const { return second_; }
  std::size_t index() const { return first_; }
  std::string message() const;

  friend bool operator==(const ResidualError&, const ResidualError&) = default;

 private:
  explicit ResidualError(Kind kind, std::size_t first = 0, std::size_t second = 0)
      : kind_(kind), first_(first), second_(second) {}

  Kind kind_;
  std::size_t first_;
  std::size_t second_;
  std::optional<model::DomainError> domain_;
};

}  // namespace velkarinth::workflows
