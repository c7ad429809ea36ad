/*
 * Builds constraints that are valid by themselves and the errors that describe why one was
 * refused. Each create() checks its arguments and returns either the finished object or a
 * ConstraintError; the constructors are private, so later code can rely on finite numbers and on
 * targets that differ from their sources. Whether keys exist in a parameter set, or sources come
 * in a usable order, isn't known here and is left to the transform, which reports through the same
 * error type. Errors keep their data as keys and numbers, and the text is formatted only when
 * message() is called.
 */
#include "workflows/refinement/constraints.hpp"

#include <fmt/format.h>

#include <cmath>
#include <set>
#include <utility>

#include "crystallography/message_number.hpp"

namespace velkarinth::workflows {

namespace {

// Moves the key into the vector; a braced initializer list would copy it, because its elements are
// const.
std::vector<ParameterKey> one_key(ParameterKey key) {
  std::vector<ParameterKey> keys;
  keys.push_back(std::move(key));
  return keys;
}

}  // namespace

ConstraintError ConstraintError::non_finite_value() { return ConstraintError(Kind::NonFiniteValue); }
ConstraintError ConstraintError::self_reference(ParameterKey target) {
  return ConstraintError(Kind::SelfReference, one_key(std::move(target)));
}
ConstraintError ConstraintError::empty_linear_constraint() { return ConstraintError(Kind::EmptyLinearConstraint); }
ConstraintError ConstraintError::repeated_source(ParameterKey source) {
  return ConstraintError(Kind::RepeatedSource, one_key(std::move(source)));
}
ConstraintError ConstraintError::unknown_target(ParameterKey target) {
  return ConstraintError(Kind::UnknownTarget, one_key(std::move(target)));
}
ConstraintError ConstraintError::duplicate_target(ParameterKey target) {
  return ConstraintError(Kind::DuplicateTarget, one_key(std::move(target)));
}
ConstraintError ConstraintError::unknown_source(ParameterKey source) {
  return ConstraintError(Kind::UnknownSource, one_key(std::move(source)));
}
ConstraintError ConstraintError::unresolved_source(ParameterKey target, ParameterKey source) {
  // Target first, then source: message() tells the two apart only by this position.
  std::vector<ParameterKey> keys = one_key(std::move(target));
  keys.push_back(std::move(source));
  return ConstraintError(Kind::UnresolvedSource, std::move(keys));
}
ConstraintError ConstraintError::missing_free_value(ParameterKey key) {
  return ConstraintError(Kind::MissingFreeValue, one_key(std::move(key)));
}
ConstraintError ConstraintError::free_length_mismatch(std::size_t expected, std::size_t given) {
  // Only this kind sets the two lengths; the others leave them at zero, so equality between errors
  // of other kinds isn't affected by them.
  ConstraintError error(Kind::FreeLengthMismatch);
  error.expected_ = expected;
  error.given_ = given;
  return error;
}
ConstraintError ConstraintError::non_finite_free_value() { return ConstraintError(Kind::NonFiniteFreeValue); }
ConstraintError ConstraintError::matrix_size_overflow() { return ConstraintError(Kind::MatrixSizeOverflow); }
// Returned by the derivative matrix when a stored position lies outside the set, which create()
// rules out by taking positions from index_of().
ConstraintError ConstraintError::inconsistent_state() { return ConstraintError(Kind::InconsistentState); }
ConstraintError ConstraintError::expanded_value_out_of_bounds(ParameterKey key, double value) {
  ConstraintError error(Kind::ExpandedValueOutOfBounds, one_key(std::move(key)));
  // The value may be NaN or infinite, since the bounds check reports non-finite results with this
  // kind too. An error holding NaN compares unequal even to its own copy.
  error.value_ = value;
  return error;
}

std::string ConstraintError::message() const {
  // The index is unchecked, so each case may use only as many keys as its factory stored. A new
  // kind needs its factory and its case to agree on number and order.
  const auto key = [&](std::size_t i) { return keys_[i].text(); };
  switch (kind_) {
    case Kind::NonFiniteValue: return "constraint values and coefficients must be finite";
    case Kind::SelfReference: return fmt::format("constraint target {} cannot be its own source", key(0));
    case Kind::EmptyLinearConstraint: return "linear constraints require at least one source";
    case Kind::RepeatedSource: return fmt::format("linear constraint repeats source {}", key(0));
    case Kind::UnknownTarget: return fmt::format("constraint target {} is not a parameter", key(0));
    case Kind::DuplicateTarget: return fmt::format("parameter {} is constrained more than once", key(0));
    case Kind::UnknownSource: return fmt::format("constraint source {} is not a parameter", key(0));
    case Kind::UnresolvedSource:
      return fmt::format("constraint for {} depends on unresolved source {}", key(0), key(1));
    case Kind::MissingFreeValue: return fmt::format("missing value for free parameter {}", key(0));
    case Kind::FreeLengthMismatch:
      // The given length is printed first, the reverse of the factory's argument order.
      return fmt::format("free vector length {} does not match expected length {}", given_, expected_);
    case Kind::NonFiniteFreeValue: return "free parameter values must be finite";
    case Kind::MatrixSizeOverflow: return "constraint derivative matrix size overflow";
    case Kind::InconsistentState: return "validated constraint transform state is inconsistent";
    case Kind::ExpandedValueOutOfBounds:
      return fmt::format("expanded value {} for {} lies outside its bounds", crystallography::display_number(value_),
                         key(0));
  }
  // Reached only if kind_ holds a value outside the enumeration, as each listed kind returns
  // above.
  return {};
}

std::expected<FixedConstraint, ConstraintError> FixedConstraint::create(ParameterKey target, double value) {
  // Rejects NaN as well as both infinities.
  if (!std::isfinite(value)) return std::unexpected(ConstraintError::non_finite_value());
  return FixedConstraint(std::move(target), value);
}

std::expected<LinearTerm, ConstraintError> LinearTerm::create(ParameterKey source, double coefficient) {
  // Checking here lets LinearConstraint::create() accept terms without testing their coefficients
  // again.
  if (!std::isfinite(coefficient)) return std::unexpected(ConstraintError::non_finite_value());
  return LinearTerm(std::move(source), coefficient);
}

std::expected<AffineConstraint, ConstraintError> AffineConstraint::create(ParameterKey target, ParameterKey source,
                                                                          double multiplier, double offset) {
  // The keys are compared before either is moved. A multiplier of zero is accepted, and the source
  // must still resolve later.
  if (source == target) return std::unexpected(ConstraintError::self_reference(std::move(target)));
  if (!std::isfinite(multiplier) || !std::isfinite(offset)) return std::unexpected(ConstraintError::non_finite_value());
  return AffineConstraint(std::move(target), std::move(source), multiplier, offset);
}

std::expected<LinearConstraint, ConstraintError> LinearConstraint::create(ParameterKey target,
                                                                          std::vector<LinearTerm> terms,
                                                                          double offset) {
  if (terms.empty()) return std::unexpected(ConstraintError::empty_linear_constraint());
  if (!std::isfinite(offset)) return std::unexpected(ConstraintError::non_finite_value());
  // Finds repeats that aren't adjacent: for sources a, b, a the third insertion fails and a is
  // reported. Terms are examined in order, so an earlier repeat is reported before a later
  // reference to the target.
  std::set<ParameterKey> seen;
  for (const LinearTerm& term : terms) {
    // Moving the target inside the loop is fine because this path returns at once.
    if (term.source() == target) return std::unexpected(ConstraintError::self_reference(std::move(target)));
    if (!seen.insert(term.source()).second) return std::unexpected(ConstraintError::repeated_source(term.source()));
  }
  return LinearConstraint(std::move(target), std::move(terms), offset);
}

const ParameterKey& constraint_target(const Constraint& constraint) {
  // The explicit return type is needed: a plain lambda would return the key by value and leave the
  // caller with a dangling reference. The result refers into the constraint and lives no longer
  // than it does.
  return std::visit([](const auto& c) -> const ParameterKey& { return c.target(); }, constraint);
}

std::string_view constraint_kind_name(const Constraint& constraint) {
  // Indexed by the variant's alternative number, so the names must keep the order in which
  // Constraint lists its types.
  static constexpr std::string_view kNames[] = {"fixed", "affine", "linear"};
  return kNames[constraint.index()];
}

}  // namespace velkarinth::workflows
