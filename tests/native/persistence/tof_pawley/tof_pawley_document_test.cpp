// The TOF Pawley document: byte-stable encoding and decoding, the request
// digest (against Python's hashlib on the POWGEN LaB6 run cut into two
// banks), the envelope's rules, the checkpoint's rules on both paths, and the
// save to a new file.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "pawley_test_support.hpp"
#include "persistence/tof_pawley/tof_pawley_document_reader.hpp"
#include "persistence/tof_pawley/tof_pawley_document_writer.hpp"
#include "tof_pawley_fixtures.hpp"

namespace velkarinth::persistence::tof_pawley {
namespace {

using namespace test;
using pawley::test::replaced;

// Drives encoding, decoding, the request digest and saving of a TOF Pawley project, and compares
// exact text and error messages. A test takes a project from the fixtures and encodes it, then
// edits the JSON text or parses it into a WireProject, changes a field and writes that record out
// again. The second way lets the decoder meet documents that the encoder itself would refuse to
// make. Small helpers turn results into plain strings, so one comparison covers success and
// failure alike. The two tests that touch the disk work in the temporary directory under names
// holding the process ID.
std::string encoded(const TofPawleyProject& project) {
  auto text = encode_tof_pawley_project(project);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : std::string();
}

// Success becomes the literal "ok" and the value is dropped, so an unexpected failure shows its
// message in the assertion's output.
template <class T>
std::string outcome(const std::expected<T, PawleyError>& result) {
  return result ? std::string("ok") : result.error().message();
}

std::string saved_outcome(const std::expected<void, PawleyError>& result) {
  return result ? "ok" : result.error().message();
}

// The limit passed is the text's own length, the smallest that still lets it through, so the byte
// limit cannot hide the error under test.
std::string decoded_outcome(std::string_view text) { return outcome(decode_tof_pawley_project(text, text.size())); }

// A failed parse marks the test as failed but does not stop it: the caller goes on with a default
// WireProject.
WireProject parsed(std::string_view text) {
  auto project = parse_document(text);
  EXPECT_TRUE(project) << project.error().message();
  return project ? std::move(*project) : WireProject{};
}

std::string text_of(const WireProject& project, json::Layout layout = json::Layout::Compact) {
  return pawley::test::written(project, layout);
}

// Adds the two checkpoint fields that expect_same_run leaves out. An ASSERT in that function ends
// only that function, so when just one side has a checkpoint control still comes back here, and
// the early return keeps the lines below from dereferencing an empty optional.
void expect_same_request(const TofPawleyProject& a, const TofPawleyProject& b) {
  expect_same_run(a.input, a.options, a.checkpoint, b.input, b.options, b.checkpoint);
  if (!a.checkpoint || !b.checkpoint) return;
  EXPECT_EQ(a.checkpoint->support_local, b.checkpoint->support_local);
  EXPECT_TRUE(a.checkpoint->input == b.checkpoint->input);
}

TEST(TofPawleyDocument, EncodesAndDecodesByteStable) {
  const TofPawleyProject project = small_project();
  const std::string text = encoded(project);
  // Pins the compact layout and the key order at the head of the document, not only its values.
  EXPECT_TRUE(text.starts_with(R"({"format":"velkarinth-tof-pawley","version":1,"input":{"banks":[{"id":"b1",)"));
  auto back = decode_tof_pawley_project(text, text.size());
  ASSERT_TRUE(back) << back.error().message();
  expect_same_request(*back, project);
  // Stricter than comparing fields: values that compare equal, such as 0.0 and -0.0, need not have
  // the same text.
  EXPECT_EQ(encoded(*back), text);

  // Without a checkpoint: written as null; a missing key reads the same.
  TofPawleyProject plain{project.input, project.options, std::nullopt};
  const std::string without = encoded(plain);
  EXPECT_TRUE(without.ends_with(R"(,"checkpoint":null})"));
  const std::string missing = replaced(without, R"(,"checkpoint":null)", "");
  auto from_missing = decode_tof_pawley_project(missing, missing.size());
  ASSERT_TRUE(from_missing);
  // The absent key comes back as an explicit null, so both spellings end in the same bytes.
  EXPECT_EQ(encoded(*from_missing), without);
}

TEST(TofPawleyDocument, EnvelopeRules) {
  const std::string text = encoded(small_project());
  EXPECT_EQ(outcome(decode_tof_pawley_project(text, text.size())), "ok");
  // The limit is inclusive: a text of exactly that many bytes passes, and a limit one byte lower
  // refuses it.
  EXPECT_EQ(outcome(decode_tof_pawley_project(text, text.size() - 1)), "TOF Pawley project byte limit exceeded");
  // The text is 15 bytes long and is not JSON, yet the limit of 3 is what gets reported, so the
  // size is judged before any parsing.
  EXPECT_EQ(outcome(decode_tof_pawley_project("not json at all", 3)), "TOF Pawley project byte limit exceeded");
  EXPECT_EQ(decoded_outcome(replaced(text, R"("version":1)", R"("version":2)")),
            "unsupported TOF Pawley format/version");
  EXPECT_EQ(decoded_outcome(replaced(text, "velkarinth-tof-pawley", "velkarinth-pawley")),
            "unsupported TOF Pawley format/version");
  // The added comma doubles the one already in the text, giving `"version":2,,"input"`. The syntax
  // error is reported, not the unsupported version, so a version is not refused as soon as it is
  // read.
  EXPECT_TRUE(decoded_outcome(replaced(text, R"("version":1)", R"("version":2,)")).starts_with("key must be a string"))
      << decoded_outcome(replaced(text, R"("version":1)", R"("version":2,)"));
  EXPECT_TRUE(decoded_outcome(replaced(text, R"("version":1)", R"("version":1,"extra":0)"))
                  .starts_with("unknown field `extra`"));
  EXPECT_TRUE(decoded_outcome(replaced(text, R"("version":1)", R"("version":1,"version":1)"))
                  .starts_with("duplicate field `version`"));

  // The array form: five values, the checkpoint as null; four are too few.
  const WireProject record = parsed(encoded(TofPawleyProject{small_input(), tof_options(PawleySolverKind::Dense), {}}));
  const std::string input = pawley::test::written(record.input);
  const std::string options = pawley::test::written(record.options);
  // The order of the array form is format, version, input, options, checkpoint.
  const std::string positional = R"(["velkarinth-tof-pawley",1,)" + input + "," + options;
  EXPECT_EQ(decoded_outcome(positional + ",null]"), "ok");
  // With keys a missing checkpoint reads as null, but the array form has a fixed length and needs
  // the null written out.
  EXPECT_TRUE(decoded_outcome(positional + "]").starts_with(
      "invalid length 4, expected struct WireProject with 5 elements"));
}

TEST(TofPawleyDocument, DigestIgnoresLayoutAndKeyOrder) {
  const std::string text = encoded(small_project());
  WireProject record = parsed(text);
  ASSERT_TRUE(record.checkpoint);
  const std::string stored = record.checkpoint->request_sha256;
  // A SHA-256 digest is 32 bytes, hence 64 hexadecimal characters.
  EXPECT_EQ(stored.size(), 64u);
  // The digest takes the input and the options but not the checkpoint, which stores the result.
  // Recomputing it from the parsed records must give what the encoder stored.
  EXPECT_EQ(digest(record.input, record.options).value_or(""), stored);

  // Indenting changes the bytes of the document but not its values. The stored digest still
  // matches because it is taken over the records written out afresh, not over the bytes received.
  const std::string indented = text_of(record, json::Layout::Indented);
  EXPECT_EQ(decoded_outcome(indented), "ok");
  // The envelope's keys reversed and the options' keys moved.
  const std::string checkpoint = pawley::test::written(*record.checkpoint);
  const std::string input = pawley::test::written(record.input);
  std::string options = pawley::test::written(record.options);
  options = "{" + replaced(options.substr(1), R"("support_fwhm":20.0,)", "") ;
  // The options object is flat, so its only closing brace is the last character, and the key
  // removed above returns as the last one.
  options = replaced(options, "}", R"(,"support_fwhm":20.0})");
  const std::string reordered = R"({"checkpoint":)" + checkpoint + R"(,"options":)" + options + R"(,"input":)" +
                                input + R"(,"version":1,"format":"velkarinth-tof-pawley"})";
  EXPECT_EQ(decoded_outcome(reordered), "ok");

  // The comparison is by characters: the same digest in upper-case hexadecimal counts as a
  // mismatch.
  std::string upper = stored;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(decoded_outcome(replaced(text, stored, upper)), "TOF Pawley checkpoint request digest mismatch");
  // Any value of the request changes the digest.
  EXPECT_EQ(decoded_outcome(replaced(text, R"("tail_log":20.0)", R"("tail_log":20.5)")),
            "TOF Pawley checkpoint request digest mismatch");
}

TEST(TofPawleyDocument, DerivedTableGivesANewDigest) {
  WireProject record = parsed(encoded(small_project()));
  // The request is sent without its parameter table. The digest has to be recomputed after this
  // reset, over the form with the null table, or the decoder would refuse the document.
  record.input.parameters.reset();
  record.checkpoint->request_sha256 = digest(record.input, record.options).value_or("");
  const std::string received = text_of(record);
  EXPECT_NE(received.find(R"("parameters":null)"), std::string::npos);
  auto project = decode_tof_pawley_project(received, received.size());
  ASSERT_TRUE(project) << project.error().message();
  // The decoder fills in the table, and it equals the canonical one of the fixture.
  EXPECT_TRUE(project->input.parameters == small_input().parameters);
  const std::string again = encoded(*project);
  const WireProject reencoded = parsed(again);
  ASSERT_TRUE(reencoded.input.parameters);
  EXPECT_EQ(reencoded.input.parameters->size(), small_input().parameters.size());
  // Encoding writes the derived table out in full, so the request's text is no longer the received
  // one and its digest differs too. The new document is consistent in itself, as the next check
  // shows.
  EXPECT_NE(reencoded.checkpoint->request_sha256, record.checkpoint->request_sha256);
  EXPECT_EQ(decoded_outcome(again), "ok");
}

TEST(TofPawleyDocument, CheckpointRulesOnBothPaths) {
  const TofPawleyProject base = small_project();
  const WireProject record = parsed(encoded(base));
  // One checkpoint state, with the message expected from the encoder and, where the state can be
  // written as JSON, from the decoder as well.
  struct Case {
    std::vector<double> history;
    double damping;
    bool support_local;
    std::string result;
  };
  constexpr const char* kStale = "stale or corrupt TOF Pawley checkpoint";
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // An accepted history is non-empty, holds no NaN or negative value and falls strictly: 10, 4, 0
  // passes, 10, 10 does not, and 10, -1 falls but is negative. A final -0.0 counts as zero. The
  // damping must be above zero, and even 5e-324, the smallest positive double, is enough. A
  // checkpoint with support_local set is refused.
  const std::vector<Case> cases{
      {{10.0}, 1e-3, false, "ok"},
      {{10.0, 4.0, 0.0}, 1e-3, false, "ok"},
      {{10.0, 4.0, -0.0}, 5e-324, false, "ok"},
      {{10.0, 10.0}, 1e-3, false, kStale},
      {{10.0, 12.0}, 1e-3, false, kStale},
      {{}, 1e-3, false, kStale},
      {{10.0, -1.0}, 1e-3, false, kStale},
      {{10.0, nan}, 1e-3, false, kStale},
      {{10.0}, 0.0, false, kStale},
      {{10.0}, -1.0, false, kStale},
      {{10.0}, 1e-3, true, kStale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.result);
    TofPawleyProject project = base;
    project.checkpoint->chi_square_history = c.history;
    project.checkpoint->damping = c.damping;
    project.checkpoint->support_local = c.support_local;
    EXPECT_EQ(outcome(encode_tof_pawley_project(project)), c.result);
    // A NaN has no written form, so that case is the encoder's alone.
    if (std::any_of(c.history.begin(), c.history.end(), [](double x) { return std::isnan(x); })) continue;
    WireProject changed = record;  // the digest covers only input and options
    changed.checkpoint->chi_square_history = c.history;
    changed.checkpoint->damping = c.damping;
    changed.checkpoint->support_local = c.support_local;
    // The text is written straight from the wire record, so the bad values reach the decoder
    // without passing the encoder's checks.
    EXPECT_EQ(decoded_outcome(text_of(changed)), c.result);
  }

  // The free vector must fit the request's transform.
  WireProject longer = record;
  // One value more than the fixture packed for this input. The refusal must come with a message of
  // its own, not the general one about a stale checkpoint.
  longer.checkpoint->free.push_back(1.0);
  const std::string message = decoded_outcome(text_of(longer));
  EXPECT_NE(message, "ok");
  EXPECT_EQ(message.find("stale"), std::string::npos) << message;
  TofPawleyProject not_finite = base;
  // A NaN among the free values is refused by the encoder, again with a message other than the
  // stale one.
  not_finite.checkpoint->free[0] = nan;
  EXPECT_NE(outcome(encode_tof_pawley_project(not_finite)), "ok");
  EXPECT_NE(outcome(encode_tof_pawley_project(not_finite)), kStale);
  // Another request's checkpoint.
  TofPawleyProject other = base;
  // The checkpoint carries its own copy of the input and the options. Moving tail_log from 20 to
  // 21 in that copy alone makes it differ from the project's request; the tolerance below does the
  // same for the options.
  other.checkpoint->input.tail_log = 21.0;
  EXPECT_EQ(outcome(encode_tof_pawley_project(other)), kStale);
  other = base;
  other.checkpoint->options.tolerance *= 2.0;
  EXPECT_EQ(outcome(encode_tof_pawley_project(other)), kStale);
}

TEST(TofPawleyDocument, ConversionFailuresKeepTheirMessages) {
  const WireProject record = parsed(encoded(TofPawleyProject{small_input(), tof_options(PawleySolverKind::Dense), {}}));
  // Each call edits a fresh copy, so the cases do not add up. The record has no checkpoint, so no
  // digest mismatch can come ahead of the conversion error.
  const auto with = [&](auto change) {
    WireProject changed = record;
    change(changed.input);
    return decoded_outcome(text_of(changed));
  };
  const std::string long_id(129, 'x');
  EXPECT_EQ(with([&](WireInput& input) { input.banks[0].background->id = long_id; }),
            "invalid stable record ID \"" + long_id + "\"");
  EXPECT_EQ(with([](WireInput& input) { input.banks[0].background->id = "b g"; }),
            "invalid stable record ID \"b g\"");
  EXPECT_EQ(with([](WireInput& input) { input.shared_lattice[0].id = ""; }), "invalid stable record ID \"\"");
  // The domain's ends are in falling order, 2 then 1.
  EXPECT_EQ(with([](WireInput& input) { input.banks[0].background->domain_us = {2.0, 1.0}; }),
            "invalid TOF Chebyshev background coefficients or domain");
  EXPECT_NE(with([](WireInput& input) { input.banks[0].instrument[1] = 0.0; }), "ok");
  // The second number of a translation pair may not be 0; only the refusal is checked, not its
  // wording.
  EXPECT_NE(with([](WireInput& input) { input.shared_lattice[0].operations[0].translation[0][1] = 0; }), "ok");
  // The bank's own ID is the input validation's to judge.
  EXPECT_EQ(with([](WireInput& input) { input.banks[1].id = "b1"; }),
            "duplicate/empty TOF bank or missing density normalization provenance");

  // Options are checked before the input.
  TofPawleyProject invalid{small_input(), tof_options(PawleySolverKind::Dense), {}};
  // The input is broken first and its message kept. Then the options are broken as well, and the
  // message changes to theirs, which shows the order of the checks.
  invalid.input.tail_log = -1.0;
  const std::string input_message = outcome(encode_tof_pawley_project(invalid));
  EXPECT_NE(input_message, "ok");
  invalid.options.damping = -1.0;
  const std::string options_message = outcome(encode_tof_pawley_project(invalid));
  EXPECT_NE(options_message, input_message);
  // The validator's message passes through the encoder unchanged.
  EXPECT_EQ(options_message, invalid.options.validate().error().message());
}

TEST(TofPawleyDocument, DigestRefusesNonFiniteNumbersWithTheirPath) {
  WireProject record = parsed(encoded(small_project()));
  record.input.banks[1].phases[0].d_spacing_angstrom[1] = std::numeric_limits<double>::quiet_NaN();
  // The path begins with [0] because the input is the first element of what the digest serialises.
  EXPECT_EQ(outcome(digest(record.input, record.options)),
            "cannot write non-finite number at [0].banks[1].phases[0].d_spacing_angstrom[1]");
}

TEST(TofPawleyDocument, SavesToANewFileOnly) {
  const std::filesystem::path directory =
      std::filesystem::temp_directory_path() / ("tof-pawley-document-" + std::to_string(::getpid()));
  // A process ID can come round again, so leftovers of an earlier run are cleared; an old run.json
  // would make the first save fail.
  std::filesystem::remove_all(directory);
  std::filesystem::create_directories(directory);
  const TofPawleyProject project = small_project();
  const std::filesystem::path path = directory / "run.json";
  ASSERT_TRUE(save_tof_pawley_project(path, project));
  std::ifstream file(path, std::ios::binary);
  std::stringstream bytes;
  bytes << file.rdbuf();
  EXPECT_EQ(bytes.str(), encoded(project));
  // A second save to the same path is refused instead of overwriting the file; 17 is EEXIST on
  // Linux.
  EXPECT_EQ(saved_outcome(save_tof_pawley_project(path, project)), "File exists (os error 17)");

  TofPawleyProject stale = project;
  // The history rises from 1 to 2, which the checkpoint rules refuse.
  stale.checkpoint->chi_square_history = {1.0, 2.0};
  EXPECT_EQ(saved_outcome(save_tof_pawley_project(directory / "stale.json", stale)),
            "stale or corrupt TOF Pawley checkpoint");
  EXPECT_FALSE(std::filesystem::exists(directory / "stale.json"));
  // The single entry is run.json, so neither the good save nor the refused ones leave a temporary
  // file beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(directory), {}), 1);
  std::filesystem::remove_all(directory);
}

// The POWGEN LaB6 run as two banks: the text is stable, and Python's
// hashlib over the re-serialised input and options gives the stored digest.
TEST(TofPawleyDocument, PowgenTwoBanksDigestAgreesWithPython) {
  const auto input = powgen_input();
  if (!input) GTEST_SKIP() << "POWGEN LaB6 dataset absent from " << VELKARINTH_DATASETS_DIR;
  const PawleyOptions options = tof_options(PawleySolverKind::MatrixFree);
  const TofPawleyProject project{*input, options, checkpoint_of(*input, options, {100.0})};
  const std::string text = encoded(project);
  // The limit is 2^28 bytes, or 256 MiB.
  auto back = decode_tof_pawley_project(text, 268435456);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(encoded(*back), text);
  const WireProject record = parsed(text);
  ASSERT_EQ(record.input.banks.size(), 2u);
  // The sum shows that the cut neither drops a sample nor puts one in both banks.
  EXPECT_EQ(record.input.banks[0].tof_us.size() + record.input.banks[1].tof_us.size(), 6824u);  // the file's 6,824 samples

  const std::string python = VELKARINTH_PYTHON_EXECUTABLE;
  // The skip comes only here, so the checks above run even without an interpreter.
  if (python.empty()) GTEST_SKIP() << "no Python interpreter";
  const std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("tof-pawley-powgen-" + std::to_string(::getpid()) + ".json");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Python opens it.
  std::ofstream(path, std::ios::binary) << text;
  const std::string command = python + " " + VELKARINTH_TOF_PAWLEY_DIGEST_SCRIPT + " " + path.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = {};
  std::string output;
  while (std::fgets(line, sizeof line, pipe) != nullptr) output += line;
  // The pipe has been read to its end by now, and pclose waits for the script and returns its
  // status; anything but 0 fails with the output collected so far.
  ASSERT_EQ(::pclose(pipe), 0) << output;
  std::filesystem::remove(path);
  const std::string digest_line = output.substr(0, output.find('\n'));
  EXPECT_EQ(digest_line, record.checkpoint->request_sha256);
  // The script must print the digest on two lines and nothing else, both equal to the stored one.
  EXPECT_EQ(output, digest_line + "\n" + digest_line + "\n");
}

}  // namespace
}  // namespace velkarinth::persistence::tof_pawley
