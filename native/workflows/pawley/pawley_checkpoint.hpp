// PawleyCheckpoint: the resumable state of a Pawley refinement over its
// input kind, the rules by which a checkpoint is matched against a new
// request, the fresh checkpoint of a new run and the nonlinear (profile and
// lattice) free columns that its linear stage holds fixed.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "workflows/pawley/pawley_error.hpp"
#include "workflows/pawley/pawley_options.hpp"
#include "workflows/refinement/parameters.hpp"
#include "workflows/refinement/row_major_matrix.hpp"

namespace velkarinth::workflows {

template <typename Input>
struct PawleyCheckpoint {
  Input input;
  // Free values of the last accepted state, in the transform's free order.
  std::vector<double> free;
  // χ² of the starting state, then of every accepted state; strictly
  // decreasing, not empty once a run has started.
  std::vector<double> chi_square_history;
  PawleyOptions options;
  double damping = 0.0;             // current damping, finite and > 0
  bool linear_initialized = false;  // the linear stage is over: steps move every free column
  bool support_local = false;       // the last accepted step was taken under support guards

  std::uint64_t completed_iterations() const {
    return chi_square_history.empty() ? 0 : chi_square_history.size() - 1;
  }
};

// The free columns j for which some parameter of key module "pawley_profile"
// or "pawley_lattice" has a derivative entry that is not zero (or is NaN),
// ascending. `derivatives` is the transform's matrix (parameters × free).
std::vector<std::size_t> nonlinear_columns(const ParameterSet& parameters, const RowMajorMatrix& derivatives);

// A new run's checkpoint: copies of the request, the packed free values, an
// empty history, the options' damping, the linear stage over exactly when
// there is no nonlinear column, not support-local.
template <typename Input>
PawleyCheckpoint<Input> fresh_checkpoint(const Input& input, const PawleyOptions& options, std::vector<double> free,
                                         bool has_nonlinear_columns) {
  return PawleyCheckpoint<Input>{input, std::move(free), {}, options, options.damping, !has_nonlinear_columns, false};
}

// Rules of a checkpoint that do not involve the request: damping finite and
// > 0, history not empty, every entry finite and not negative (-0 passes),
// strictly decreasing. "stale or corrupt Pawley checkpoint" otherwise.
std::expected<void, PawleyError> check_checkpoint_state(double damping, std::span<const double> history);

// A checkpoint resumes a request only when its input and options equal the
// request's and its own state passes; "stale or corrupt Pawley checkpoint"
// otherwise.
template <std::equality_comparable Input>
std::expected<void, PawleyError> match_checkpoint(const PawleyCheckpoint<Input>& checkpoint, const Input& input,
                                                  const PawleyOptions& options) {
  if (!(checkpoint.input == input) || !(checkpoint.options == options)) {
    return std::unexpected(PawleyError("stale or corrupt Pawley checkpoint"));
  }
  return check_checkpoint_state(checkpoint.damping, checkpoint.chi_square_history);
}

// After the first evaluation of a run: an empty history takes χ²; a resumed
// one must end with χ² bit for bit, else "Pawley checkpoint objective
// mismatch".
std::expected<void, PawleyError> record_starting_objective(std::vector<double>& history, double chi_square);

}  // namespace velkarinth::workflows
