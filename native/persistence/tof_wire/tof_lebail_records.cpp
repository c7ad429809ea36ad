// The readers and writers of the records described in tof_lebail_records.hpp.
#include "persistence/tof_wire/tof_lebail_records.hpp"

namespace velkarinth::persistence::tof_wire {

VELKARINTH_DESCRIBE(WireTofPhase, phase_id, name, reflection_ids, hkl, d_spacing_angstrom, integrated_intensity, scale)

VELKARINTH_DESCRIBE(WireTofBackground, background_id, coefficients, domain_us)

constexpr auto describe(const WireTofIteration*) {
  using R = WireTofIteration;
  // Written out by hand because `fit` has no key of its own: its seven fields are spliced in at
  // this level. The record thus has ten keys, one for the iteration, seven for the residual and
  // two for the maxima, in that order.
  return json::record<R>(
      "struct WireTofIteration", json::field("iteration", &R::iteration),
      json::fields_of(&R::fit, json::kDescription<WireResidual>),
      json::field("maximum_relative_intensity_change", &R::maximum_relative_intensity_change),
      json::field("maximum_absolute_background_change", &R::maximum_absolute_background_change));
}

// `history` holds WireTofIteration records, whose description stands above.
VELKARINTH_DESCRIBE(WireTofCheckpoint, completed_iterations, phase_integrated_intensity, background_coefficients,
                    history)

VELKARINTH_DESCRIBE(WireTofLeBailAnalysis, histogram_id, phases, background, options, checkpoint)

VELKARINTH_RECORD_CODEC_DEFINITIONS(WireTofPhase, WireTofBackground, WireTofOptions, WireTofIteration,
                                    WireTofCheckpoint, WireTofLeBailAnalysis)

}  // namespace velkarinth::persistence::tof_wire
