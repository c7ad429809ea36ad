// Parameter keys and constraints of stored Rietveld analyses: a key as the
// object {"module", "owner_id", "name"} (the Pawley records write an array),
// fixed, affine and linear constraints tagged by "type", and their
// conversions, every key and constraint rebuilt by its checking constructor.
#pragma once

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "persistence/json/record_description.hpp"
#include "persistence/persistence_error.hpp"
#include "workflows/refinement/constraints.hpp"
#include "workflows/refinement/parameters.hpp"

namespace velkarinth::persistence::rietveld_wire {

struct WireKey {
  std::string module;
  std::string owner_id;
  std::string name;
  friend bool operator==(const WireKey&, const WireKey&) = default;
};

struct WireLinearTerm {
  WireKey source;
  double coefficient = 0.0;
  friend bool operator==(const WireLinearTerm&, const WireLinearTerm&) = default;
};

struct WireFixedConstraint {
  WireKey target;
  double value = 0.0;
  friend bool operator==(const WireFixedConstraint&, const WireFixedConstraint&) = default;
};

struct WireAffineConstraint {
  WireKey target;
  WireKey source;
  double multiplier = 0.0;
  double offset = 0.0;
  friend bool operator==(const WireAffineConstraint&, const WireAffineConstraint&) = default;
};

struct WireLinearConstraint {
  WireKey target;
  std::vector<WireLinearTerm> terms;
  double offset = 0.0;
  friend bool operator==(const WireLinearConstraint&, const WireLinearConstraint&) = default;
};

struct WireConstraint {
  using Fixed = WireFixedConstraint;
  using Affine = WireAffineConstraint;
  using Linear = WireLinearConstraint;
  std::variant<Fixed, Affine, Linear> value;
  friend bool operator==(const WireConstraint&, const WireConstraint&) = default;
};

WireKey encode_key(const workflows::ParameterKey& key);
// "invalid parameter key: {}" with the key's own message.
std::expected<workflows::ParameterKey, PersistenceError> decode_key(WireKey record);

WireConstraint encode_constraint(const workflows::Constraint& constraint);
// The target key first, then (affine) the source key or (linear) each term,
// key before coefficient, then the constraint's constructor: "invalid fixed
// constraint: {}", "invalid affine constraint: {}", "invalid linear term:
// {}", "invalid linear constraint: {}"; a key error unchanged.
std::expected<workflows::Constraint, PersistenceError> decode_constraint(WireConstraint record);

// Described, and compiled once, in constraint_records.cpp (see VELKARINTH_RECORD_CODECS).
VELKARINTH_RECORD_CODECS(WireKey, WireLinearTerm, WireConstraint)

}  // namespace velkarinth::persistence::rietveld_wire
