// A fixed Chebyshev background from a smooth estimate (a Bruckner array, for
// instance): a few regularly spaced anchors of the estimate, then the
// coefficients through them by least squares. Failures are Le Bail errors,
// so that a runner wrapping those needs no other kind.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "workflows/background/background_model.hpp"
#include "workflows/lebail/lebail_error.hpp"

namespace velkarinth::validation {

// k anchors at the indices ⌊i·(n − 1) / (k − 1)⌋, i = 0 … k − 1, so the
// first and the last sample are always anchors. "profile least-squares solve
// failed" when x and y differ in length or k is below 2 or above n.
std::expected<std::pair<std::vector<double>, std::vector<double>>, workflows::LeBailError> regular_background_anchors(
    std::span<const double> x, std::span<const double> y, std::size_t anchor_count);

// The Chebyshev background `background_id` on `domain` (degrees 2θ) with
// `coefficient_count` terms fitted through the anchors by an SVD, singular
// values up to 1e-12 counting as zero (the minimum-norm solution). The
// constructor's and the basis's failures come first, then "profile
// least-squares solve failed" for unequal anchor lists, fewer anchors than
// coefficients, a failed solve or a coefficient that is not finite.
std::expected<workflows::BackgroundModel, workflows::LeBailError> fitted_chebyshev_from_anchors(
    std::string background_id, std::array<double, 2> domain, std::span<const double> anchor_x,
    std::span<const double> anchor_y, std::size_t coefficient_count);

}  // namespace velkarinth::validation
