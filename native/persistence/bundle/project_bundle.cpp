#include "persistence/bundle/project_bundle.hpp"

#include <utility>

#include "persistence/pawley/pawley_analyses.hpp"

namespace velkarinth::persistence::bundle {
namespace {

workflows::PawleyProjectState pawley_state(const ProjectBundle& bundle) {
  return workflows::PawleyProjectState{bundle.project, bundle.pawley_analyses};
}

std::expected<EncodedAnalyses, PersistenceError> encode(const ProjectBundle& bundle) {
  if (auto valid = bundle.validate(); !valid) return std::unexpected(std::move(valid.error()));
  EncodedAnalyses encoded;
  auto pawley = pawley::encode_analyses(pawley_state(bundle));
  if (!pawley) return std::unexpected(std::move(pawley.error()));
  encoded.records.pawley = std::move(*pawley);
  return encoded;
}

std::expected<ProjectBundle, PersistenceError> decode(ProjectParts parts, const ProjectReadLimits& limits) {
  auto pawley = pawley::decode_state(parts.project, std::move(parts.analyses.pawley), limits);
  if (!pawley) return std::unexpected(std::move(pawley.error()));
  if (!parts.arrays.empty()) {
    return std::unexpected(
        PersistenceError::invalid_project("manifest contains arrays that are not referenced by the project"));
  }
  return ProjectBundle{std::move(parts.project), std::move(pawley->analyses)};
}

}  // namespace

std::expected<void, PersistenceError> ProjectBundle::validate() const {
  return guard_allocation([&]() -> std::expected<void, PersistenceError> {
    if (auto valid = project.validate(); !valid) return std::unexpected(PersistenceError(valid.error()));
    if (auto valid = pawley_state(*this).validate(); !valid) return std::unexpected(invalid(valid.error()));
    return {};
  });
}

std::expected<EncodedAnalyses, PersistenceError> encode_analyses(const ProjectBundle& bundle) {
  return guard_allocation([&] { return encode(bundle); });
}

std::expected<ProjectBundle, PersistenceError> decode_bundle(ProjectParts parts, const ProjectReadLimits& limits) {
  return guard_allocation([&] { return decode(std::move(parts), limits); });
}

std::expected<std::filesystem::path, PersistenceError> save_project_bundle(const std::filesystem::path& destination,
                                                                           const ProjectBundle& bundle, bool overwrite,
                                                                           const ProjectReadLimits& limits,
                                                                           FileOps& ops) {
  auto encoded = encode_analyses(bundle);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  return save_project_parts(
      destination, bundle.project, std::move(encoded->records), std::move(encoded->arrays), overwrite, limits,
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
