// The phases of a stored Rietveld analysis: a phase state names its project
// phase, lists its site IDs and holds the reflection domain of a dynamic
// phase and its sample-physics model; the name and structural definition
// come from the project's phase record when the phase is rebuilt.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/project_record.hpp"
#include "persistence/json/record_description.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/rietveld_wire/sample_physics_records.hpp"
#include "workflows/lattice/lattice_reflection_domain.hpp"
#include "workflows/rietveld/rietveld_phase.hpp"

namespace velkarinth::persistence::rietveld_wire {

struct WireDomain {
  std::vector<double> lower;  // one per lattice variable (Å, degrees)
  std::vector<double> upper;
  double wavelength_angstrom = 0.0;
  std::array<double, 2> visible_two_theta_deg{};
  double initial_intensity = 0.0;
  bool merge_friedel = false;
  std::uint64_t max_candidates = 0;
  double guard_scale = 0.0;
  friend bool operator==(const WireDomain&, const WireDomain&) = default;
};

struct WirePhaseState {
  std::string phase_id;
  std::vector<std::string> site_ids;
  std::optional<WireDomain> domain;                 // none: a fixed phase
  std::optional<WireSamplePhysics> sample_physics;  // none: no model
  friend bool operator==(const WirePhaseState&, const WirePhaseState&) = default;
};

// A rebuilt phase and, for a dynamic phase, its lattice bounds.
struct DecodedPhase {
  workflows::RietveldPhase phase;
  std::optional<workflows::LatticeBounds> lattice_bounds;
};

WireDomain encode_domain(const workflows::LatticeReflectionDomain& domain);
WirePhaseState encode_phase_state(const workflows::RietveldPhase& phase);

// In order: the phase ID ("invalid analysis phase ID: {}"), the project
// phase ("analysis references unknown phase {}"), the site IDs ("invalid
// analysis site ID: {}"); a dynamic phase's parameterization, bounds, domain
// and phase ("invalid lattice parameterization: {}", "invalid lattice
// bounds: {}", "invalid reflection domain: {}", "invalid dynamic phase: {}"),
// or a fixed phase with neutral contributions ("invalid fixed phase: {}");
// then the sample-physics model, unchecked. A dynamic phase generates its
// first list within a candidate box of at most `max_candidates` (the load's
// max_array_elements) and keeps its stored limit.
std::expected<DecodedPhase, PersistenceError> decode_phase_state(WirePhaseState record,
                                                                 const model::ProjectRecord& project,
                                                                 std::uint64_t max_candidates);

// Described, and compiled once, in phase_states.cpp (see VELKARINTH_RECORD_CODECS).
VELKARINTH_RECORD_CODECS(WireDomain, WirePhaseState)

}  // namespace velkarinth::persistence::rietveld_wire
