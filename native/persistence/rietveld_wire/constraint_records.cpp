/*
 * Converts parameter keys and the three kinds of constraint between the refinement types and plain
 * structs that the JSON layer describes. Both directions branch on the alternative held by a
 * variant: encoding on the constraint's type, decoding on the wire struct, which selects one of
 * the decode overloads. An overload first rebuilds its keys through decode_key and then calls the
 * constraint's own create, so the first part that fails decides the error. The key conversions are
 * also used by the checkpoint and history records.
 */
#include "persistence/rietveld_wire/constraint_records.hpp"

#include <string_view>
#include <type_traits>
#include <utility>

#include "persistence/rietveld_wire/rietveld_wire_error.hpp"

namespace velkarinth::persistence::rietveld_wire {

VELKARINTH_DESCRIBE(WireKey, module, owner_id, name)

VELKARINTH_DESCRIBE(WireLinearTerm, source, coefficient)

// An object or an array; anything else, null included, is an invalid type
// expecting "internally tagged enum WireConstraint".
constexpr auto describe(const WireConstraint*) {
  using C = WireConstraint;
  // The tags and the three records below stand in the same order as the alternatives of the
  // variant in WireConstraint; keep all three lists aligned when a kind is added.
  return json::tagged<C>(
      "internally tagged enum WireConstraint", {"fixed", "affine", "linear"}, false,
      json::record<C::Fixed>("struct variant WireConstraint::Fixed", json::field("target", &C::Fixed::target),
                             json::field("value", &C::Fixed::value)),
      json::record<C::Affine>("struct variant WireConstraint::Affine", json::field("target", &C::Affine::target),
                              json::field("source", &C::Affine::source),
                              json::field("multiplier", &C::Affine::multiplier),
                              json::field("offset", &C::Affine::offset)),
      json::record<C::Linear>("struct variant WireConstraint::Linear", json::field("target", &C::Linear::target),
                              json::field("terms", &C::Linear::terms), json::field("offset", &C::Linear::offset)));
}

VELKARINTH_RECORD_CODEC_DEFINITIONS(WireKey, WireLinearTerm, WireConstraint)

namespace {

using workflows::AffineConstraint;
using workflows::Constraint;
using workflows::FixedConstraint;
using workflows::LinearConstraint;
using workflows::LinearTerm;
using workflows::ParameterKey;

// A template because each create returns its own result type. It brings them to the common
// Constraint variant, and the prefix tells the reader of an error which kind was refused.
template <class Result>
std::expected<Constraint, PersistenceError> as_constraint(Result result, std::string_view prefix) {
  if (!result) return std::unexpected(invalid_with(prefix, result.error()));
  return Constraint(std::move(*result));
}

std::expected<Constraint, PersistenceError> decode(WireConstraint::Fixed record) {
  auto target = decode_key(std::move(record.target));
  if (!target) return std::unexpected(std::move(target.error()));
  return as_constraint(FixedConstraint::create(std::move(*target), record.value), "invalid fixed constraint: ");
}

// When both keys are bad, the error is the target's, since the source is not looked at until the
// target has been rebuilt.
std::expected<Constraint, PersistenceError> decode(WireConstraint::Affine record) {
  auto target = decode_key(std::move(record.target));
  if (!target) return std::unexpected(std::move(target.error()));
  auto source = decode_key(std::move(record.source));
  if (!source) return std::unexpected(std::move(source.error()));
  return as_constraint(
      AffineConstraint::create(std::move(*target), std::move(*source), record.multiplier, record.offset),
      "invalid affine constraint: ");
}

std::expected<Constraint, PersistenceError> decode(WireConstraint::Linear record) {
  auto target = decode_key(std::move(record.target));
  if (!target) return std::unexpected(std::move(target.error()));
  // An empty list of terms passes the loop untouched, so whether a linear constraint may have no
  // terms is decided by LinearConstraint::create.
  std::vector<LinearTerm> terms;
  terms.reserve(record.terms.size());
  for (WireLinearTerm& wire : record.terms) {
    // A bad term abandons the whole constraint: if the third of four fails, the two already built
    // are dropped and the fourth is not read.
    auto source = decode_key(std::move(wire.source));
    if (!source) return std::unexpected(std::move(source.error()));
    auto term = LinearTerm::create(std::move(*source), wire.coefficient);
    if (!term) return std::unexpected(invalid_with("invalid linear term: ", term.error()));
    terms.push_back(std::move(*term));
  }
  // The offset is handed on as stored; its only check, if it has one, is in create.
  return as_constraint(LinearConstraint::create(std::move(*target), std::move(terms), record.offset),
                       "invalid linear constraint: ");
}

}  // namespace

WireKey encode_key(const ParameterKey& key) { return WireKey{key.module(), key.owner_id(), key.name()}; }

std::expected<ParameterKey, PersistenceError> decode_key(WireKey record) {
  // The record is taken by value so that its three strings can be moved into the key. Callers that
  // pass a key with std::move must not read that key again.
  auto key = ParameterKey::create(std::move(record.module), std::move(record.owner_id), std::move(record.name));
  if (!key) return std::unexpected(invalid_with("invalid parameter key: ", key.error()));
  return std::move(*key);
}

WireConstraint encode_constraint(const Constraint& constraint) {
  return std::visit(
      [](const auto& c) -> WireConstraint {
        using T = std::decay_t<decltype(c)>;
        // The last branch takes whatever is neither fixed nor affine. A fourth alternative in
        // Constraint would land there and be encoded as linear if it had the same accessors, so
        // give it a branch of its own.
        if constexpr (std::is_same_v<T, FixedConstraint>) {
          return {WireConstraint::Fixed{encode_key(c.target()), c.value()}};
        } else if constexpr (std::is_same_v<T, AffineConstraint>) {
          return {WireConstraint::Affine{encode_key(c.target()), encode_key(c.source()), c.multiplier(), c.offset()}};
        } else {
          // The empty braces hold the place of the terms between target and offset; the loop below
          // fills them in the constraint's order.
          WireConstraint::Linear linear{encode_key(c.target()), {}, c.offset()};
          linear.terms.reserve(c.terms().size());
          for (const LinearTerm& term : c.terms()) linear.terms.push_back({encode_key(term.source()), term.coefficient()});
          return {std::move(linear)};
        }
      },
      constraint);
}

std::expected<Constraint, PersistenceError> decode_constraint(WireConstraint record) {
  // Overload resolution picks the decode above that matches the alternative, so a new alternative
  // without an overload fails to compile instead of failing at run time.
  return std::visit([](auto&& alternative) { return decode(std::move(alternative)); }, std::move(record.value));
}

}  // namespace velkarinth::persistence::rietveld_wire
