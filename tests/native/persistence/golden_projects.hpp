// Saved projects frozen as bytes: one project of each analysis family, saved
// by the code that first wrote the format and committed under
// golden_projects/<family>/ (manifest.json, arrays.npz). A load of those
// files saved again must give both files back byte for byte, so a change to
// any record's keys, order, defaults or numbers shows here.
//
// The fixtures are made from each family test's own project: run the test
// programs once with VELKARINTH_WRITE_GOLDEN_PROJECTS=1 set in the
// environment, on the commit whose bytes they freeze.
#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "persistence/bundle/project_bundle.hpp"

namespace velkarinth::persistence::test {

inline std::string golden_file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

inline void expect_golden_project(const bundle::ProjectBundle& built, std::string_view family,
                                  const ProjectReadLimits& limits) {
  namespace fs = std::filesystem;
  const fs::path golden = fs::path(VELKARINTH_GOLDEN_PROJECTS_DIR) / family;
  if (std::getenv("VELKARINTH_WRITE_GOLDEN_PROJECTS") != nullptr) {
    const auto written = bundle::save_project_bundle(golden, built, true, limits);
    ASSERT_TRUE(written) << written.error().message();
  }
  const auto loaded = bundle::load_project_bundle(golden, limits);
  ASSERT_TRUE(loaded) << loaded.error().message();
  const fs::path again = fs::temp_directory_path() /
                        ("velkarinth-golden-" + std::string(family) + "-" + std::to_string(::getpid()));
  const auto saved = bundle::save_project_bundle(again, *loaded, false, limits);
  ASSERT_TRUE(saved) << saved.error().message();
  const std::string manifest = golden_file_bytes(golden / "manifest.json");
  const std::string archive = golden_file_bytes(golden / "arrays.npz");
  const std::string manifest_again = golden_file_bytes(again / "manifest.json");
  const std::string archive_again = golden_file_bytes(again / "arrays.npz");
  fs::remove_all(again);
  ASSERT_FALSE(manifest.empty());
  ASSERT_FALSE(archive.empty());
  EXPECT_EQ(manifest_again, manifest);
  EXPECT_TRUE(archive_again == archive) << "arrays.npz differs from " << golden;
}

}  // namespace velkarinth::persistence::test
