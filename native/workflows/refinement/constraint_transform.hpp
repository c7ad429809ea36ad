// The constraint transform: a parameter set and its constraints turned into
// the solver's free vector (value / scale of every refined, unconstrained
// parameter, in set order) and back, with d(physical value)/d(free value).
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <utility>
#include <vector>

#include "workflows/refinement/constraints.hpp"
#include "workflows/refinement/parameters.hpp"
#include "workflows/refinement/row_major_matrix.hpp"

namespace velkarinth::workflows {

class ConstraintTransform {
 public:
  // Targets are checked in a first pass (known, constrained once), sources
  // in a second, both in list order: a source must be an unconstrained
  // parameter or the target of an earlier constraint, so a cycle or a
  // forward reference fails with UnresolvedSource.
  static std::expected<ConstraintTransform, ConstraintError> create(ParameterSet parameters,
                                                                    std::vector<Constraint> constraints);

  const ParameterSet& parameters() const { return parameters_; }
  const std::vector<Constraint>& constraints() const { return constraints_; }
  const std::vector<ParameterKey>& free_keys() const { return free_keys_; }
  std::size_t free_count() const { return free_keys_.size(); }

  // The free vector of the set's own values.
  std::expected<std::vector<double>, ConstraintError> pack() const;
  // Entry j = values[free key j] / scale; other keys of the map are ignored.
  std::expected<std::vector<double>, ConstraintError> pack_values(const ParameterValues& values) const;
  // The physical value of every parameter: free ones scale × free (clipped
  // into their bounds when `clamp`), then the constraints in list order,
  // then every value must be finite and within its bounds (the first
  // failure in set order is reported).
  std::expected<ParameterValues, ConstraintError> unpack(std::span<const double> free, bool clamp) const;
  // The same values in set order, for callers that index by set position.
  std::expected<std::vector<double>, ConstraintError> unpack_in_set_order(std::span<const double> free,
                                                                          bool clamp) const;
  // One row per parameter (set order), one column per free key, including
  // the scales; clamping is not reflected.
  std::expected<RowMajorMatrix, ConstraintError> derivative_matrix() const;

  friend bool operator==(const ConstraintTransform&, const ConstraintTransform&) = default;

 private:
  // A constraint by set positions: the target row and (source row,
  // coefficient) in term order; Fixed has no sources and keeps its value in
  // `offset`, Affine has one source with its multiplier.
  struct ResolvedConstraint {
    std::size_t target = 0;
    std::vector<std::pair<std::size_t, double>> sources;
    double offset = 0.0;
    bool linear = false;
    friend bool operator==(const ResolvedConstraint&, const ResolvedConstraint&) = default;
  };

  explicit ConstraintTransform(ParameterSet parameters) : parameters_(std::move(parameters)) {}

  ParameterSet parameters_;
  std::vector<Constraint> constraints_;
  std::vector<ParameterKey> free_keys_;
  std::vector<std::size_t> free_positions_;
  std::vector<ResolvedConstraint> resolved_;
};

}  // namespace velkarinth::workflows
