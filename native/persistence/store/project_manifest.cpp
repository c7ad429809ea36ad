/*
 * Turns manifest JSON text into a ProjectManifest and back, and holds the rules that tie analysis
 * lists to format versions. A read takes three steps in order: read_format_version looks at the
 * version alone, read_project_manifest parses the whole text by the descriptions below, and
 * check_format_rules judges the parsed lists. A write goes from current_manifest to
 * write_manifest_text. The family rows and the member pointers of kAnalysisLists are paired by
 * position, so both must keep the same order.
 */
#include "persistence/store/project_manifest.hpp"

#include <fmt/format.h>

namespace velkarinth::persistence {

VELKARINTH_DESCRIBE(ArchiveRecord, file, sha256)

// The analysis lists keyed as the families' rows name them.
constexpr auto describe(const ProjectManifest*) {
  using R = ProjectManifest;
  return json::record<R>(
      "struct ProjectManifest", json::field("format_version", &R::format_version),
      json::field("archive", &R::archive), json::field("arrays", &R::arrays), json::field("project", &R::project),
      []<std::size_t... I>(std::index_sequence<I...>) {
        return std::tuple{
            json::optional(std::get<I>(kAnalysisFamilies).list_key, std::get<I>(kAnalysisLists<ProjectManifest>))...};
      }(std::make_index_sequence<kAnalysisFamilyCount>{}));
}

VELKARINTH_RECORD_CODEC_DEFINITIONS(ArchiveRecord, ProjectManifest)

namespace {

constexpr std::string_view kProbeName = "struct ProjectVersionProbe";
constexpr std::string_view kVersionKey = "format_version";

PersistenceError invalid(std::string text) { return PersistenceError::invalid_project(std::move(text)); }

// A family's list rule: absent before the version that introduced it,
// present from it on.
template <class Row>
std::expected<void, PersistenceError> check_list(std::uint32_t version, const Row& family, bool present) {
  // Presence counts, not content: for a family introduced in version 4, a version 3 manifest fails
  // here even with an empty list, and a version 4 manifest without the list fails below. The row's
  // text is a run-time format string, so it must fit the single version argument.
  if (version < family.introduced && present) {
    return std::unexpected(invalid(fmt::format(fmt::runtime(family.declared_early), version)));
  }
  if (version >= family.introduced && !present) {
    return std::unexpected(invalid(fmt::format(fmt::runtime(family.missing), version)));
  }
  return {};
}
std::expected<std::uint32_t, json::JsonError> read_probe(json::Reader& in) {
  if (in.peek() == json::ValueKind::Array) {
    if (auto ok = in.begin_array(kProbeName); !ok) return std::unexpected(std::move(ok.error()));
    auto first = in.next_element();
    if (!first) return std::unexpected(std::move(first.error()));
    if (!*first) return std::unexpected(in.error(json::invalid_length(0, "struct ProjectVersionProbe with 1 element")));
    auto version = in.read_u32();
    if (!version) return version;
    // The remaining elements are consumed up to the closing bracket, so that finish() in
    // read_format_version meets only what follows the array.
    for (;;) {
      auto more = in.next_element();
      if (!more) return std::unexpected(std::move(more.error()));
      if (!*more) return version;
      if (auto skipped = in.skip(); !skipped) return std::unexpected(std::move(skipped.error()));
    }
  }
  if (auto ok = in.begin_object(kProbeName); !ok) return std::unexpected(std::move(ok.error()));
  std::optional<std::uint32_t> version;
  for (;;) {
    auto key = in.next_key();
    if (!key) return std::unexpected(std::move(key.error()));
    if (!*key) break;
    if (**key != kVersionKey) {
      if (auto skipped = in.skip(); !skipped) return std::unexpected(std::move(skipped.error()));
      continue;
    }
    // Tested before the second value is read, so a repeated key is reported as a duplicate even
    // when its value is not a number.
    if (version) return std::unexpected(in.key_error(json::duplicate_field(kVersionKey)));
    auto read = in.read_u32();
    if (!read) return read;
    version = *read;
  }
  if (!version) return std::unexpected(in.error(json::missing_field(kVersionKey)));
  return *version;
}

}  // namespace

std::string_view analysis_list_key(AnalysisFamily family) {
  std::string_view key;
  for_each_family([&](const auto& row) {
    // Every row is visited and the match kept; a family without a row gives an empty view.
    if (row.kind == family) key = row.list_key;
  });
  return key;
}

ProjectManifest current_manifest(ArchiveRecord archive, ArrayDescriptorMap arrays, wire::WireProject project,
                                 ManifestAnalyses analyses) {
  ProjectManifest manifest;
  manifest.format_version = kProjectFormatVersion;
  manifest.archive = std::move(archive);
  manifest.arrays = std::move(arrays);
  manifest.project = std::move(project);
  // Assigning a vector engages the optional even when the vector is empty, which is what makes
  // check_list find each list present in the current version.
  for_each_family([](const auto&, auto& records, auto& list) { list = std::move(records); }, lists_of(analyses),
                  lists_of(manifest));
  return manifest;
}

std::expected<std::string, PersistenceError> write_manifest_text(const ProjectManifest& manifest) {
  json::Writer writer(json::Layout::Indented);
  write_value(writer, manifest);
  auto text = writer.finish();
  if (!text) return std::unexpected(std::move(text.error()));
  text->push_back('\n');
  return std::move(*text);
}

std::expected<std::uint32_t, PersistenceError> read_format_version(std::string_view text) {
  json::Reader in(text);
  auto version = read_probe(in);
  if (!version) return std::unexpected(std::move(version.error()));
  if (auto finished = in.finish(); !finished) return std::unexpected(std::move(finished.error()));
  return *version;
}

std::expected<ProjectManifest, PersistenceError> read_project_manifest(std::string_view text) {
  ProjectManifest manifest;
  if (auto read = json::read_document(text, [&](json::Reader& in) { return read_into(in, manifest); }); !read) {
    return std::unexpected(std::move(read.error()));
  }
  return manifest;
}

std::expected<void, PersistenceError> check_format_rules(const ProjectManifest& manifest) {
  const std::uint32_t version = manifest.format_version;
  auto ruled = try_each_family(
      [&](const auto& family, const auto& list) { return check_list(version, family, list.has_value()); },
      lists_of(manifest));
  if (!ruled) return ruled;
  // Histograms belong to the project record, not to a family row, so they need a rule of their
  // own: version 2 passes with none and fails with one, while version 3 passes either way.
  if (version < 3 && !manifest.project.tof_histograms.empty()) {
    return std::unexpected(invalid(fmt::format("native project format {} cannot declare TOF histograms", version)));
  }
  return {};
}

ManifestAnalyses take_analyses(ProjectManifest& manifest) {
  ManifestAnalyses analyses;
  for_each_family(
      [](const auto&, auto& list, auto& records) {
        // A moved-from optional still holds a value, so it is reset explicitly. The manifest then
        // has no lists and would fail check_format_rules, which therefore has to run first.
        if (list) records = std::move(*list);
        list.reset();
      },
      lists_of(manifest), lists_of(analyses));
  return analyses;
}

}  // namespace velkarinth::persistence
