// The background of a stored Rietveld analysis: polynomial, Chebyshev, point,
// amorphous (peaks as [area, center, FWHM]) and composite records tagged by
// "type", composites nesting, every number inline; decoding rebuilds each
// model through its checking constructor.
#pragma once

#include <array>
#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "persistence/json/record_description.hpp"
#include "persistence/persistence_error.hpp"
#include "workflows/background/background_model.hpp"

namespace velkarinth::persistence::rietveld_wire {

struct WireBackground;

struct WirePolynomialBackground {
  std::string background_id;
  std::vector<double> coefficients;
  friend bool operator==(const WirePolynomialBackground&, const WirePolynomialBackground&) = default;
};

struct WireChebyshevBackground {
  std::string background_id;
  std::vector<double> coefficients;
  std::array<double, 2> domain_deg{};  // [lower, upper], 2θ in degrees
  friend bool operator==(const WireChebyshevBackground&, const WireChebyshevBackground&) = default;
};

struct WirePointBackground {
  std::string background_id;
  std::vector<double> knot_x;  // 2θ in degrees
  std::vector<double> values;  // one per knot
  friend bool operator==(const WirePointBackground&, const WirePointBackground&) = default;
};

struct WireAmorphousBackground {
  std::string background_id;
  std::vector<std::array<double, 3>> peaks;  // [area, center_deg, fwhm_deg]
  friend bool operator==(const WireAmorphousBackground&, const WireAmorphousBackground&) = default;
};

struct WireCompositeBackground {
  std::string background_id;
  std::vector<WireBackground> components;
  friend bool operator==(const WireCompositeBackground&, const WireCompositeBackground&);
};

struct WireBackground {
  using Polynomial = WirePolynomialBackground;
  using Chebyshev = WireChebyshevBackground;
  using Point = WirePointBackground;
  using Amorphous = WireAmorphousBackground;
  using Composite = WireCompositeBackground;
  std::variant<Polynomial, Chebyshev, Point, Amorphous, Composite> value;
  friend bool operator==(const WireBackground&, const WireBackground&) = default;
};

WireBackground encode_background(const workflows::BackgroundModel& model);
// The kind's constructor, "invalid {kind} background: {}"; amorphous peaks
// first ("invalid amorphous peak: {}"), composite components first, their
// errors unchanged.
std::expected<workflows::BackgroundModel, PersistenceError> decode_background(WireBackground record);

// Inside a composite's components (a parsed value) the tag may also be the
// variant's position 0 to 4.
constexpr auto describe(const WireBackground*) {
  using B = WireBackground;
  return json::tagged<B>(
      "internally tagged enum WireBackground", {"polynomial", "chebyshev", "point", "amorphous", "composite"}, true,
      json::record<B::Polynomial>("struct variant WireBackground::Polynomial",
                                  json::field("background_id", &B::Polynomial::background_id),
                                  json::field("coefficients", &B::Polynomial::coefficients)),
      json::record<B::Chebyshev>("struct variant WireBackground::Chebyshev",
                                 json::field("background_id", &B::Chebyshev::background_id),
                                 json::field("coefficients", &B::Chebyshev::coefficients),
                                 json::field("domain_deg", &B::Chebyshev::domain_deg)),
      json::record<B::Point>("struct variant WireBackground::Point", json::field("background_id", &B::Point::background_id),
                             json::field("knot_x", &B::Point::knot_x), json::field("values", &B::Point::values)),
      json::record<B::Amorphous>("struct variant WireBackground::Amorphous",
                                 json::field("background_id", &B::Amorphous::background_id),
                                 json::field("peaks", &B::Amorphous::peaks)),
      json::record<B::Composite>("struct variant WireBackground::Composite",
                                 json::field("background_id", &B::Composite::background_id),
                                 json::field("components", &B::Composite::components)));
}

// Compiled once, in background_records.cpp (see VELKARINTH_RECORD_CODECS).
VELKARINTH_RECORD_CODECS(WireBackground)

}  // namespace velkarinth::persistence::rietveld_wire
