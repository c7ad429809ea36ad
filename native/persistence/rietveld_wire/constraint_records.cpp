#include "persistence/rietveld_wire/constraint_records.hpp"

#include <string_view>
#include <type_traits>
#include <utility>

#include "persistence/rietveld_wire/rietveld_wire_error.hpp"

namespace velkarinth::persistence::rietveld_wire {
namespace {

using workflows::AffineConstraint;
using workflows::Constraint;
using workflows::FixedConstraint;
using workflows::LinearConstraint;
using workflows::LinearTerm;
using workflows::ParameterKey;

constexpr json::Field kKeyFields[] = {{"module"}, {"owner_id"}, {"name"}};
constexpr json::RecordTable kKeyTable{"struct WireKey", kKeyFields};
constexpr json::Field kTermFields[] = {{"source"}, {"coefficient"}};
constexpr json::RecordTable kTermTable{"struct WireLinearTerm", kTermFields};

constexpr std::string_view kConstraintTags[] = {"fixed", "affine", "linear"};
constexpr json::VariantTable kConstraintVariants{"internally tagged enum WireConstraint", kConstraintTags};
constexpr json::Field kFixedFields[] = {{"target"}, {"value"}};
constexpr json::Field kAffineFields[] = {{"target"}, {"source"}, {"multiplier"}, {"offset"}};
constexpr json::Field kLinearFields[] = {{"target"}, {"terms"}, {"offset"}};
constexpr json::RecordTable kFixedTable{"struct variant WireConstraint::Fixed", kFixedFields};
constexpr json::RecordTable kAffineTable{"struct variant WireConstraint::Affine", kAffineFields};
constexpr json::RecordTable kLinearTable{"struct variant WireConstraint::Linear", kLinearFields};

json::Status read_body(json::Reader& in, const json::TaggedBody& body, WireConstraint::Fixed& out) {
  return json::read_variant(in, body, kFixedTable, [&](json::Reader& value, std::size_t field) {
    return field == 0 ? read_into(value, out.target) : json::read_into(value, out.value);
  });
}

json::Status read_body(json::Reader& in, const json::TaggedBody& body, WireConstraint::Affine& out) {
  return json::read_variant(in, body, kAffineTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return read_into(value, out.target);
      case 1:
        return read_into(value, out.source);
      case 2:
        return json::read_into(value, out.multiplier);
      default:
        return json::read_into(value, out.offset);
    }
  });
}

json::Status read_body(json::Reader& in, const json::TaggedBody& body, WireConstraint::Linear& out) {
  return json::read_variant(in, body, kLinearTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return read_into(value, out.target);
      case 1:
        return json::read_into(value, out.terms);
      default:
        return json::read_into(value, out.offset);
    }
  });
}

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
  std::vector<LinearTerm> terms;
  terms.reserve(record.terms.size());
  for (WireLinearTerm& wire : record.terms) {
    auto source = decode_key(std::move(wire.source));
    if (!source) return std::unexpected(std::move(source.error()));
    auto term = LinearTerm::create(std::move(*source), wire.coefficient);
    if (!term) return std::unexpected(invalid_with("invalid linear term: ", term.error()));
    terms.push_back(std::move(*term));
  }
  return as_constraint(LinearConstraint::create(std::move(*target), std::move(terms), record.offset),
                       "invalid linear constraint: ");
}

}  // namespace

WireKey encode_key(const ParameterKey& key) { return WireKey{key.module(), key.owner_id(), key.name()}; }

std::expected<ParameterKey, PersistenceError> decode_key(WireKey record) {
  auto key = ParameterKey::create(std::move(record.module), std::move(record.owner_id), std::move(record.name));
  if (!key) return std::unexpected(invalid_with("invalid parameter key: ", key.error()));
  return std::move(*key);
}

WireConstraint encode_constraint(const Constraint& constraint) {
  return std::visit(
      [](const auto& c) -> WireConstraint {
        using T = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<T, FixedConstraint>) {
          return {WireConstraint::Fixed{encode_key(c.target()), c.value()}};
        } else if constexpr (std::is_same_v<T, AffineConstraint>) {
          return {WireConstraint::Affine{encode_key(c.target()), encode_key(c.source()), c.multiplier(), c.offset()}};
        } else {
          WireConstraint::Linear linear{encode_key(c.target()), {}, c.offset()};
          linear.terms.reserve(c.terms().size());
          for (const LinearTerm& term : c.terms()) linear.terms.push_back({encode_key(term.source()), term.coefficient()});
          return {std::move(linear)};
        }
      },
      constraint);
}

std::expected<Constraint, PersistenceError> decode_constraint(WireConstraint record) {
  return std::visit([](auto&& alternative) { return decode(std::move(alternative)); }, std::move(record.value));
}

json::Status read_into(json::Reader& in, WireKey& out) {
  return json::read_record(in, kKeyTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.module);
      case 1:
        return json::read_into(value, out.owner_id);
      default:
        return json::read_into(value, out.name);
    }
  });
}

json::Status read_into(json::Reader& in, WireLinearTerm& out) {
  return json::read_record(in, kTermTable, [&](json::Reader& value, std::size_t field) {
    return field == 0 ? read_into(value, out.source) : json::read_into(value, out.coefficient);
  });
}

json::Status read_into(json::Reader& in, WireConstraint& out) {
  auto tagged = json::read_tagged(in, kConstraintVariants, false);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return json::read_alternative(tagged->variant, out.value,
                                [&](auto& alternative) { return read_body(in, tagged->body, alternative); });
}

void write_value(json::Writer& out, const WireKey& key) {
  out.begin_object();
  json::write_member(out, "module", key.module);
  json::write_member(out, "owner_id", key.owner_id);
  json::write_member(out, "name", key.name);
  out.end_object();
}

void write_value(json::Writer& out, const WireLinearTerm& term) {
  out.begin_object();
  json::write_member(out, "source", term.source);
  json::write_member(out, "coefficient", term.coefficient);
  out.end_object();
}

void write_value(json::Writer& out, const WireConstraint& constraint) {
  out.begin_object();
  json::write_member(out, "type", kConstraintTags[constraint.value.index()]);
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        json::write_member(out, "target", c.target);
        if constexpr (std::is_same_v<T, WireConstraint::Fixed>) {
          json::write_member(out, "value", c.value);
        } else if constexpr (std::is_same_v<T, WireConstraint::Affine>) {
          json::write_member(out, "source", c.source);
          json::write_member(out, "multiplier", c.multiplier);
          json::write_member(out, "offset", c.offset);
        } else {
          json::write_member(out, "terms", c.terms);
          json::write_member(out, "offset", c.offset);
        }
      },
      constraint.value);
  out.end_object();
}

}  // namespace velkarinth::persistence::rietveld_wire
