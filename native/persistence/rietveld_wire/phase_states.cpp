/*
 * Turns the phases of an analysis into wire records and back. Encoding writes IDs as text, plus
 * the reflection domain and sample physics where a phase has them. Decoding parses the phase ID,
 * finds the project phase it names, parses the site IDs, then takes the dynamic path if the record
 * holds a domain and the fixed path if not. Both paths yield a DecodedPhase, and sample physics is
 * attached to it last. The first failure ends the decoding and is returned.
 */
#include "persistence/rietveld_wire/phase_states.hpp"

#include "model/record_id.hpp"
#include "persistence/rietveld_wire/rietveld_wire_error.hpp"
#include "persistence/wire/record_ids.hpp"
#include "profiles/cw_contributions.hpp"
#include "workflows/lattice/lattice_bounds.hpp"
#include "workflows/lattice/lattice_parameterization.hpp"

namespace velkarinth::persistence::rietveld_wire {

VELKARINTH_DESCRIBE(WireDomain, lower, upper, wavelength_angstrom, visible_two_theta_deg, initial_intensity,
                    merge_friedel, max_candidates, guard_scale)

VELKARINTH_DESCRIBE(WirePhaseState, phase_id, site_ids, domain, sample_physics)

VELKARINTH_RECORD_CODEC_DEFINITIONS(WireDomain, WirePhaseState)

namespace {

using workflows::LatticeReflectionDomain;
using workflows::RietveldError;
using workflows::RietveldPhase;

// Generating the first list within `max_candidates` candidates refuses an
// oversized box from a stored file before it is enumerated; the generator's
// message is the one the phase constructor would give.
std::expected<void, PersistenceError> check_candidate_box(const LatticeReflectionDomain& domain,
                                                          const crystallography::UnitCell& cell,
                                                          std::uint64_t max_candidates) {
  // A stored limit at or below the load's needs no trial, since the domain already bounds itself
  // tightly enough. With a load limit of 10000, a stored 5000 returns here, while a stored 50000
  // goes on to be tried with 10000.
  if (domain.max_candidates() <= max_candidates) return {};
  // This copy differs from the domain in its candidate limit only and is dropped on return, so the
  // phase built later still carries the stored limit.
  auto limited = LatticeReflectionDomain::create(domain.parameterization(), domain.bounds(),
                                                 domain.wavelength_angstrom(), domain.visible_two_theta_deg(),
                                                 domain.initial_intensity(), domain.merge_friedel(), max_candidates,
                                                 domain.guard_scale());
  if (!limited) return std::unexpected(invalid_with("invalid reflection domain: ", limited.error()));
  // Only success or failure counts here; the generated list is discarded.
  if (auto generated = limited->generate(cell, nullptr); !generated) {
    return std::unexpected(
        invalid_with("invalid dynamic phase: ", RietveldError::lattice(std::move(generated.error()))));
  }
  return {};
}

// Each step needs the one before: the parameterization comes from the project phase's space group
// and cell, the bounds are made for that parameterization, and the domain joins both with the
// stored scalars. Nothing in the record repeats the cell or space group, so a stored domain is
// always read against the project's present definition.
std::expected<DecodedPhase, PersistenceError> dynamic_phase(model::RecordId phase_id,
                                                            const model::StructuralPhaseRecord& project_phase,
                                                            std::vector<model::RecordId> site_ids,
                                                            const WireDomain& record, std::uint64_t max_candidates) {
  const engine::StructuralPhaseDefinition& definition = project_phase.definition;
  auto parameterization = workflows::LatticeParameterization::create(definition.space_group, definition.cell);
  if (!parameterization) {
    return std::unexpected(invalid_with("invalid lattice parameterization: ", parameterization.error()));
  }
  auto bounds = workflows::LatticeBounds::create(*parameterization, record.lower, record.upper);
  if (!bounds) return std::unexpected(invalid_with("invalid lattice bounds: ", bounds.error()));
  // The parameterization can be moved from here because the bounds have already been made from it.
  // The bounds are passed without a move, as they are needed again for the result.
  auto domain = LatticeReflectionDomain::create(std::move(*parameterization), *bounds, record.wavelength_angstrom,
                                                record.visible_two_theta_deg, record.initial_intensity,
                                                record.merge_friedel, record.max_candidates, record.guard_scale);
  if (!domain) return std::unexpected(invalid_with("invalid reflection domain: ", domain.error()));
  // Must come before from_lattice_domain, which receives the domain with its stored, possibly much
  // larger, limit.
  if (auto bounded = check_candidate_box(*domain, definition.cell, max_candidates); !bounded) {
    return std::unexpected(std::move(bounded.error()));
  }
  auto phase = RietveldPhase::from_lattice_domain(std::move(phase_id), project_phase.name, std::move(site_ids),
                                                  definition, std::move(*domain));
  if (!phase) return std::unexpected(invalid_with("invalid dynamic phase: ", phase.error()));
  // The bounds travel beside the phase because the analysis keeps its own list of them, parallel
  // to its phases.
  return DecodedPhase{std::move(*phase), std::move(*bounds)};
}

// A fixed phase uses the reflections of the project's definition, so the neutral contributions are
// sized by its hkl list: 40 reflections give a size of 40. The bounds stay empty, which is what
// check_storable demands of a phase without a domain when the analysis is saved again.
std::expected<DecodedPhase, PersistenceError> fixed_phase(model::RecordId phase_id,
                                                          const model::StructuralPhaseRecord& project_phase,
                                                          std::vector<model::RecordId> site_ids) {
  const engine::StructuralPhaseDefinition& definition = project_phase.definition;
  auto phase = RietveldPhase::new_with_site_ids(std::move(phase_id), project_phase.name, std::move(site_ids),
                                                definition, profiles::OwnedCwContributions::neutral(definition.hkl.size()));
  if (!phase) return std::unexpected(invalid_with("invalid fixed phase: ", phase.error()));
  return DecodedPhase{std::move(*phase), std::nullopt};
}

}  // namespace

WireDomain encode_domain(const LatticeReflectionDomain& domain) {
  // The values are matched to WireDomain's fields by position. Lower and upper have the same type,
  // so swapping them would still compile and store reversed bounds.
  return WireDomain{domain.bounds().lower(),    domain.bounds().upper(),  domain.wavelength_angstrom(),
                    domain.visible_two_theta_deg(), domain.initial_intensity(), domain.merge_friedel(),
                    domain.max_candidates(),    domain.guard_scale()};
}

WirePhaseState encode_phase_state(const RietveldPhase& phase) {
  WirePhaseState out;
  out.phase_id = phase.phase_id().text();
  out.site_ids.reserve(phase.site_ids().size());
  for (const model::RecordId& id : phase.site_ids()) out.site_ids.push_back(id.text());
  // A missing domain is the only mark of a fixed phase in the record, and decode_phase_state
  // chooses its path by it.
  if (phase.domain()) out.domain = encode_domain(*phase.domain());
  if (phase.sample_physics()) out.sample_physics = encode_sample_physics(*phase.sample_physics());
  return out;
}

std::expected<DecodedPhase, PersistenceError> decode_phase_state(WirePhaseState record,
                                                                 const model::ProjectRecord& project,
                                                                 std::uint64_t max_candidates) {
  // The record is taken by value so that its strings can be moved out; its phase_id must not be
  // read after this.
  auto phase_id = model::RecordId::create(std::move(record.phase_id));
  if (!phase_id) return std::unexpected(invalid_with("invalid analysis phase ID: ", phase_id.error()));
  // The result refers to a phase record by pointer, and the phase is built from that record's name
  // and definition below. The lookup has to precede the moves of phase_id further down.
  auto project_phase = wire::get_phase(project, *phase_id, "analysis references unknown phase");
  if (!project_phase) return std::unexpected(std::move(project_phase.error()));
  std::vector<model::RecordId> site_ids;
  site_ids.reserve(record.site_ids.size());
  for (std::string& text : record.site_ids) {
    auto site_id = model::RecordId::create(std::move(text));
    if (!site_id) return std::unexpected(invalid_with("invalid analysis site ID: ", site_id.error()));
    site_ids.push_back(std::move(*site_id));
  }
  // Both branches move the phase ID and site IDs, but just one of them runs, so each value is
  // moved from once.
  auto decoded = record.domain
                     ? dynamic_phase(std::move(*phase_id), **project_phase, std::move(site_ids), *record.domain,
                                     max_candidates)
                     : fixed_phase(std::move(*phase_id), **project_phase, std::move(site_ids));
  if (!decoded) return decoded;
  if (record.sample_physics) {
    // Decoding the model has no error path, so nothing can fail after the phase is built. The
    // phase is moved through with_sample_physics and put back, leaving the lattice bounds beside
    // it untouched.
    decoded->phase =
        std::move(decoded->phase).with_sample_physics(decode_sample_physics(std::move(*record.sample_physics)));
  }
  return decoded;
}

}  // namespace velkarinth::persistence::rietveld_wire
