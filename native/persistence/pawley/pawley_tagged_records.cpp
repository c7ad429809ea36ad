/*
 * Describes the constraint and background variants as tagged JSON records and reads and writes the
 * terms of a linear constraint. Each describe function pairs a tag name with the fields of one
 * alternative, and the codec macro after them builds on those tables. Backgrounds recurse, because
 * the components of a composite are WireBackground values again.
 */
#include "persistence/pawley/pawley_tagged_records.hpp"

namespace velkarinth::persistence::pawley {

// A constraint: an object or an array; anything else, null included, is an
// invalid type expecting "internally tagged enum WireConstraint".
constexpr auto describe(const WireConstraint*) {
  using C = WireConstraint;
  // Names and records stand in the order of the alternatives in WireConstraint::value, so "affine"
  // goes with the second record; a new kind needs the same place in all three.
  return json::tagged<C>(
      "internally tagged enum WireConstraint", {"fixed", "affine", "linear"}, false,
      json::record<C::Fixed>("struct variant WireConstraint::Fixed", json::field("target", &C::Fixed::target),
                             json::field("value", &C::Fixed::value)),
      json::record<C::Affine>("struct variant WireConstraint::Affine", json::field("target", &C::Affine::target),
                              json::field("source", &C::Affine::source),
                              json::field("multiplier", &C::Affine::multiplier),
                              json::field("offset", &C::Affine::offset)),
      json::record<C::Linear>("struct variant WireConstraint::Linear", json::field("target", &C::Linear::target),
                              json::field<TermsCodec>("terms", &C::Linear::terms),
                              json::field("offset", &C::Linear::offset)));
}

// A background; inside a composite's components (a parsed value) the tag may
// also be the variant's position 0 to 3.
constexpr auto describe(const WireBackground*) {
  using B = WireBackground;
  // As a position can stand for the tag, the order here is part of the stored form: 2 means
  // "point" and 3 "composite". A new kind belongs at the end, or the later positions would shift.
  return json::tagged<B>(
      "internally tagged enum WireBackground", {"polynomial", "chebyshev", "point", "composite"}, true,
      json::record<B::Polynomial>("struct variant WireBackground::Polynomial", json::field("id", &B::Polynomial::id),
                                  json::field("coefficients", &B::Polynomial::coefficients)),
      json::record<B::Chebyshev>("struct variant WireBackground::Chebyshev", json::field("id", &B::Chebyshev::id),
                                 json::field("coefficients", &B::Chebyshev::coefficients),
                                 json::field("domain_deg", &B::Chebyshev::domain_deg)),
      json::record<B::Point>("struct variant WireBackground::Point", json::field("id", &B::Point::id),
                             json::field("knot_x", &B::Point::knot_x), json::field("values", &B::Point::values)),
      json::record<B::Composite>("struct variant WireBackground::Composite", json::field("id", &B::Composite::id),
                                 json::field("components", &B::Composite::components)));
}

// Comes after both describe functions, whose auto return types are known only once their bodies
// have been seen.
VELKARINTH_RECORD_CODEC_DEFINITIONS(WireConstraint, WireBackground)

bool operator==(const WireCompositeBackground& a, const WireCompositeBackground& b) {
  // Defined here and not defaulted in the class, where WireBackground is still incomplete and its
  // vector cannot be compared. Nested composites compare recursively.
  return a.id == b.id && a.components == b.components;
}

json::Status TermsCodec::read(json::Reader& in, std::vector<std::pair<KeySegments, double>>& out) {
  return json::read_list(in, out, [](json::Reader& element, std::pair<KeySegments, double>& term) {
    // In a term such as [["a", "b", "c"], 0.5], index 0 fills the key and index 1 the coefficient.
    return json::read_tuple(element, 2, "a tuple of size 2", [&](json::Reader& value, std::size_t i) {
      return i == 0 ? json::read_into(value, term.first) : json::read_into(value, term.second);
    });
  });
}

// Keeps the order of the terms, so that read gives back an equal vector; no terms give an empty
// array.
void TermsCodec::write(json::Writer& out, const std::vector<std::pair<KeySegments, double>>& terms) {
  out.begin_array();
  for (const auto& [source, coefficient] : terms) {
    out.begin_array();
    json::write_value(out, source);
    json::write_value(out, coefficient);
    out.end_array();
  }
  out.end_array();
}

}  // namespace velkarinth::persistence::pawley
