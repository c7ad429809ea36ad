// BackgroundModel: one background of any of the five kinds (polynomial,
// Chebyshev, point, amorphous, composite), with the operation set
// DifferentiableBackground that each kind offers and the model forwards, and
// the test whether a stored model may stand in for another on restart.
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "workflows/background/amorphous_background.hpp"
#include "workflows/background/background_basis.hpp"
#include "workflows/background/background_error.hpp"
#include "workflows/background/chebyshev_background.hpp"
#include "workflows/background/composite_background.hpp"
#include "workflows/background/point_background.hpp"
#include "workflows/background/polynomial_background.hpp"
#include "workflows/refinement/parameters.hpp"

namespace velkarinth::workflows {

// The operations every background offers, resolved at compile time. The grid
// is the pattern's abscissa in degrees 2θ; basis entry (i, j) is the
// derivative of the background at point i by coefficient j.
template <class B>
concept DifferentiableBackground = requires(const B& background, std::vector<double> values,
                                            std::span<const double> grid) {
  { background.coefficients() } -> std::convertible_to<std::vector<double>>;
  { background.parameter_names() } -> std::same_as<std::vector<std::string>>;
  { background.parameter_bounds() } -> std::same_as<std::vector<ParameterBounds>>;
  { background.basis_is_invariant() } -> std::same_as<bool>;
  { background.replace_coefficients(std::move(values)) } -> std::same_as<std::expected<B, BackgroundError>>;
  { background.basis(grid) } -> std::same_as<std::expected<BackgroundBasis, BackgroundError>>;
  { background.calculate(grid) } -> std::same_as<std::expected<std::vector<double>, BackgroundError>>;
};

class BackgroundModel {
 public:
  enum class Kind { Polynomial, Chebyshev, Point, Amorphous, Composite };
  using Record = std::variant<PolynomialBackground, ChebyshevBackground, PointBackground, AmorphousBackground,
                              CompositeBackground>;

  BackgroundModel(PolynomialBackground record) : record_(std::move(record)) {}
  BackgroundModel(ChebyshevBackground record) : record_(std::move(record)) {}
  BackgroundModel(PointBackground record) : record_(std::move(record)) {}
  BackgroundModel(AmorphousBackground record) : record_(std::move(record)) {}
  BackgroundModel(CompositeBackground record) : record_(std::move(record)) {}

  Kind kind() const { return static_cast<Kind>(record_.index()); }
  const Record& record() const { return record_; }
  // The record when the model is of kind T, else nullptr.
  template <class T>
  const T* get_if() const {
    return std::get_if<T>(&record_);
  }
  const std::string& background_id() const;
  std::size_t coefficient_count() const;

  std::vector<double> coefficients() const;
  std::vector<std::string> parameter_names() const;
  std::vector<ParameterBounds> parameter_bounds() const;
  bool basis_is_invariant() const;
  // A model of the same kind.
  std::expected<BackgroundModel, BackgroundError> replace_coefficients(std::vector<double> values) const;
  std::expected<BackgroundBasis, BackgroundError> basis(std::span<const double> grid) const;
  std::expected<std::vector<double>, BackgroundError> calculate(std::span<const double> grid) const;

  // Whether `other` (a stored model) may stand in for this one when a
  // refinement resumes: same kind and identifier (byte for byte) and the same
  // shape — coefficient count; Chebyshev domain ends bit for bit; point knots
  // by value; amorphous peak count; composite components pairwise. Coefficient
  // values take no part.
  bool restart_compatible(const BackgroundModel& other) const;

  friend bool operator==(const BackgroundModel&, const BackgroundModel&) = default;

 private:
  Record record_;
};

}  // namespace velkarinth::workflows
