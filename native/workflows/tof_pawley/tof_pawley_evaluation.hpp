// The evaluation of a TOF Pawley problem at a point of its free variables:
// every bank's peaks and background on the concatenated sample axis, the
// families' intensities and TOF positions, the product-form Jacobian (and
// the dense one for the dense solver), the residual statistics, unobserved
// families and the families of one bank at bit-identical d-spacings.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "execution/execution_policy.hpp"
#include "workflows/pawley/pawley_error.hpp"
#include "workflows/pawley/pawley_evaluation.hpp"
#include "workflows/pawley/pawley_options.hpp"
#include "workflows/tof_pawley/tof_pawley_input.hpp"

namespace velkarinth::workflows {

// The elements an evaluation of n samples, P table entries, F free variables
// and R families may hold: n·(2·(P + F + R) + 40) + 8·P·F + 16·F²; nothing
// when the count overflows 64 bits.
std::optional<std::uint64_t> tof_pawley_workspace_elements(std::uint64_t samples, std::uint64_t parameters,
                                                           std::uint64_t free_count, std::uint64_t families);

// Whether t(d) = zero + difc·d + difa·d² + difb/d rises over [dmin, dmax]:
// its slope difc + 2·difa·d − difb/d² positive at both ends and at the real
// cube root of −difb/difa when that lies inside (a NaN comparison passes).
bool tof_calibration_increasing(const profiles::TofInstrument& instrument, double dmin, double dmax);

// Validates the input and the options, unpacks `free` without clamping and
// evaluates every bank (positions in µs; a coincident or unobserved family
// is named by its owner "{bank}:{phase}" and its reflection ID). Before any
// sample array is built the workspace count is checked against
// options.max_elements ("allocation overflow", "TOF Pawley workspace element
// limit exceeded"); the dense Jacobian is formed only for the dense solver.
// The accumulations run on `execution` and read its stop flag before each
// reflection ("TOF accumulation interrupted" once it is set).
std::expected<PawleyEvaluation, PawleyError> evaluate_tof_pawley(
    const TofPawleyInput& input, std::span<const double> free, const PawleyOptions& options,
    const execution::ExecutionContext& execution = execution::ExecutionContext());

}  // namespace velkarinth::workflows
