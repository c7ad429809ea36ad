// The interface through which the generic Pawley solver reaches an input
// kind (the CW and the TOF Pawley inputs). Each kind specialises
// PawleyProblemTraits; the solver is written once over PawleyProblem.
#pragma once

#include <Eigen/Dense>

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "workflows/pawley/inequality_system.hpp"
#include "workflows/pawley/jacobian_operator.hpp"
#include "workflows/pawley/pawley_error.hpp"
#include "workflows/pawley/pawley_options.hpp"
#include "workflows/refinement/constraint_transform.hpp"
#include "workflows/refinement/constraints.hpp"
#include "workflows/refinement/parameters.hpp"
#include "workflows/refinement/row_major_matrix.hpp"

namespace velkarinth::workflows {

// Specialised by each input kind with:
//   using Evaluation = …;  // what `evaluate` returns (fields below)
//   using Guards = …;      // support guards; a kind without guards names
//                          // any type and never returns one
//   validate(input) → nothing or the input's PawleyError;
//   parameters(input), constraints(input): the parameter set and the
//     constraint list the solver builds its ConstraintTransform from;
//   evaluate(input, free, options): the evaluation at a free vector (dense
//     Jacobian exactly when options.solver is Dense);
//   evaluate(input, free, options, context), optional: the same on an
//     execution context whose stop flag its long loops read, so that a
//     cancelled run's trial stops part way (see timed_evaluate);
//   append_width_rows(input, values, derivatives, column_scales, positions,
//     rows): the kind's own inequality rows after the bound rows (CW: the
//     width rows; TOF: none), from the expanded values, the transform's
//     derivative matrix, the design's column scales and the evaluation's
//     positions;
//   support_guard(input, transform, free, evaluation, options): the guards
//     of the current state, or none;
//   constrain(guards, rows, column_scales): the rows with the guard rows
//     appended;
//   guard_rows(guards): each guard's coefficients over the free variables
//     with its bound, which the solver tests against the design's scales;
//   retract(guards, input, transform, free): moves trial values back onto
//     the guarded supports;
//   support_membership(input, transform, free, positions, options): the
//     (start, end) sample window of every position, or none;
//   sample_uncertainty(input, sample): σ of one sample, none when the
//     observations carry no σ there;
//   has_uncertainties(input): whether the observations carry σ (the
//     covariance scale depends on it).
template <typename Input>
struct PawleyProblemTraits;

using SupportWindows = std::vector<std::pair<std::size_t, std::size_t>>;

// One support guard as the solver filters it: its coefficients over the free
// variables and its bound.
struct GuardRow {
  std::span<const double> coefficients;
  double bound = 0.0;
};

// The fields of an evaluation that the solver reads.
template <typename Evaluation>
concept PawleyEvaluationRecord = requires(const Evaluation& evaluation) {
  { evaluation.weighted_residual } -> std::convertible_to<std::span<const double>>;
  { evaluation.included } -> std::convertible_to<std::span<const std::uint8_t>>;  // 1 = included
  { evaluation.chi_square } -> std::convertible_to<double>;
  // χ² over (included samples − observed free variables); +∞ without
  // degrees of freedom.
  { evaluation.reduced_chi_square } -> std::convertible_to<double>;
  // Free columns that no included sample observes, ascending.
  { evaluation.inactive_columns } -> std::convertible_to<std::span<const std::size_t>>;
  { evaluation.positions } -> std::convertible_to<std::span<const double>>;
  // Samples × free variables, present when the dense solver asked for it.
  { evaluation.jacobian } -> std::convertible_to<const std::optional<Eigen::MatrixXd>&>;
  requires PawleyJacobianOperator<std::remove_cvref_t<decltype(evaluation.jacobian_operator)>>;
};

template <typename Input>
concept PawleyProblem =
    std::copy_constructible<Input> && std::equality_comparable<Input> &&
    PawleyEvaluationRecord<typename PawleyProblemTraits<Input>::Evaluation> &&
    requires(const Input& input, std::span<const double> values, const PawleyOptions& options,
             const ConstraintTransform& transform, const ParameterValues& expanded,
             const RowMajorMatrix& derivatives, const typename PawleyProblemTraits<Input>::Evaluation& evaluation,
             const typename PawleyProblemTraits<Input>::Guards& guards, InequalitySystem& rows,
             std::vector<double>& free, std::size_t sample) {
      { PawleyProblemTraits<Input>::validate(input) } -> std::same_as<std::expected<void, PawleyError>>;
      { PawleyProblemTraits<Input>::parameters(input) } -> std::same_as<const ParameterSet&>;
      { PawleyProblemTraits<Input>::constraints(input) } -> std::same_as<const std::vector<Constraint>&>;
      {
        PawleyProblemTraits<Input>::evaluate(input, values, options)
      } -> std::same_as<std::expected<typename PawleyProblemTraits<Input>::Evaluation, PawleyError>>;
      {
        PawleyProblemTraits<Input>::append_width_rows(input, expanded, derivatives, values, values, rows)
      } -> std::same_as<std::expected<void, PawleyError>>;
      {
        PawleyProblemTraits<Input>::support_guard(input, transform, values, evaluation, options)
      } -> std::same_as<std::expected<std::optional<typename PawleyProblemTraits<Input>::Guards>, PawleyError>>;
      { PawleyProblemTraits<Input>::constrain(guards, InequalitySystem(), values) } -> std::same_as<InequalitySystem>;
      { PawleyProblemTraits<Input>::guard_rows(guards) } -> std::same_as<std::vector<GuardRow>>;
      {
        PawleyProblemTraits<Input>::retract(guards, input, transform, free)
      } -> std::same_as<std::expected<void, PawleyError>>;
      {
        PawleyProblemTraits<Input>::support_membership(input, transform, values, values, options)
      } -> std::same_as<std::expected<std::optional<SupportWindows>, PawleyError>>;
      { PawleyProblemTraits<Input>::sample_uncertainty(input, sample) } -> std::same_as<std::optional<double>>;
      { PawleyProblemTraits<Input>::has_uncertainties(input) } -> std::same_as<bool>;
    };

template <PawleyProblem Input>
using PawleyEvaluationOf = typename PawleyProblemTraits<Input>::Evaluation;

template <PawleyProblem Input>
using PawleyOperatorOf = std::remove_cvref_t<decltype(std::declval<const PawleyEvaluationOf<Input>&>().jacobian_operator)>;

// One weight per sample of the evaluation: 0 where it is not included, else
// 1/σ when `use_uncertainty` is set and the sample has σ, else 1.
template <PawleyProblem Input>
std::vector<double> design_row_weights(const Input& input, const PawleyEvaluationOf<Input>& evaluation,
                                       bool use_uncertainty) {
  const std::span<const std::uint8_t> included = evaluation.included;
  std::vector<double> weights(included.size(), 0.0);
  for (std::size_t i = 0; i < weights.size(); ++i) {
    if (!included[i]) continue;
    const std::optional<double> sigma =
        use_uncertainty ? PawleyProblemTraits<Input>::sample_uncertainty(input, i) : std::nullopt;
    weights[i] = sigma ? 1.0 / *sigma : 1.0;
  }
  return weights;
}

}  // namespace velkarinth::workflows
