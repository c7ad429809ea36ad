// What the stored-Rietveld tests share: a result's message, a record written
// indented and read back, and the project records of a Rietveld input (its
// histogram, its phases).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "model/project_record.hpp"
#include "pawley_test_support.hpp"
#include "workflows/rietveld/rietveld_input.hpp"

namespace velkarinth::persistence::rietveld_wire::test {

// The message of a failed result, or "ok".
template <class Result>
std::string message_of(const Result& result) {
  return result ? std::string("ok") : result.error().message();
}

template <class T>
T reread(const T& value) {
  return pawley::test::value_of_text<T>(pawley::test::written(value, json::Layout::Indented));
}

inline model::StructuralPhaseRecord record_of(const workflows::RietveldPhase& phase) {
  return {phase.phase_id(), phase.name(), phase.definition(), {}};
}

// The CW histogram that `input` repeats: its pattern, instrument, radiation
// (the fixed spectrum when it has one), axial geometry and correction.
inline model::HistogramRecord histogram_of(const workflows::RietveldInput& input, const std::string& histogram_id,
                                           std::vector<model::RecordId> phase_ids,
                                           model::RadiationProbe probe = model::RadiationProbe::neutron) {
  auto radiation = input.fixed_spectrum
                       ? model::Radiation::fixed_spectrum(probe, *input.fixed_spectrum)
                       : model::Radiation::monochromatic(probe, input.instrument.wavelength_angstrom);
  auto experiment = model::ExperimentRecord::create(input.instrument, std::move(radiation), input.axial_geometry,
                                                    input.position_correction);
  EXPECT_TRUE(experiment) << experiment.error().message();
  return {model::RecordId::create(histogram_id).value(), "scan", std::move(*experiment), input.pattern,
          std::move(phase_ids)};
}

}  // namespace velkarinth::persistence::rietveld_wire::test
