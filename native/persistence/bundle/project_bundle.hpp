// ProjectBundle: a whole project in memory, the project record with the
// analyses of each family, validated, saved as a project directory and
// loaded back family by family, each family's codec on its own copy of the
// project record.
#pragma once

#include <concepts>
#include <expected>
#include <filesystem>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "model/project_record.hpp"
#include "persistence/families/analysis_families.hpp"
#include "persistence/file_ops.hpp"
#include "persistence/persistence_error.hpp"
#include "persistence/store/project_parts.hpp"
#include "workflows/pawley/pawley_project_state.hpp"
#include "workflows/rietveld/rietveld_project_state.hpp"
#include "workflows/tof_lebail/tof_project_state.hpp"
#include "workflows/tof_multibank/tof_multibank_project_state.hpp"
#include "workflows/tof_pawley/tof_pawley_project_state.hpp"
#include "workflows/tof_structural/tof_structural_project_state.hpp"

namespace velkarinth::persistence::bundle {

// Families in manifest order: Rietveld, TOF Le Bail, joint TOF geometry,
// structural TOF, Pawley, TOF Pawley. Every list defaults to empty, so a
// bundle names only the families it holds.
struct ProjectBundle {
  model::ProjectRecord project;
  std::vector<workflows::RietveldAnalysis> rietveld_analyses = {};
  std::vector<workflows::TofLeBailAnalysis> tof_lebail_analyses = {};
  std::vector<workflows::TofMultiBankGeometryAnalysis> tof_multibank_geometry_analyses = {};
  std::vector<workflows::StructuralTofMultiBankAnalysis> structural_tof_analyses = {};
  std::vector<workflows::PawleyAnalysis> pawley_analyses = {};
  std::vector<workflows::TofPawleyAnalysis> tof_pawley_analyses = {};

  // The project record (its DomainError as Domain), then each family's
  // state on copies, in the order Rietveld, TOF Le Bail, joint TOF
  // geometry, structural TOF, TOF Pawley, Pawley; a family's failure is
  // InvalidProject with its own message.
  std::expected<void, PersistenceError> validate() const;
};


// Each family's state on its own copy of the project record, in manifest
// order: a save validates these copies and encodes the same ones.
struct FamilyStates {
  workflows::RietveldProjectState rietveld;
  workflows::TofLeBailProjectState tof_lebail;
  workflows::TofMultiBankGeometryProjectState tof_multibank_geometry;
  workflows::StructuralTofMultiBankProjectState structural_tof;
  workflows::PawleyProjectState pawley;
  workflows::TofPawleyProjectState tof_pawley;
};

}  // namespace velkarinth::persistence::bundle

namespace velkarinth::persistence {

template <>
inline constexpr auto kAnalysisLists<bundle::ProjectBundle> = std::tuple{
    &bundle::ProjectBundle::rietveld_analyses,       &bundle::ProjectBundle::tof_lebail_analyses,
    &bundle::ProjectBundle::tof_multibank_geometry_analyses, &bundle::ProjectBundle::structural_tof_analyses,
    &bundle::ProjectBundle::pawley_analyses,         &bundle::ProjectBundle::tof_pawley_analyses};
template <>
inline constexpr auto kAnalysisLists<bundle::FamilyStates> =
    std::tuple{&bundle::FamilyStates::rietveld,       &bundle::FamilyStates::tof_lebail,
               &bundle::FamilyStates::tof_multibank_geometry, &bundle::FamilyStates::structural_tof,
               &bundle::FamilyStates::pawley,         &bundle::FamilyStates::tof_pawley};

}  // namespace velkarinth::persistence

namespace velkarinth::persistence::bundle {

// Any family error with a message, as InvalidProject with that message.
template <class Error>
  requires requires(const Error& error) {
    { error.message() } -> std::convertible_to<std::string>;
  }
PersistenceError invalid(const Error& error) {
  return PersistenceError::invalid_project(std::string(error.message()), error);
}

// The family records of a bundle, validated and encoded in manifest order,
// with the arrays they reference; nothing is written.
struct EncodedAnalyses {
  ManifestAnalyses records;
  ArrayMap arrays;
};
std::expected<EncodedAnalyses, PersistenceError> encode_analyses(const ProjectBundle& bundle);

// The families decoded from loaded parts in manifest order, each from a
// copy of the project record under the limits, taking its arrays; then
// "manifest contains arrays that are not referenced by the project" if any
// array is left.
std::expected<ProjectBundle, PersistenceError> decode_bundle(ProjectParts parts, const ProjectReadLimits& limits);

// Validates and encodes the bundle (nothing written on failure), then
// save_project_parts, whose check decodes the bundle from the bytes it is
// about to write. Gives the absolute destination.
std::expected<std::filesystem::path, PersistenceError> save_project_bundle(const std::filesystem::path& destination,
                                                                           const ProjectBundle& bundle, bool overwrite,
                                                                           const ProjectReadLimits& limits,
                                                                           FileOps& ops = system_file_ops());

// save_project_bundle's encoding and save of states that validate (their
// own validation is not repeated; every state holds the same project record).
std::expected<std::filesystem::path, PersistenceError> save_family_states(const std::filesystem::path& destination,
                                                                          const FamilyStates& states, bool overwrite,
                                                                          const ProjectReadLimits& limits,
                                                                          FileOps& ops = system_file_ops());

// load_project_parts, then decode_bundle.
std::expected<ProjectBundle, PersistenceError> load_project_bundle(const std::filesystem::path& directory,
                                                                   const ProjectReadLimits& limits,
                                                                   FileOps& ops = system_file_ops());

}  // namespace velkarinth::persistence::bundle
