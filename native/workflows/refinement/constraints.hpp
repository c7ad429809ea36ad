// Constraints between parameters: fixed (target = value), affine
// (target = multiplier · source + offset) and linear (target = offset +
// Σ coefficient · source, in term order), the tagged Constraint over them and
// the one ConstraintError of constraints and their transform.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "workflows/refinement/parameters.hpp"

namespace velkarinth::workflows {

class ConstraintError {
 public:
  enum class Kind {
    NonFiniteValue,
    SelfReference,            // target key
    EmptyLinearConstraint,
    RepeatedSource,           // source key
    UnknownTarget,            // target key
    DuplicateTarget,          // target key
    UnknownSource,            // source key
    UnresolvedSource,         // target key, source key
    MissingFreeValue,         // free key
    FreeLengthMismatch,       // expected, given
    NonFiniteFreeValue,
    MatrixSizeOverflow,
    InconsistentState,
    ExpandedValueOutOfBounds,  // key, value
  };

  static ConstraintError non_finite_value();
  static ConstraintError self_reference(ParameterKey target);
  static ConstraintError empty_linear_constraint();
  static ConstraintError repeated_source(ParameterKey source);
  static ConstraintError unknown_target(ParameterKey target);
  static ConstraintError duplicate_target(ParameterKey target);
  static ConstraintError unknown_source(ParameterKey source);
  static ConstraintError unresolved_source(ParameterKey target, ParameterKey source);
  static ConstraintError missing_free_value(ParameterKey key);
  static ConstraintError free_length_mismatch(std::size_t expected, std::size_t given);
  static ConstraintError non_finite_free_value();
  static ConstraintError matrix_size_overflow();
  static ConstraintError inconsistent_state();
  static ConstraintError expanded_value_out_of_bounds(ParameterKey key, double value);

  Kind kind() const { return kind_; }
  // The keys the kind carries: none, one, or target then source
  // (UnresolvedSource).
  const std::vector<ParameterKey>& keys() const { return keys_; }
  std::size_t expected_length() const { return expected_; }
  std::size_t given_length() const { return given_; }
  double value() const { return value_; }
  std::string message() const;

  friend bool operator==(const ConstraintError&, const ConstraintError&) = default;

 private:
  explicit ConstraintError(Kind kind, std::vector<ParameterKey> keys = {}) : kind_(kind), keys_(std::move(keys)) {}

  Kind kind_;
  std::vector<ParameterKey> keys_;
  std::size_t expected_ = 0;
  std::size_t given_ = 0;
  double value_ = 0.0;
};

class FixedConstraint {
 public:
  // value must be finite.
  static std::expected<FixedConstraint, ConstraintError> create(ParameterKey target, double value);

  const ParameterKey& target() const { return target_; }
  double value() const { return value_; }
  friend bool operator==(const FixedConstraint&, const FixedConstraint&) = default;

 private:
  FixedConstraint(ParameterKey target, double value) : target_(std::move(target)), value_(value) {}
  ParameterKey target_;
  double value_;
};

class AffineConstraint {
 public:
  // Source equal to target fails first, then a non-finite multiplier or
  // offset.
  static std::expected<AffineConstraint, ConstraintError> create(ParameterKey target, ParameterKey source,
                                                                 double multiplier, double offset);

  const ParameterKey& target() const { return target_; }
  const ParameterKey& source() const { return source_; }
  double multiplier() const { return multiplier_; }
  double offset() const { return offset_; }
  friend bool operator==(const AffineConstraint&, const AffineConstraint&) = default;

 private:
  AffineConstraint(ParameterKey target, ParameterKey source, double multiplier, double offset)
      : target_(std::move(target)), source_(std::move(source)), multiplier_(multiplier), offset_(offset) {}
  ParameterKey target_;
  ParameterKey source_;
  double multiplier_;
  double offset_;
};

class LinearTerm {
 public:
  // coefficient must be finite.
  static std::expected<LinearTerm, ConstraintError> create(ParameterKey source, double coefficient);

  const ParameterKey& source() const { return source_; }
  double coefficient() const { return coefficient_; }
  friend bool operator==(const LinearTerm&, const LinearTerm&) = default;

 private:
  LinearTerm(ParameterKey source, double coefficient) : source_(std::move(source)), coefficient_(coefficient) {}
  ParameterKey source_;
  double coefficient_;
};

class LinearConstraint {
 public:
  // In this order: no terms; a non-finite offset; per term, its source equal
  // to the target, then a source repeated from an earlier term.
  static std::expected<LinearConstraint, ConstraintError> create(ParameterKey target, std::vector<LinearTerm> terms,
                                                                 double offset);

  const ParameterKey& target() const { return target_; }
  const std::vector<LinearTerm>& terms() const { return terms_; }
  double offset() const { return offset_; }
  friend bool operator==(const LinearConstraint&, const LinearConstraint&) = default;

 private:
  LinearConstraint(ParameterKey target, std::vector<LinearTerm> terms, double offset)
      : target_(std::move(target)), terms_(std::move(terms)), offset_(offset) {}
  ParameterKey target_;
  std::vector<LinearTerm> terms_;
  double offset_;
};

// Alternatives in this order; stored records and bindings name them "fixed",
// "affine" and "linear".
using Constraint = std::variant<FixedConstraint, AffineConstraint, LinearConstraint>;

const ParameterKey& constraint_target(const Constraint& constraint);
std::string_view constraint_kind_name(const Constraint& constraint);

}  // namespace velkarinth::workflows
