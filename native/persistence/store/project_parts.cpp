/*
 * Converts a project between its records and the bytes of its two files, and connects that
 * conversion to the directory save and load. A save runs encode, then decode_files on the result,
 * then the caller's check, and only then hands the bytes on to be written. A load runs
 * check_manifest and then decode_archive, whether the bytes come from disk or from memory, so the
 * save's own check and a later load apply the same rules. decode_archive relies on check_manifest
 * having passed, since it does not repeat those tests.
 */
#include "persistence/store/project_parts.hpp"

#include <optional>
#include <utility>

#include <fmt/format.h>

#include "crystallography/quoted_text.hpp"
#include "persistence/arrays/npz_reader.hpp"
#include "persistence/arrays/npz_writer.hpp"
#include "persistence/arrays/sha256.hpp"
#include "persistence/store/project_files.hpp"

namespace velkarinth::persistence {
namespace {

constexpr std::string_view kManifestTooLong = "project manifest exceeds max_manifest_bytes";
constexpr std::string_view kArchiveTooLong = "project archive exceeds max_archive_bytes";

std::expected<ProjectFiles, PersistenceError> encode(const model::ProjectRecord& project, ManifestAnalyses analyses,
                                                     ArrayMap analysis_arrays) {
  auto encoded = wire::encode_project(project);
  if (!encoded) return std::unexpected(std::move(encoded.error()));
  ArrayMap& arrays = encoded->arrays;
  // Nodes move from one map to the other, so no array data is copied. The name is tested before
  // the insert because inserting a node whose key exists leaves the map unchanged, and the
  // analysis array would be lost without an error.
  while (!analysis_arrays.empty()) {
    auto node = analysis_arrays.extract(analysis_arrays.begin());
    if (arrays.contains(node.key())) {
      return std::unexpected(PersistenceError::invalid_project(
          fmt::format("duplicate project/analysis array name {}", crystallography::quoted(node.key()))));
    }
    arrays.insert(std::move(node));
  }
  auto archive = write_npz(arrays);
  if (!archive) return std::unexpected(std::move(archive.error()));
  ArrayDescriptorMap descriptors;
  // Taken while the arrays still exist, as the map is cleared next. The names arrive in map order,
  // so the end is the fitting hint for each.
  for (const auto& [name, array] : arrays) descriptors.emplace_hint(descriptors.end(), name, array.descriptor());
  arrays.clear();
  // The digest covers exactly the bytes returned below; changing the archive after this point
  // would make its load fail with a mismatch.
  ArchiveRecord record{std::string(kArchiveFileName), sha256_hex(*archive)};
  auto manifest = write_manifest_text(current_manifest(std::move(record), std::move(descriptors),
                                                       std::move(encoded->project), std::move(analyses)));
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  return ProjectFiles{std::move(*manifest), std::move(*archive)};
}

std::expected<ProjectManifest, PersistenceError> check_manifest(std::string_view text,
                                                                const ProjectReadLimits& limits) {
  auto version = read_format_version(text);
  if (!version) return std::unexpected(std::move(version.error()));
  // With versions 1 to 7 supported, 0 and 8 both stop here. Testing this before the strict read
  // reports a later format as unsupported instead of as a JSON error about some member it added,
  // and it gives check_format_rules the version range it assumes.
  if (*version < 1 || *version > kProjectFormatVersion) {
    return std::unexpected(PersistenceError::unsupported_format(*version));
  }
  auto manifest = read_project_manifest(text);
  if (!manifest) return manifest;
  if (auto ruled = check_format_rules(*manifest); !ruled) return std::unexpected(std::move(ruled.error()));
  if (manifest->archive.file != kArchiveFileName) {
    return std::unexpected(PersistenceError::invalid_archive("project archive filename is invalid"));
  }
  // The limit itself is allowed: with max_arrays at 100, 100 descriptors pass and 101 fail.
  if (manifest->arrays.size() > limits.max_arrays) {
    return std::unexpected(PersistenceError::limit_exceeded("project manifest exceeds max_arrays"));
  }
  return manifest;
}

std::expected<ProjectParts, PersistenceError> decode_archive(ProjectManifest manifest, std::string_view archive,
                                                             const ProjectReadLimits& limits) {
  // Compared before the archive is parsed, so damaged bytes are reported as a mismatch and not as
  // whatever the archive reader would trip over. The comparison is of text, so upper-case digits
  // in the manifest do not match.
  if (sha256_hex(archive) != manifest.archive.sha256) {
    return std::unexpected(PersistenceError::invalid_archive("project archive SHA-256 mismatch"));
  }
  auto arrays = read_npz(archive, manifest.arrays, limits);
  if (!arrays) return std::unexpected(std::move(arrays.error()));
  manifest.arrays.clear();
  ManifestAnalyses analyses = take_analyses(manifest);
  // This has to come before the map is moved into the result: it removes the project's own arrays,
  // and what remains is what the analysis records reference.
  auto project = wire::decode_project_parts(std::move(manifest.project), *arrays, limits);
  if (!project) return std::unexpected(std::move(project.error()));
  return ProjectParts{std::move(*project), std::move(analyses), std::move(*arrays)};
}

std::expected<ProjectParts, PersistenceError> decode_files(std::string_view manifest_bytes,
                                                           std::string_view archive_bytes,
                                                           const ProjectReadLimits& limits) {
  // The order of these tests follows load_project_files: limits, manifest size, manifest content,
  // archive size. When both files are too long, the manifest's error is the one reported in either
  // case.
  if (!limits.all_positive()) return std::unexpected(PersistenceError::invalid_limits());
  if (manifest_bytes.size() > limits.max_manifest_bytes) {
    return std::unexpected(PersistenceError::limit_exceeded(std::string(kManifestTooLong)));
  }
  auto manifest = check_manifest(manifest_bytes, limits);
  if (!manifest) return std::unexpected(std::move(manifest.error()));
  if (archive_bytes.size() > limits.max_archive_bytes) {
    return std::unexpected(PersistenceError::limit_exceeded(std::string(kArchiveTooLong)));
  }
  return decode_archive(std::move(*manifest), archive_bytes, limits);
}

}  // namespace

std::expected<ProjectFiles, PersistenceError> encode_project_files(const model::ProjectRecord& project,
                                                                   ManifestAnalyses analyses,
                                                                   ArrayMap analysis_arrays) {
  return guard_allocation([&] { return encode(project, std::move(analyses), std::move(analysis_arrays)); });
}

// Of the limits, only max_arrays is applied here. Whether the limits are positive and the text is
// within max_manifest_bytes is left to the caller.
std::expected<ProjectManifest, PersistenceError> read_checked_manifest(std::string_view manifest,
                                                                       const ProjectReadLimits& limits) {
  return guard_allocation([&] { return check_manifest(manifest, limits); });
}

// Expects a manifest that read_checked_manifest has accepted; neither its version, its archive
// name nor the archive's size is tested again.
std::expected<ProjectParts, PersistenceError> decode_project_archive(ProjectManifest manifest,
                                                                     std::string_view archive,
                                                                     const ProjectReadLimits& limits) {
  return guard_allocation([&] { return decode_archive(std::move(manifest), archive, limits); });
}

std::expected<ProjectParts, PersistenceError> decode_project_files(std::string_view manifest,
                                                                   std::string_view archive,
                                                                   const ProjectReadLimits& limits) {
  return guard_allocation([&] { return decode_files(manifest, archive, limits); });
}

std::expected<ProjectParts, PersistenceError> load_project_parts(const std::filesystem::path& directory,
                                                                 const ProjectReadLimits& limits, FileOps& ops) {
  return guard_allocation([&]() -> std::expected<ProjectParts, PersistenceError> {
    std::optional<ProjectManifest> manifest;
    // The callback runs between the two file reads, so a refused manifest ends the load before the
    // archive is read. It also keeps the parsed manifest, which is why the optional is always
    // filled once load_project_files succeeds.
    auto files = load_project_files(
        directory, limits,
        [&](std::string_view bytes) -> std::expected<void, PersistenceError> {
          auto checked = check_manifest(bytes, limits);
          if (!checked) return std::unexpected(std::move(checked.error()));
          manifest = std::move(*checked);
          return {};
        },
        ops);
    if (!files) return std::unexpected(std::move(files.error()));
    files->manifest.clear();
    // No size test is needed here, as the archive was already read under max_archive_bytes.
    return decode_archive(std::move(*manifest), files->archive, limits);
  });
}

std::expected<std::filesystem::path, PersistenceError> save_project_parts(
    const std::filesystem::path& destination, const model::ProjectRecord& project, ManifestAnalyses analyses,
    ArrayMap analysis_arrays, bool overwrite, const ProjectReadLimits& limits, CheckProjectParts check,
    FileOps& ops) {
  // Tested before save_project_files, which may repair the destination and remove abandoned
  // temporary directories before it asks for the bytes.
  if (!limits.all_positive()) return std::unexpected(PersistenceError::invalid_limits());
  return guard_allocation([&] {
    return save_project_files(
        destination, overwrite,
        [&]() -> std::expected<ProjectFiles, PersistenceError> {
          return guard_allocation([&]() -> std::expected<ProjectFiles, PersistenceError> {
            // The records and arrays are moved out of the captured arguments, so this producer can
            // run only once; a second call would no longer have them.
            auto files = encode(project, std::move(analyses), std::move(analysis_arrays));
            if (!files) return files;
            // Encoding applies no read limits, so this is where they take effect: under a
            // max_arrays of 2000, a project with 2001 arrays encodes but is refused here. The
            // bytes returned at the end are the very ones decoded, not a second encoding.
            auto parts = decode_files(files->manifest, files->archive, limits);
            if (!parts) return std::unexpected(std::move(parts.error()));
            if (auto checked = check(std::move(*parts)); !checked) return std::unexpected(std::move(checked.error()));
            return files;
          });
        },
        ops);
  });
}

}  // namespace velkarinth::persistence
