#include "persistence/store/project_manifest.hpp"

#include <fmt/format.h>

namespace velkarinth::persistence {
namespace {

using json::Presence;

constexpr json::Field kArchiveFields[] = {{"file"}, {"sha256"}};
constexpr json::RecordTable kArchiveTable{"struct ArchiveRecord", kArchiveFields};

constexpr json::Field kManifestFields[] = {{"format_version"},
                                           {"archive"},
                                           {"arrays"},
                                           {"project"},
                                           {"rietveld_analyses", Presence::Optional},
                                           {"tof_lebail_analyses", Presence::Optional},
                                           {"tof_multibank_geometry_analyses", Presence::Optional},
                                           {"structural_tof_multibank_analyses", Presence::Optional},
                                           {"pawley_analyses", Presence::Optional},
                                           {"tof_pawley_analyses", Presence::Optional}};
constexpr json::RecordTable kManifestTable{"struct ProjectManifest", kManifestFields};

constexpr std::string_view kProbeName = "struct ProjectVersionProbe";
constexpr std::string_view kVersionKey = "format_version";

PersistenceError invalid(std::string text) { return PersistenceError::invalid_project(std::move(text)); }

// One list's rule: absent before the version that introduced it, present
// from it on.
struct ListRule {
  std::uint32_t introduced;
  bool present;
  std::string_view declared_early;  // {} is the manifest's version
  std::string_view missing;
};

std::expected<void, PersistenceError> check_list(std::uint32_t version, const ListRule& rule) {
  if (version < rule.introduced && rule.present) {
    return std::unexpected(invalid(fmt::format(fmt::runtime(rule.declared_early), version)));
  }
  if (version >= rule.introduced && !rule.present) {
    return std::unexpected(invalid(fmt::format(fmt::runtime(rule.missing), version)));
  }
  return {};
}

template <class T>
std::vector<T> take(std::optional<std::vector<T>>& list) {
  std::vector<T> out = list ? std::move(*list) : std::vector<T>{};
  list.reset();
  return out;
}

std::expected<std::uint32_t, json::JsonError> read_probe(json::Reader& in) {
  if (in.peek() == json::ValueKind::Array) {
    if (auto ok = in.begin_array(kProbeName); !ok) return std::unexpected(std::move(ok.error()));
    auto first = in.next_element();
    if (!first) return std::unexpected(std::move(first.error()));
    if (!*first) return std::unexpected(in.error(json::invalid_length(0, "struct ProjectVersionProbe with 1 element")));
    auto version = in.read_u32();
    if (!version) return version;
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
  switch (family) {
    case AnalysisFamily::Rietveld:
      return "rietveld_analyses";
    case AnalysisFamily::TofLeBail:
      return "tof_lebail_analyses";
    case AnalysisFamily::JointTof:
      return "tof_multibank_geometry_analyses";
    case AnalysisFamily::StructuralTof:
      return "structural_tof_multibank_analyses";
    case AnalysisFamily::Pawley:
      return "pawley_analyses";
    case AnalysisFamily::TofPawley:
      break;
  }
  return "tof_pawley_analyses";
}

ProjectManifest current_manifest(ArchiveRecord archive, ArrayDescriptorMap arrays, wire::WireProject project,
                                 ManifestAnalyses analyses) {
  return ProjectManifest{kProjectFormatVersion,
                         std::move(archive),
                         std::move(arrays),
                         std::move(project),
                         std::move(analyses.rietveld),
                         std::move(analyses.tof_lebail),
                         std::move(analyses.tof_multibank_geometry),
                         std::move(analyses.structural_tof_multibank),
                         std::move(analyses.pawley),
                         std::move(analyses.tof_pawley)};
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
  const ListRule rules[] = {
      {2, manifest.rietveld_analyses.has_value(), "native project format {} cannot declare Rietveld analyses",
       "native project format {} requires Rietveld analyses"},
      {3, manifest.tof_lebail_analyses.has_value(), "native project format {} cannot declare TOF Le Bail analyses",
       "native project format {} requires TOF Le Bail analyses"},
      {4, manifest.tof_multibank_geometry_analyses.has_value(),
       "native project format {} cannot declare joint TOF analyses", "native project format {} requires joint TOF analyses"},
      // The message of a missing structural list names the version that
      // introduced it, whatever the manifest's.
      {5, manifest.structural_tof_multibank_analyses.has_value(),
       "native project format {} cannot declare structural TOF analyses",
       "native project format 5 requires structural TOF analyses"},
      {6, manifest.pawley_analyses.has_value(), "Pawley analyses require native format 6 and its explicit analysis field",
       "Pawley analyses require native format 6 and its explicit analysis field"},
      {7, manifest.tof_pawley_analyses.has_value(),
       "TOF Pawley analyses require native format 7 and its explicit analysis field",
       "TOF Pawley analyses require native format 7 and its explicit analysis field"},
  };
  for (const ListRule& rule : rules) {
    if (auto checked = check_list(version, rule); !checked) return checked;
  }
  if (version < 3 && !manifest.project.tof_histograms.empty()) {
    return std::unexpected(invalid(fmt::format("native project format {} cannot declare TOF histograms", version)));
  }
  return {};
}

ManifestAnalyses take_analyses(ProjectManifest& manifest) {
  return ManifestAnalyses{take(manifest.rietveld_analyses),
                          take(manifest.tof_lebail_analyses),
                          take(manifest.tof_multibank_geometry_analyses),
                          take(manifest.structural_tof_multibank_analyses),
                          take(manifest.pawley_analyses),
                          take(manifest.tof_pawley_analyses)};
}

json::Status read_into(json::Reader& in, ArchiveRecord& out) {
  return json::read_record(in, kArchiveTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    return json::read_into(value, field == 0 ? out.file : out.sha256);
  });
}

void write_value(json::Writer& out, const ArchiveRecord& archive) {
  out.begin_object();
  json::write_member(out, "file", archive.file);
  json::write_member(out, "sha256", archive.sha256);
  out.end_object();
}

json::Status read_into(json::Reader& in, ProjectManifest& out) {
  out = ProjectManifest{};
  return json::read_record(in, kManifestTable, [&](json::Reader& value, std::size_t field) -> json::Status {
    switch (field) {
      case 0:
        return json::read_into(value, out.format_version);
      case 1:
        return read_into(value, out.archive);
      case 2:
        return read_into(value, out.arrays);
      case 3:
        return read_into(value, out.project);
      case 4:
        return json::read_into(value, out.rietveld_analyses);
      case 5:
        return json::read_into(value, out.tof_lebail_analyses);
      case 6:
        return json::read_into(value, out.tof_multibank_geometry_analyses);
      case 7:
        return json::read_into(value, out.structural_tof_multibank_analyses);
      case 8:
        return json::read_into(value, out.pawley_analyses);
      default:
        return json::read_into(value, out.tof_pawley_analyses);
    }
  });
}

void write_value(json::Writer& out, const ProjectManifest& manifest) {
  out.begin_object();
  json::write_member(out, "format_version", manifest.format_version);
  json::write_member(out, "archive", manifest.archive);
  json::write_member(out, "arrays", manifest.arrays);
  json::write_member(out, "project", manifest.project);
  json::write_member(out, "rietveld_analyses", manifest.rietveld_analyses);
  json::write_member(out, "tof_lebail_analyses", manifest.tof_lebail_analyses);
  json::write_member(out, "tof_multibank_geometry_analyses", manifest.tof_multibank_geometry_analyses);
  json::write_member(out, "structural_tof_multibank_analyses", manifest.structural_tof_multibank_analyses);
  json::write_member(out, "pawley_analyses", manifest.pawley_analyses);
  json::write_member(out, "tof_pawley_analyses", manifest.tof_pawley_analyses);
  out.end_object();
}

}  // namespace velkarinth::persistence
