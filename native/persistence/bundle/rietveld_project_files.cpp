#include "persistence/bundle/rietveld_project_files.hpp"

#include <string>
#include <utility>

#include "persistence/bundle/project_bundle.hpp"

namespace velkarinth::persistence {

std::expected<std::filesystem::path, PersistenceError> save_rietveld_project(
    const std::filesystem::path& destination, const workflows::RietveldProjectState& state, bool overwrite,
    const ProjectReadLimits& limits, FileOps& ops) {
  auto saved = guard_allocation([&]() -> std::expected<bundle::ProjectBundle, PersistenceError> {
    if (auto valid = state.validate(); !valid) {
      return std::unexpected(PersistenceError::invalid_project("invalid native Rietveld project state: " +
                                                               std::string(valid.error().message())));
    }
    return bundle::ProjectBundle{.project = state.project, .rietveld_analyses = state.analyses};
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  return bundle::save_project_bundle(destination, *saved, overwrite, limits, ops);
}

std::expected<workflows::RietveldProjectState, PersistenceError> load_rietveld_project(
    const std::filesystem::path& directory, const ProjectReadLimits& limits, FileOps& ops) {
  auto loaded = bundle::load_project_bundle(directory, limits, ops);
  if (!loaded) return std::unexpected(std::move(loaded.error()));
  return workflows::RietveldProjectState{std::move(loaded->project), std::move(loaded->rietveld_analyses)};
}

}  // namespace velkarinth::persistence
