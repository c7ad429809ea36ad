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

// Described, and compiled once, in background_records.cpp (see VELKARINTH_RECORD_CODECS).
VELKARINTH_RECORD_CODECS(WireBackground)

}  // namespace velkarinth::persistence::rietveld_wire
