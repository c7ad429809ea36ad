#include "persistence/bundle/project_bundle.hpp"

#include <utility>

#include "persistence/execution_contexts.hpp"
#include "persistence/pawley/pawley_analyses.hpp"
#include "persistence/rietveld_wire/rietveld_analyses.hpp"
#include "persistence/tof_multibank_wire/geometry_decoding.hpp"
#include "persistence/tof_multibank_wire/geometry_encoding.hpp"
#include "persistence/tof_pawley/tof_pawley_analyses.hpp"
#include "persistence/tof_structural_wire/structural_decoding.hpp"
#include "persistence/tof_structural_wire/structural_encoding.hpp"
#include "persistence/tof_wire/tof_lebail_decoding.hpp"
#include "persistence/tof_wire/tof_lebail_encoding.hpp"
#include "persistence/wire/array_map.hpp"

namespace velkarinth::persistence::bundle {
namespace {

// The family's state on its own copy of the project record, validated; its
// failure is InvalidProject with the family's message.
template <class State, class Analyses>
std::expected<State, PersistenceError> validated_state(const model::ProjectRecord& project, const Analyses& analyses) {
  State state{project, analyses};
  if (auto valid = state.validate(); !valid) return std::unexpected(invalid(valid.error()));
  return state;
}

// ProjectBundle::validate's checks, keeping the states they validated.
std::expected<FamilyStates, PersistenceError> validated_states(const ProjectBundle& bundle) {
  if (auto valid = bundle.project.validate(); !valid) return std::unexpected(PersistenceError(valid.error()));
  auto rietveld = validated_state<workflows::RietveldProjectState>(bundle.project, bundle.rietveld_analyses);
  if (!rietveld) return std::unexpected(std::move(rietveld.error()));
  auto tof_lebail = validated_state<workflows::TofLeBailProjectState>(bundle.project, bundle.tof_lebail_analyses);
  if (!tof_lebail) return std::unexpected(std::move(tof_lebail.error()));
  auto joint_tof = validated_state<workflows::TofMultiBankGeometryProjectState>(
      bundle.project, bundle.tof_multibank_geometry_analyses);
  if (!joint_tof) return std::unexpected(std::move(joint_tof.error()));
  auto structural_tof = validated_state<workflows::StructuralTofMultiBankProjectState>(
      bundle.project, bundle.structural_tof_analyses);
  if (!structural_tof) return std::unexpected(std::move(structural_tof.error()));
  auto tof_pawley = validated_state<workflows::TofPawleyProjectState>(bundle.project, bundle.tof_pawley_analyses);
  if (!tof_pawley) return std::unexpected(std::move(tof_pawley.error()));
  auto pawley = validated_state<workflows::PawleyProjectState>(bundle.project, bundle.pawley_analyses);
  if (!pawley) return std::unexpected(std::move(pawley.error()));
  return FamilyStates{std::move(*rietveld),       std::move(*tof_lebail), std::move(*joint_tof),
                      std::move(*structural_tof), std::move(*pawley),     std::move(*tof_pawley)};
}

// A family's arrays joined to the bundle's: "duplicate wire array name {}"
// for a name another family took.
std::expected<void, PersistenceError> add_arrays(wire::ArrayWriter& arrays, ArrayMap family) {
  for (auto& [name, data] : family) {
    if (auto added = arrays.add(name, std::move(data)); !added) return std::unexpected(std::move(added.error()));
  }
  return {};
}

std::expected<EncodedAnalyses, PersistenceError> encode(const FamilyStates& states) {
  EncodedAnalyses encoded;
  wire::ArrayWriter arrays;
  if (auto storable = rietveld_wire::check_storable(states.rietveld); !storable) {
    return std::unexpected(std::move(storable.error()));
  }
  encoded.records.rietveld = rietveld_wire::encode_analyses(states.rietveld);
  auto tof_lebail = tof_wire::encode_analyses(states.tof_lebail);
  if (!tof_lebail) return std::unexpected(std::move(tof_lebail.error()));
  encoded.records.tof_lebail = std::move(tof_lebail->records);
  if (auto added = add_arrays(arrays, std::move(tof_lebail->arrays)); !added) {
    return std::unexpected(std::move(added.error()));
  }
  auto joint_tof = tof_multibank_wire::encode_analyses(states.tof_multibank_geometry);
  if (!joint_tof) return std::unexpected(std::move(joint_tof.error()));
  encoded.records.tof_multibank_geometry = std::move(joint_tof->records);
  if (auto added = add_arrays(arrays, std::move(joint_tof->arrays)); !added) {
    return std::unexpected(std::move(added.error()));
  }
  encoded.records.structural_tof_multibank = tof_structural_wire::encode_analyses(states.structural_tof);
  auto pawley = pawley::encode_analyses(states.pawley);
  if (!pawley) return std::unexpected(std::move(pawley.error()));
  encoded.records.pawley = std::move(*pawley);
  auto tof_pawley = tof_pawley::encode_analyses(states.tof_pawley);
  if (!tof_pawley) return std::unexpected(std::move(tof_pawley.error()));
  encoded.records.tof_pawley = std::move(*tof_pawley);
  encoded.arrays = std::move(arrays).into_arrays();
  return encoded;
}

std::expected<ProjectBundle, PersistenceError> decode(ProjectParts parts, const ProjectReadLimits& limits) {
  LoadExecutionContexts contexts;
  auto rietveld = rietveld_wire::decode_state(parts.project, std::move(parts.analyses.rietveld), limits, contexts);
  if (!rietveld) return std::unexpected(std::move(rietveld.error()));
  auto tof_lebail =
      tof_wire::decode_state(parts.project, std::move(parts.analyses.tof_lebail), parts.arrays, limits, contexts);
  if (!tof_lebail) return std::unexpected(std::move(tof_lebail.error()));
  auto joint_tof = tof_multibank_wire::decode_state(parts.project, std::move(parts.analyses.tof_multibank_geometry),
                                                    parts.arrays, limits, contexts);
  if (!joint_tof) return std::unexpected(std::move(joint_tof.error()));
  auto structural_tof = tof_structural_wire::decode_state(
      parts.project, std::move(parts.analyses.structural_tof_multibank), limits, contexts);
  if (!structural_tof) return std::unexpected(std::move(structural_tof.error()));
  auto pawley = pawley::decode_state(parts.project, std::move(parts.analyses.pawley), limits);
  if (!pawley) return std::unexpected(std::move(pawley.error()));
  auto tof_pawley = tof_pawley::decode_state(parts.project, std::move(parts.analyses.tof_pawley), limits);
  if (!tof_pawley) return std::unexpected(std::move(tof_pawley.error()));
  if (!parts.arrays.empty()) {
    return std::unexpected(
        PersistenceError::invalid_project("manifest contains arrays that are not referenced by the project"));
  }
  return ProjectBundle{std::move(parts.project),         std::move(rietveld->analyses),
                       std::move(tof_lebail->analyses),   std::move(joint_tof->analyses),
                       std::move(structural_tof->analyses), std::move(pawley->analyses),
                       std::move(tof_pawley->analyses)};
}

}  // namespace

std::expected<void, PersistenceError> ProjectBundle::validate() const {
  return guard_allocation([&]() -> std::expected<void, PersistenceError> {
    if (auto states = validated_states(*this); !states) return std::unexpected(std::move(states.error()));
    return {};
  });
}

std::expected<EncodedAnalyses, PersistenceError> encode_analyses(const ProjectBundle& bundle) {
  return guard_allocation([&]() -> std::expected<EncodedAnalyses, PersistenceError> {
    auto states = validated_states(bundle);
    if (!states) return std::unexpected(std::move(states.error()));
    return encode(*states);
  });
}

std::expected<ProjectBundle, PersistenceError> decode_bundle(ProjectParts parts, const ProjectReadLimits& limits) {
  return guard_allocation([&] { return decode(std::move(parts), limits); });
}

std::expected<std::filesystem::path, PersistenceError> save_project_bundle(const std::filesystem::path& destination,
                                                                           const ProjectBundle& bundle, bool overwrite,
                                                                           const ProjectReadLimits& limits,
                                                                           FileOps& ops) {
  auto states = guard_allocation([&] { return validated_states(bundle); });
  if (!states) return std::unexpected(std::move(states.error()));
  return save_family_states(destination, *states, overwrite, limits, ops);
}

std::expected<std::filesystem::path, PersistenceError> save_family_states(const std::filesystem::path& destination,
                                                                          const FamilyStates& states, bool overwrite,
                                                                          const ProjectReadLimits& limits,
                                                                          FileOps& ops) {
  auto encoded = guard_allocation([&] { return encode(states); });
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  return save_project_parts(
      destination, states.rietveld.project, std::move(encoded->records), std::move(encoded->arrays), overwrite, limits,
      [&](ProjectParts parts) -> std::expected<void, PersistenceError> {
        auto decoded = decode_bundle(std::move(parts), limits);
        if (!decoded) return std::unexpected(std::move(decoded.error()));
        return {};
      },
      ops);
}

std::expected<ProjectBundle, PersistenceError> load_project_bundle(const std::filesystem::path& directory,
                                                                   const ProjectReadLimits& limits, FileOps& ops) {
  auto parts = load_project_parts(directory, limits, ops);
  if (!parts) return std::unexpected(std::move(parts.error()));
  return decode_bundle(std::move(*parts), limits);
}

}  // namespace velkarinth::persistence::bundle
