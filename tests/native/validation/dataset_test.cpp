// The dataset registry (its entries, their rules, the stored digests against
// the published files) and the verification of a dataset directory.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "special_files.hpp"
#include "validation/dataset.hpp"
#include "validation_test_support.hpp"

namespace velkarinth::validation {
namespace {

using namespace test;

// Checks the dataset registry in three layers: the entries and their lookup by id, the rules
// validate() applies to one entry, and the verification of a directory against an entry. The rule
// tests change a small made-up entry, while the directory tests damage files in a scratch folder
// and compare the exact error kind and message. Those messages also reveal the order of the
// checks, since a directory or entry with several faults reports just the first. Tests on the
// published files skip when these are not stored locally.
constexpr std::string_view kPbso4 = "gsasii-pbso4-cw";

TEST(DatasetRegistry, EntriesInOrderAllValid) {
  const std::vector<ValidationDataset> registry = validation_datasets();
  std::vector<std::string> ids;
  for (const ValidationDataset& entry : registry) {
    ids.push_back(entry.id);
    // The streamed operands are evaluated only when the expectation fails, so error() is not
    // called on a valid entry.
    EXPECT_TRUE(entry.validate()) << entry.id << ": " << entry.validate().error().message();
  }
  // Comparing whole vectors fixes the order as well as the set. The order is not alphabetical:
  // lanl-nickel-tof comes after nist-srm660c-lab6-xray.
  EXPECT_EQ(ids, (std::vector<std::string>{"ansto-echidna-lab6-cw-neutron", "aps-sucrose-11bmb", "gsasii-pbso4-cw",
                                           "iucr-ceria-size-strain-round-robin", "iucr-qarr-1g", "iucr-qarr-1h",
                                           "nist-srm660c-lab6-xray", "lanl-nickel-tof",
                                           "powgen-lab6-tof-calibration"}));
  // Without a public copy here, these four cannot be pinned.
  for (const ValidationDataset& entry : registry) {
    const bool stored = entry.id != "ansto-echidna-lab6-cw-neutron" &&
                        entry.id != "iucr-ceria-size-strain-round-robin" && entry.id != "nist-srm660c-lab6-xray" &&
                        entry.id != "lanl-nickel-tof";
    // The pinned flag and the digests have to agree: a pinned entry has a digest for each file, an
    // unpinned one has none at all. A half-filled entry fails here or in the loop below.
    EXPECT_EQ(entry.pinned, stored) << entry.id;
    for (const ExternalValidationFile& file : entry.files) {
      EXPECT_EQ(file.sha256.empty(), !stored) << file.filename;
      if (!stored) continue;
      // One location, ending in the file name.
      ASSERT_EQ(file.urls.size(), 1u);
      // The leading slash makes the whole last path segment match, so a URL ending in
      // old-cpd-1h.prn would not pass for cpd-1h.prn.
      EXPECT_TRUE(file.urls[0].ends_with("/" + file.filename)) << file.urls[0];
    }
  }
  // An unpinned entry still records file names and sizes; only the digest is absent.
  const auto nist = validation_dataset("nist-srm660c-lab6-xray");
  ASSERT_TRUE(nist);
  EXPECT_EQ(nist->files[0].filename, "srm_660c_cifs_20201029_081700.zip");
  EXPECT_EQ(nist->files[0].size_bytes, 1'719'632u);
  EXPECT_EQ(nist->category, 1);
}

TEST(DatasetRegistry, LookupByExactId) {
  const auto holdout = validation_dataset("iucr-qarr-1h");
  ASSERT_TRUE(holdout);
  // A fatal assertion, because the loop below indexes the holdout's files up to 4.
  ASSERT_EQ(holdout->files.size(), 5u);
  EXPECT_EQ(holdout->files[0].filename, "cpd-1h.prn");
  EXPECT_EQ(holdout->holdout_flag, 1);
  const auto sample = validation_dataset("iucr-qarr-1g");
  ASSERT_TRUE(sample);
  // The four CIF and instrument files are the same in both entries.
  for (std::size_t i = 1; i < 5; ++i) {
    EXPECT_EQ(holdout->files[i].sha256, sample->files[i].sha256);
    EXPECT_EQ(holdout->files[i].size_bytes, sample->files[i].size_bytes);
  }
  const auto powgen = validation_dataset("powgen-lab6-tof-calibration");
  ASSERT_TRUE(powgen);
  // The space in the folder name has to stay percent-encoded in the stored URL.
  EXPECT_NE(powgen->files[0].urls[0].find("/TOF%20Calibration/data/PG3_17541.gsa"), std::string::npos);

  // Wrong case, an empty id and a trailing space are all unknown: the lookup neither folds case
  // nor trims.
  for (const char* id : {"IUCR-QARR-1H", "", "iucr-qarr-1h "}) {
    const auto unknown = validation_dataset(id);
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().kind(), DatasetVerificationError::Kind::UnknownDataset);
    EXPECT_EQ(unknown.error().message(), fmt::format("unknown validation dataset \"{}\"", id));
  }
  // A quote inside the id is escaped in the message, so the quoted id can still be told from the
  // text around it.
  EXPECT_EQ(validation_dataset("a\"b").error().message(), R"(unknown validation dataset "a\"b")");
}

// The pinned sizes and digests are those of the published files.
TEST(DatasetRegistry, StoredDigestsAreThoseOfThePublishedFiles) {
  std::size_t checked = 0;
  for (const ValidationDataset& entry : validation_datasets()) {
    // Unpinned entries have no digest to compare with.
    if (!entry.pinned) continue;
    for (const ExternalValidationFile& file : entry.files) {
      const fs::path path = datasets_dir() / entry.id / file.filename;
      if (!fs::exists(path)) continue;  // the holdout's files are not stored
      const std::string bytes = read_file(path);
      EXPECT_EQ(bytes.size(), file.size_bytes) << path;
      EXPECT_EQ(persistence::sha256_hex(bytes), file.sha256) << path;
      ++checked;
    }
  }
  // Only a complete absence of files skips. With 1 to 13 files found, the count below fails, so a
  // partly stored set is noticed.
  if (checked == 0) GTEST_SKIP() << "no published dataset files under " << datasets_dir();
  // The count is exact in both directions: storing the holdout's five files as well would give 19
  // and fail until this number is changed.
  EXPECT_EQ(checked, 14u);  // every pinned file but the holdout's
}

// The baseline of the rule tests has to pass validate() itself, otherwise a case could report a
// fault it did not introduce. The two digests cover a letter and a digit, and the second file has
// the smallest size allowed, 1. The values are given by position, so they must follow the member
// order of ValidationDataset.
ValidationDataset valid_entry() {
  return ValidationDataset{"demo-1",
                           "Demo",
                           "https://example.org/demo",
                           "Example facility, demo data.",
                           "Not redistributed.",
                           {ExternalValidationFile{"PbSO4-Wyckoff.cif", std::string(64, 'a'),
                                                   {"https://example.org/demo/PbSO4-Wyckoff.cif"}, 10},
                            ExternalValidationFile{"b.xy", std::string(64, '0'), {"https://example.org/b.xy"}, 1}},
                           0,
                           0,
                           true};
}

TEST(DatasetRegistry, EntryRulesInOrder) {
  // One change to the valid entry and the message it must cause. An empty message means that the
  // changed entry stays valid.
  struct Case {
    const char* label;
    std::function<void(ValidationDataset&)> change;
    const char* message;
  };
  const char* kBasename = "external validation filename must be a safe basename";
  const char* kDigest = "external validation SHA-256 must be lowercase hexadecimal";
  const char* kUrls = "external validation files require HTTPS URLs";
  // Nearly every case breaks a single rule. The last one breaks two in order to show which is
  // reported first.
  const std::vector<Case> cases = {
      {"upper-case id", [](auto& d) { d.id = "Demo-ID"; }, ""},
      {"id with '_'", [](auto& d) { d.id = "demo_1"; }, "validation dataset ID must be alphanumeric with hyphens"},
      {"empty id", [](auto& d) { d.id = ""; }, "validation dataset ID must be alphanumeric with hyphens"},
      {"empty title", [](auto& d) { d.title = ""; }, "validation dataset metadata must not be empty"},
      {"empty citation", [](auto& d) { d.citation = ""; }, "validation dataset metadata must not be empty"},
      {"empty licence", [](auto& d) { d.license_note = ""; }, "validation dataset metadata must not be empty"},
      {"http landing page", [](auto& d) { d.source_url = "http://example.org"; },
       "validation dataset source URL must use HTTPS"},
      {"no files", [](auto& d) { d.files.clear(); }, "validation dataset must contain files"},
      {"empty name", [](auto& d) { d.files[0].filename = ""; }, kBasename},
      {"dot", [](auto& d) { d.files[0].filename = "."; }, kBasename},
      {"dot dot", [](auto& d) { d.files[0].filename = ".."; }, kBasename},
      {"root", [](auto& d) { d.files[0].filename = "/a.xy"; }, kBasename},
      {"two names", [](auto& d) { d.files[0].filename = "data/a.xy"; }, kBasename},
      {"upper-case digest", [](auto& d) { d.files[0].sha256[5] = 'A'; }, kDigest},
      {"63 digits", [](auto& d) { d.files[0].sha256.pop_back(); }, kDigest},
      {"empty file", [](auto& d) { d.files[1].size_bytes = 0; }, "external validation size must be positive"},
      {"http URL", [](auto& d) { d.files[0].urls[0] = "http://example.org/a"; }, kUrls},
      {"short URL", [](auto& d) { d.files[0].urls[0] = "https:/"; }, kUrls},
      {"no URL", [](auto& d) { d.files[1].urls.clear(); }, kUrls},
      {"repeated name", [](auto& d) { d.files[1].filename = d.files[0].filename; },
       "validation dataset filenames must be unique"},
      {"repeated name with a bad digest",
       [](auto& d) {
         // The second file now has a repeated name and a two-digit digest. The digest message is
         // expected, so the checks on single files come before the comparison of names across the
         // entry.
         d.files[1].filename = d.files[0].filename;
         d.files[1].sha256 = "00";
       },
       kDigest},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh entry for each case keeps one change from leaking into the next.
    ValidationDataset entry = valid_entry();
    c.change(entry);
    const auto valid = entry.validate();
    if (std::string(c.message).empty()) {
      EXPECT_TRUE(valid);
    } else {
      // A fatal assertion leaves the whole test, so the cases after a wrongly accepted entry are
      // not run. It also guards the error() calls below, which need a failed result.
      ASSERT_FALSE(valid);
      EXPECT_EQ(valid.error().kind(), DatasetVerificationError::Kind::InvalidEntry);
      EXPECT_EQ(valid.error().message(), c.message);
    }
  }
}

// Without pinning, an empty source URL, citation, digest or URL list is accepted, but a value that
// is present still has to follow its rule.
TEST(DatasetRegistry, UnpinnedEntryChecksOnlyTheValuesPresent) {
  ValidationDataset entry = valid_entry();
  entry.pinned = false;
  entry.source_url.clear();
  entry.citation.clear();
  entry.files[0].sha256.clear();
  entry.files[0].urls.clear();
  EXPECT_TRUE(entry.validate());
  // The digest is present but malformed, so it is refused even though the entry is not pinned.
  entry.files[1].sha256 = "ABC";
  EXPECT_EQ(entry.validate().error().message(), "external validation SHA-256 must be lowercase hexadecimal");
  // The bad digest is cleared again so that the source URL is the only fault left.
  entry.files[1].sha256.clear();
  entry.source_url = "ftp://example.org";
  EXPECT_EQ(entry.validate().error().message(), "validation dataset source URL must use HTTPS");
}

// A copy of the PbSO4 files in a scratch folder, which each test damages.
class DatasetVerification : public ::testing::Test {
 protected:
  // Fills the scratch folder under the names the entry lists. A skip or a fatal failure here keeps
  // the test body from running, so the tests may rely on a full copy.
  void SetUp() override {
    // This has to come before the copying, which reads from the stored dataset.
    SKIP_WITHOUT_DATASET(std::string(kPbso4));
    const auto entry = validation_dataset(kPbso4);
    ASSERT_TRUE(entry);
    for (const auto& file : entry->files) {
      fs::copy_file(datasets_dir() / kPbso4 / file.filename, dir() / file.filename);
    }
  }
  const fs::path& dir() const { return scratch_.path(); }
  // The first file of the entry, so damage to it is reported before the state of any other file
  // matters.
  fs::path xra() const { return dir() / "PBSO4.XRA"; }

  // GoogleTest builds a new fixture object for each test, so each one damages its own folder.
  ScratchDirectory scratch_;
};

TEST_F(DatasetVerification, FullCopyPassesWithItsBytes) {
  const auto verified = verify_validation_dataset(kPbso4, dir());
  ASSERT_TRUE(verified) << verified.error().message();
  std::vector<std::string> names;
  for (const VerifiedFile& file : *verified) {
    // On POSIX a path converts implicitly to std::string, which is what lets it be appended here.
    names.push_back(file.path.filename());
    EXPECT_EQ(file.path, dir() / file.path.filename());
    EXPECT_EQ(file.bytes, read_file(datasets_dir() / kPbso4 / file.path.filename()));
  }
  // The results come in the order of the entry's file list, not sorted by name; callers can index
  // them by that order.
  EXPECT_EQ(names, (std::vector<std::string>{"PBSO4.XRA", "PBSO4.CWN", "PbSO4-Wyckoff.cif", "INST_XRY.PRM",
                                             "inst_d1a.prm"}));
  // A trailing separator gives the same paths.
  const auto trailing = verify_validation_dataset(kPbso4, dir().string() + "/");
  ASSERT_TRUE(trailing);
  // Paths are compared, not just success, because error messages and results both carry them.
  EXPECT_EQ((*trailing)[0].path, (*verified)[0].path);
}

TEST_F(DatasetVerification, SymbolicLinkToAValidCopyPasses) {
  // The bytes move to a name the entry does not list, and the listed name becomes a link to them.
  // The extra file in the folder does not disturb the verification.
  fs::rename(xra(), dir() / "elsewhere.bin");
  fs::create_symlink(dir() / "elsewhere.bin", xra());
  EXPECT_TRUE(verify_validation_dataset(kPbso4, dir()));
}

TEST_F(DatasetVerification, MissingFileIsNamed) {
  fs::remove(xra());
  const auto missing = verify_validation_dataset(kPbso4, dir());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), DatasetVerificationError::Kind::Access);
  // The text holds the system's message and its error number; 2 is ENOENT on Linux.
  EXPECT_EQ(missing.error().message(),
            fmt::format("could not access {}: No such file or directory (os error 2)", xra().string()));
  // A later file is reached only when every earlier one is valid.
  fs::remove(dir() / "inst_d1a.prm");
  // Two files are missing now, yet only the first in entry order is named.
  EXPECT_NE(verify_validation_dataset(kPbso4, dir()).error().message().find("PBSO4.XRA"), std::string::npos);
  // With the first file restored, the verification gets as far as the last one, inst_d1a.prm.
  fs::copy_file(datasets_dir() / kPbso4 / "PBSO4.XRA", xra());
  EXPECT_NE(verify_validation_dataset(kPbso4, dir()).error().message().find("inst_d1a.prm"), std::string::npos);
  // A directory that does not exist fails on the first file.
  EXPECT_EQ(verify_validation_dataset(kPbso4, dir() / "absent").error().message(),
            fmt::format("could not access {}: No such file or directory (os error 2)",
                        (dir() / "absent" / "PBSO4.XRA").string()));
}

TEST_F(DatasetVerification, DirectoryInPlaceOfAFile) {
  fs::remove(xra());
  // The path exists, so this is not an access error; the wrong kind of entry has its own message.
  fs::create_directory(xra());
  EXPECT_EQ(verify_validation_dataset(kPbso4, dir()).error().message(),
            fmt::format("validation input is not a file: {}", xra().string()));
}

// The size is compared before the file is opened: a file that cannot be
// read still gets the size message.
TEST_F(DatasetVerification, LongerFileIsRefusedUnopened) {
  // One byte more than the pinned 49,445 gives the 49,446 in the message.
  write_file(xra(), read_file(xra()) + "x");
  const std::string expected = fmt::format("size mismatch for {}: expected 49445, got 49446", xra().string());
  EXPECT_EQ(verify_validation_dataset(kPbso4, dir()).error().message(), expected);
  // Permission bits do not stop root from reading, so the rest of the test would prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads unreadable files";
  // Reading the size needs only search permission on the folder, so it still works on a file
  // without any permissions.
  fs::permissions(xra(), fs::perms::none);
  const auto refused = verify_validation_dataset(kPbso4, dir());
  EXPECT_EQ(refused.error().kind(), DatasetVerificationError::Kind::SizeMismatch);
  EXPECT_EQ(refused.error().message(), expected);
  // Of the pinned size, the same unreadable file is opened and refused.
  write_file(dir() / "copy", read_file(datasets_dir() / kPbso4 / "PBSO4.XRA"));
  // The copy loses its permissions under another name and then replaces the file. Removing and
  // renaming need write access to the folder only, whereas the unreadable file could not be
  // rewritten in place.
  fs::permissions(dir() / "copy", fs::perms::none);
  fs::remove(xra());
  fs::rename(dir() / "copy", xra());
  // The size matches this time, so opening is the step that fails, with error 13, EACCES.
  EXPECT_EQ(verify_validation_dataset(kPbso4, dir()).error().message(),
            fmt::format("could not access {}: Permission denied (os error 13)", xra().string()));
}

TEST_F(DatasetVerification, ChangedByteFailsTheDigest) {
  std::string bytes = read_file(xra());
  // Flipping the lowest bit of one byte keeps the length, so the size check passes and only the
  // digest can tell the difference.
  bytes[1000] ^= 1;
  write_file(xra(), bytes);
  const auto changed = verify_validation_dataset(kPbso4, dir());
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().kind(), DatasetVerificationError::Kind::DigestMismatch);
  EXPECT_EQ(changed.error().message(),
            fmt::format("SHA-256 mismatch for {}: expected "
                        "ca2da02fc7e17d2fc912de22a979f8101ba6140f2e8104f9d3aa64f030ca58bb, got {}",
                        xra().string(), persistence::sha256_hex(bytes)));
}

TEST(DatasetVerificationUnpinned, NamesTheFileThenRefuses) {
  const ScratchDirectory scratch;
  // The entry is known but not pinned, and still the missing file is reported rather than the lack
  // of pinning.
  const auto empty = verify_validation_dataset("lanl-nickel-tof", scratch.path());
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), fmt::format("could not access {}: No such file or directory (os error 2)",
                                                 (scratch.path() / "nickel.raw").string()));
  // Zero bytes of the right length are enough, as this entry has no digest to compare. The file
  // passes its size check, which lets the next one be reached.
  write_file(scratch.path() / "nickel.raw", std::string(168'346, '\0'));
  // One byte short of the recorded 8,610.
  write_file(scratch.path() / "inst_tof.prm", std::string(8'609, '\0'));
  EXPECT_EQ(verify_validation_dataset("lanl-nickel-tof", scratch.path()).error().message(),
            fmt::format("size mismatch for {}: expected 8610, got 8609", (scratch.path() / "inst_tof.prm").string()));
  // Now every file is present with its recorded size, and only then does the refusal for lack of
  // pinning appear. Matching sizes alone therefore never verify this entry.
  write_file(scratch.path() / "inst_tof.prm", std::string(8'610, '\0'));
  const auto unpinned = verify_validation_dataset("lanl-nickel-tof", scratch.path());
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().kind(), DatasetVerificationError::Kind::InvalidEntry);
  EXPECT_EQ(unpinned.error().message(), R"(validation dataset "lanl-nickel-tof" is not pinned in this build)");
  EXPECT_EQ(verify_validation_dataset("", scratch.path()).error().message(), R"(unknown validation dataset "")");
}

// A FIFO (without a writer), a directory, a character device or a socket in
// place of a pinned file is refused at once, naming its path; a link to the file
// verifies with the file's bytes.
TEST(DatasetVerificationRecord, OnlyRegularFilesVerify) {
  using special_files::FileKind;
  const ScratchDirectory scratch;
  const ValidationDataset record = pinned_record("aps-sucrose-11bmb", {{"a.xy", "1 2\n"}});
  // The link's target has the bytes the record pins for a.xy, so following the link gives a valid
  // file.
  write_file(scratch.path() / "target.xy", "1 2\n");
  const fs::path path = scratch.path() / "a.xy";
  for (const FileKind kind : special_files::kFileKinds) {
    SCOPED_TRACE(special_files::kind_name(kind));
    // Clears what the previous round made; on the first round there is nothing, which fs::remove
    // reports without throwing. Removing a link leaves its target, so target.xy survives.
    fs::remove(path);
    special_files::make_file_kind(path, kind, scratch.path() / "target.xy");
    // Opening a FIFO for reading normally blocks until a writer appears, so the kind of file has
    // to be determined before a blocking open.
    const auto verified =
        special_files::without_waiting_on(path, [&] { return verify_validation_dataset(record, scratch.path()); });
    if (kind == FileKind::LinkToRegularFile) {
      ASSERT_TRUE(verified) << verified.error().message();
      EXPECT_EQ((*verified)[0].bytes, "1 2\n");
      continue;
    }
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().kind(), DatasetVerificationError::Kind::NotAFile);
    EXPECT_EQ(verified.error().message(), "validation input is not a file: " + path.string());
  }
}

TEST(DatasetVerificationRecord, RecordOfTheCallerIsValidatedFirst) {
  const ScratchDirectory scratch;
  write_file(scratch.path() / "a.xy", "1 2\n");
  const ValidationDataset record = pinned_record("aps-sucrose-11bmb", {{"a.xy", "1 2\n"}});
  const auto verified = verify_validation_dataset(record, scratch.path());
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ((*verified)[0].bytes, "1 2\n");
  ValidationDataset broken = record;
  // The file name now leads out of the directory. The expected message is the entry rule's, not an
  // access error, so the record is refused before this path is looked up.
  broken.files[0].filename = "../a.xy";
  EXPECT_EQ(verify_validation_dataset(broken, scratch.path()).error().message(),
            "external validation filename must be a safe basename");
}

}  // namespace
}  // namespace velkarinth::validation
