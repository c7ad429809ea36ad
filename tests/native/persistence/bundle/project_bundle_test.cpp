// The project bundle: validation in its family order, a save and load
// through a project directory (empty families, Pawley analyses, arrays
// rewritten by NumPy), older formats loading with empty families, arrays no
// record references, and a save that refuses exactly what its load would
// refuse under the same limits.
#include "persistence/bundle/project_bundle.hpp"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "pawley_document_fixtures.hpp"
#include "persistence/arrays/npz_reader.hpp"
#include "persistence/arrays/npz_writer.hpp"
#include "persistence/arrays/sha256.hpp"
#include "persistence_test_support.hpp"
#include "golden_projects.hpp"
#include "wire_test_support.hpp"

namespace velkarinth::persistence::bundle {
namespace {

namespace fs = std::filesystem;
using persistence::test::failure;
using persistence::test::kLimits;
using persistence::test::read_file;
using persistence::test::ScratchDirectory;
using persistence::test::write_file;
using workflows::PawleyAnalysis;

// Three CW histograms with a Pawley analysis each (a lattice domain, a
// spectrum, the matrix-free solver), with the sample project's phases and
// TOF histogram.
ProjectBundle pawley_bundle() {
  const pawley::PawleyProject cubic = pawley::test::cubic_project();
  const pawley::PawleyProject spectrum = pawley::test::spectrum_project();
  const pawley::PawleyProject matrix_free = pawley::test::matrix_free_project();
  ProjectBundle bundle{persistence::test::sample_project(), {}};
  bundle.project.histograms.clear();
  for (const auto& [id, document] :
       {std::pair{"cu1", &cubic}, std::pair{"kab", &spectrum}, std::pair{"mf", &matrix_free}}) {
    bundle.project.histograms.push_back(pawley::test::histogram_of(id, document->input));
    bundle.pawley_analyses.push_back(PawleyAnalysis{id, document->input, document->options, document->checkpoint});
  }
  return bundle;
}

void expect_same_bundle(const ProjectBundle& a, const ProjectBundle& b) {
  persistence::test::expect_same_project(a.project, b.project);
  ASSERT_EQ(a.pawley_analyses.size(), b.pawley_analyses.size());
  for (std::size_t i = 0; i < a.pawley_analyses.size(); ++i) {
    const PawleyAnalysis& p = a.pawley_analyses[i];
    const PawleyAnalysis& q = b.pawley_analyses[i];
    EXPECT_EQ(p.histogram_id, q.histogram_id);
    EXPECT_EQ(p.input, q.input);
    EXPECT_EQ(p.options, q.options);
    ASSERT_EQ(p.checkpoint.has_value(), q.checkpoint.has_value());
    if (p.checkpoint) {
      EXPECT_EQ(p.checkpoint->free, q.checkpoint->free);
      EXPECT_EQ(p.checkpoint->chi_square_history, q.checkpoint->chi_square_history);
      EXPECT_EQ(p.checkpoint->support_local, q.checkpoint->support_local);
    }
  }
}

ProjectManifest manifest_in(const fs::path& directory) {
  return read_project_manifest(read_file(directory / "manifest.json")).value();
}

TEST(ProjectBundle, EmptyFamiliesSaveAndLoad) {
  ScratchDirectory scratch;
  const fs::path destination = scratch.path() / "project";
  const ProjectBundle bundle{persistence::test::sample_project(), {}};
  const auto saved = save_project_bundle(destination, bundle, false, kLimits);
  ASSERT_TRUE(saved) << failure(saved);
  EXPECT_EQ(*saved, destination);
  const std::string text = read_file(destination / "manifest.json");
  const ProjectManifest manifest = manifest_in(destination);
  EXPECT_EQ(manifest.format_version, 7u);
  ArrayDescriptorMap descriptors;
  const ArrayMap project_arrays = wire::encode_project(bundle.project).value().arrays;
  for (const auto& [name, array] : project_arrays) descriptors.emplace(name, array.descriptor());
  EXPECT_EQ(manifest.arrays, descriptors);
  for_each_family([&](const auto& family) {
    EXPECT_EQ(analysis_list_key(family.kind), family.list_key);
    EXPECT_NE(text.find("\n  \"" + std::string(family.list_key) + "\": []"), std::string::npos);
  });
  const auto loaded = load_project_bundle(destination, kLimits);
  ASSERT_TRUE(loaded) << failure(loaded);
  expect_same_bundle(*loaded, bundle);
}

// Saved, loaded, and loaded again after NumPy rewrote the archive with
// savez_compressed: the same bundle each time.
TEST(ProjectBundle, PawleyAnalysesSaveAndLoad) {
  ScratchDirectory scratch;
  const fs::path destination = scratch.path() / "project";
  const ProjectBundle bundle = pawley_bundle();
  ASSERT_TRUE(save_project_bundle(destination, bundle, false, kLimits));
  const ProjectManifest manifest = manifest_in(destination);
  EXPECT_EQ(manifest.pawley_analyses,
            pawley::encode_analyses(workflows::PawleyProjectState{bundle.project, bundle.pawley_analyses}).value());
  const auto loaded = load_project_bundle(destination, kLimits);
  ASSERT_TRUE(loaded) << failure(loaded);
  expect_same_bundle(*loaded, bundle);

  persistence::test::expect_python_check("check", {destination});
  persistence::test::expect_python_check("rewrite", {destination});
  EXPECT_NE(manifest_in(destination).archive, manifest.archive);
  const auto rewritten = load_project_bundle(destination, kLimits);
  ASSERT_TRUE(rewritten) << failure(rewritten);
  expect_same_bundle(*rewritten, bundle);

  // Saved over itself from what was loaded: the first manifest again.
  ASSERT_TRUE(save_project_bundle(destination, *rewritten, true, kLimits));
  EXPECT_EQ(manifest_in(destination), manifest);
}

// The project record first, as a DomainError; then the families; nothing is
// written when validation fails.
TEST(ProjectBundle, ValidationComesFirst) {
  ScratchDirectory scratch;
  const fs::path destination = scratch.path() / "project";
  ProjectBundle unnamed = pawley_bundle();
  unnamed.project.name = " ";
  unnamed.pawley_analyses.push_back(unnamed.pawley_analyses.front());
  const auto refused = save_project_bundle(destination, unnamed, false, kLimits);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), PersistenceError::Kind::Domain);
  EXPECT_EQ(refused.error().message(), unnamed.project.validate().error().message());

  ProjectBundle duplicate = pawley_bundle();
  duplicate.pawley_analyses.push_back(duplicate.pawley_analyses.front());
  const auto invalid = save_project_bundle(destination, duplicate, false, kLimits);
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), PersistenceError::Kind::InvalidProject);
  EXPECT_EQ(invalid.error().message(), "duplicate Pawley histogram analysis");
  EXPECT_EQ(duplicate.validate().error(), invalid.error());
  EXPECT_FALSE(fs::exists(destination));
  EXPECT_TRUE(pawley_bundle().validate());
}

// An array that no record takes fails the load once every family has
// decoded; a family that fails first reports its own error.
TEST(ProjectBundle, ArraysNoRecordReferences) {
  ScratchDirectory scratch;
  const fs::path destination = scratch.path() / "project";
  const ProjectBundle bundle = pawley_bundle();
  auto encoded = encode_analyses(bundle).value();
  encoded.arrays.emplace("tof_analysis.bank2.residual", ArrayData::f64({0.5}, {1}).value());
  ASSERT_TRUE(save_project_parts(destination, bundle.project, std::move(encoded.records), std::move(encoded.arrays),
                                 false, kLimits,
                                 [](ProjectParts) -> std::expected<void, PersistenceError> { return {}; }));
  EXPECT_EQ(failure(load_project_bundle(destination, kLimits)),
            "manifest contains arrays that are not referenced by the project");
  std::string manifest = read_file(destination / "manifest.json");
  const std::string owner = "\"histogram_id\": \"cu1\"";
  manifest.replace(manifest.find(owner), owner.size(), "\"histogram_id\": \"cu9\"");
  write_file(destination / "manifest.json", manifest);
  EXPECT_EQ(failure(load_project_bundle(destination, kLimits)), "unknown Pawley histogram owner");
}

// Formats 1 to 6 load as bundles, the families they lack empty.
TEST(ProjectBundle, OlderFormatsLoadWithEmptyFamilies) {
  ScratchDirectory scratch;
  const fs::path saved = scratch.path() / "project";
  ASSERT_TRUE(save_project_bundle(saved, pawley_bundle(), false, kLimits));
  const ProjectManifest current = manifest_in(saved);
  const ArrayMap arrays = read_npz(read_file(saved / "arrays.npz"), current.arrays, kLimits).value();
  for (std::uint32_t version = 1; version <= 6; ++version) {
    SCOPED_TRACE(version);
    ProjectManifest older = current;
    older.format_version = version;
    older.tof_pawley_analyses.reset();
    if (version < 6) older.pawley_analyses.reset();
    if (version < 5) older.structural_tof_multibank_analyses.reset();
    if (version < 4) older.tof_multibank_geometry_analyses.reset();
    if (version < 3) older.tof_lebail_analyses.reset();
    if (version < 2) older.rietveld_analyses.reset();
    ArrayMap kept = arrays;
    if (version < 3) {
      // No TOF histograms yet, nor their arrays.
      older.project.tof_histograms.clear();
      std::erase_if(kept, [](const auto& entry) { return entry.first.starts_with("tof_histogram."); });
      std::erase_if(older.arrays, [](const auto& entry) { return entry.first.starts_with("tof_histogram."); });
    }
    const std::string archive = write_npz(kept).value();
    older.archive.sha256 = sha256_hex(archive);
    const fs::path directory = scratch.path() / ("v" + std::to_string(version));
    fs::create_directory(directory);
    write_file(directory / "manifest.json", write_manifest_text(older).value());
    write_file(directory / "arrays.npz", archive);
    const auto loaded = load_project_bundle(directory, kLimits);
    ASSERT_TRUE(loaded) << failure(loaded);
    EXPECT_EQ(loaded->pawley_analyses.size(), version == 6 ? 3u : 0u);
    EXPECT_EQ(loaded->project.tof_histograms.size(), version < 3 ? 0u : 1u);
  }
}

// Under any limits the save refuses exactly what its load would refuse, with
// the load's message, and leaves the directory as it was.
TEST(ProjectBundle, SaveRefusesExactlyWhatTheLoadRefuses) {
  ScratchDirectory scratch;
  const fs::path destination = scratch.path() / "project";
  const ProjectBundle bundle = pawley_bundle();
  ASSERT_TRUE(save_project_bundle(destination, bundle, false, kLimits));
  const std::string manifest = read_file(destination / "manifest.json");
  const std::string archive = read_file(destination / "arrays.npz");
  int refusals = 0;
  for (std::uint64_t ProjectReadLimits::*limit :
       {&ProjectReadLimits::max_manifest_bytes, &ProjectReadLimits::max_archive_bytes, &ProjectReadLimits::max_arrays,
        &ProjectReadLimits::max_array_elements, &ProjectReadLimits::max_uncompressed_array_bytes,
        &ProjectReadLimits::max_histograms, &ProjectReadLimits::max_phases}) {
    for (const std::uint64_t value : {1u, 3u, 20u, 400u, 9000u}) {
      ProjectReadLimits limits = kLimits;
      limits.*limit = value;
      const std::string loaded = failure(load_project_bundle(destination, limits));
      EXPECT_EQ(failure(save_project_bundle(destination, bundle, true, limits)), loaded) << value;
      refusals += loaded != "success";
      EXPECT_EQ(read_file(destination / "manifest.json"), manifest);
      EXPECT_EQ(read_file(destination / "arrays.npz"), archive);
    }
  }
  EXPECT_GT(refusals, 20);
}


// The Pawley family's saved bytes: the project of three CW analyses above.
TEST(ProjectBundle, PawleySavedBytesStayTheSame) {
  persistence::test::expect_golden_project(pawley_bundle(), "pawley", kLimits);
}
// Each family's row over the saved project of every family: a state holding
// the family's analyses encodes one record per analysis, with arrays named
// under the family's prefix only (none without one), and decodes back to as
// many analyses, taking every array it wrote.
TEST(ProjectBundle, EveryFamilyRowEncodesAndDecodesItsOwnAnalyses) {
  std::size_t analyses_seen = 0;
  for (const char* golden : {"rietveld", "tof_lebail", "joint_tof", "structural_tof", "pawley", "tof_pawley"}) {
    SCOPED_TRACE(golden);
    const auto bundle = load_project_bundle(fs::path(VELKARINTH_GOLDEN_PROJECTS_DIR) / golden, kLimits);
    ASSERT_TRUE(bundle) << failure(bundle);
    for_each_family(
        [&](const auto& family, const auto& analyses) {
          using State = typename std::remove_cvref_t<decltype(family)>::State;
          const State state{bundle->project, analyses};
          const auto encoded = family.encode(state);
          ASSERT_TRUE(encoded) << encoded.error().message();
          EXPECT_EQ(encoded->records.size(), analyses.size());
          EXPECT_EQ(encoded->arrays.empty(), family.array_prefix.empty() || analyses.empty()) << family.list_key;
          for (const auto& [name, array] : encoded->arrays) {
            EXPECT_TRUE(name.starts_with(family.array_prefix)) << name;
          }
          ArrayMap arrays = encoded->arrays;
          LoadExecutionContexts contexts;
          const auto decoded = family.decode(bundle->project, encoded->records, arrays, kLimits, contexts);
          ASSERT_TRUE(decoded) << decoded.error().message();
          EXPECT_EQ(decoded->analyses.size(), analyses.size());
          EXPECT_TRUE(arrays.empty()) << family.list_key;
          analyses_seen += analyses.size();
        },
        lists_of(*bundle));
  }
  EXPECT_GE(analyses_seen, 6u);
}

}  // namespace
}  // namespace velkarinth::persistence::bundle
