// The manifest and the stored parts of a project directory: the written
// text, the version probe and the rules of each format version, the strict
// reading, the checks of a load in their order (the manifest's before the
// archive is opened), the analysis arrays a load leaves for the families,
// and a save that refuses what its load would refuse. NumPy reads a saved
// archive and checks every digest.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "persistence/arrays/sha256.hpp"
#include "persistence/store/project_files.hpp"
#include "persistence/store/project_parts.hpp"
#include "scripted_file_ops.hpp"
#include "store_test_support.hpp"
#include "wire_test_support.hpp"

namespace velkarinth::persistence::test {
namespace {

namespace fs = std::filesystem;

// Passes as the check argument of save_project_parts in tests where the families' check is not the
// subject: it takes whatever parts the save hands over and reports success, so a refusal can only
// come from the save itself.
const auto accept = [](ProjectParts) -> std::expected<void, PersistenceError> { return {}; };

// The sample project without its TOF histogram, which versions 1 and 2
// cannot hold.
model::ProjectRecord cw_project() {
  model::ProjectRecord project = sample_project();
  project.tof_histograms.clear();
  return project;
}

// Two arrays as the analysis records would bring them: an int32 one of shape 2 by 3, so six
// values, and a float64 one of two values. The names do not occur in the sample project, so both
// sets fit in one archive. Each call builds a fresh map, which callers are free to merge from or
// move away.
ArrayMap analysis_arrays() {
  ArrayMap arrays;
  arrays.emplace("tof_analysis.bank2.hkl", ArrayData::i32({1, 0, 0, 1, 1, 0}, {2, 3}).value());
  arrays.emplace("tof_analysis.bank2.integrated_intensity", ArrayData::f64({12.5, 3.25}, {2}).value());
  return arrays;
}

// The manifest is kept parsed so that a test can change a member and write it again, while the
// archive stays as raw bytes. Its digest in the manifest therefore still matches after edits to
// the version or the lists.
struct Encoded {
  ProjectManifest manifest;
  std::string archive;
};

// No analyses and no analysis arrays are passed, so the manifest comes out at version 7 with all
// six lists present and empty.
Encoded encoded(const model::ProjectRecord& project) {
  auto files = encode_project_files(project, {}, {});
  EXPECT_TRUE(files) << failure(files);
  auto manifest = read_project_manifest(files->manifest);
  EXPECT_TRUE(manifest) << failure(manifest);
  return {std::move(*manifest), std::move(files->archive)};
}

std::string text_of(const ProjectManifest& manifest) { return write_manifest_text(manifest).value(); }

// Decodes from memory, without a directory, and returns the error message, or "success" when the
// parts load. Tables can so compare accepted and refused cases as plain strings.
std::string load_failure(std::string_view manifest, std::string_view archive,
                         const ProjectReadLimits& limits = kStoreLimits) {
  return failure(decode_project_files(manifest, archive, limits));
}

// Changes the first occurrence only, so the search text must be specific enough to hit the
// intended place. Text that is not found fails the test instead of letting a case run on an
// unchanged manifest.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ProjectManifest, WrittenText) {
  const model::ProjectRecord project = sample_project();
  const auto files = encode_project_files(project, {}, analysis_arrays()).value();
  const std::string& text = files.manifest;
  // The digest is recomputed from the archive bytes returned beside the manifest, so the two
  // outputs of one encode are shown to belong together.
  ASSERT_TRUE(text.starts_with("{\n  \"format_version\": 7,\n  \"archive\": {\n    \"file\": \"arrays.npz\",\n"
                               "    \"sha256\": \"" +
                               sha256_hex(files.archive) + "\"\n  },\n  \"arrays\": {\n    \""))
      << text.substr(0, 200);
  // Empty lists are written as [] and not left out or written as null, because a version 7
  // manifest that lacks one is refused by its load.
  EXPECT_TRUE(text.ends_with(
      "  \"rietveld_analyses\": [],\n  \"tof_lebail_analyses\": [],\n  \"tof_multibank_geometry_analyses\": [],\n"
      "  \"structural_tof_multibank_analyses\": [],\n  \"pawley_analyses\": [],\n  \"tof_pawley_analyses\": []\n}\n"));
  // A line break, exactly two spaces and the quoted key match a member of the outermost object
  // only, since nested members are indented further. The first key is found at offset 1, just
  // after the opening brace, which is why starting from 0 works with a strict comparison.
  std::size_t at = 0;
  for (const char* key : {"format_version", "archive", "arrays", "project", "rietveld_analyses"}) {
    const std::size_t found = text.find("\n  \"" + std::string(key) + "\": ");
    EXPECT_GT(found, at) << key;
    at = found;
  }

  // Every array, the project's and the analyses', in name order.
  auto merged = wire::encode_project(project).value().arrays;
  // Merging moves over the entries whose names are not yet in the map. The two sets share no name,
  // so the result is the full content expected of the archive.
  merged.merge(analysis_arrays());
  const ProjectManifest manifest = read_project_manifest(text).value();
  ArrayDescriptorMap descriptors;
  for (const auto& [name, array] : merged) descriptors.emplace(name, array.descriptor());
  EXPECT_EQ(manifest.arrays, descriptors);
  // Reads the archive back against the manifest's own descriptors, so names, types, shapes and
  // values must all agree with what was encoded.
  EXPECT_EQ(read_npz(files.archive, manifest.arrays, kStoreLimits).value(), merged);
  // Reading and writing again gives identical bytes. The version tests rely on this when they edit
  // a parsed manifest and write it out: only the edited members differ.
  EXPECT_EQ(write_manifest_text(manifest).value(), text);
}

// The version probe reads only "format_version", so that a later format is
// refused by its number whatever else it holds.
TEST(ProjectManifest, VersionProbe) {
  // The result holds either the version as decimal digits or the complete error message, so one
  // comparison serves both outcomes.
  struct Case {
    const char* text;
    std::string result;
  };
  // Columns count from 1 and name the character at which reading stopped. In the duplicate case
  // the second key spans columns 23 to 38, so its closing quote gives 38; a missing field is only
  // known at the closing brace, column 15. In the array form the first element is the version and
  // later elements are skipped, but text after the closing bracket or brace is still an error.
  for (const Case& c : {
           Case{R"({"later_analyses": [{"x": 1}], "format_version": 8})", "8"},
           Case{R"([3, {"anything": true}, null])", "3"},
           Case{R"({"format_version": 7, "format_version": 7})",
                "duplicate field `format_version` at line 1 column 38"},
           Case{R"({"archive": {}})", "missing field `format_version` at line 1 column 15"},
           Case{R"({"format_version": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 21"},
           Case{R"([])", "invalid length 0, expected struct ProjectVersionProbe with 1 element at line 1 column 2"},
           Case{R"("7")", "invalid type: string \"7\", expected struct ProjectVersionProbe at line 1 column 3"},
           Case{R"({"format_version": 7} x)", "trailing characters at line 1 column 23"},
       }) {
    const auto version = read_format_version(c.text);
    EXPECT_EQ(version ? std::to_string(*version) : version.error().message(), c.result) << c.text;
  }
}

// Each version declares exactly the lists it introduced and those before:
// an absent list (missing or null) loads as empty.
TEST(ProjectManifest, FormatVersionRules) {
  // The project without TOF histograms is used so that versions 1 and 2 are judged by their lists
  // alone; the histogram rule has its own loop below.
  const Encoded base = encoded(cw_project());
  struct Case {
    std::uint32_t version;
    int lists;  // how many lists are present, in manifest order
    std::string result;
  };
  // The accepted pairs follow one pattern: version v goes with v - 1 lists, from version 1 with
  // none to version 7 with six. The structural message names format 5 even when the manifest says
  // 6 or 7, and it comes before the Pawley rules: version 7 with three lists lacks all of the last
  // three, yet only the structural one is reported. The Pawley messages are the same whether the
  // list is missing or came too early.
  const std::vector<Case> cases{
      {0, 6, "unsupported native project format 0"},
      {8, 6, "unsupported native project format 8"},
      {1, 0, "success"},
      {1, 1, "native project format 1 cannot declare Rietveld analyses"},
      {2, 0, "native project format 2 requires Rietveld analyses"},
      {2, 1, "success"},
      {2, 2, "native project format 2 cannot declare TOF Le Bail analyses"},
      {3, 1, "native project format 3 requires TOF Le Bail analyses"},
      {3, 2, "success"},
      {3, 3, "native project format 3 cannot declare joint TOF analyses"},
      {4, 2, "native project format 4 requires joint TOF analyses"},
      {4, 3, "success"},
      {4, 4, "native project format 4 cannot declare structural TOF analyses"},
      {5, 3, "native project format 5 requires structural TOF analyses"},
      {6, 3, "native project format 5 requires structural TOF analyses"},
      {7, 3, "native project format 5 requires structural TOF analyses"},
      {5, 4, "success"},
      {5, 5, "Pawley analyses require native format 6 and its explicit analysis field"},
      {6, 4, "Pawley analyses require native format 6 and its explicit analysis field"},
      {6, 5, "success"},
      {6, 6, "TOF Pawley analyses require native format 7 and its explicit analysis field"},
      {7, 5, "TOF Pawley analyses require native format 7 and its explicit analysis field"},
      {7, 6, "success"},
  };
  for (const Case& c : cases) {
    ProjectManifest manifest = base.manifest;
    manifest.format_version = c.version;
    const int present = c.lists;
    // Each case starts from a copy with six lists and drops those past its count. With 2 present,
    // the Rietveld and TOF Le Bail lists stay and the other four are reset, which the writer puts
    // out as null.
    if (present < 1) manifest.rietveld_analyses.reset();
    if (present < 2) manifest.tof_lebail_analyses.reset();
    if (present < 3) manifest.tof_multibank_geometry_analyses.reset();
    if (present < 4) manifest.structural_tof_multibank_analyses.reset();
    if (present < 5) manifest.pawley_analyses.reset();
    if (present < 6) manifest.tof_pawley_analyses.reset();
    const std::string text = text_of(manifest);
    SCOPED_TRACE(fmt::format("version {} with {} lists", c.version, present));
    EXPECT_EQ(load_failure(text, base.archive), c.result);
    // A missing key is absent like null.
    if (present < 6) {
      // With fewer than six lists the last one is sure to be null. It is also the last member of
      // the object, so the comma before it has to go with it to leave valid JSON.
      const std::string without = replaced(text, ",\n  \"tof_pawley_analyses\": null", "");
      EXPECT_EQ(load_failure(without, base.archive), c.result);
    }
    if (c.result == "success") {
      const ProjectParts parts = decode_project_files(text, base.archive, kStoreLimits).value();
      // In the accepted cases the lists are either empty or absent, and both must end up equal to
      // default analyses. No arrays may remain either, since the archive holds only those the
      // project itself consumes.
      EXPECT_EQ(parts.analyses, ManifestAnalyses{});
      EXPECT_TRUE(parts.arrays.empty());
      expect_same_project(parts.project, cw_project());
    }
  }

  // TOF histograms came with version 3.
  const Encoded tof = encoded(sample_project());
  for (const std::uint32_t version : {1u, 2u, 3u}) {
    ProjectManifest manifest = tof.manifest;
    manifest.format_version = version;
    // Leaves each version exactly the lists it must have: none for 1, one for 2, two for 3. The
    // list rules then pass, and a refusal can only be due to the TOF histogram.
    if (version < 3) manifest.tof_lebail_analyses.reset();
    if (version < 2) manifest.rietveld_analyses.reset();
    manifest.tof_multibank_geometry_analyses.reset();
    manifest.structural_tof_multibank_analyses.reset();
    manifest.pawley_analyses.reset();
    manifest.tof_pawley_analyses.reset();
    EXPECT_EQ(load_failure(text_of(manifest), tof.archive),
              version < 3 ? fmt::format("native project format {} cannot declare TOF histograms", version)
                          : std::string("success"));
  }
}

TEST(ProjectManifest, StrictReading) {
  const Encoded base = encoded(cw_project());
  const std::string text = text_of(base.manifest);
  struct Case {
    std::string text;
    std::string result;
  };
  const std::string digest = "\"sha256\": \"" + base.manifest.archive.sha256 + "\"";
  std::string upper_digest = base.manifest.archive.sha256;
  // The cast is needed because std::toupper is undefined for negative values other than EOF, which
  // a plain char may hold.
  for (char& c : upper_digest) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The messages are prefixes, since some go on with a field list or a position. The quote that
  // opens "pawley_analyses" keeps that search from matching inside "tof_pawley_analyses", and the
  // latter is searched without a comma because it is the last member. In the project case the old
  // object moves under the key "x" so that the braces still balance; the wrong type of 5 is met
  // before that unknown key. File name and digest are compared exactly: other letter case or a
  // leading "./" is refused.
  const std::vector<Case> cases{
      {replaced(text, "\n}\n", ",\n  \"notes\": 1\n}\n"), "unknown field `notes`, expected one of"},
      {replaced(text, "\"rietveld_analyses\": [],", "\"rietveld_analyses\": [{}],"), "missing field `histogram_id`"},
      {replaced(text, "\"tof_pawley_analyses\": []", "\"tof_pawley_analyses\": [{\"id\": 1}]"),
       "unknown field `id`, expected one of `analysis_id`"},
      {replaced(text, "\"pawley_analyses\": [],", "\"pawley_analyses\": [{}],"), "missing field `histogram_id`"},
      {replaced(text, "  \"archive\": {", "  \"archive\": {\n    \"size\": 1,"), "unknown field `size`"},
      {replaced(text, "\"file\": \"arrays.npz\"", "\"file\": \"ARRAYS.npz\""), "project archive filename is invalid"},
      {replaced(text, "\"file\": \"arrays.npz\"", "\"file\": \"./arrays.npz\""), "project archive filename is invalid"},
      {replaced(text, digest, "\"sha256\": \"" + upper_digest + "\""), "project archive SHA-256 mismatch"},
      {replaced(text, "  \"project\": {", "  \"project\": 5, \"x\": {"),
       "invalid type: integer `5`, expected struct WireProject"},
      {text + "\n \t\r\n", "success"},
      {text + "{}", "trailing characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    EXPECT_TRUE(load_failure(c.text, base.archive).starts_with(c.result)) << load_failure(c.text, base.archive);
  }
  // An unknown field counts as a Json error, the same kind as malformed text, and not as a project
  // that breaks a rule.
  const auto json = decode_project_files(cases[0].text, base.archive, kStoreLimits);
  EXPECT_EQ(json.error().kind(), PersistenceError::Kind::Json);

  // The array form of the manifest and its archive record, one value per
  // member in order, reads the same parts.
  const std::string positional = fmt::format(
      "[7, [\"arrays.npz\", \"{}\"], {}, {}, [], [], [], [], [], []]", base.manifest.archive.sha256,
      write_json(base.manifest.arrays).value(), write_json(base.manifest.project).value());
  const auto parts = decode_project_files(positional, base.archive, kStoreLimits);
  ASSERT_TRUE(parts) << failure(parts);
  expect_same_project(parts->project, cw_project());
  // The outer array has three of its ten elements and ends at column 28. The length is reported
  // although "x" is no valid digest, so the form of the manifest is settled before its content is
  // judged.
  EXPECT_EQ(load_failure("[7, [\"arrays.npz\", \"x\"], {}]", base.archive),
            "invalid length 3, expected struct ProjectManifest with 10 elements at line 1 column 28");
}

// The limits of a load: all positive before anything is touched; each file
// read up to its limit; the descriptors counted before the archive is opened.
TEST(ProjectParts, LoadLimits) {
  MemoryScratchDirectory scratch;
  const fs::path destination = scratch.path() / "project";
  // Sets one limit to zero per pass, leaving the other six valid. The pointers refer to that
  // pass's own copy, so they are rebuilt each time. The loop bound must equal the number of
  // entries in the array: a new limit needs both changed.
  for (int zero = 0; zero < 7; ++zero) {
    ProjectReadLimits limits = kStoreLimits;
    std::uint64_t* fields[] = {&limits.max_manifest_bytes, &limits.max_archive_bytes, &limits.max_arrays,
                               &limits.max_array_elements, &limits.max_uncompressed_array_bytes,
                               &limits.max_histograms, &limits.max_phases};
    *fields[zero] = 0;
    // The directory does not exist, so getting the message about limits and not a file error shows
    // that the limits are checked before the disk is touched.
    EXPECT_EQ(failure(load_project_parts(scratch.path() / "missing", limits)),
              "all project read limits must be positive");
    EXPECT_EQ(failure(save_project_parts(destination, sample_project(), {}, {}, false, limits, accept)),
              "all project read limits must be positive");
  }
  EXPECT_FALSE(fs::exists(destination));

  ASSERT_TRUE(save_project_parts(destination, sample_project(), {}, {}, false, kStoreLimits, accept));
  const std::string manifest = read_file(destination / "manifest.json");
  const std::string archive = read_file(destination / "arrays.npz");
  const std::uint64_t arrays = read_project_manifest(manifest).value().arrays.size();
  // Limits equal to the actual sizes must be accepted, which makes them inclusive. The cases below
  // lower one of them by 1 at a time and expect a refusal.
  ProjectReadLimits exact = kStoreLimits;
  exact.max_manifest_bytes = manifest.size();
  exact.max_archive_bytes = archive.size();
  exact.max_arrays = arrays;
  const auto loaded = load_project_parts(destination, exact);
  ASSERT_TRUE(loaded) << failure(loaded);
  expect_same_project(loaded->project, sample_project());
  struct Case {
    std::uint64_t ProjectReadLimits::*limit;
    std::string message;
  };
  for (const Case& c : {Case{&ProjectReadLimits::max_manifest_bytes, "project manifest exceeds max_manifest_bytes"},
                        Case{&ProjectReadLimits::max_archive_bytes, "project archive exceeds max_archive_bytes"},
                        Case{&ProjectReadLimits::max_arrays, "project manifest exceeds max_arrays"}}) {
    ProjectReadLimits limits = exact;
    limits.*(c.limit) -= 1;
    EXPECT_EQ(failure(load_project_parts(destination, limits)), c.message);
    // The same bytes decoded from memory give the same message as the load from the directory, so
    // the limits on file size hold on both paths.
    EXPECT_EQ(load_failure(manifest, archive, limits), c.message);
  }

  // max_arrays + 1 descriptors fail before "arrays.npz" is opened, even when
  // it is missing.
  fs::remove(destination / "arrays.npz");
  ProjectReadLimits limits = exact;
  limits.max_arrays = arrays - 1;
  ScriptedFileOps ops;
  EXPECT_EQ(failure(load_project_parts(destination, limits, ops)), "project manifest exceeds max_arrays");
  // The log holds the file operations of the load just made; none of them may name the archive.
  for (const auto& call : ops.log()) EXPECT_NE(call.path, (destination / "arrays.npz").string());
  // With the count allowed again, the same directory gets past the manifest and fails on the
  // missing file. This confirms that the limit, and not the absent archive, caused the error
  // above.
  EXPECT_EQ(load_project_parts(destination, exact).error().kind(), PersistenceError::Kind::Io);
}

// The arrays of the analysis records travel beside the project's and are
// left to the families by the load; a name the project uses is refused
// before anything is written.
TEST(ProjectParts, AnalysisArrays) {
  MemoryScratchDirectory scratch;
  const fs::path destination = scratch.path() / "project";
  // The expectation inside the callback proves nothing if the callback is never run, so the flag
  // records that it was.
  bool checked = false;
  const auto saved = save_project_parts(destination, sample_project(), {}, analysis_arrays(), false, kStoreLimits,
                                        [&](ProjectParts parts) -> std::expected<void, PersistenceError> {
                                          checked = true;
                                          // The check sees the parts as a load would deliver them:
                                          // the project's arrays have been used up and only the
                                          // analysis arrays are left.
                                          EXPECT_EQ(parts.arrays, analysis_arrays());
                                          return {};
                                        });
  ASSERT_TRUE(saved) << failure(saved);
  EXPECT_TRUE(checked);
  const auto loaded = load_project_parts(destination, kStoreLimits);
  ASSERT_TRUE(loaded) << failure(loaded);
  EXPECT_EQ(loaded->arrays, analysis_arrays());
  expect_same_project(loaded->project, sample_project());

  const fs::path other = scratch.path() / "other";
  ArrayMap clash = analysis_arrays();
  // Takes a name from the encoded project itself, so the clash is certain whatever the sample
  // project contains.
  const std::string taken = wire::encode_project(sample_project()).value().arrays.begin()->first;
  clash.emplace(taken, ArrayData::f64({1.0}, {1}).value());
  EXPECT_EQ(failure(save_project_parts(other, sample_project(), {}, std::move(clash), false, kStoreLimits, accept)),
            fmt::format("duplicate project/analysis array name \"{}\"", taken));
  EXPECT_FALSE(fs::exists(other));
}

// A save checks its bytes as the load will: a project the load would refuse
// under the save's limits is never written, its error is the load's, and the
// project in place still loads. What the check of the families refuses is
// refused too.
TEST(ProjectParts, SaveRefusesWhatTheLoadWouldRefuse) {
  MemoryScratchDirectory scratch;
  const fs::path destination = scratch.path() / "project";
  ASSERT_TRUE(save_project_parts(destination, cw_project(), {}, {}, false, kStoreLimits, accept));
  // The listing covers the scratch directory and not just the project in it, so something left
  // beside the destination by a refused save would show up too.
  const auto before = listing(scratch.path());

  const model::ProjectRecord bigger = sample_project();
  // Encodes the same project and arrays that the saves below are given, so the sizes measured here
  // are those the saves must check and each limit can be set just under them.
  const auto files = encode_project_files(bigger, {}, analysis_arrays()).value();
  const ProjectManifest manifest = read_project_manifest(files.manifest).value();
  std::uint64_t largest = 0;
  std::uint64_t total = 0;
  // Works out the largest element count and the total data size from the descriptors. The hkl
  // array has 2 * 3 = 6 elements of 4 bytes, so 24 bytes; the intensities have 2 of 8 bytes, so
  // 16. The total counts array data only, without the headers or the archive's own overhead.
  for (const auto& [name, descriptor] : manifest.arrays) {
    std::uint64_t count = 1;
    for (const std::uint64_t extent : descriptor.shape) count *= extent;
    largest = std::max(largest, count);
    total += count * (descriptor.dtype == "int32" ? 4 : 8);
  }
  struct Case {
    std::uint64_t ProjectReadLimits::*limit;
    std::uint64_t value;
    std::string message;
  };
  // The first five limits lie exactly one below what the files need. The last two are fixed
  // numbers and depend on the sample project having more than two histograms and more than one
  // phase; a smaller sample would make these cases pass the load.
  for (const Case& c : {
           Case{&ProjectReadLimits::max_manifest_bytes, files.manifest.size() - 1,
                "project manifest exceeds max_manifest_bytes"},
           Case{&ProjectReadLimits::max_archive_bytes, files.archive.size() - 1,
                "project archive exceeds max_archive_bytes"},
           Case{&ProjectReadLimits::max_arrays, manifest.arrays.size() - 1, "project manifest exceeds max_arrays"},
           Case{&ProjectReadLimits::max_array_elements, largest - 1, "array exceeds max_array_elements"},
           Case{&ProjectReadLimits::max_uncompressed_array_bytes, total - 1,
                "archive exceeds max_uncompressed_array_bytes"},
           Case{&ProjectReadLimits::max_histograms, 2, "project exceeds max_histograms"},
           Case{&ProjectReadLimits::max_phases, 1, "project exceeds max_phases"},
       }) {
    ProjectReadLimits limits = kStoreLimits;
    limits.*(c.limit) = c.value;
    // The flag is true because the destination already holds a project; the saves to a fresh
    // destination pass false. The refusal must therefore come from the lowered limit and not from
    // the existing directory.
    const auto saved = save_project_parts(destination, bigger, {}, analysis_arrays(), true, limits, accept);
    EXPECT_EQ(failure(saved), c.message);
    EXPECT_EQ(failure(decode_project_files(files.manifest, files.archive, limits)), c.message);
    EXPECT_EQ(listing(scratch.path()), before) << c.message;
  }
  // The limits are generous here, so only the callback can object. Its error must reach the caller
  // unchanged, and the files in place must stay as they were.
  const auto refused = save_project_parts(destination, bigger, {}, {}, true, kStoreLimits,
                                          [](ProjectParts) -> std::expected<void, PersistenceError> {
                                            return std::unexpected(PersistenceError::invalid_project("refused"));
                                          });
  EXPECT_EQ(failure(refused), "refused");
  EXPECT_EQ(listing(scratch.path()), before);
  // Loads the earlier project and not the bigger one, so the refused saves have replaced nothing.
  expect_same_project(load_project_parts(destination, kStoreLimits).value().project, cw_project());
}

TEST(ProjectParts, NumPyReadsTheArchive) {
  ScratchDirectory scratch;
  const fs::path destination = scratch.path() / "project";
  // The analysis arrays are included so that the archive surely holds a two-dimensional int32
  // array and a float64 one for NumPy to read, along with the project's own.
  ASSERT_TRUE(save_project_parts(destination, sample_project(), {}, analysis_arrays(), false, kStoreLimits, accept));
  expect_python_check("check", {destination});
}

}  // namespace
}  // namespace velkarinth::persistence::test
