// The CW Rietveld project files: a RietveldProjectState saved as a project
// directory whose other analysis lists are empty, and loaded back from any
// project directory that loads as a whole bundle.
#pragma once

#include <expected>
#include <filesystem>

#include "persistence/file_ops.hpp"
#include "persistence/persistence_error.hpp"
#include "workflows/rietveld/rietveld_project_state.hpp"

namespace velkarinth::persistence {

// "invalid native Rietveld project state: {}" when the state does not
// validate, then the save of the bundle holding only these analyses, checked
// by decoding its own bytes under `limits`. Gives the absolute destination.
std::expected<std::filesystem::path, PersistenceError> save_rietveld_project(
    const std::filesystem::path& destination, const workflows::RietveldProjectState& state, bool overwrite,
    const ProjectReadLimits& limits, FileOps& ops = system_file_ops());

// The bundle's load; the project record with its Rietveld analyses, the
// other families dropped.
std::expected<workflows::RietveldProjectState, PersistenceError> load_rietveld_project(
    const std::filesystem::path& directory, const ProjectReadLimits& limits, FileOps& ops = system_file_ops());

}  // namespace velkarinth::persistence
