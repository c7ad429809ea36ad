/*
 * Takes whole projects out to manifest text and archive and back, and checks that values, bytes
 * and array names survive. save and load go the full way; encode_project and decode_project_parts
 * stop at the wire project and the array map, so a test can spoil either before decoding. Cases
 * with two faults fix the order in which decoding objects: limits on the counts, then histograms
 * and phases with their arrays, then the project identifier, and last the rules across records.
 * Saving does not apply all of those last rules, so a saved project may still be refused on
 * loading.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "io/powder/tof_powder_reader.hpp"
#include "io/tof_instrument/gsas_tof_instrument_reader.hpp"
#include "pbso4_rietveld.hpp"
#include "wire_test_support.hpp"

namespace velkarinth::persistence::test {
namespace {

// Names come in the order in which the map is walked. The expected lists are sorted by name, and a
// vector keeps that order in the comparison.
std::vector<std::string> names_of(const ArrayMap& arrays) {
  std::vector<std::string> names;
  for (const auto& [name, data] : arrays) names.push_back(name);
  return names;
}

TEST(ProjectCodec, SavesAndLoadsEveryRecordKind) {
  const model::ProjectRecord project = sample_project();
  ASSERT_TRUE(project.validate());
  const auto encoded = wire::encode_project(project);
  ASSERT_TRUE(encoded) << encoded.error().message();
  // Optional columns without values write no array: cu2 has only positions and a background.
  // Likewise corundum has its two offset arrays and si has none.
  EXPECT_EQ(names_of(encoded->arrays),
            (std::vector<std::string>{
                "histogram.cu1.background_y", "histogram.cu1.mask", "histogram.cu1.observed_y",
                "histogram.cu1.uncertainty", "histogram.cu1.x_deg", "histogram.cu2.background_y",
                "histogram.cu2.x_deg", "phase.corundum.anisotropic_mask", "phase.corundum.fractional_xyz",
                "phase.corundum.hkl", "phase.corundum.multiplicity", "phase.corundum.occupancy",
                "phase.corundum.scattering_imag_offset", "phase.corundum.scattering_real_offset",
                "phase.corundum.u_aniso_cif_angstrom2", "phase.corundum.u_iso_angstrom2", "phase.si.anisotropic_mask",
                "phase.si.fractional_xyz", "phase.si.hkl", "phase.si.multiplicity", "phase.si.occupancy",
                "phase.si.u_aniso_cif_angstrom2", "phase.si.u_iso_angstrom2", "tof_histogram.bank2.background_y",
                "tof_histogram.bank2.observed_y", "tof_histogram.bank2.tof_us", "tof_histogram.bank2.uncertainty"}));
  const auto saved = save(project);
  ASSERT_TRUE(saved) << saved.error();
  const auto loaded = load(*saved);
  ASSERT_TRUE(loaded) << loaded.error();
  expect_same_project(project, *loaded);
  // Writing what was loaded gives the same bytes.
  const auto again = save(*loaded);
  ASSERT_TRUE(again);
  // Equal bytes mean that the output depends on the records alone: nothing such as a time stamp or
  // a change of order enters the manifest or the archive.
  EXPECT_EQ(again->manifest, saved->manifest);
  EXPECT_EQ(again->archive, saved->archive);
}

TEST(ProjectCodec, ExtremeValuesSurvive) {
  model::ProjectRecord project = sample_project();
  // The smallest positive double. Its neighbours are 0 and twice its value, so an inexact step
  // through text would show at once.
  constexpr double kDenormal = 5e-324;
  auto spectrum = *model::FixedWavelengthSpectrum::create({1.54, 1.55}, {1.0, 0.5});
  engine::PositionCorrection position;
  position.zero_shift_deg = -0.0;
  position.debye_scherrer = engine::DebyeScherrerDisplacement{kDenormal, -0.0, 250.0};
  project.histograms[0].experiment = *model::ExperimentRecord::create(
      {1.54, -0.0, kDenormal, 0.0, -kDenormal, 0.0},
      model::Radiation::fixed_spectrum(model::RadiationProbe::neutron, spectrum),
      profiles::AxialGeometry{-0.0, kDenormal}, position);
  project.histograms[0].pattern =
      *model::PatternRecord::create({-0.0, kDenormal, 1.0}, std::vector{-0.0, -kDenormal, 0.0}, std::nullopt,
                                    std::nullopt, std::vector{-0.0, 0.0, -0.0});
  project.phases[1].definition.scale = kDenormal;
  // Doubles between 64 and 128 are 2^-46 apart, and 64 epsilon is 2^-46, so this is the double
  // just below 90. Writing too few digits would bring back 90.0.
  project.phases[1].definition.cell.alpha_deg = 90.0 - std::numeric_limits<double>::epsilon() * 64;
  project.phases[1].definition.u_iso_angstrom2 = {-0.0, kDenormal};
  project.phases[1].definition.correction_model =
      crystallography::IntegratedIntensityCorrectionModel::bragg_brentano_polarized_lp(-0.0, -kDenormal);
  const auto saved = save(project);
  ASSERT_TRUE(saved) << saved.error();
  const auto loaded = load(*saved);
  ASSERT_TRUE(loaded) << loaded.error();
  expect_same_project(project, *loaded);
  // -0.0 == 0.0 is true, so equality alone would not notice a lost sign; comparing the bits does.
  EXPECT_EQ(bits(loaded->histograms[0].experiment.axial_geometry()->sample_over_radius), bits(-0.0));
  // The spectrum stays in the manifest and not among the arrays, and the line break after the
  // bracket shows that the manifest is written over several lines.
  EXPECT_NE(saved->manifest.find("\"relative_intensities\": [\n"), std::string::npos);
}

TEST(ProjectCodec, EmptyProject) {
  const model::ProjectRecord project{id("p"), 0, "Empty", {}, {}, {}, {}};
  const auto encoded = wire::encode_project(project);
  ASSERT_TRUE(encoded);
  EXPECT_TRUE(encoded->arrays.empty());
  // Lists without records are written as [] and not left out, the optional tof_histograms among
  // them.
  EXPECT_EQ(*write_json(encoded->project),
            R"({"project_id":"p","revision":0,"name":"Empty","histograms":[],"tof_histograms":[],"phases":[],)"
            R"("metadata":{}})");
  ArrayMap none;
  const auto decoded = wire::decode_project_parts(encoded->project, none, kLimits);
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, project);
}

// Identifiers of letters, digits, '.', '-' and '_', with the pairs that look
// alike ("a" beside "a.x_deg", "a.hkl" beside "a"): the names of every kind of
// record stay apart.
TEST(ProjectCodec, ArrayNamesNeverCollide) {
  constexpr std::string_view kAlphabet = "ab.-_x0";
  const std::vector<std::string> suffixes = {"x_deg", "tof_us", "hkl", "mask", "observed_y", "background_y"};
  // With a fixed seed and % instead of a standard distribution, whose values may differ between
  // libraries, each run builds the same identifiers.
  std::mt19937_64 random(20240611);
  for (int round = 0; round < 40; ++round) {
    std::set<std::string> ids = {"a", "a.x_deg", "a.hkl", "a.tof_us"};
    // The set drops repeats, so the loop counts distinct identifiers: the four fixed ones and
    // eight random ones.
    while (ids.size() < 12) {
      std::string text(1 + random() % 6, 'a');
      for (char& c : text) c = kAlphabet[random() % kAlphabet.size()];
      // About a third of the identifiers end like an array name, the case most likely to collide:
      // histogram "a.x_deg" writes histogram.a.x_deg.x_deg beside the histogram.a.x_deg of "a".
      if (random() % 3 == 0) text += "." + suffixes[random() % suffixes.size()];
      ids.insert(text);
    }
    model::ProjectRecord project{id("p"), 0, "Names", {}, {}, {}, {}};
    std::size_t expected_arrays = 0;
    for (const std::string& text : ids) {
      // One identifier serves a CW histogram, a TOF histogram and a phase at once, so only the
      // prefix of the kind keeps their arrays apart. A histogram ID shared in this way is refused
      // on loading, so the project is encoded here but not decoded.
      project.histograms.push_back({id(text), "h", lab_experiment(),
                                    *model::PatternRecord::create({1.0, 2.0}, std::vector{1.0, 2.0},
                                                                  std::vector{1.0, 1.0}, model::PatternMask{1, 1}),
                                    {}});
      project.tof_histograms.push_back({id(text), "t", *model::TofExperimentRecord::create(powgen_like_instrument()),
                                        *model::TofPatternRecord::create({1.0, 2.0}, std::vector{1.0, 2.0}), {}});
      project.phases.push_back({id(text), "p", corundum_like(), {}});
      // Five arrays for the CW pattern (positions, observed, uncertainty, mask, background), three
      // for the TOF pattern without uncertainty and mask, and nine for corundum. Backgrounds count
      // although none is passed to create. Twelve identifiers make 204 arrays; fewer would mean
      // that two names had met.
      expected_arrays += 5 + 3 + 9;
    }
    const auto encoded = wire::encode_project(project);
    ASSERT_TRUE(encoded) << encoded.error().message();
    EXPECT_EQ(encoded->arrays.size(), expected_arrays);
    for (const auto& [name, data] : encoded->arrays) EXPECT_TRUE(is_valid_array_name(name)) << name;
  }
}

TEST(ProjectCodec, TwoRecordsOfOneKindWithOneIdentifierCannotBeSaved) {
  model::ProjectRecord project = sample_project();
  // phases[0] already is si. The refusal names hkl, the first of the phase's arrays to meet its
  // double.
  project.phases[1].phase_id = id("si");
  EXPECT_EQ(failure(wire::encode_project(project)), "duplicate wire array name \"phase.si.hkl\"");
  project = sample_project();
  project.histograms[1].histogram_id = id("cu1");
  EXPECT_EQ(failure(wire::encode_project(project)), "duplicate wire array name \"histogram.cu1.x_deg\"");
  // CW and TOF names differ by their kind; validation refuses the shared ID
  // on loading.
  project = sample_project();
  project.tof_histograms[0].histogram_id = id("cu1");
  const auto saved = save(project);
  ASSERT_TRUE(saved);
  EXPECT_EQ(load(*saved).error(), "duplicate histogram ID cu1");
}

TEST(ProjectCodec, NonFiniteValuesAreRefusedWithTheirPath) {
  model::ProjectRecord project = sample_project();
  // Numbers kept in the JSON are reported with their full path, values in an array only as an
  // array error. One parameter is non-finite at a time, so the path must point to exactly that
  // one.
  project.phases[0].definition.correction_model =
      crystallography::IntegratedIntensityCorrectionModel::bragg_brentano_polarized_lp(1.54, std::nan(""));
  EXPECT_EQ(save(project).error(),
            "cannot write non-finite number at project.phases[0].definition.correction_model.polarization");
  project.phases[0].definition.correction_model =
      crystallography::IntegratedIntensityCorrectionModel::bragg_brentano_unpolarized_lp(
          std::numeric_limits<double>::infinity());
  EXPECT_EQ(save(project).error(),
            "cannot write non-finite number at project.phases[0].definition.correction_model.wavelength_angstrom");
  // A new sample, since phases[0] still holds the infinity and could be refused for it.
  project = sample_project();
  project.phases[1].definition.occupancy[1] = std::nan("");
  EXPECT_EQ(save(project).error(), "float array contains a non-finite value");
}

// A project of `cw` CW and `tof` TOF histograms and `phases` phases.
model::ProjectRecord project_of(std::size_t cw, std::size_t tof, std::size_t phases) {
  const model::ProjectRecord sample = sample_project();
  model::ProjectRecord project{id("p"), 1, "Counts", {}, {}, {}, {}};
  for (std::size_t i = 0; i < cw; ++i) {
    project.histograms.push_back(sample.histograms[0]);
    project.histograms.back().histogram_id = id("cw" + std::to_string(i));
    // The copied histogram refers to phases of the sample, which this project does not contain
    // under those identifiers; a leftover reference would be refused as an unknown phase.
    project.histograms.back().phase_ids.clear();
  }
  for (std::size_t i = 0; i < tof; ++i) {
    project.tof_histograms.push_back(sample.tof_histograms[0]);
    project.tof_histograms.back().histogram_id = id("tof" + std::to_string(i));
    project.tof_histograms.back().phase_ids.clear();
  }
  for (std::size_t i = 0; i < phases; ++i) {
    project.phases.push_back(sample.phases[0]);
    project.phases.back().phase_id = id("phase" + std::to_string(i));
  }
  return project;
}

// Encodes, removes one array if asked, decodes, and gives "loaded" or the message of the failure.
// An empty drop_array removes nothing.
std::string decode_with(const model::ProjectRecord& project, const ProjectReadLimits& limits,
                        std::string_view drop_array = {}) {
  auto encoded = wire::encode_project(project);
  if (!encoded) return encoded.error().message();
  if (!drop_array.empty()) encoded->arrays.erase(std::string(drop_array));
  // Counted after the removal, so that a smaller number later can only mean that decoding took
  // arrays.
  const std::size_t before = encoded->arrays.size();
  const auto decoded = wire::decode_project_parts(std::move(encoded->project), encoded->arrays, limits);
  if (decoded) return "loaded";
  // The limits are checked before any array is taken.
  if (decoded.error().kind() == PersistenceError::Kind::LimitExceeded && encoded->arrays.size() != before) {
    return "arrays were taken";
  }
  return decoded.error().message();
}

// CW and TOF histograms share one limit: 3 + 2 = 5 is allowed, 3 + 3 = 6 is not, nor are six of
// one kind. Where a limit is exceeded and an array is missing as well, the limit is reported.
TEST(ProjectCodec, LimitsComeFirst) {
  ProjectReadLimits limits = kLimits;
  limits.max_histograms = 5;
  limits.max_phases = 2;
  EXPECT_EQ(decode_with(project_of(3, 2, 2), limits), "loaded");
  EXPECT_EQ(decode_with(project_of(3, 3, 2), limits), "project exceeds max_histograms");
  EXPECT_EQ(decode_with(project_of(6, 0, 0), limits), "project exceeds max_histograms");
  EXPECT_EQ(decode_with(project_of(0, 6, 0), limits), "project exceeds max_histograms");
  EXPECT_EQ(decode_with(project_of(3, 3, 2), limits, "histogram.cw0.x_deg"), "project exceeds max_histograms");
  EXPECT_EQ(decode_with(project_of(3, 2, 3), limits, "phase.phase0.hkl"), "project exceeds max_phases");
  EXPECT_EQ(decode_with(project_of(3, 2, 3), limits), "project exceeds max_phases");
  // Within the limits the same kind of removal is noticed, which shows that a dropped array does
  // matter once the counts pass.
  EXPECT_EQ(decode_with(project_of(3, 2, 2), limits, "tof_histogram.tof1.tof_us"),
            "referenced array \"tof_histogram.tof1.tof_us\" is missing");
  // No arrays at all, and still the kind is LimitExceeded: the counts in the wire project are
  // enough for the refusal.
  ArrayMap none;
  const auto refused = wire::decode_project_parts(wire::encode_project(project_of(3, 3, 0))->project, none, limits);
  EXPECT_EQ(refused.error().kind(), PersistenceError::Kind::LimitExceeded);
}

TEST(ProjectCodec, FailuresInOrder) {
  const auto decode = [](const wire::EncodedProject& encoded, auto change) {
    // Works on copies, so encoded stays whole for the next case although decoding moves the record
    // and takes arrays out of the map.
    wire::WireProject wire = encoded.project;
    ArrayMap arrays = encoded.arrays;
    change(wire, arrays);
    const auto decoded = wire::decode_project_parts(std::move(wire), arrays, kLimits);
    return decoded ? std::string("loaded") : decoded.error().message();
  };
  const auto encoded = *wire::encode_project(sample_project());
  // The project ID is tested after every histogram and phase.
  EXPECT_EQ(decode(encoded,
                   [](wire::WireProject& w, ArrayMap& a) {
                     w.project_id = std::string(129, 'p');
                     a.erase("phase.corundum.occupancy");
                   }),
            "referenced array \"phase.corundum.occupancy\" is missing");
  EXPECT_EQ(decode(encoded, [](wire::WireProject& w, ArrayMap&) { w.project_id = "a b"; }),
            "invalid stable record ID \"a b\"");
  // A missing array comes before an invalid histogram ID.
  EXPECT_EQ(decode(encoded,
                   [](wire::WireProject& w, ArrayMap& a) {
                     w.histograms[1].histogram_id = "";
                     a.erase("histogram.cu2.background_y");
                   }),
            "referenced array \"histogram.cu2.background_y\" is missing");
  // An identifier in phase_ids must be well formed by itself; whether such a phase exists is a
  // separate question, asked later.
  EXPECT_EQ(decode(encoded, [](wire::WireProject& w, ArrayMap&) { w.histograms[0].phase_ids[1] = "al 2o3"; }),
            "invalid stable record ID \"al 2o3\"");
  // The rules across records come last.
  EXPECT_EQ(decode(encoded,
                   [](wire::WireProject& w, ArrayMap&) {
                     // quartz is a well-formed identifier, but no phase has it. The blank metadata
                     // key is wrong as well and is examined later.
                     w.histograms[0].phase_ids[1] = "quartz";
                     w.metadata[" "] = "x";
                   }),
            "histogram cu1 references unknown phase quartz");
  // Blank counts as empty: a tab for a metadata key, a space for the project name. A phase, by
  // contrast, may have an empty name.
  EXPECT_EQ(decode(encoded, [](wire::WireProject& w, ArrayMap&) { w.metadata["\t"] = "x"; }),
            "metadata keys must not be empty");
  EXPECT_EQ(decode(encoded, [](wire::WireProject& w, ArrayMap&) { w.name = " "; }), "project label must not be empty");
  // Arrays nobody references stay in the map.
  wire::WireProject wire = encoded.project;
  ArrayMap arrays = encoded.arrays;
  // A name that no record of the project refers to. It must be the only one left, since decoding
  // takes what is referenced and leaves the rest to the caller.
  arrays.emplace("rietveld.fit1.history", *ArrayData::f64({1.0}, {1}));
  ASSERT_TRUE(wire::decode_project_parts(std::move(wire), arrays, kLimits));
  EXPECT_EQ(names_of(arrays), std::vector<std::string>{"rietveld.fit1.history"});
}

std::string read_project(std::string_view text) {
  const auto read = read_json<wire::WireProject>(text);
  return read ? std::string("read") : read.error();
}

TEST(ProjectCodec, ProjectRecordInJson) {
  // No braces, so that a case can add a key. tof_histograms is left out and reads as an empty
  // list; 18446744073709551615 is 2^64 - 1, the largest revision. The repeated metadata key keeps
  // the last value, whereas the table below shows that a repeated field of the record is an error.
  const std::string body = R"("project_id": "p", "revision": 18446744073709551615, "name": "n", "histograms": [],)"
                           R"( "phases": [], "metadata": {"k": "1", "k": "2"})";
  const auto read = read_json<wire::WireProject>("{" + body + "}");
  ASSERT_TRUE(read) << read.error();
  EXPECT_TRUE(read->tof_histograms.empty());
  EXPECT_EQ(read->revision, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(read->metadata.at("k"), "2");
  // As a list the record needs all seven fields in order, tof_histograms included; six are refused
  // below.
  EXPECT_EQ(read_project(R"(["p", 1, "n", [], [], [], {}])"), "read");
  // tof_histograms may be absent but not null. Unknown and repeated keys are refused where they
  // are met, before missing fields are looked for.
  const struct {
    std::string text;
    const char* message;
  } cases[] = {
      {"{" + body + R"(, "tof_histograms": null})",
       "invalid type: null, expected a sequence at line 1 column 155"},
      {R"({"project_id": "p", "revision": -1})", "invalid value: integer `-1`, expected usize at line 1 column 34"},
      {R"({"project_id": "p", "revision": 1.5})",
       "invalid type: floating point `1.5`, expected usize at line 1 column 35"},
      {R"({"project_id": "p", "revision": 1, "name": "n", "histograms": []})",
       "missing field `phases` at line 1 column 65"},
      {R"({"project_id": "p", "labels": 1})",
       "unknown field `labels`, expected one of `project_id`, `revision`, `name`, `histograms`, `tof_histograms`, "
       "`phases`, `metadata` at line 1 column 28"},
      {R"({"project_id": "p", "project_id": "q"})", "duplicate field `project_id` at line 1 column 32"},
      {R"({"project_id": "p", "metadata": {"k": 1}})",
       "invalid type: integer `1`, expected a string at line 1 column 39"},
      {R"(["p", 1, "n", [], [], []])",
       "invalid length 6, expected struct WireProject with 7 elements at line 1 column 25"},
      {R"("p")", "invalid type: string \"p\", expected struct WireProject at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_project(c.text), c.message) << c.text;
}

// The lead sulfate X-ray pattern with Cu Kα1/Kα2 and the phase of its CIF
// (as the Rietveld tests read them), and POWGEN bank 2 of the LaB6
// calibration with its instrument file.
TEST(ProjectCodec, PublishedFilesRoundTripBitForBit) {
  const std::filesystem::path powgen = std::filesystem::path(VELKARINTH_DATASETS_DIR) / "powgen-lab6-tof-calibration";
  // The datasets are optional: without them the test counts as skipped, so a run without failures
  // does not prove that this round trip took place.
  if (!workflows::pbso4::datasets_present() || !std::filesystem::exists(powgen / "PG3_17541.gsa") ||
      !std::filesystem::exists(powgen / "PGHR_60-2015A.prm")) {
    GTEST_SKIP() << "the PbSO4 and POWGEN dataset files are absent";
  }
  auto xray = workflows::pbso4::xray_input();
  ASSERT_TRUE(xray) << xray.error();
  auto tof = io::read_tof_powder_file_as(powgen / "PG3_17541.gsa", io::TofPowderFormat::Auto, 2,
                                         std::uint64_t{64} << 20, 5'000'000);
  ASSERT_TRUE(tof) << tof.error().message();
  // Pattern and instrument must belong to the same bank, hence the 2 in both calls.
  auto bank = io::read_gsas_tof_instrument_file(powgen / "PGHR_60-2015A.prm", 2, std::uint64_t{4} << 20);
  ASSERT_TRUE(bank) << bank.error().message();
  engine::StructuralPhaseDefinition pbso4 = xray->phases[0].definition();
  ASSERT_GT(pbso4.hkl.size(), 300u);

  // Written by hand with three reflections and two sites, so each list per reflection has three
  // entries and each list per site two. Offsets are given, one list being all zeros, and both
  // offset arrays are written, while the lead sulfate phase has none. The correction uses the
  // bank's angle, so two_theta_deg must be set.
  engine::StructuralPhaseDefinition lab6{
      .cell = {4.156826, 4.156826, 4.156826, 90.0, 90.0, 90.0},
      .space_group = crystallography::space_group_by_number(221)->space_group,
      .hkl = {{1, 0, 0}, {1, 1, 0}, {1, 1, 1}},
      .multiplicity = {6, 12, 8},
      .fractional_xyz = {{0.0, 0.0, 0.0}, {0.1975, 0.5, 0.5}},
      .occupancy = {1.0, 1.0},
      .u_iso_angstrom2 = {0.0035, 0.004},
      .anisotropic_mask = {false, false},
      .u_aniso_cif_angstrom2 = {{}, {}},
      .scattering_species = {"La", "B"},
      .scattering_real_offset = {0.0, -0.21},
      .scattering_imag_offset = {0.0, 0.0},
      .scale = 1.0,
      .coordinate_tolerance = 1e-4,
      .scattering_model = engine::ScatteringModel::neutron_nuclear,
      .correction_model =
          crystallography::IntegratedIntensityCorrectionModel::time_of_flight_neutron_lorentz(*bank->two_theta_deg),
  };

  // The measured pattern with the first ten points masked out.
  const model::PatternRecord& measured = xray->pattern;
  model::PatternMask mask(measured.sample_count(), 1);
  std::fill_n(mask.begin(), 10, 0);
  // The pattern is created anew because the mask is given at creation. No background is passed,
  // yet background_y appears among the names below.
  auto cw_pattern =
      *model::PatternRecord::create(measured.x_deg(), measured.observed_y(), measured.uncertainty(), mask);
  auto experiment = *model::ExperimentRecord::create(
      xray->instrument, model::Radiation::fixed_spectrum(model::RadiationProbe::xray, *xray->fixed_spectrum),
      xray->axial_geometry, xray->position_correction);
  model::ProjectRecord project{id("pbso4-and-lab6"), 7, "PbSO4 and the POWGEN calibration", {}, {}, {}, {}};
  project.metadata["source"] = "GSAS-II tutorial; POWGEN 2015A calibration";
  // pbso4 is moved from here, so the expected shape of its hkl array is later taken from
  // project.phases[0].
  project.phases.push_back(
      {id("PbSO4"), "PbSO4", std::move(pbso4), {*model::ProviderRequirement::create("size", "1")}});
  project.phases.push_back({id("LaB6"), "LaB6 SRM 660", std::move(lab6), {}});
  project.histograms.push_back(
      {id("PBSO4.XRA"), "Cu X-ray", std::move(experiment), std::move(cw_pattern), {id("PbSO4")}});
  project.tof_histograms.push_back({id("PG3_17541.bank2"), "POWGEN bank 2",
                                    *model::TofExperimentRecord::create(bank->instrument), tof->pattern,
                                    {id("LaB6")}});
  ASSERT_TRUE(project.validate());

  const auto saved = save(project);
  ASSERT_TRUE(saved) << saved.error();
  // Read from the saved text and not from the encoder, so the names, shapes and dtypes checked are
  // those a reader of the project will see.
  const auto manifest = read_json<Manifest>(saved->manifest);
  ASSERT_TRUE(manifest);
  std::vector<std::string> names;
  for (const auto& [name, descriptor] : manifest->arrays) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "histogram.PBSO4.XRA.background_y", "histogram.PBSO4.XRA.mask",
                       "histogram.PBSO4.XRA.observed_y", "histogram.PBSO4.XRA.uncertainty",
                       "histogram.PBSO4.XRA.x_deg", "phase.LaB6.anisotropic_mask", "phase.LaB6.fractional_xyz",
                       "phase.LaB6.hkl", "phase.LaB6.multiplicity", "phase.LaB6.occupancy",
                       "phase.LaB6.scattering_imag_offset", "phase.LaB6.scattering_real_offset",
                       "phase.LaB6.u_aniso_cif_angstrom2", "phase.LaB6.u_iso_angstrom2", "phase.PbSO4.anisotropic_mask",
                       "phase.PbSO4.fractional_xyz", "phase.PbSO4.hkl", "phase.PbSO4.multiplicity",
                       "phase.PbSO4.occupancy", "phase.PbSO4.u_aniso_cif_angstrom2", "phase.PbSO4.u_iso_angstrom2",
                       "tof_histogram.PG3_17541.bank2.background_y", "tof_histogram.PG3_17541.bank2.mask",
                       "tof_histogram.PG3_17541.bank2.observed_y",
                       "tof_histogram.PG3_17541.bank2.tof_us", "tof_histogram.PG3_17541.bank2.uncertainty"}));
  EXPECT_EQ(manifest->arrays.at("phase.PbSO4.hkl").shape,
            (std::vector<std::uint64_t>{project.phases[0].definition.hkl.size(), 3}));
  EXPECT_EQ(manifest->arrays.at("phase.PbSO4.hkl").dtype, "int32");
  EXPECT_EQ(manifest->arrays.at("phase.PbSO4.multiplicity").dtype, "uint64");
  EXPECT_EQ(manifest->arrays.at("histogram.PBSO4.XRA.mask").dtype, "bool");

  const auto loaded = load(*saved);
  ASSERT_TRUE(loaded) << loaded.error();
  expect_same_project(project, *loaded);
  EXPECT_EQ(*loaded, project);
  // Saves the same project a second time, where SavesAndLoadsEveryRecordKind saves the loaded one;
  // both must give equal bytes.
  const auto second = save(project);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->manifest, saved->manifest);
  EXPECT_EQ(second->archive, saved->archive);
}

}  // namespace
}  // namespace velkarinth::persistence::test
