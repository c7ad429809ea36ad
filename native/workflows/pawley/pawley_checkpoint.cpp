/*
 * Supports resuming a fit: it picks the free columns that move profile or lattice parameters,
 * validates saved damping and objective history, and ties the history to the objective computed at
 * the start.
 */
#include "workflows/pawley/pawley_checkpoint.hpp"

#include <bit>
#include <cmath>
#include <cstdint>

namespace velkarinth::workflows {

std::vector<std::size_t> nonlinear_columns(const ParameterSet& parameters, const RowMajorMatrix& derivatives) {
  std::vector<char> nonlinear(derivatives.columns, 0);
  for (std::size_t k = 0; k < parameters.size(); ++k) {
    const std::string& module = parameters.specs()[k].key().module();
    if (module != "pawley_profile" && module != "pawley_lattice") continue;
    const auto row = derivatives.row(k);
    for (std::size_t j = 0; j < row.size(); ++j) {
      if (row[j] != 0.0) nonlinear[j] = 1;  // a NaN counts as not zero
    }
  }
  // Collecting from the marks gives ascending columns without duplicates, even when several
  // parameters depend on one column.
  std::vector<std::size_t> columns;
  for (std::size_t j = 0; j < nonlinear.size(); ++j) {
    if (nonlinear[j]) columns.push_back(j);
  }
  return columns;
}

std::expected<void, PawleyError> check_checkpoint_state(double damping, std::span<const double> history) {
  const auto stale = [] { return std::unexpected(PawleyError("stale or corrupt Pawley checkpoint")); };
  if (!(std::isfinite(damping) && damping > 0.0) || history.empty()) return stale();
  for (std::size_t i = 0; i < history.size(); ++i) {
    if (!std::isfinite(history[i]) || history[i] < 0.0) return stale();
    // The history must fall strictly, so 5, 3, 3 is refused; the finiteness test above has already
    // ruled out NaN.
    if (i > 0 && !(history[i] < history[i - 1])) return stale();
  }
  return {};
}

std::expected<void, PawleyError> record_starting_objective(std::vector<double>& history, double chi_square) {
  if (history.empty()) {
    history.push_back(chi_square);
    return {};
  }
  // Compares bits rather than values, so the objective must be reproduced exactly; even 0.0 and
  // −0.0 count as a mismatch.
  if (std::bit_cast<std::uint64_t>(history.back()) != std::bit_cast<std::uint64_t>(chi_square)) {
    return std::unexpected(PawleyError("Pawley checkpoint objective mismatch"));
  }
  return {};
}

}  // namespace velkarinth::workflows
