// PreparedStructuralTofMultiBankObjective: ½ Σ_banks χ² of a structural TOF
// request with its exact derivatives — the calculated bank patterns, the
// gradient, forward products J·v per bank, reverse products Jᵀw and the
// damped normal product JᵀWJv + λv — from the structural TOF engine, the
// instrument rows of its accumulation and the background basis.
#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "engine/structural_tof.hpp"
#include "profiles/tof_profile_memo.hpp"
#include "workflows/refinement/residuals.hpp"
#include "workflows/tof_structural/tof_structural_layout.hpp"

namespace velkarinth::workflows {

struct StructuralTofBankCalculation {
  model::RecordId bank_id;
  std::vector<double> y;             // profile_y + background_y
  std::vector<double> profile_y;     // the structural pattern times the bank scale
  std::vector<double> background_y;  // fixed plus Chebyshev
  engine::StructuralTofResult tof;
  ResidualEvaluation residuals;  // reduced χ² over the whole layout's parameter count
};

struct StructuralTofMultiBankCalculation {
  std::vector<StructuralTofBankCalculation> banks;
  double objective = 0.0;  // ½ Σ χ², summed in bank order
};

struct StructuralTofMultiBankProduct {
  model::RecordId bank_id;
  std::vector<double> y;
  std::vector<double> tangent;  // J_b·v
};

struct StructuralTofMultiBankGradient {
  StructuralTofMultiBankCalculation calculation;
  std::vector<double> gradient;  // one per parameter
};

// Per point: 0 where the calculation's residual evaluation excludes the
// point, else the residual (calculated − observed), divided by σ² with
// use_uncertainty and a pattern σ. Its reverse product is the gradient.
std::expected<std::vector<double>, StructuralTofMultiBankError> objective_weights(
    const StructuralTofBank& bank, const StructuralTofBankCalculation& calculation, bool use_uncertainty);

// One column c = J·(s·e_j) of the scaled Jacobian, per bank, with W·c; empty
// in a bank the parameter does not reach.
struct ScaledJacobianColumn {
  std::vector<std::vector<double>> tangent;
  std::vector<std::vector<double>> weighted;
};

// A(i, j) = Σ_banks Σ_points c_i·W·c_j (points in index order, banks in
// order), the upper triangle computed and mirrored, so A is symmetric bit
// for bit; row-major P × P.
std::vector<double> scaled_normal_matrix(std::span<const ScaledJacobianColumn> columns);

// Per bank, the profiles of the last point that a calculation or product of
// an objective reached (see profiles::TofProfileMemo): every product at one
// point shares them, and objectives made with the same memos share them
// from one point to the next (a refinement's trial and its next step). Each
// memo locks itself, so that const calls on several threads stay safe.
using StructuralTofProfileMemos = std::shared_ptr<std::vector<profiles::TofProfileMemo>>;

class PreparedStructuralTofMultiBankObjective {
 public:
  // The layout of the request, then each bank's background basis. Without
  // memos of the banks' count the objective makes its own. With a stop flag
  // every calculation and product of the objective reads it between its
  // reflections (ExecutionContext::with_stop_flag) and fails part way once
  // it is set; without one the input's execution is used as it is.
  static std::expected<PreparedStructuralTofMultiBankObjective, StructuralTofMultiBankError> create(
      StructuralTofMultiBankInput input, StructuralTofProfileMemos memos = nullptr,
      std::shared_ptr<const std::atomic<bool>> stop = nullptr);

  const StructuralTofMultiBankInput& input() const { return input_; }
  const StructuralTofMultiBankLayout& layout() const { return layout_; }

  std::expected<StructuralTofMultiBankCalculation, StructuralTofMultiBankError> calculate() const;
  std::expected<StructuralTofMultiBankGradient, StructuralTofMultiBankError> gradient() const;
  std::expected<std::vector<StructuralTofMultiBankProduct>, StructuralTofMultiBankError> jvp(
      std::span<const double> direction) const;
  // One weight list per bank, each of its grid length.
  std::expected<std::vector<double>, StructuralTofMultiBankError> vjp(
      std::span<const std::vector<double>> weights) const;
  // JᵀWJv + λv; λ finite and ≥ 0 (InvalidDamping).
  std::expected<std::vector<double>, StructuralTofMultiBankError> normal_product(std::span<const double> direction,
                                                                                 double damping) const;

 private:
  PreparedStructuralTofMultiBankObjective(StructuralTofMultiBankInput input, StructuralTofMultiBankLayout layout,
                                          std::vector<std::optional<TofChebyshevBasis>> bases,
                                          StructuralTofProfileMemos memos)
      : input_(std::move(input)), layout_(std::move(layout)), bases_(std::move(bases)), memos_(std::move(memos)) {}

  friend class ScaledJacobianColumns;

  StructuralTofMultiBankInput input_;
  StructuralTofMultiBankLayout layout_;
  std::vector<std::optional<TofChebyshevBasis>> bases_;  // per bank
  StructuralTofProfileMemos memos_;                      // one per bank
};

// The columns of the scaled Jacobian one at a time: a structural column is a
// forward product over every bank; a bank scale column the engine's forward
// product in its bank only; instrument and background columns come from the
// bank's instrument rows and basis, the bank calculated once on first use.
// Borrows the objective.
class ScaledJacobianColumns {
 public:
  explicit ScaledJacobianColumns(const PreparedStructuralTofMultiBankObjective& objective)
      : objective_(objective), calculated_(objective.input().banks.size()) {}

  // Column j with the value `scale` (VectorLength for j ≥ P).
  std::expected<ScaledJacobianColumn, StructuralTofMultiBankError> column(std::size_t j, double scale);

 private:
  const PreparedStructuralTofMultiBankObjective& objective_;
  std::vector<std::optional<engine::StructuralTofResult>> calculated_;
};

}  // namespace velkarinth::workflows
