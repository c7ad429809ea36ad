#include "persistence/pawley/pawley_tagged_records.hpp"

#include <string_view>
#include <type_traits>

namespace velkarinth::persistence::pawley {
namespace {

constexpr std::string_view kConstraintTags[] = {"fixed", "affine", "linear"};
constexpr json::VariantTable kConstraintVariants{"internally tagged enum WireConstraint", kConstraintTags};
constexpr json::Field kFixedFields[] = {{"target"}, {"value"}};
constexpr json::Field kAffineFields[] = {{"target"}, {"source"}, {"multiplier"}, {"offset"}};
constexpr json::Field kLinearFields[] = {{"target"}, {"terms"}, {"offset"}};
constexpr json::RecordTable kFixedTable{"struct variant WireConstraint::Fixed", kFixedFields};
constexpr json::RecordTable kAffineTable{"struct variant WireConstraint::Affine", kAffineFields};
constexpr json::RecordTable kLinearTable{"struct variant WireConstraint::Linear", kLinearFields};

constexpr std::string_view kBackgroundTags[] = {"polynomial", "chebyshev", "point", "composite"};
constexpr json::VariantTable kBackgroundVariants{"internally tagged enum WireBackground", kBackgroundTags};
constexpr json::Field kPolynomialFields[] = {{"id"}, {"coefficients"}};
constexpr json::Field kChebyshevFields[] = {{"id"}, {"coefficients"}, {"domain_deg"}};
constexpr json::Field kPointFields[] = {{"id"}, {"knot_x"}, {"values"}};
constexpr json::Field kCompositeFields[] = {{"id"}, {"components"}};
constexpr json::RecordTable kPolynomialTable{"struct variant WireBackground::Polynomial", kPolynomialFields};
constexpr json::RecordTable kChebyshevTable{"struct variant WireBackground::Chebyshev", kChebyshevFields};
constexpr json::RecordTable kPointTable{"struct variant WireBackground::Point", kPointFields};
constexpr json::RecordTable kCompositeTable{"struct variant WireBackground::Composite", kCompositeFields};

// [source key, coefficient].
json::Status read_term(json::Reader& in, std::pair<KeySegments, double>& term) {
  return json::read_tuple(in, 2, "a tuple of size 2", [&](json::Reader& value, std::size_t i) {
    return i == 0 ? json::read_into(value, term.first) : json::read_into(value, term.second);
  });
}

json::Status read_constraint(json::Reader& in, const json::TaggedBody& body, WireConstraint::Fixed& out) {
  return json::read_variant(in, body, kFixedTable, [&](json::Reader& value, std::size_t field) {
    return field == 0 ? json::read_into(value, out.target) : json::read_into(value, out.value);
  });
}

json::Status read_constraint(json::Reader& in, const json::TaggedBody& body, WireConstraint::Affine& out) {
  return json::read_variant(in, body, kAffineTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.target);
      case 1:
        return json::read_into(value, out.source);
      case 2:
        return json::read_into(value, out.multiplier);
      default:
        return json::read_into(value, out.offset);
    }
  });
}

json::Status read_constraint(json::Reader& in, const json::TaggedBody& body, WireConstraint::Linear& out) {
  return json::read_variant(in, body, kLinearTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.target);
      case 1:
        return json::read_list(value, out.terms, read_term);
      default:
        return json::read_into(value, out.offset);
    }
  });
}

json::Status read_background(json::Reader& in, const json::TaggedBody& body, WireBackground::Polynomial& out) {
  return json::read_variant(in, body, kPolynomialTable, [&](json::Reader& value, std::size_t field) {
    return field == 0 ? json::read_into(value, out.id) : json::read_into(value, out.coefficients);
  });
}

json::Status read_background(json::Reader& in, const json::TaggedBody& body, WireBackground::Chebyshev& out) {
  return json::read_variant(in, body, kChebyshevTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.id);
      case 1:
        return json::read_into(value, out.coefficients);
      default:
        return json::read_into(value, out.domain_deg);
    }
  });
}

json::Status read_background(json::Reader& in, const json::TaggedBody& body, WireBackground::Point& out) {
  return json::read_variant(in, body, kPointTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.id);
      case 1:
        return json::read_into(value, out.knot_x);
      default:
        return json::read_into(value, out.values);
    }
  });
}

json::Status read_background(json::Reader& in, const json::TaggedBody& body, WireBackground::Composite& out) {
  return json::read_variant(in, body, kCompositeTable, [&](json::Reader& value, std::size_t field) {
    return field == 0 ? json::read_into(value, out.id) : json::read_into(value, out.components);
  });
}

void write_key(json::Writer& out, std::string_view name, const KeySegments& key) { json::write_member(out, name, key); }

}  // namespace

bool operator==(const WireCompositeBackground& a, const WireCompositeBackground& b) {
  return a.id == b.id && a.components == b.components;
}

json::Status read_into(json::Reader& in, WireConstraint& out) {
  auto tagged = json::read_tagged(in, kConstraintVariants, false);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return json::read_alternative(tagged->variant, out.value,
                                [&](auto& alternative) { return read_constraint(in, tagged->body, alternative); });
}

json::Status read_into(json::Reader& in, WireBackground& out) {
  auto tagged = json::read_tagged(in, kBackgroundVariants, in.is_buffered());
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  return json::read_alternative(tagged->variant, out.value,
                                [&](auto& alternative) { return read_background(in, tagged->body, alternative); });
}

void write_value(json::Writer& out, const WireConstraint& constraint) {
  out.begin_object();
  json::write_member(out, "type", kConstraintTags[constraint.value.index()]);
  std::visit(
      [&](const auto& c) {
        using T = std::decay_t<decltype(c)>;
        write_key(out, "target", c.target);
        if constexpr (std::is_same_v<T, WireConstraint::Fixed>) {
          json::write_member(out, "value", c.value);
        } else if constexpr (std::is_same_v<T, WireConstraint::Affine>) {
          write_key(out, "source", c.source);
          json::write_member(out, "multiplier", c.multiplier);
          json::write_member(out, "offset", c.offset);
        } else {
          out.key("terms");
          out.begin_array();
          for (const auto& [source, coefficient] : c.terms) {
            out.begin_array();
            json::write_value(out, source);
            json::write_value(out, coefficient);
            out.end_array();
          }
          out.end_array();
          json::write_member(out, "offset", c.offset);
        }
      },
      constraint.value);
  out.end_object();
}

void write_value(json::Writer& out, const WireBackground& background) {
  out.begin_object();
  json::write_member(out, "type", kBackgroundTags[background.value.index()]);
  std::visit(
      [&](const auto& b) {
        using T = std::decay_t<decltype(b)>;
        json::write_member(out, "id", b.id);
        if constexpr (std::is_same_v<T, WireBackground::Polynomial>) {
          json::write_member(out, "coefficients", b.coefficients);
        } else if constexpr (std::is_same_v<T, WireBackground::Chebyshev>) {
          json::write_member(out, "coefficients", b.coefficients);
          json::write_member(out, "domain_deg", b.domain_deg);
        } else if constexpr (std::is_same_v<T, WireBackground::Point>) {
          json::write_member(out, "knot_x", b.knot_x);
          json::write_member(out, "values", b.values);
        } else {
          json::write_member(out, "components", b.components);
        }
      },
      background.value);
  out.end_object();
}

}  // namespace velkarinth::persistence::pawley
