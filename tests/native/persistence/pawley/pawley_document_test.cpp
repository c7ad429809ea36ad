// The Pawley document: golden documents frozen byte for byte with their
// request digests, the writer's rules and omissions, the reader's step order
// and version rules, and refinements prepared, run and resumed through
// documents.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <vector>

#include "pawley_document_fixtures.hpp"
#include "pawley_test_support.hpp"
#include "persistence/arrays/sha256.hpp"
#include "persistence/pawley/pawley_document_reader.hpp"
#include "persistence/pawley/pawley_document_writer.hpp"
#include "persistence_test_support.hpp"
#include "wire_test_support.hpp"
#include "workflows/background/amorphous_background.hpp"

namespace velkarinth::persistence::pawley {
namespace {

using namespace test;
using persistence::test::bits;
using persistence::test::expect_same_bits;
using persistence::test::read_file;
using persistence::test::write_file;
using workflows::PawleyInput;

constexpr std::uint64_t kDocumentLimit = 268'435'456;

template <class Result>
std::string message_of(const Result& result) {
  return result ? std::string("ok") : result.error().message();
}

std::string encoded(const PawleyProject& project) {
  auto text = encode_pawley_project(project);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : std::string();
}

PawleyProject decoded(std::string_view text) {
  auto project = decode_pawley_project(text, kDocumentLimit);
  EXPECT_TRUE(project) << project.error().message();
  return std::move(project).value();
}

std::string golden(const GoldenDocument& document) { return read_file(golden_path(document.file)); }

void expect_same_checkpoint(const workflows::CwPawleyCheckpoint& a, const workflows::CwPawleyCheckpoint& b) {
  EXPECT_EQ(a.input, b.input);
  EXPECT_EQ(a.options, b.options);
  EXPECT_EQ(a.free, b.free);
  EXPECT_EQ(a.chi_square_history, b.chi_square_history);
  EXPECT_EQ(a.damping, b.damping);
  EXPECT_EQ(a.linear_initialized, b.linear_initialized);
  EXPECT_EQ(a.support_local, b.support_local);
}

// The request digest stated in a document's checkpoint.
std::string stated_digest(const std::string& text) { return parse_document(text).value().checkpoint->request_sha256; }

// Writes the golden documents afresh into VELKARINTH_PAWLEY_GOLDEN_OUT when
// it is set: the documents are a contract, so this is done only on purpose.
TEST(PawleyDocument, GoldenDocumentsWriteAndReadBackByteForByte) {
  if (const char* out = std::getenv("VELKARINTH_PAWLEY_GOLDEN_OUT")) {
    for (const GoldenDocument& document : kGoldenDocuments) {
      write_file(std::filesystem::path(out) / document.file, encoded(document.build()));
    }
  }
  for (const GoldenDocument& document : kGoldenDocuments) {
    SCOPED_TRACE(document.file);
    const std::string text = golden(document);
    ASSERT_FALSE(text.empty());
    const PawleyProject built = document.build();
    EXPECT_EQ(encoded(built), text);
    const PawleyProject read = decoded(text);
    EXPECT_EQ(read.input, built.input);
    EXPECT_EQ(read.options, built.options);
    ASSERT_TRUE(read.checkpoint);
    expect_same_checkpoint(*read.checkpoint, *built.checkpoint);
    EXPECT_EQ(encoded(read), text);
    // The stated digest is SHA-256 of "[" input "," options "]" as written.
    const std::size_t input_at = text.find(R"("input":)") + 8;
    const std::size_t options_at = text.find(R"(,"options":)");
    const std::size_t checkpoint_at = text.find(R"(,"checkpoint":)");
    const std::string request = "[" + text.substr(input_at, options_at - input_at) + "," +
                                text.substr(options_at + 11, checkpoint_at - options_at - 11) + "]";
    EXPECT_EQ(stated_digest(text), sha256_hex(request));
  }
  // The frozen texts of the three default-omitting options records and a
  // version-1 reading of the first document.
  const std::string cubic = golden(kGoldenDocuments[0]);
  EXPECT_NE(cubic.find(R"("options":{"support_fwhm":12.0,)"), std::string::npos);
  EXPECT_NE(golden(kGoldenDocuments[2]).find(R"("options":{"solver":"matrix_free","linear_tolerance":1e-12,)"
                                             R"("max_linear_iterations":2500,"support_fwhm":12.0,)"),
            std::string::npos);
  EXPECT_NE(golden(kGoldenDocuments[2]).find(R"("checkpoint":{"support_local":true,)"), std::string::npos);
}

TEST(PawleyDocument, VersionOneDocumentsReadWithTheDigestOfTheirRewrite) {
  const std::string text = golden(kGoldenDocuments[0]);
  const std::string first = replaced(text, R"("version":2)", R"("version":1)");
  EXPECT_EQ(encoded(decoded(first)), text);
  const std::string stated = replaced(first, R"("options":{)",
                                      R"("options":{"solver":"dense","linear_tolerance":1e-11,"max_linear_iterations":4000,)");
  EXPECT_EQ(encoded(decoded(stated)), text);
  // Stating the defaults changes neither the document's digest nor the
  // digest of the records as read.
  const WireProject records = parse_document(stated).value();
  EXPECT_EQ(digest(records.input, records.options).value(), stated_digest(text));

  const auto fails = [](const std::string& document) { return message_of(decode_pawley_project(document, kDocumentLimit)); };
  const std::string controls = "version-1 Pawley projects require the original dense controls";
  EXPECT_EQ(fails(replaced(first, R"("options":{)", R"("options":{"solver":"matrix_free",)")), controls);
  EXPECT_EQ(fails(replaced(first, R"("options":{)", R"("options":{"linear_tolerance":1e-12,)")), controls);
  EXPECT_EQ(fails(replaced(first, R"("options":{)", R"("options":{"max_linear_iterations":4001,)")), controls);
  EXPECT_EQ(fails(replaced(first, R"("options":{)", R"("options":{"linear_tolerance":1.0000000000000001e-11,)")),
            controls);
  EXPECT_EQ(fails(replaced(first, R"("checkpoint":{)", R"("checkpoint":{"support_local":true,)")),
            "version-1 checkpoints cannot select support-local optimization");
  EXPECT_EQ(fails(replaced(replaced(first, R"("checkpoint":{)", R"("checkpoint":{"support_local":true,)"),
                           R"("options":{)", R"("options":{"solver":"matrix_free",)")),
            controls);

  // The spectrum document as version 1: its spectrum is reported before its
  // matrix-free solver.
  const std::string spectrum = replaced(golden(kGoldenDocuments[1]), R"("version":2)", R"("version":1)");
  EXPECT_EQ(fails(replaced(spectrum, R"("options":{)", R"("options":{"solver":"matrix_free",)")),
            "version-1 projects cannot contain a fixed spectrum");
  // The matrix-free document as version 1.
  EXPECT_EQ(fails(replaced(golden(kGoldenDocuments[2]), R"("version":2)", R"("version":1)")), controls);
  // In version 2 those controls are accepted.
  EXPECT_EQ(fails(replaced(text, R"("options":{)", R"("options":{"max_linear_iterations":4001,)")),
            "Pawley checkpoint request digest mismatch");  // they are part of the request
}

TEST(PawleyDocument, ReaderChecksInItsOrder) {
  const std::string text = golden(kGoldenDocuments[0]);
  const auto fails = [](std::string_view document, std::uint64_t limit = kDocumentLimit) {
    return message_of(decode_pawley_project(document, limit));
  };
  EXPECT_EQ(fails(text, text.size()), "ok");
  EXPECT_EQ(fails(text + " ", text.size()), "Pawley project byte limit exceeded");
  EXPECT_EQ(fails(std::string(text.size() + 1, '{'), text.size()), "Pawley project byte limit exceeded");
  EXPECT_EQ(fails(""), "EOF while parsing a value at line 1 column 0");
  EXPECT_EQ(fails(replaced(text, R"("version":2)", R"("version":2.0)")),
            "invalid type: floating point `2.0`, expected u32 at line 1 column 43");
  for (const char* version : {R"("version":0)", R"("version":3)"}) {
    EXPECT_EQ(fails(replaced(text, R"("version":2)", version)), "unsupported Pawley project format/version");
  }
  EXPECT_EQ(fails(replaced(text, "velkarinth-pawley", "Velkarinth-Pawley")),
            "unsupported Pawley project format/version");
  // Unsupported formats that do not fit the records fail on their records.
  EXPECT_EQ(fails(R"({"format":"other","version":9})"), "missing field `input` at line 1 column 30");

  const std::string digest_text = stated_digest(text);
  std::string upper = digest_text;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(fails(replaced(text, digest_text, upper)), "Pawley checkpoint request digest mismatch");
  // A stale checkpoint is reported before an invalid phase is decoded.
  const std::string stale = replaced(replaced(text, "[35.0,", "[34.5,"), R"("id":"cubic")", R"("id":"")");
  EXPECT_EQ(fails(stale), "Pawley checkpoint request digest mismatch");
  // Without the checkpoint the phase's own message comes out.
  const std::string without = replaced(stale, text.substr(text.find(R"("checkpoint":{)")), R"("checkpoint":null})");
  EXPECT_EQ(fails(without), "invalid or duplicate phase identity");

  // A bad phase and a bad solver: the phase, since the input decodes first.
  const PawleyProject project = cubic_project();
  PawleyProject plain{project.input, project.options, std::nullopt};
  const std::string unchecked = encoded(plain);
  EXPECT_EQ(fails(replaced(replaced(unchecked, R"("options":{)", R"("options":{"solver":"Dense",)"),
                           R"("id":"cubic")", R"("id":"a/b")")),
            "invalid or duplicate phase identity");
  EXPECT_EQ(fails(replaced(unchecked, R"("options":{)", R"("options":{"solver":"Dense",)")), "unknown Pawley solver");
  EXPECT_EQ(fails(replaced(unchecked, R"("damping":0.001)", R"("damping":0.0)")), "invalid Pawley controls");

  // The writer's checkpoint rules, after everything else: the history and
  // free values are not part of the digest.
  EXPECT_EQ(fails(replaced(text, "[120.5,80.25]", "[10.0,10.0]")), "Pawley accepted history must decrease");
  EXPECT_EQ(fails(replaced(text, "[120.5,80.25]", "[10.0,11.0]")), "Pawley accepted history must decrease");
  EXPECT_EQ(fails(replaced(text, "[120.5,80.25]", "[]")), "invalid Pawley checkpoint");
  EXPECT_EQ(fails(replaced(text, "[120.5,80.25]", "[10.0,-1.0]")), "invalid Pawley checkpoint");
  EXPECT_EQ(fails(replaced(text, R"("damping":0.01})", R"("damping":0.0})")), "invalid Pawley checkpoint");
  EXPECT_EQ(fails(replaced(text, "[120.5,80.25]", "[10.0,0.0]")), "ok");
  const WireProject records = parse_document(text).value();
  const std::size_t free_count = records.checkpoint->free.size();
  const std::string free_text = written(records.checkpoint->free);
  std::string shorter = written(std::vector<double>(records.checkpoint->free.begin() + 1, records.checkpoint->free.end()));
  EXPECT_EQ(fails(replaced(text, R"("free":)" + free_text, R"("free":)" + shorter)),
            "free vector length " + std::to_string(free_count - 1) + " does not match expected length " +
                std::to_string(free_count));
  // Intensities are bounded below by zero.
  std::vector<double> negative = records.checkpoint->free;
  negative[0] = -1.0;
  EXPECT_EQ(fails(replaced(text, R"("free":)" + free_text, R"("free":)" + written(negative))).substr(0, 48),
            "expanded value -150 for pawley_intensity[cubic].");
}

TEST(PawleyDocument, ReaderBuildsPhasesTablesAndConstraints) {
  const PawleyProject project = cubic_project();
  const PawleyInput& input = project.input;
  WireInput records = encode_input(input).value();
  // A phase that gives only its lattice is generated from its domain, and
  // without a parameter table the canonical one is built.
  WireInput lattice_only = records;
  WirePhase& phase = lattice_only.phases[0];
  phase.reflection_ids.clear();
  phase.two_theta_deg.clear();
  phase.intensities.clear();
  phase.hkl.clear();
  lattice_only.parameters.reset();
  const PawleyInput generated = decode_input(lattice_only).value();
  const auto expected = workflows::PawleyPhase::from_domain("cubic", *input.phases[0].lattice).value();
  EXPECT_EQ(generated.phases[0], expected);
  EXPECT_EQ(generated.parameters,
            workflows::pawley_parameters(generated.phases, input.instrument, input.background, false).value());
  // An empty table is a table: PawleyInput decides.
  lattice_only.parameters.emplace();
  EXPECT_EQ(message_of(decode_input(lattice_only)), "Pawley parameter table shape mismatch");

  // Under a fixed spectrum the phase covers every component's reflections.
  WireInput spectrum = lattice_only;
  spectrum.parameters.reset();
  spectrum.fixed_spectrum = std::array{std::vector<double>{kCuKa1, kCuKa2}, std::vector<double>{1.0, 0.5}};
  const auto fixed = model::FixedWavelengthSpectrum::create({kCuKa1, kCuKa2}, {1.0, 0.5}).value();
  EXPECT_EQ(decode_input(spectrum).value().phases[0],
            workflows::PawleyPhase::from_spectrum_domain("cubic", *input.phases[0].lattice, fixed).value());

  // A listed phase keeps its list, and still fails on an invalid lattice.
  WireInput listed = records;
  listed.phases[0].lattice->wavelength_angstrom = 0.0;
  EXPECT_EQ(message_of(decode_input(listed)), "lattice reflection domain is invalid");
  listed = records;
  listed.phases[0].lattice->operations[1].translation[0] = {1, 0};
  EXPECT_EQ(message_of(decode_input(listed)), "symmetry rational denominator must be non-zero");
  listed = records;
  auto& operations = listed.phases[0].lattice->operations;
  operations.erase(std::find_if(operations.begin(), operations.end(), [](const WireOperation& operation) {
    return operation.rotation != crystallography::kUnitRotation;
  }));
  EXPECT_EQ(message_of(decode_input(listed)), "space-group operation set is not closed under composition");

  // Parameters: the bound pair first, then the spec's own checks.
  std::vector<WireSpec> specs = encode_parameters(input.parameters);
  specs[0].lower = 5.0;
  specs[0].upper = 1.0;
  EXPECT_EQ(message_of(decode_parameters(specs)), "parameter bounds must be ordered and must not contain NaN");
  specs[0].lower = 200.0;
  specs[0].upper.reset();
  EXPECT_EQ(message_of(decode_parameters(specs)), "parameter pawley_intensity[cubic]." + input.phases[0].reflection_ids[0] +
                                                      " value 150 lies outside its bounds");
  specs = encode_parameters(input.parameters);
  specs[1] = specs[0];
  EXPECT_EQ(message_of(decode_parameters(specs)).substr(0, 24), "duplicate parameter key ");
  specs[1].key[0] = " pawley";
  EXPECT_EQ(message_of(decode_parameters(specs)), "parameter module must be trimmed, non-empty, and delimiter-safe");

  // Unbounded parameters are written null and read back unbounded.
  const workflows::ParameterSet& unbounded = matrix_free_project().input.parameters;
  EXPECT_TRUE(std::isinf(unbounded.specs()[0].lower()));
  EXPECT_EQ(decode_parameters(encode_parameters(unbounded)).value(), unbounded);

  // Constraints, and a linear term whose coefficient is not finite.
  const PawleyProject constrained = spectrum_project();
  const std::vector<WireConstraint> wire_constraints = encode_constraints(constrained.input.constraints);
  EXPECT_EQ(decode_constraints(wire_constraints).value(), constrained.input.constraints);
  std::vector<WireConstraint> infinite = wire_constraints;
  std::get<WireConstraint::Linear>(infinite[2].value).terms[1].second = std::numeric_limits<double>::infinity();
  EXPECT_EQ(message_of(decode_constraints(infinite)), "constraint values and coefficients must be finite");
  std::vector<WireConstraint> own = wire_constraints;
  std::get<WireConstraint::Affine>(own[1].value).source = std::get<WireConstraint::Affine>(own[1].value).target;
  EXPECT_EQ(message_of(decode_constraints(own)), "constraint target pawley_intensity[F].r1 cannot be its own source");

  // Backgrounds: every kind back to itself, and the constructors' messages.
  EXPECT_EQ(decode_background(encode_background(*constrained.input.background).value()).value(),
            *constrained.input.background);
  WireBackground reversed{WireBackground::Chebyshev{"c", {1.0}, {24.0, 20.0}}};
  EXPECT_EQ(message_of(decode_background(reversed)), "background domain must contain two increasing finite values");
  WireBackground twice{WireBackground::Composite{
      "c", {WireBackground{WireBackground::Polynomial{"p", {1.0}}}, WireBackground{WireBackground::Polynomial{"p", {2.0}}}}}};
  EXPECT_EQ(message_of(decode_background(twice)), "duplicate background component ID \"p\"");
}

TEST(PawleyDocument, WriterRules) {
  PawleyProject project = cubic_project();
  PawleyProject plain{project.input, project.options, std::nullopt};
  const std::string text = encoded(plain);
  EXPECT_EQ(text.substr(text.size() - 20), R"(},"checkpoint":null})");
  EXPECT_EQ(text.find(R"("fixed_spectrum")"), std::string::npos);
  // Stating the controls that the writer leaves out gives the same text.
  EXPECT_EQ(encoded(decoded(replaced(text, R"("options":{)",
                                     R"("options":{"max_linear_iterations":4000,"solver":"dense",)"))),
            text);

  // Options first, then the input.
  PawleyProject invalid = plain;
  invalid.options.damping = -1.0;
  invalid.input.phases[0].id = "";
  EXPECT_EQ(message_of(encode_pawley_project(invalid)), "invalid Pawley controls");
  invalid.options = plain.options;
  EXPECT_EQ(message_of(encode_pawley_project(invalid)), "invalid or duplicate phase identity");

  // An amorphous model has no record: the input's rule speaks first through
  // the writer, the encoder's own refusal below it.
  const auto peak = workflows::AmorphousPeak::create(10.0, 40.0, 3.0).value();
  const auto amorphous = workflows::BackgroundModel(workflows::AmorphousBackground::create("am", {peak}).value());
  EXPECT_EQ(message_of(encode_background(amorphous)), "nonlinear Pawley background is unsupported");
  const auto inside = workflows::BackgroundModel(
      workflows::CompositeBackground::create("c", {*plain.input.background, amorphous}).value());
  EXPECT_EQ(message_of(encode_background(inside)), "nonlinear Pawley background is unsupported");
  PawleyProject nonlinear = plain;
  nonlinear.input.background = inside;
  EXPECT_EQ(message_of(encode_pawley_project(nonlinear)), "Pawley requires a coefficient-invariant background");

  // Composites deeper than a document can hold are refused by the JSON
  // writer, naming where.
  workflows::BackgroundModel deep = *plain.input.background;
  for (int level = 0; level < 64; ++level) {
    deep = workflows::BackgroundModel(workflows::CompositeBackground::create("c", {deep}).value());
  }
  PawleyProject nested = plain;
  nested.input.background = deep;
  nested.input.parameters =
      workflows::pawley_parameters(nested.input.phases, nested.input.instrument, deep, false).value();
  const std::string refused = message_of(encode_pawley_project(nested));
  EXPECT_EQ(refused.substr(0, 95),
            "cannot write JSON nested deeper than 127 levels at input.background.components[0].components[0]");

  // A number without a JSON form is refused by the writer; with a checkpoint
  // a NaN already breaks the request's identity (NaN equals nothing).
  PawleyProject unwritable = project;
  unwritable.input.axial = profiles::AxialGeometry{std::nan(""), 0.01};
  unwritable.checkpoint->input = unwritable.input;
  EXPECT_EQ(message_of(encode_pawley_project(unwritable)), "invalid Pawley checkpoint");
  unwritable.checkpoint.reset();
  EXPECT_EQ(message_of(encode_pawley_project(unwritable)), "cannot write non-finite number at input.axial[0]");

  // The checkpoint rules in their order.
  const auto with = [&](const std::function<void(workflows::CwPawleyCheckpoint&)>& change) {
    PawleyProject changed = project;
    change(*changed.checkpoint);
    return message_of(encode_pawley_project(changed));
  };
  using Checkpoint = workflows::CwPawleyCheckpoint;
  EXPECT_EQ(with([](Checkpoint& c) { c.chi_square_history = {5.0}; }), "ok");
  EXPECT_EQ(with([](Checkpoint& c) { c.chi_square_history = {5.0, 0.0}; }), "ok");
  EXPECT_EQ(with([](Checkpoint& c) { c.chi_square_history = {5.0, 5.0}; }), "Pawley accepted history must decrease");
  EXPECT_EQ(with([](Checkpoint& c) { c.chi_square_history = {5.0, 6.0}; }), "Pawley accepted history must decrease");
  EXPECT_EQ(with([](Checkpoint& c) { c.chi_square_history = {}; }), "invalid Pawley checkpoint");
  EXPECT_EQ(with([](Checkpoint& c) { c.chi_square_history = {5.0, -1.0}; }), "invalid Pawley checkpoint");
  EXPECT_EQ(with([](Checkpoint& c) { c.chi_square_history = {5.0, -0.0}; }), "ok");
  EXPECT_EQ(with([](Checkpoint& c) { c.chi_square_history = {std::nan("")}; }), "invalid Pawley checkpoint");
  EXPECT_EQ(with([](Checkpoint& c) { c.damping = 0.0; }), "invalid Pawley checkpoint");
  EXPECT_EQ(with([](Checkpoint& c) { c.options.tolerance = 1e-8; }), "invalid Pawley checkpoint");
  EXPECT_EQ(with([](Checkpoint& c) { c.input.signed_intensities = true; }), "invalid Pawley checkpoint");
  EXPECT_EQ(with([](Checkpoint& c) { c.free.back() = std::numeric_limits<double>::infinity(); }),
            "invalid Pawley checkpoint");
  const std::size_t free_count = project.checkpoint->free.size();
  EXPECT_EQ(with([](Checkpoint& c) { c.free.pop_back(); }),
            "free vector length " + std::to_string(free_count - 1) + " does not match expected length " +
                std::to_string(free_count));
  EXPECT_EQ(with([](Checkpoint& c) { c.free[0] = -1.0; }).substr(0, 48),
            "expanded value -150 for pawley_intensity[cubic].");
  // A negative damping in the history check comes before the transform.
  EXPECT_EQ(with([](Checkpoint& c) {
              c.free.pop_back();
              c.damping = -1.0;
            }),
            "invalid Pawley checkpoint");
}

TEST(PawleyDocument, DigestCoversExactlyTheRequest) {
  const PawleyProject project = matrix_free_project();
  const WireInput input = encode_input(project.input).value();
  const WireOptions options = encode_options(project.options);
  const std::string request = digest(input, options).value();
  EXPECT_EQ(request.size(), 64u);
  EXPECT_EQ(request.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The same text through the streaming digest and whole.
  json::Writer writer(json::Layout::Compact);
  writer.begin_array();
  write_value(writer, input);
  write_value(writer, options);
  writer.end_array();
  EXPECT_EQ(request, sha256_hex(writer.finish().value()));

  // Only the request: a change of the checkpoint keeps it, a change of any
  // written input or option value changes it.
  PawleyProject other = project;
  other.checkpoint->chi_square_history = {2.0, 1.0};
  other.checkpoint->damping = 3.0;
  EXPECT_EQ(stated_digest(encoded(other)), request);
  WireInput changed = input;
  changed.observed_y->at(0) = std::nextafter(changed.observed_y->at(0), 10.0);
  EXPECT_NE(digest(changed, options).value(), request);
  changed = input;
  changed.mask->at(0) = 0;
  EXPECT_NE(digest(changed, options).value(), request);
  WireOptions tighter = options;
  tighter.tolerance = 1e-10;
  EXPECT_NE(digest(input, tighter).value(), request);
  // Defaults leave the options record, so stating them or not is one request.
  WireOptions defaults = options;
  defaults.solver = "dense";
  defaults.linear_tolerance = 1e-11;
  defaults.max_linear_iterations = 4000;
  WireOptions implicit = defaults;
  EXPECT_EQ(digest(input, defaults).value(), digest(input, implicit).value());
  // A text the writer refuses has no digest.
  WireInput infinite = input;
  infinite.x_deg[3] = std::numeric_limits<double>::infinity();
  EXPECT_EQ(message_of(digest(infinite, options)), "cannot write non-finite number at [0].x_deg[3]");
}

TEST(PawleyDocument, PrepareRefineAndResumeThroughDocumentsBitForBit) {
  // A document that gives only a lattice and no parameter table, completed
  // by the prepare step (read, then written).
  const std::vector<double> x = grid(35.0, 58.0, 0.02);
  const workflows::PawleyOptions options = default_controls();
  WireProject lattice_only{std::string(kDocumentFormat), 2, {}, encode_options(options), std::nullopt};
  {
    const PawleyProject cubic = cubic_project();
    PawleyInput input = cubic.input;
    input.pattern = pattern_of(x, std::vector<double>(x.size(), 1.0));
    lattice_only.input = encode_input(input).value();
    WirePhase& phase = lattice_only.input.phases[0];
    phase.reflection_ids.clear();
    phase.two_theta_deg.clear();
    phase.intensities.clear();
    phase.hkl.clear();
    lattice_only.input.parameters.reset();
  }
  PawleyProject prepared = decoded(encoded(decoded(written(lattice_only))));
  ASSERT_EQ(prepared.input.phases[0].reflection_count(), 2u);  // 110 and 111

  // The caller refines the lattice and W against a pattern at a = 3.004 Å.
  prepared.input.parameters = with_refined(
      prepared.input.parameters, [](const workflows::ParameterKey& key, bool refine) {
        return key.module() == "pawley_lattice" || (key.module() == "pawley_profile" && key.name() == "w_deg2") ||
               refine;
      });
  PawleyInput truth = prepared.input;
  truth.parameters = with_values(truth.parameters, {{key_of("lattice", "cubic", "a_angstrom"), 3.004}});
  const auto calculated =
      workflows::evaluate_pawley_with_storage(truth, packed(truth), false, 100'000'000, 12.0, true).value();
  auto [observed, sigma] = noisy(calculated.calculated_y, 7);
  prepared.input.pattern = pattern_of(x, observed, sigma);
  const std::string request = encoded(prepared);

  const auto refine = [](const PawleyProject& project, std::uint64_t max_iterations) {
    workflows::CwPawleyRuntime runtime = runtime_of(max_iterations);
    return workflows::refine_pawley_with_runtime(project.input, project.options, project.checkpoint, runtime).value();
  };
  const workflows::CwPawleyResult whole = refine(decoded(request), 200);
  ASSERT_GE(whole.checkpoint.chi_square_history.size(), 4u);

  // Two iterations, the refined project written as a document, read back and
  // resumed.
  const PawleyProject start = decoded(request);
  const workflows::CwPawleyResult part = refine(start, 2);
  const std::string refined = encoded(PawleyProject{start.input, start.options, part.checkpoint});
  const workflows::CwPawleyResult resumed = refine(decoded(refined), 200);
  EXPECT_EQ(resumed.termination_reason, whole.termination_reason);
  expect_same_bits(resumed.checkpoint.free, whole.checkpoint.free, "free values");
  expect_same_bits(resumed.checkpoint.chi_square_history, whole.checkpoint.chi_square_history, "history");
  EXPECT_EQ(bits(resumed.checkpoint.damping), bits(whole.checkpoint.damping));
  // The final documents are the same text.
  EXPECT_EQ(encoded(PawleyProject{start.input, start.options, resumed.checkpoint}),
            encoded(PawleyProject{start.input, start.options, whole.checkpoint}));
}

}  // namespace
}  // namespace velkarinth::persistence::pawley
