// CompositeBackground: the sum of several background models (any kind,
// composites included) whose coefficients are the components' coefficients
// concatenated in component order, named "{component id}.{name}".
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "workflows/background/background_basis.hpp"
#include "workflows/background/background_error.hpp"
#include "workflows/refinement/parameters.hpp"

namespace velkarinth::workflows {

class BackgroundModel;

class CompositeBackground {
 public:
  // InvalidId; EmptyComponents; then DuplicateComponentId with the first
  // direct component whose identifier repeats an earlier one's (the
  // composite's own identifier and nested components take no part).
  static std::expected<CompositeBackground, BackgroundError> create(std::string background_id,
                                                                    std::vector<BackgroundModel> components);

  // Out of line: the components' type is complete only in background_model.hpp.
  CompositeBackground(const CompositeBackground&);
  CompositeBackground(CompositeBackground&&) noexcept;
  CompositeBackground& operator=(const CompositeBackground&);
  CompositeBackground& operator=(CompositeBackground&&) noexcept;
  ~CompositeBackground();

  const std::string& background_id() const { return background_id_; }
  const std::vector<BackgroundModel>& components() const { return components_; }
  std::size_t coefficient_count() const;

  std::vector<double> coefficients() const;
  std::vector<std::string> parameter_names() const;
  std::vector<ParameterBounds> parameter_bounds() const;
  // False as soon as any component, at any depth, has a varying basis.
  bool basis_is_invariant() const;
  // CoefficientLengthMismatch against the total count, NonFiniteCoefficients,
  // then each component's replacement of its slice, in order.
  std::expected<CompositeBackground, BackgroundError> replace_coefficients(std::vector<double> values) const;
  // The component bases side by side, in component order.
  std::expected<BackgroundBasis, BackgroundError> basis(std::span<const double> grid) const;
  std::expected<std::vector<double>, BackgroundError> calculate(std::span<const double> grid) const;

  friend bool operator==(const CompositeBackground&, const CompositeBackground&);

 private:
  CompositeBackground(std::string background_id, std::vector<BackgroundModel> components);

  std::string background_id_;
  std::vector<BackgroundModel> components_;
};

}  // namespace velkarinth::workflows
