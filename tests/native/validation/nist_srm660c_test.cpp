// The NIST SRM 660c validation on archives written here with libzip: twenty
// synthetic specimens whose calculated curve is the measured one times
// (1 + 0.01 sin i), scored against NumPy; the archive rules, the pdCIF
// parser and the failures of a run.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include "validation/nist_srm660c.hpp"
#include "nist_synthetic_archive.hpp"
#include "validation_test_support.hpp"

namespace velkarinth::validation {
namespace {

using namespace test;

// Assembles the value from the highest byte down, so the bytes 78 56 34 12 (hex) give 0x12345678.
// The cast to unsigned char matters where char is signed: a byte of 0x80 or more would otherwise
// be sign-extended and overwrite the higher bits. All four bytes from `at` must lie inside the
// string.
std::uint32_t get_le32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 3; i >= 0; --i) value = (value << 8) | static_cast<unsigned char>(bytes[at + static_cast<std::size_t>(i)]);
  return value;
}

// The inverse of get_le32. It overwrites four bytes in place, so the archive keeps its length and
// the offsets stored in it remain valid.
void put_le32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

// Rewrites a field of the member's central-directory record and of its local
// header: `central` and `local` are the field's offsets in each.
void patch_member(std::string& archive, std::string_view name, std::size_t central, std::size_t local,
                  const std::function<std::uint32_t(std::uint32_t)>& change) {
  // Looks for the signature of a central-directory record. The same four bytes could also turn up
  // in compressed data, so the name comparison below decides whether a hit is the wanted record.
  for (std::size_t at = archive.find("PK\x01\x02"); at != std::string::npos; at = archive.find("PK\x01\x02", at + 4)) {
    // The name length is a 16-bit field. The 32-bit read also picks up the extra-field length that
    // follows it, which the mask removes.
    const std::size_t name_length = get_le32(archive, at + 28) & 0xFFFF;
    if (std::string_view(archive).substr(at + 46, name_length) != name) continue;
    // The central record stores the offset of the member's local header at byte 42. The change is
    // then applied to each copy's own value, so the two copies agree afterwards provided they
    // agreed before.
    const std::size_t header = get_le32(archive, at + 42);
    put_le32(archive, at + central, change(get_le32(archive, at + central)));
    put_le32(archive, header + local, change(get_le32(archive, header + local)));
    return;
  }
  // Throwing keeps a test from carrying on with an archive that was never altered.
  throw std::runtime_error("no member " + std::string(name));
}

// Every occurrence of `from` (member names are stored as they are).
void replace_bytes(std::string& archive, std::string_view from, std::string_view to) {
  // The search resumes after the inserted text, so a replacement that contains `from` cannot loop
  // forever. In a ZIP archive both strings must have the same length, because the stored offsets
  // and name lengths are not updated.
  for (std::size_t at = archive.find(from); at != std::string::npos; at = archive.find(from, at + to.size())) {
    archive.replace(at, from.size(), to);
  }
}

// GoogleTest builds a new fixture for each test, so each one has its own scratch directory. Since
// run() pins exactly the bytes it writes, even a damaged archive passes verification, and the
// errors seen come from reading and scoring it.
class NistSrm660c : public ::testing::Test {
 protected:
  // Writes the archive under its pinned name and runs the validation with a
  // record pinning it.
  std::expected<RealDataValidationReport, NistSrm660cValidationError> run(const std::string& archive) const {
    write_file(scratch_.path() / kNistSrm660cArchiveName, archive);
    return run_nist_srm660c_validation(pinned_record(kNistSrm660cDatasetId, {{std::string(kNistSrm660cArchiveName), archive}}),
                                       scratch_.path());
  }
  // For runs that must fail. An unexpected success is recorded by the EXPECT and returns an empty
  // string, so the caller's message comparison fails as well instead of reading an error that is
  // not there.
  std::string run_error(const std::vector<Member>& members) const {
    const auto report = run(zip_archive(scratch_.path() / "written.zip", members));
    EXPECT_FALSE(report);
    return report ? std::string() : report.error().message();
  }
  const fs::path& dir() const { return scratch_.path(); }

  ScratchDirectory scratch_;
};

// Runs the reference script on the archive and returns the numbers it prints. The result is empty
// when no interpreter is configured, when NumPy cannot be imported or when the pipe cannot be
// opened, and the caller then skips the comparison.
std::vector<double> numpy_reference(const fs::path& archive) {
  const std::string python = VELKARINTH_PYTHON_EXECUTABLE;
  if (python.empty() || std::system((python + " -c 'import numpy' >/dev/null 2>&1").c_str()) != 0) return {};
  const std::string command = python + " " + VELKARINTH_NIST_REFERENCE_SCRIPT + " '" + archive.string() + "'";
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return {};
  std::string output;
  char buffer[512];
  while (const std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) output.append(buffer, n);
  pclose(pipe);
  std::istringstream in(output);
  std::vector<double> values;
  // Reading stops at the first token that is not a number, so the caller has to check how many
  // values arrived.
  for (double value; in >> value;) values.push_back(value);
  return values;
}

TEST_F(NistSrm660c, ReferenceFitsPassAndAgreeWithNumpy) {
  // A copy, because twenty_specimens() returns a shared static list that the other tests use
  // unchanged.
  std::vector<Member> members = twenty_specimens();
  // Skipped: Finder's metadata copy and a member of another kind.
  members.insert(members.begin() + 3, {"__MACOSX/SRM660c/._specimen_03.cif", members[2].text});
  members.push_back({"SRM660c/readme.txt", "not a pdCIF\n"});
  const std::string archive = zip_archive(dir() / "written.zip", members);
  const auto report = run(archive);
  ASSERT_TRUE(report) << report.error().message();

  EXPECT_EQ(report->dataset_id, "nist-srm660c-lab6-xray");
  EXPECT_EQ(report->status, ValidationStatus::Passed);
  // 20 × 5332 points. The metadata copy holds a complete specimen and its name ends in .cif, so
  // counting it would give 21 specimens and 111,972 points.
  EXPECT_EQ(report->sample_count, 106'640u);
  EXPECT_EQ(report->reflection_count, 24u);
  EXPECT_GE(report->elapsed_seconds, 0.0);
  std::vector<std::string> ids;
  for (const ValidationCheck& check : report->checks) {
    ids.push_back(check.check_id);
    EXPECT_EQ(check.status, ValidationStatus::Passed) << check.check_id;
  }
  EXPECT_EQ(ids, (std::vector<std::string>{"archive_specimens", "pdcif_profiles", "certified_lattice_interval",
                                           "nist_reference_profile", "nist_specimen_correlation",
                                           "nist_specimen_rwp"}));
  EXPECT_EQ(report->checks[0].measured, 20.0);
  EXPECT_EQ(report->checks[1].measured, 106'640.0);
  // Cell edges are 4.156826 + (k − 10)·4e-6 for k = 1 to 20. The deviations run from −3.6e-5 to
  // +4e-5, so specimen 20 sets the maximum. The mean k of 10.5 puts the mean edge 2e-6 higher, at
  // the 4.156828 in the note below.
  EXPECT_NEAR(*report->checks[2].measured, 4e-5, 1e-12);
  ASSERT_EQ(report->notes.size(), 4u);
  EXPECT_EQ(report->notes[1], "Mean released-fit lattice=4.156828000 A; maximum certified-value deviation=0.000040000 A.");
  EXPECT_TRUE(report->to_json());

  // zip_archive deletes the file it writes, so the bytes are saved again for the script to open.
  write_file(dir() / "reference.zip", archive);
  const std::vector<double> numpy = numpy_reference(dir() / "reference.zip");
  // Skipping leaves the test here. The assertions above need no Python and have already run.
  if (numpy.empty()) GTEST_SKIP() << "Python with NumPy is not available";
  ASSERT_EQ(numpy.size(), 4u);
  // The script prints, in order, the pooled weighted Rwp, the pooled correlation, and the values
  // for the specimen correlation and specimen Rwp checks. The tolerances are relative, leaving
  // room for rounding differences between the two implementations.
  const double run_rwp = *report->checks[3].measured;
  EXPECT_NEAR(run_rwp, numpy[0], 1e-12 * numpy[0]);
  EXPECT_EQ(report->notes[0], fmt::format("Released-reference correlation={:.9f}; weighted Rwp={:.9f}.", numpy[1], numpy[0]));
  EXPECT_NEAR(*report->checks[4].measured, numpy[2], 1e-12 * numpy[2]);
  EXPECT_NEAR(*report->checks[5].measured, numpy[3], 1e-12 * numpy[3]);
  // About 0.0071 for a 1 % sinusoidal misfit.
  EXPECT_NEAR(run_rwp, 0.01 / std::sqrt(2.0), 2e-4);
}

// The run parses the bytes that verification hashed, never the file again.
TEST_F(NistSrm660c, ScoresTheVerifiedBytes) {
  const std::string archive = zip_archive(dir() / "written.zip", twenty_specimens());
  write_file(dir() / kNistSrm660cArchiveName, archive);
  const ValidationDataset record = pinned_record(kNistSrm660cDatasetId, {{std::string(kNistSrm660cArchiveName), archive}});
  auto before = run_nist_srm660c_validation(record, dir());
  ASSERT_TRUE(before) << before.error().message();

  // Scoring takes the clock as an argument, so it is started before verification.
  RunClock clock;
  const auto verified = verify_validation_dataset(record, dir());
  ASSERT_TRUE(verified);
  // From here the file on disk is no archive at all. Any later read of it would make the scoring
  // fail.
  write_file(dir() / kNistSrm660cArchiveName, "replaced after verification");
  auto after = score_nist_srm660c_archive((*verified)[0].bytes, clock);
  ASSERT_TRUE(after) << after.error().message();
  // The elapsed time is the one field that may differ between the runs. With it zeroed, the JSON
  // texts must match character for character.
  before->elapsed_seconds = after->elapsed_seconds = 0.0;
  EXPECT_EQ(*after->to_json(), *before->to_json());
}

TEST_F(NistSrm660c, SpecimenCountMustBeTwenty) {
  std::vector<Member> nineteen = twenty_specimens();
  nineteen.pop_back();
  EXPECT_EQ(run_error(nineteen), "expected 20 certification specimens, found 19");
  std::vector<Member> twenty_one = twenty_specimens();
  // The extra member reuses a valid specimen's text under a new name, so nothing but the count can
  // be wrong.
  twenty_one.push_back({"SRM660c/specimen_21.cif", twenty_one[0].text});
  EXPECT_EQ(run_error(twenty_one), "expected 20 certification specimens, found 21");
}

TEST_F(NistSrm660c, SpecimenFailuresEndTheRun) {
  // These archives hold one or two members, yet the specimen's own error is expected and not the
  // count error. Specimens are therefore examined before their number is checked.
  EXPECT_EQ(run_error({twenty_specimens()[0], {"SRM660c/specimen_07.cif", specimen_text(7, {.calculated_points = 5331})}}),
            "SRM660c/specimen_07.cif does not contain two 5332-point profiles");
  EXPECT_EQ(run_error({{"a.cif", specimen_text(1, {.measured_points = 5333})}}),
            "a.cif does not contain two 5332-point profiles");
  // A constant calculated curve has zero variance, so its correlation is undefined.
  EXPECT_EQ(run_error({{"a.cif", specimen_text(1, {.constant_calculated = true})}}),
            "profile correlation is not finite");
  EXPECT_EQ(run_error({{"a.cif", "data_x\n_cell_length_a 4.15\n"}}),
            "expected exactly two finite positive-weight profile loops");
}

TEST_F(NistSrm660c, PoorAgreementFailsChecksNotTheRun) {
  std::vector<Member> members = twenty_specimens();
  // Specimen 5 gets two faults: a cell edge 9e-5 A off, where 4e-5 passes in the reference test,
  // and one calculated position a single representable step away from its measured partner. The
  // step survives the text form because fmt's "{}" prints enough digits to restore the same
  // double.
  members[4].text = specimen_text(5, {.cell_a = 4.156826 + 9e-5, .nudged_position = 100});
  const auto report = run(zip_archive(dir() / "written.zip", members));
  ASSERT_TRUE(report) << report.error().message();
  EXPECT_EQ(report->status, ValidationStatus::Failed);
  std::vector<ValidationStatus> statuses;
  for (const ValidationCheck& check : report->checks) statuses.push_back(check.status);
  using enum ValidationStatus;
  // The order is that of the check ids in the reference test: the position mismatch fails
  // pdcif_profiles and the cell edge fails certified_lattice_interval. The run itself still
  // returns a report.
  EXPECT_EQ(statuses, (std::vector<ValidationStatus>{Passed, Failed, Failed, Passed, Passed, Passed}));
  EXPECT_NEAR(*report->checks[2].measured, 9e-5, 1e-12);
}

TEST_F(NistSrm660c, MemberNamesAndLimits) {
  const std::string specimen = twenty_specimens()[0].text;
  const char* kUnsafe = "NIST archive contains an unsafe or duplicate pdCIF member";
  // Refused are paths that climb out with "..", an absolute path, a leading "." and names that are
  // nothing but the extension, in either case.
  for (const char* name : {"../x.cif", "/x.cif", ".cif", "dir/.CIF", "./x.cif", "a/../x.cif"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(run_error({{name, specimen}}), kUnsafe);
  }
  // Accepted: capitals, extension included, and sub-folders; names that
  // differ in case are different names.
  EXPECT_EQ(run_error({{"SPECIMEN.CIF", specimen}, {"a//b/./specimen.cif", specimen}, {"specimen.cif", specimen}}),
            "expected 20 certification specimens, found 3");

  // libzip does not add a second member under an existing name, so two names of equal length are
  // written and one is then renamed in the bytes.
  std::string duplicate = zip_archive(dir() / "written.zip", {{"dup_a.cif", specimen}, {"dup_b.cif", specimen}});
  replace_bytes(duplicate, "dup_b.cif", "dup_a.cif");
  EXPECT_EQ(run(duplicate).error().message(), kUnsafe);

  // Refused on its declared size, before it is read.
  EXPECT_EQ(run_error({{"big.cif", std::string(kMaxPdCifMemberBytes + 1, '#')}}),
            "NIST pdCIF member exceeds the 2 MiB validation limit");
  // In UTF-8 the byte E9 opens a three-byte sequence, and the newline after it cannot continue
  // one.
  EXPECT_EQ(run_error({{"notes.cif", "caf\xE9\n"}}), "stream did not contain valid UTF-8");
}

TEST_F(NistSrm660c, MemberDataMustMatchItsRecord) {
  const std::string specimen = twenty_specimens()[0].text;
  std::string longer = zip_archive(dir() / "written.zip", {{"a.cif", specimen}});
  // Offsets 24 and 22 hold the uncompressed size in the central record and the local header.
  // Declaring one byte less leaves one byte still to come once the declared size has been read.
  patch_member(longer, "a.cif", 24, 22, [](std::uint32_t size) { return size - 1; });
  const auto too_long = run(longer);
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().kind(), NistSrm660cValidationError::Kind::Io);
  EXPECT_EQ(too_long.error().message(), "NIST pdCIF member is longer than its declared size");

  std::string damaged = zip_archive(dir() / "written.zip", {{"a.cif", specimen}});
  // Offsets 16 and 14 hold the CRC-32. Flipping one bit leaves the data intact but makes the
  // checksum disagree, which must surface as a read error.
  patch_member(damaged, "a.cif", 16, 14, [](std::uint32_t crc) { return crc ^ 1u; });
  const auto crc = run(damaged);
  ASSERT_FALSE(crc);
  EXPECT_EQ(crc.error().kind(), NistSrm660cValidationError::Kind::Io);
  EXPECT_EQ(crc.error().message(), "CRC error");

  // These bytes cannot be opened as an archive, so the kind is Zip, whereas the two cases above
  // fail while a member is read and report Io.
  const auto not_zip = run("this is not a ZIP archive");
  ASSERT_FALSE(not_zip);
  EXPECT_EQ(not_zip.error().kind(), NistSrm660cValidationError::Kind::Zip);
}

TEST_F(NistSrm660c, RegistryEntryIsNotPinnedInThisBuild) {
  // Without a record argument the run uses the registered dataset. A missing file is reported
  // ahead of the missing pin, so the file has to exist before the second message can appear.
  EXPECT_EQ(run_nist_srm660c_validation(dir()).error().message(),
            fmt::format("could not access {}: No such file or directory (os error 2)",
                        (dir() / kNistSrm660cArchiveName).string()));
  write_file(dir() / kNistSrm660cArchiveName, std::string(1'719'632, '\0'));
  const auto unpinned = run_nist_srm660c_validation(dir());
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().kind(), NistSrm660cValidationError::Kind::DatasetVerification);
  EXPECT_EQ(unpinned.error().message(), R"(validation dataset "nist-srm660c-lab6-xray" is not pinned in this build)");
}

TEST(NistCorrelation, Finish) {
  Correlation two;
  two.add(0.0, 0.0);
  two.add(1.0, 1.0);
  EXPECT_EQ(*two.finish(), 1.0);
  // The second series is constant, so its variance is zero and finish() must return an error
  // instead of a NaN.
  Correlation constant;
  constant.add(1.0, 2.0);
  constant.add(2.0, 2.0);
  EXPECT_EQ(constant.finish().error().message(), "profile correlation is not finite");
  Correlation too_many = two;
  // Setting the count directly reaches 2^32, one more than a u32 can hold, without adding four
  // billion samples. The sums still come from the valid pair above.
  too_many.n = std::uint64_t{1} << 32;
  EXPECT_EQ(too_many.finish().error().message(), "sample count exceeds u32");
}

// Builds a loop with the same three tags each time. The parser therefore cannot tell measured from
// calculated by these headers; the first loop with data is the measured one and the second the
// calculated one.
std::string loop(std::initializer_list<const char*> rows) {
  std::string out = "loop_\n_pd_proc_2theta_corrected\n_pd_proc_intensity_total\n_pd_proc_ls_weight\n";
  for (const char* row : rows) out += std::string(row) + "\n";
  return out;
}

TEST(NistPdCif, CellEdgeAndLoops) {
  const std::string two_loops = loop({"10 5 0.2", "10.1 6 0.2"}) + "data_pd_proc_calc\r\n" + loop({"10 5.5 1", "10.1 6.5 1"});
  // The first cell edge carries a standard uncertainty and is not a plain number, so it is passed
  // over and the next one is used. That line also has leading blanks, a tab, a trailing word and a
  // CRLF ending, all of which must be tolerated.
  const auto parsed = parse_pdcif("_cell_length_a 4.1568(1)\r\n  _cell_length_a\t4.156826 extra\r\n" + two_loops);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->cell_a, 4.156826);
  ASSERT_EQ(parsed->measured.size(), 2u);
  EXPECT_EQ(parsed->measured[1].position, 10.1);
  EXPECT_EQ(parsed->measured[1].weight, 0.2);
  ASSERT_EQ(parsed->calculated.size(), 2u);
  EXPECT_EQ(parsed->calculated[0].intensity, 5.5);

  // A row of four words ends a loop quietly, as does a first row that is
  // not numeric; a blank line ends it too.
  const auto quiet = parse_pdcif("_cell_length_a 4.1\n" + loop({"10 5 1", "10.1 6 1 7", "99 99 99"}) +
                                 loop({"x 5 1", "10 5 1"}) + loop({"10 5 1", "", "99 99 99"}));
  ASSERT_TRUE(quiet) << quiet.error().message();
  // The four-word row closes the first loop, so the 99 row after it is ignored and one point
  // remains. The loop starting with "x 5 1" yields no points and must not count, or there would be
  // three loops and an error. The last loop stops at its blank line, again with one point.
  EXPECT_EQ(quiet->measured.size(), 1u);
  EXPECT_EQ(quiet->calculated.size(), 1u);
  // An infinite weight passes the parser.
  EXPECT_TRUE(parse_pdcif("_cell_length_a 4.1\n" + loop({"10 5 inf"}) + loop({"10 5 1"})));
}

TEST(NistPdCif, Failures) {
  const std::string cell = "_cell_length_a 4.1\n";
  const char* kLoops = "expected exactly two finite positive-weight profile loops";
  struct Case {
    std::string text;
    const char* message;
  };
  // Each text has a single kind of fault. A non-numeric word is an error only once a loop has a
  // numeric row, unlike in a first row. One loop or three are refused, as are a zero or NaN
  // weight, an infinite intensity and a NaN position.
  const std::vector<Case> cases = {
      {"_cell_length_a 4.1568(1)\n" + loop({"1 1 1"}) + loop({"1 1 1"}), "missing or invalid numeric tag _cell_length_a"},
      {"_cell_length_a inf\n_cell_length_a\n" + loop({"1 1 1"}) + loop({"1 1 1"}),
       "missing or invalid numeric tag _cell_length_a"},
      {cell + loop({"1 1 1", "2 word 1"}) + loop({"1 1 1"}), "non-numeric value inside a NIST profile loop"},
      {cell + loop({"1 1 1"}), kLoops},
      {cell + loop({"1 1 1"}) + loop({"1 1 1"}) + loop({"1 1 1"}), kLoops},
      {cell + loop({"1 1 0"}) + loop({"1 1 1"}), kLoops},
      {cell + loop({"1 1 1"}) + loop({"1 1 nan"}), kLoops},
      {cell + loop({"1 inf 1"}) + loop({"1 1 1"}), kLoops},
      {cell + loop({"nan 1 1"}) + loop({"1 1 1"}), kLoops},
  };
  for (const Case& c : cases) {
    const auto parsed = parse_pdcif(c.text);
    ASSERT_FALSE(parsed) << c.text;
    EXPECT_EQ(parsed.error().kind(), NistSrm660cValidationError::Kind::OwnedMessage);
    EXPECT_EQ(parsed.error().message(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace velkarinth::validation
