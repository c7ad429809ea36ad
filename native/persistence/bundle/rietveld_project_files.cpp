/*
 * Bridges a single-family Rietveld state and the whole-project bundle. Saving checks the state,
 * widens it to one state per family and hands those to save_family_states; loading reads the full
 * bundle and keeps the project record with its Rietveld list. Both directions therefore share the
 * bundle's storage path, and errors travel back as PersistenceError values.
 */
#include "persistence/bundle/rietveld_project_files.hpp"

#include <string>
#include <utility>

#include "persistence/bundle/project_bundle.hpp"

namespace velkarinth::persistence {

std::expected<std::filesystem::path, PersistenceError> save_rietveld_project(
    const std::filesystem::path& destination, const workflows::RietveldProjectState& state, bool overwrite,
    const ProjectReadLimits& limits, FileOps& ops) {
  // The other families are empty: their states hold only the project
  // record, which this validation has checked.
  auto states = guard_allocation([&]() -> std::expected<bundle::FamilyStates, PersistenceError> {
    // The check has to come first, because save_family_states takes states that already validate
    // and does not check them again.
    if (auto valid = state.validate(); !valid) {
      return std::unexpected(PersistenceError::invalid_project(
          "invalid native Rietveld project state: " + std::string(valid.error().message()), valid.error()));
    }
    // Every family state owns its project record, so state.project is copied five times beside the
    // copy of the whole state.
    return bundle::FamilyStates{.rietveld = state,
                                .tof_lebail = {state.project, {}},
                                .tof_multibank_geometry = {state.project, {}},
                                .structural_tof = {state.project, {}},
                                .pawley = {state.project, {}},
                                .tof_pawley = {state.project, {}}};
  });
  if (!states) return std::unexpected(std::move(states.error()));
  return bundle::save_family_states(destination, *states, overwrite, limits, ops);
}

std::expected<workflows::RietveldProjectState, PersistenceError> load_rietveld_project(
    const std::filesystem::path& directory, const ProjectReadLimits& limits, FileOps& ops) {
  auto loaded = bundle::load_project_bundle(directory, limits, ops);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  // Moving out of loaded is fine here, since the bundle is a local that ends with this return.
  return workflows::RietveldProjectState{std::move(loaded->project), std::move(loaded->rietveld_analyses)};
}

}  // namespace velkarinth::persistence
