// TOF accumulation: reflections given by d-spacing and integrated intensity
// added onto a TOF grid through one instrument, with per-reflection
// derivatives (intensity, d-spacing) over each window and the dense
// derivatives of the pattern with respect to the 15 instrument coefficients.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <vector>

#include "execution/execution_policy.hpp"
#include "profiles/accumulation.hpp"
#include "profiles/grid.hpp"
#include "profiles/tof_error.hpp"
#include "profiles/tof_instrument.hpp"
#include "profiles/tof_profile_memo.hpp"

namespace velkarinth::profiles {

// One reflection evaluated on a worker: its window only.
struct TofReflectionBlock {
  std::vector<double> values;               // intensity × profile
  std::vector<double> local_derivatives;    // point-major pairs (∂y/∂intensity, ∂y/∂d)
  std::vector<double> global_derivatives;   // 15 × window length, coefficient-major
  std::size_t start = 0;                    // first grid index of the window
};

// The window of a reflection reaches support_fwhm·Γ around t₀ plus the tails
// tail_log/α before and tail_log/β after it. The accumulation has local
// columns TOF_LOCAL_PARAMETER_ORDER and global rows TOF_GLOBAL_PARAMETER_ORDER.
// With more than 15 reflections and several workers the reflections are
// evaluated in parallel; the result is the same bit for bit. With a memo the
// profiles are those it kept when it kept them for these inputs (see
// TofProfileMemo), and it keeps this accumulation's otherwise: the result is
// the same. Before each reflection, on whichever worker evaluates it, the
// context's stop flag is read (ExecutionContext::with_stop_flag): once it is
// set the accumulation ends with TofError::interrupted() and a memo keeps
// what it held before.
std::expected<Accumulation, TofError> accumulate_tof_batch_with_context(
    const GridView& grid, std::span<const double> d_spacings, std::span<const double> intensities,
    double support_fwhm, double tail_log, const TofInstrument& instrument,
    const execution::ExecutionContext& execution, TofProfileMemo* memo = nullptr);

// The same on the calling thread.
std::expected<Accumulation, TofError> accumulate_tof_batch(const GridView& grid, std::span<const double> d_spacings,
                                                           std::span<const double> intensities, double support_fwhm,
                                                           double tail_log, const TofInstrument& instrument);

}  // namespace velkarinth::profiles
