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

#include "persistence/json/record_description.hpp"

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

// The terms of a linear constraint, each the array [source, coefficient]
// ("a tuple of size 2").
struct TermsCodec {
  static json::Status read(json::Reader& in, std::vector<std::pair<KeySegments, double>>& out);
  static void write(json::Writer& out, const std::vector<std::pair<KeySegments, double>>& terms);
};

// Described, and compiled once, in pawley_tagged_records.cpp (see VELKARINTH_RECORD_CODECS).
VELKARINTH_RECORD_CODECS(WireConstraint, WireBackground)

}  // namespace velkarinth::persistence::pawley
