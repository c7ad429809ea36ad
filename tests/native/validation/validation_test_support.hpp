// Shared pieces of the validation tests: a scratch folder per test, file
// writing and reading, the published datasets read in place, and a dataset
// record pinning files the test wrote.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "persistence/arrays/sha256.hpp"
#include "validation/dataset.hpp"
#include "validation/report.hpp"

namespace velkarinth::validation::test {

namespace fs = std::filesystem;

inline fs::path datasets_dir() { return fs::path(VELKARINTH_DATASETS_DIR); }

class ScratchDirectory {
 public:
  ScratchDirectory() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    path_ = fs::temp_directory_path() / ("velkarinth-validation-" + std::to_string(::getpid()) + "-" +
                                         info->test_suite_name() + "-" + info->name());
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~ScratchDirectory() {
    std::error_code ignored;
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ignored);
    fs::remove_all(path_, ignored);
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

// The registry's entry `id`, pinned to the given files (name, bytes): their
// sizes and digests, a download location and the metadata a pinned entry
// needs.
inline ValidationDataset pinned_record(std::string_view id,
                                       const std::vector<std::pair<std::string, std::string>>& files) {
  auto entry = validation_dataset(id);
  if (!entry) throw std::runtime_error(entry.error().message());
  entry->pinned = true;
  entry->source_url = "https://example.org/datasets";
  entry->citation = "Synthetic files written by the test.";
  entry->files.clear();
  for (const auto& [name, bytes] : files) {
    entry->files.push_back(ExternalValidationFile{name, persistence::sha256_hex(bytes),
                                                  {"https://example.org/datasets/" + name}, bytes.size()});
  }
  return std::move(*entry);
}

// The report's check `id`; throws when it has none.
inline const ValidationCheck& find_check(const RealDataValidationReport& report, std::string_view id) {
  for (const ValidationCheck& check : report.checks) {
    if (check.check_id == id) return check;
  }
  throw std::runtime_error("no check " + std::string(id));
}

// The exact cases of a masked Pearson correlation between observed counts
// and a profile above a background: 1 along the profile (background + 2 ×
// profile + 5), −1 against it (background − profile), and 1 again when the
// mask leaves out a point that breaks the line (below 0.9 without the mask).
// `correlation(observed, background, profile, mask)` gives the coefficient;
// `mask` points to the mask, or is null for none.
template <class Correlation>
void expect_exact_correlations(Correlation correlation) {
  const std::vector<double> profile{0.0, 1.0, 4.0, 2.0, 9.0};
  const std::vector<double> background{3.0, -1.0, 0.5, 2.0, 7.0};
  std::vector<double> along(5), against(5);
  for (std::size_t i = 0; i < 5; ++i) {
    along[i] = background[i] + 2.0 * profile[i] + 5.0;
    against[i] = background[i] - profile[i];
  }
  EXPECT_NEAR(correlation(along, background, profile, nullptr), 1.0, 1e-15);
  EXPECT_NEAR(correlation(against, background, profile, nullptr), -1.0, 1e-15);
  std::vector<double> spoiled = along;
  spoiled[2] = 1e6;
  const std::vector<std::uint8_t> mask{1, 1, 0, 1, 1};
  EXPECT_NEAR(correlation(spoiled, background, profile, &mask), 1.0, 1e-15);
  EXPECT_LT(correlation(spoiled, background, profile, nullptr), 0.9);
}

}  // namespace velkarinth::validation::test

// Skips the test when the published measurement files are absent.
#define SKIP_WITHOUT_DATASET(id)                                                                    \
  if (!std::filesystem::is_directory(::velkarinth::validation::test::datasets_dir() / (id))) {      \
    GTEST_SKIP() << "dataset folder absent: " << (::velkarinth::validation::test::datasets_dir() / (id)); \
  }
