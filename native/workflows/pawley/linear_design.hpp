// LinearDesign: the weighted, column-scaled design D = W·J·S⁻¹ of one Pawley
// evaluation (J the Jacobian by the free variables, W the row weights, S the
// column scales) with D·z and Dᵀ·r, through the dense J when the evaluation
// carries one and through its product-form operator otherwise. Frozen
// columns are held out: their scale is 1 and their column of D is zero.
#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <vector>

#include "workflows/pawley/jacobian_operator.hpp"
#include "workflows/pawley/pawley_error.hpp"
#include "workflows/pawley/pawley_problem.hpp"

namespace velkarinth::workflows {

template <PawleyJacobianOperator Operator>
class LinearDesign {
 public:
  // `row_weights`: one per sample, 0 for an excluded one. `jacobian`: the
  // dense J (samples × free variables, rows matching the weights) when the
  // evaluation carries one; otherwise the scales are the operator's weighted
  // column norms (its error is returned). The operator must outlive the
  // design. Weights that do not match the dense Jacobian's rows, or a frozen
  // index outside the free variables, are refused.
  static std::expected<LinearDesign, PawleyError> create(std::vector<double> row_weights,
                                                         const std::optional<Eigen::MatrixXd>& jacobian,
                                                         const Operator& jacobian_operator,
                                                         std::vector<std::size_t> frozen_columns) {
    LinearDesign design(std::move(row_weights), jacobian_operator, std::move(frozen_columns));
    const std::size_t free_count = jacobian ? static_cast<std::size_t>(jacobian->cols()) : jacobian_operator.free_count();
    if (jacobian && static_cast<std::size_t>(jacobian->rows()) != design.row_weights_.size()) {
      return std::unexpected(PawleyError("invalid Pawley row weights"));
    }
    design.frozen_mask_.assign(free_count, 0);
    for (const std::size_t j : design.frozen_columns_) {
      if (j >= free_count) return std::unexpected(PawleyError("invalid Pawley frozen column"));
      design.frozen_mask_[j] = 1;
    }
    if (jacobian) {
      Eigen::MatrixXd scaled = *jacobian;
      const Eigen::Map<const Eigen::VectorXd> weights(design.row_weights_.data(),
                                                      static_cast<Eigen::Index>(design.row_weights_.size()));
      scaled.array().colwise() *= weights.array();
      design.column_scales_.resize(free_count);
      for (std::size_t j = 0; j < free_count; ++j) {
        const auto column = static_cast<Eigen::Index>(j);
        if (design.frozen_mask_[j]) scaled.col(column).setZero();
        design.column_scales_[j] = scaled.col(column).norm();
      }
      design.replace_zero_scales();
      for (std::size_t j = 0; j < free_count; ++j) {
        scaled.col(static_cast<Eigen::Index>(j)) *= 1.0 / design.column_scales_[j];
      }
      design.dense_design_ = std::move(scaled);
    } else {
      auto norms = jacobian_operator.column_norms(design.row_weights_);
      if (!norms) return std::unexpected(std::move(norms.error()));
      design.column_scales_ = std::move(*norms);
      design.replace_zero_scales();
    }
    return design;
  }

  const std::vector<double>& row_weights() const { return row_weights_; }
  // Positive or NaN.
  const std::vector<double>& column_scales() const { return column_scales_; }
  const std::vector<std::size_t>& frozen_columns() const { return frozen_columns_; }
  const std::optional<Eigen::MatrixXd>& dense_design() const { return dense_design_; }
  const Operator& jacobian_operator() const { return *operator_; }
  std::size_t sample_count() const { return row_weights_.size(); }
  std::size_t free_count() const { return column_scales_.size(); }
  bool is_frozen(std::size_t column) const { return frozen_mask_[column] != 0; }

  // D·z for z of free_count() entries.
  std::expected<std::vector<double>, PawleyError> apply(std::span<const double> z) const {
    if (dense_design_) {
      const Eigen::VectorXd product = *dense_design_ * as_vector(z);
      return std::vector<double>(product.data(), product.data() + product.size());
    }
    std::vector<double> x(z.size());
    for (std::size_t j = 0; j < x.size(); ++j) x[j] = frozen_mask_[j] ? 0.0 : z[j] / column_scales_[j];
    auto y = operator_->jvp(x);
    if (!y) return y;
    for (std::size_t i = 0; i < y->size(); ++i) (*y)[i] *= row_weights_[i];
    return y;
  }

  // Dᵀ·r for r of sample_count() entries.
  std::expected<std::vector<double>, PawleyError> transpose(std::span<const double> r) const {
    if (dense_design_) {
      const Eigen::VectorXd product = dense_design_->transpose() * as_vector(r);
      return std::vector<double>(product.data(), product.data() + product.size());
    }
    std::vector<double> v(r.size());
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = r[i] * row_weights_[i];
    auto g = operator_->vjp(v);
    if (!g) return g;
    for (std::size_t j = 0; j < g->size(); ++j) (*g)[j] = frozen_mask_[j] ? 0.0 : (*g)[j] / column_scales_[j];
    return g;
  }

 private:
  LinearDesign(std::vector<double> row_weights, const Operator& jacobian_operator,
               std::vector<std::size_t> frozen_columns)
      : row_weights_(std::move(row_weights)), frozen_columns_(std::move(frozen_columns)),
        operator_(&jacobian_operator) {}

  static Eigen::Map<const Eigen::VectorXd> as_vector(std::span<const double> values) {
    return {values.data(), static_cast<Eigen::Index>(values.size())};
  }

  // Frozen columns and columns that no weighted sample moves get scale 1; a
  // NaN scale stays.
  void replace_zero_scales() {
    for (std::size_t j = 0; j < column_scales_.size(); ++j) {
      if (frozen_mask_[j]) column_scales_[j] = 0.0;
      if (column_scales_[j] == 0.0) column_scales_[j] = 1.0;
    }
  }

  std::vector<double> row_weights_;
  std::vector<double> column_scales_;
  std::vector<std::size_t> frozen_columns_;
  std::vector<char> frozen_mask_;
  std::optional<Eigen::MatrixXd> dense_design_;
  const Operator* operator_;
};

// The design of an evaluation of `input`: row weights from the problem's
// uncertainties (design_row_weights), the evaluation's dense Jacobian when
// it carries one, else its operator. The evaluation must outlive the design.
template <PawleyProblem Input>
std::expected<LinearDesign<PawleyOperatorOf<Input>>, PawleyError> make_linear_design(
    const Input& input, const PawleyEvaluationOf<Input>& evaluation, bool use_uncertainty,
    std::vector<std::size_t> frozen_columns) {
  return LinearDesign<PawleyOperatorOf<Input>>::create(design_row_weights(input, evaluation, use_uncertainty),
                                                      evaluation.jacobian, evaluation.jacobian_operator,
                                                      std::move(frozen_columns));
}

}  // namespace velkarinth::workflows
