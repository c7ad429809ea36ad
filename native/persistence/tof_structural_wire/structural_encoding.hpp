// Structural TOF multi-bank analyses to their stored records: a plain copy of
// what the project record does not hold (bank patterns and instruments stay
// with the TOF histograms, the phase structure with the project phase);
// infinite bounds become null. Nothing goes to the array archive.
#pragma once

#include <vector>

#include "persistence/tof_structural_wire/structural_records.hpp"
#include "workflows/tof_structural/tof_structural_project_state.hpp"

namespace velkarinth::persistence::tof_structural_wire {

std::vector<WireStructuralTofAnalysis> encode_analyses(const workflows::StructuralTofMultiBankProjectState& state);
WireStructuralTofAnalysis encode_analysis(const workflows::StructuralTofMultiBankAnalysis& analysis);
// The correction must be neutral or the TOF neutron Lorentz model, as a
// validated bank holds.
WireStructuralBank encode_bank(const workflows::StructuralTofBank& bank);
WireCheckpoint encode_checkpoint(const workflows::StructuralTofMultiBankCheckpoint& checkpoint);
WireIteration encode_iteration(const workflows::StructuralTofMultiBankIterationRecord& record);

}  // namespace velkarinth::persistence::tof_structural_wire
