// The tagged records of the Pawley document and of stored Pawley analyses: a
// constraint ("fixed", "affine", "linear") and a background ("polynomial",
// "chebyshev", "point", "composite", composites nesting), written with
// "type" first and read with the tag anywhere, or as an array tag first.
#pragma once

#include <array>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "persistence/json/json_reader.hpp"
#include "persistence/json/json_records.hpp"
#include "persistence/json/json_writer.hpp"

namespace velkarinth::persistence::pawley {

// A parameter key as [module, owner_id, name].
using KeySegments = std::array<std::string, 3>;

struct WireFixedConstraint {
  KeySegments target;
  double value = 0.0;
  friend bool operator==(const WireFixedConstraint&, const WireFixedConstraint&) = default;
};

struct WireAffineConstraint {
  KeySegments target;
  KeySegments source;
  double multiplier = 0.0;
  double offset = 0.0;
  friend bool operator==(const WireAffineConstraint&, const WireAffineConstraint&) = default;
};

// target = offset + Σ coefficient · source, each term [source, coefficient].
struct WireLinearConstraint {
  KeySegments target;
  std::vector<std::pair<KeySegments, double>> terms;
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

struct WireBackground;

struct WirePolynomialBackground {
  std::string id;
  std::vector<double> coefficients;
  friend bool operator==(const WirePolynomialBackground&, const WirePolynomialBackground&) = default;
};

struct WireChebyshevBackground {
  std::string id;
  std::vector<double> coefficients;
  std::array<double, 2> domain_deg{};  // [lower, upper], 2θ in degrees
  friend bool operator==(const WireChebyshevBackground&, const WireChebyshevBackground&) = default;
};

struct WirePointBackground {
  std::string id;
  std::vector<double> knot_x;  // 2θ in degrees
  std::vector<double> values;  // one per knot
  friend bool operator==(const WirePointBackground&, const WirePointBackground&) = default;
};

struct WireCompositeBackground {
  std::string id;
  std::vector<WireBackground> components;
  friend bool operator==(const WireCompositeBackground&, const WireCompositeBackground&);
};

struct WireBackground {
  using Polynomial = WirePolynomialBackground;
  using Chebyshev = WireChebyshevBackground;
  using Point = WirePointBackground;
  using Composite = WireCompositeBackground;

  std::variant<Polynomial, Chebyshev, Point, Composite> value;

  friend bool operator==(const WireBackground&, const WireBackground&) = default;
};

// A constraint: an object or an array; anything else, null included, is an
// invalid type expecting "internally tagged enum WireConstraint".
json::Status read_into(json::Reader& in, WireConstraint& out);
// A background; inside a composite's components (a parsed value) the tag may
// also be the variant's position 0 to 3.
json::Status read_into(json::Reader& in, WireBackground& out);

void write_value(json::Writer& out, const WireConstraint& constraint);
void write_value(json::Writer& out, const WireBackground& background);

}  // namespace velkarinth::persistence::pawley
