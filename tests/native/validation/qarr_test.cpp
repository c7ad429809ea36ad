// The QARR validations: the instrument parameter file, the CIF phases, the
// report on hand-made stage results (NumPy gave the reference fractions and
// propagated uncertainties) and the run on the published sample 1g.
#include "validation/qarr.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "io/text_scan.hpp"
#include "model/record_id.hpp"
#include "validation_test_support.hpp"
#include "workflows/sample_physics/sample_physics_model.hpp"

namespace velkarinth::validation {
namespace {

using test::datasets_dir;
using test::find_check;
using workflows::RietveldGeneralRefinementResult;
using workflows::TerminationReason;

// Gives the read's error message, or "ok", so that the table of cases below can hold plain
// strings.
std::string failure(const std::expected<QarrInstrumentFile, QarrValidationError>& read) {
  return read ? "ok" : read.error().message();
}

// Base text for the instrument cases, which vary it through instrument_with. The spelling "Y:0.0"
// followed by a newline matters, because MissingKeys searches for exactly that text and erases it.
const std::string kStoredInstrument =
    "#GSAS-II instrument parameter file; do not add/delete items!\nType:PXC\nBank:1.0\nLam1:1.54051\n"
    "Lam2:1.54433\nZero:0.0\nPolariz.:0.7\nAzimuth:0.0\nI(L2)/I(L1):0.5\nU:2.0\nV:-2.0\nW:5.0\nX:0.0\n"
    "Y:0.0\nZ:0.0\nSH/L:0.002\nSource:CuKa\n";

// The stored file with line `key:...` replaced by `lines` (removed when empty).
std::string instrument_with(std::string_view key, std::string_view lines) {
  std::string out;
  for (const std::string_view line : io::split_lines(kStoredInstrument)) {
    // The colon is part of the match, so "X" finds the line "X:0.0" and a key that merely begins
    // another key does not match it.
    if (line.starts_with(std::string(key) + ":")) {
      // The replacement goes in as given, so it has to bring its own newline. It may hold several
      // lines, which is how duplicates are made.
      out += lines;
    } else {
      out += std::string(line) + "\n";
    }
  }
  return out;
}

TEST(QarrInstrument, ReadsTheTenKeys) {
  const auto stored = read_instrument(kStoredInstrument);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->lam1, 1.54051);
  EXPECT_EQ(stored->lam2, 1.54433);
  EXPECT_EQ(stored->intensity_ratio, 0.5);
  EXPECT_EQ(stored->polarization, 0.7);
  const profiles::ConstantWavelengthInstrument instrument = stored->instrument();
  EXPECT_EQ(instrument.wavelength_angstrom, 1.54051);
  // U, V and W are divided by 10^4 on the way to the instrument, so 2.0 becomes 2.0e-4 and 5.0
  // becomes 5.0e-4.
  EXPECT_DOUBLE_EQ(instrument.u_deg2, 2.0e-4);
  EXPECT_DOUBLE_EQ(instrument.v_deg2, -2.0e-4);
  EXPECT_DOUBLE_EQ(instrument.w_deg2, 5.0e-4);
  EXPECT_EQ(instrument.x_width_deg, 0.0);
  EXPECT_EQ(instrument.y_width_deg, 0.0);
  // SH/L is shared equally between sample and detector: 0.002 gives 0.001 for each.
  EXPECT_EQ(stored->axial_geometry().sample_over_radius, 0.001);
  EXPECT_EQ(stored->axial_geometry().detector_over_radius, 0.001);

  // The same text with CRLF line ends has to give identical values, so the comparisons that follow
  // are exact.
  std::string crlf;
  for (const char c : kStoredInstrument) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const auto windows = read_instrument(crlf);
  ASSERT_TRUE(windows);
  EXPECT_EQ(windows->instrument().u_deg2, instrument.u_deg2);
  EXPECT_EQ(windows->instrument().w_deg2, instrument.w_deg2);
  EXPECT_EQ(windows->lam2, stored->lam2);
  EXPECT_EQ(windows->axial_geometry(), stored->axial_geometry());

  // The stored X is zero and would hide its scale factor. With 1.0 the division by 100 shows as
  // 0.01.
  const auto x = read_instrument(instrument_with("X", "X:1.0\n"));
  ASSERT_TRUE(x);
  EXPECT_DOUBLE_EQ(x->instrument().x_width_deg, 0.01);
  // A line whose value cannot be read does not end the search: the later W:5.0 is still found.
  const auto w = read_instrument(instrument_with("W", "W:abc\nW:5.0\n"));
  ASSERT_TRUE(w);
  EXPECT_DOUBLE_EQ(w->instrument().w_deg2, 5.0e-4);
  // Of two readable lines the first one counts, so U is 3.0 and not 2.0.
  const auto first = read_instrument(instrument_with("U", "U:3.0\nU:2.0\n"));
  ASSERT_TRUE(first);
  EXPECT_DOUBLE_EQ(first->instrument().u_deg2, 3.0e-4);
}

TEST(QarrInstrument, MissingKeys) {
  struct Case {
    std::string text;
    std::string message;
  };
  // With SH/L taken out, the cases can put it back as the last line and vary how the text ends. A
  // lone carriage return stays in the value and spoils it, while CRLF or no line end at all is
  // accepted.
  const std::string without_sh_l = instrument_with("SH/L", "");
  std::string without_x_and_y = instrument_with("X", "");
  // Six characters are the whole Y line with its newline. With X and Y both gone the message names
  // X, so keys are reported in a fixed order and the first missing one wins.
  without_x_and_y.erase(without_x_and_y.find("Y:0.0\n"), 6);
  // Keys match exactly, with regard to case and without a space before the colon. Values may not
  // carry spaces, a second colon, a hex prefix or nan, but a plus sign, an exponent or a missing
  // leading zero is fine. The last case lacks other keys too, yet reports the encoding, so that is
  // checked first.
  const Case cases[] = {
      {without_sh_l + "SH/L:0.002\r", "QARR instrument is missing SH/L"},
      {without_sh_l + "SH/L:0.002\r\n", "ok"},
      {without_sh_l + "SH/L:0.002", "ok"},
      {"Lam1 :1.5405\nlam1:1.5405\n", "QARR instrument is missing Lam1"},
      {instrument_with("Lam1", "Lam1 :1.5405\nlam1:1.5405\n"), "QARR instrument is missing Lam1"},
      {instrument_with("Y", "Y:0:1\n"), "QARR instrument is missing Y"},
      {instrument_with("Y", "Y: 0.0\n"), "QARR instrument is missing Y"},
      {instrument_with("Y", "Y:0.0 \n"), "QARR instrument is missing Y"},
      {instrument_with("Y", "Y:0x1\n"), "QARR instrument is missing Y"},
      {instrument_with("Y", "Y:nan\n"), "QARR instrument is missing Y"},
      {instrument_with("Y", "Y:+1e-2\n"), "ok"},
      {instrument_with("Y", "Y:.5\n"), "ok"},
      {instrument_with("X", ""), "QARR instrument is missing X"},
      {without_x_and_y, "QARR instrument is missing X"},
      {"", "QARR instrument is missing Lam1"},
      {instrument_with("I(L2)/I(L1)", ""), "QARR instrument is missing I(L2)/I(L1)"},
      {std::string("Lam1:1.5\xff\n"), "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure(read_instrument(c.text)), c.message) << c.text;
}

// A cubic P m -3 m structure "data_{name}" with the given atom-site rows
// (label, type, x, y, z) and optional extra CIF text.
std::string cubic_cif(double a, std::string_view rows, std::string_view extra = "") {
  // The edge fills all three lengths. The loop has no U_iso column, so these sites depend on the
  // default displacement, and the rows have to end in a newline before any extra text.
  return fmt::format(
      "data_test\n_cell_length_a {0}\n_cell_length_b {0}\n_cell_length_c {0}\n_cell_angle_alpha 90\n"
      "_cell_angle_beta 90\n_cell_angle_gamma 90\n_space_group_IT_number 221\nloop_\n_atom_site_label\n"
      "_atom_site_type_symbol\n_atom_site_fract_x\n_atom_site_fract_y\n_atom_site_fract_z\n{1}{2}",
      a, rows, extra);
}

std::vector<double> grid_of(std::size_t count, double first_fiftieth) {
  std::vector<double> grid;
  // Counting in fiftieths of a degree gives each point a single rounded division, with no error
  // building up from added steps of 0.02. From 250, 7251 points run from 5.0 to (250 + 7250) / 50
  // = 150.0.
  for (std::size_t i = 0; i < count; ++i) grid.push_back((first_fiftieth + static_cast<double>(i)) / 50.0);
  return grid;
}

// Zero means that the phase has no sample model. A model of another kind than a composite makes
// std::get throw, which fails the test.
std::size_t component_count(const workflows::RietveldPhase& phase) {
  const auto& model = phase.sample_physics();
  if (!model) return 0;
  return std::get<workflows::SamplePhysicsComposite>(model->kind).components.size();
}

TEST(QarrPhase, StoredCifs) {
  SKIP_WITHOUT_DATASET("iucr-qarr-1g");
  const auto grid = grid_of(7251, 250.0);
  // Atoms in the full cell after the symmetry is applied, in the order of kQarrPhaseNames: Al2O3
  // has 12 Al and 18 O, ZnO 2 and 2, CaF2 4 and 8.
  const std::size_t counts[] = {30, 4, 12};
  // CaF2 has one model fewer because it gets no March-Dollase term.
  const std::size_t models[] = {3, 3, 2};
  for (std::size_t i = 0; i < 3; ++i) {
    const std::string name(kQarrPhaseNames[i]);
    const auto path = datasets_dir() / "iucr-qarr-1g" / (name + ".cif");
    const auto phase = qarr_phase(test::read_file(path), path, name, grid, 1.54051, 0.7);
    ASSERT_TRUE(phase) << phase.error().message();
    EXPECT_EQ(phase->expanded_site_count, counts[i]) << name;
    EXPECT_EQ(component_count(phase->phase), models[i]) << name;
    EXPECT_EQ(phase->phase.phase_id().text(), name);
    EXPECT_EQ(phase->phase.definition().scale, 1.0);
    EXPECT_GT(phase->phase.reflection_count(), 0u);
  }
  // Al2O3: both sites anisotropic.
  const auto path = datasets_dir() / "iucr-qarr-1g" / "Al2O3.cif";
  const auto alumina = qarr_phase(test::read_file(path), path, "Al2O3", grid, 1.54051, 0.7);
  ASSERT_TRUE(alumina);
  const auto& definition = alumina->phase.definition();
  EXPECT_EQ(definition.anisotropic_mask, (std::vector<bool>{true, true}));
  EXPECT_EQ(definition.u_iso_angstrom2, (std::vector<double>{0.0, 0.0}));
  // Aluminium lies on the threefold axis of a hexagonal cell, where U12 is half of U11. The 0.0011
  // in the last slot is therefore U12, although the CIF loop in the next test lists U12 fourth.
  EXPECT_EQ(definition.u_aniso_cif_angstrom2[0], (std::array<double, 6>{0.0022, 0.0022, 0.0012, 0.0, 0.0, 0.0011}));
  EXPECT_EQ(definition.scattering_species, (std::vector<std::string>{"Al", "O"}));
  // Real and imaginary offsets follow the order of the species. The aluminium pair is the one that
  // cu_kalpha1_dispersion returns in the next test.
  EXPECT_EQ(definition.scattering_real_offset, (std::vector<double>{0.212567, 0.0493839}));
  EXPECT_EQ(definition.scattering_imag_offset, (std::vector<double>{0.245496, 0.0322324}));
  // A shorter grid: fewer reflections.
  const auto shorter = qarr_phase(test::read_file(path), path, "Al2O3", grid_of(3000, 250.0), 1.54051, 0.7);
  ASSERT_TRUE(shorter);
  EXPECT_LT(shorter->phase.reflection_count(), alumina->phase.reflection_count());
  // The contributions have to shrink together with the reflection list, or the two would no longer
  // correspond.
  EXPECT_EQ(shorter->phase.contributions().reflection_count(), shorter->phase.reflection_count());
}

TEST(QarrPhase, SitesAndTheirFailures) {
  const auto grid = grid_of(7251, 250.0);
  const std::filesystem::path path = "synthetic.cif";
  // The CIF text is handed over directly, so the path needs no file behind it. The name matters,
  // since it decides which sample models the phase gets.
  const auto phase = [&](const std::string& cif, std::string_view name = "CaF2") {
    return qarr_phase(cif, path, name, grid, 1.54051, 0.7);
  };
  const auto message = [&](const std::string& cif) {
    const auto made = phase(cif);
    return made ? std::string("ok") : made.error().message();
  };
  EXPECT_EQ(message(cubic_cif(4.0, "Fe1 Fe 0 0 0\n")), "unsupported QARR element Fe");
  // The table matches exactly; the reader already refuses a lower-case type.
  EXPECT_EQ(cu_kalpha1_dispersion("al"), std::nullopt);
  EXPECT_EQ(cu_kalpha1_dispersion("Al"), (std::pair{0.212567, 0.245496}));
  EXPECT_EQ(message(cubic_cif(4.0, "Ca1 Ca 0 0 0\nAl1 al 0.5 0.5 0.5\n")),
            "invalid atom site \"Al1\" at row 1: invalid atom type symbol \"al\"");
  // The calcium site is supported, so this shows that a single unknown element is enough to refuse
  // the phase.
  EXPECT_EQ(message(cubic_cif(4.0, "Ca1 Ca 0 0 0\nTi1 Ti 0.5 0.5 0.5\n")), "unsupported QARR element Ti");
  // The expected text comes from RecordId itself: a site label has to be a valid record id, and
  // that type's own message is passed on unchanged.
  EXPECT_EQ(message(cubic_cif(4.0, "'Ca 1' Ca 0 0 0\n")),
            model::RecordId::create("Ca 1").error().message());

  // An isotropic site without U_iso gets 0.005; an anisotropic one 0 and its
  // mask, even with a U_iso beside it.
  const std::string with_u = fmt::format(
      "data_test\n_cell_length_a 5.46\n_cell_length_b 5.46\n_cell_length_c 5.46\n_cell_angle_alpha 90\n"
      "_cell_angle_beta 90\n_cell_angle_gamma 90\n_space_group_IT_number 225\nloop_\n_atom_site_label\n"
      "_atom_site_type_symbol\n_atom_site_fract_x\n_atom_site_fract_y\n_atom_site_fract_z\n"
      "_atom_site_U_iso_or_equiv\nCa1 Ca 0 0 0 0.01\nF1 F 0.25 0.25 0.25 ?\nloop_\n_atom_site_aniso_label\n"
      "_atom_site_aniso_U_11\n_atom_site_aniso_U_22\n_atom_site_aniso_U_33\n_atom_site_aniso_U_12\n"
      "_atom_site_aniso_U_13\n_atom_site_aniso_U_23\nCa1 0.01 0.01 0.01 0 0 0\n");
  const auto fluorite = phase(with_u);
  ASSERT_TRUE(fluorite) << fluorite.error().message();
  const auto& d = fluorite->phase.definition();
  EXPECT_EQ(d.anisotropic_mask, (std::vector<bool>{true, false}));
  EXPECT_EQ(d.u_iso_angstrom2, (std::vector<double>{0.0, 0.005}));
  // The fluorine site still has its place in the tensor list, filled with six zeros, so the list
  // stays aligned with the sites.
  EXPECT_EQ(d.u_aniso_cif_angstrom2[1], (std::array<double, 6>{}));
  // Space group 225 repeats Ca at the origin 4 times and F at 1/4 1/4 1/4 8 times, which makes 12.
  EXPECT_EQ(fluorite->expanded_site_count, 12u);
  EXPECT_EQ(component_count(fluorite->phase), 2u);
  EXPECT_EQ(d.correction_model,
            crystallography::IntegratedIntensityCorrectionModel::bragg_brentano_polarized_lp(1.54051, 0.7));
  // The third model of Al2O3 and ZnO: March-Dollase about 001.
  const auto oxide = phase(cubic_cif(4.0, "Zn1 Zn 0 0 0\nO1 O 0.5 0.5 0.5\n"), "ZnO");
  ASSERT_TRUE(oxide);
  const auto& components = std::get<workflows::SamplePhysicsComposite>(oxide->phase.sample_physics()->kind).components;
  ASSERT_EQ(components.size(), 3u);
  // The order in the composite is fixed as size, strain, then texture. A March-Dollase ratio of
  // 1.0 means no preferred orientation, so the third model starts without effect.
  EXPECT_EQ(components[0], (workflows::RietveldSamplePhysicsModel{workflows::IsotropicSize{100.0, 0.9}}));
  EXPECT_EQ(components[1], (workflows::RietveldSamplePhysicsModel{workflows::IsotropicMicrostrain{0.0008}}));
  EXPECT_EQ(components[2], (workflows::RietveldSamplePhysicsModel{workflows::MarchDollase{1.0, {0.0, 0.0, 1.0}}}));
}

// Three cubic stand-ins for the phases (a = 4.0, 3.5 and 5.46 A) at
// scales that give the weight fractions 0.31372, 0.34215 and 0.34413, on the
// published grid, with counts that the calculated profile matches exactly.
class QarrReport : public ::testing::Test {
 protected:
  // In the order of kQarrPhaseNames, like the fractions, the structures and the site counts in
  // this fixture.
  static constexpr std::array<double, 3> kScales{8.012642e-08, 4.903032e-07, 6.769767e-08};
  // NumPy: S·Z·M·V / Σ with V = a³.
  static constexpr std::array<double, 3> kFractions{0.31372000498887215, 0.34214998857165435, 0.3441300064394734};

  // Builds an input and three stage results by hand, without running a refinement. Tests then
  // change single fields and call report() again, so an outcome can be traced to the changed
  // field.
  void SetUp() override {
    const std::vector<double> grid = grid_of(7251, 250.0);
    // The simple cubic cells make the volumes easy to check by hand: 4.0³ = 64, 3.5³ = 42.875 and
    // 5.46³ ≈ 162.77.
    const std::pair<double, std::string> structures[] = {
        {4.0, "Al1 Al 0 0 0\nO1 O 0.5 0.5 0.5\n"},
        {3.5, "Zn1 Zn 0 0 0\nO1 O 0.5 0.5 0.5\n"},
        {5.46, "Ca1 Ca 0 0 0\nF1 F 0.5 0.5 0.5\n"},
    };
    std::vector<workflows::RietveldPhase> phases;
    for (std::size_t i = 0; i < 3; ++i) {
      auto made = qarr_phase(cubic_cif(structures[i].first, structures[i].second), "synthetic.cif",
                             kQarrPhaseNames[i], grid, 1.54051, 0.7);
      ASSERT_TRUE(made) << made.error().message();
      // qarr_phase delivers a scale of 1.0, so the wanted scale goes into a copy of the
      // definition, from which a new phase is made.
      auto definition = made->phase.definition();
      definition.scale = kScales[i];
      auto scaled = made->phase.with_definition(std::move(definition));
      ASSERT_TRUE(scaled) << scaled.error().message();
      phases.push_back(std::move(*scaled));
    }
    std::vector<double> observed;
    for (std::size_t i = 0; i < grid.size(); ++i) {
      // A peak of height 1000 at 40 degrees on a background of 100, with a ripple of 0 to 6
      // counts. Point 1750 lies at 40.0 and has no ripple, so it holds 1100. The peak gives the
      // correlation the spread it needs.
      const double x = grid[i] - 40.0;
      observed.push_back(100.0 + 1000.0 * std::exp(-x * x / 0.02) + static_cast<double>(i % 7));
    }
    auto pattern = model::PatternRecord::create(grid, observed);
    ASSERT_TRUE(pattern) << pattern.error().message();
    const profiles::ConstantWavelengthInstrument instrument{1.54051, 2e-4, -2e-4, 5e-4, 0.0, 0.0};
    auto input = workflows::RietveldInput::create(std::move(*pattern), instrument, std::nullopt, {},
                                                  std::move(phases));
    ASSERT_TRUE(input) << input.error().message();
    input_ = std::make_unique<workflows::RietveldInput>(std::move(*input));

    std::vector<double> profile;
    // Profile plus the constant background of 100 gives back the observed counts, which is why the
    // unit-weight Rwp is exactly 0 and the correlation exactly 1.
    for (const double count : observed) profile.push_back(count - 100.0);
    std::vector<workflows::ParameterSpec> specs;
    for (std::size_t i = 0; i < 3; ++i) specs.push_back(scale_spec(i));
    auto parameters = workflows::ParameterSet::create(std::move(specs));
    ASSERT_TRUE(parameters);
    // The checkpoint holds placeholders to complete the aggregate. The values the tests look for
    // come from the calculation, parameters, covariance, history length, evaluation count and
    // termination reason.
    RietveldGeneralRefinementResult result{
        .input = *input_,
        .checkpoint = {.accuracy = {},
                       .input = nullptr,
                       .selection = {},
                       .lattice_bounds = {},
                       .constraints = {},
                       .parameters = workflows::ParameterSet::create({}).value(),
                       .history = {},
                       .completed_iterations = 0,
                       .objective = 0.0,
                       .damping = 1.0},
        .jacobian_rank = std::nullopt,
        .calculation = {.profile_y = profile,
                        .background_y = std::vector<double>(observed.size(), 100.0),
                        .calculated_y = observed,
                        .phases = {},
                        .residuals = {}},
        .parameters = std::move(*parameters),
        .free_keys = {},
        .history = std::vector<workflows::RietveldIterationRecord>(8),
        .covariance = covariance(),
        .unresolved_correlations = {},
        .evaluations = 57,
        .termination_reason = TerminationReason::MaxIterations,
    };
    result.calculation.residuals.rwp = 0.1234;
    // Three copies of one result. The last is then given its own termination, iterations,
    // evaluations and Rwp, so a check that read the wrong stage would show 0.1234 in place of
    // 0.1111.
    stages_ = {result, result, result};
    stages_[1].termination_reason = TerminationReason::MaxIterations;
    stages_[2].termination_reason = TerminationReason::Converged;
    stages_[2].history.resize(3);
    stages_[2].evaluations = 9;
    stages_[2].calculation.residuals.rwp = 0.1111;
  }

  workflows::ParameterSpec scale_spec(std::size_t phase) const {
    // The key is built from the phase name. The report expects these keys in phase order, so the
    // position in the set matters as well as the name.
    auto key = workflows::ParameterKey::create("phase", std::string(kQarrPhaseNames[phase]), "scale");
    return workflows::ParameterSpec::create(key.value(), "relative", kScales[phase], 0.0,
                                            std::numeric_limits<double>::infinity(), 1.0, true)
        .value();
  }

  // diag(S)·R·diag(S)·1e-4 with the correlations 0.1, -0.2 and 0.3.
  static workflows::RowMajorMatrix covariance() {
    // The factor 1e-4 gives each scale a standard uncertainty of 1 %. The first entry is
    // (8.012642e-08)² · 1e-4 ≈ 6.42e-19, and the second is 0.1 times the product of the first two
    // scales times 1e-4, about 3.93e-19.
    return {{6.4202431820164e-19, 3.9286240130543998e-19, -1.08487438788828e-19, 3.9286240130543998e-19,
             2.4039722793023994e-17, 9.957715270063199e-19, -1.08487438788828e-19, 9.957715270063199e-19,
             4.5829745234289e-19},
            3,
            3};
  }

  // Builds the report from the fixture's present state, so changes to input_, site_counts_ and
  // stages_ take effect at the next call. The sample is a parameter because it carries the
  // reference fractions. The 12.5 is the elapsed time that the report has to hand back.
  std::expected<RealDataValidationReport, QarrValidationError> report(const QarrSample& sample = kQarr1gSample) const {
    return build_report(sample, *input_, site_counts_,
                        std::span<const RietveldGeneralRefinementResult, 3>(stages_.data(), 3), 12.5);
  }

  std::string failure_of(const QarrSample& sample = kQarr1gSample) const {
    const auto made = report(sample);
    return made ? "ok" : made.error().message();
  }

  std::unique_ptr<workflows::RietveldInput> input_;
  std::vector<std::size_t> site_counts_{30, 4, 12};
  // Has to keep three entries, because report() views it as a span with a fixed extent of 3.
  std::vector<RietveldGeneralRefinementResult> stages_;
};

TEST_F(QarrReport, PassesWithItsChecksAndNotes) {
  const auto made = report();
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->dataset_id, "iucr-qarr-1g");
  EXPECT_EQ(made->status, ValidationStatus::Passed);
  EXPECT_EQ(made->sample_count, 7251u);
  EXPECT_EQ(made->elapsed_seconds, 12.5);
  // The report counts reflections over all phases, so the expected number is summed here and not
  // written down.
  std::uint64_t reflections = 0;
  for (const auto& phase : input_->phases) reflections += phase.reflection_count();
  EXPECT_EQ(made->reflection_count, reflections);
  const std::vector<std::string> ids{"observed_grid",  "site_expansion",      "refinement_termination",
                                     "poisson_rwp",    "unit_weight_rwp",     "profile_correlation",
                                     "qpa_weight_fraction", "qpa_covariance"};
  ASSERT_EQ(made->checks.size(), ids.size());
  for (std::size_t i = 0; i < ids.size(); ++i) {
    EXPECT_EQ(made->checks[i].check_id, ids[i]);
    EXPECT_EQ(made->checks[i].status, ValidationStatus::Passed) << ids[i];
  }
  EXPECT_EQ(made->checks[0].detail, "QARR 1g pattern spans the published 5-150 degree grid.");
  EXPECT_EQ(made->checks[0].measured, 7251.0);
  // The sum of the expanded sites: 30 + 4 + 12 = 46.
  EXPECT_EQ(made->checks[1].measured, 46.0);
  // Termination is a yes or no matter, so the check carries no number even when it passes.
  EXPECT_EQ(made->checks[2].measured, std::nullopt);
  // The Rwp of the last stage; the first two have 0.1234.
  EXPECT_EQ(made->checks[3].measured, 0.1111);
  EXPECT_EQ(made->checks[4].measured, 0.0);
  EXPECT_EQ(made->checks[5].measured, 1.0);
  // NumPy: the largest |W − reference| and the largest √diag(J·C·Jᵀ).
  EXPECT_NEAR(*made->checks[6].measured, 6.999356052661554e-05, 6.999356052661554e-05 * 1e-10);
  EXPECT_NEAR(*made->checks[7].measured, 0.0028488547823270196, 0.0028488547823270196 * 1e-10);
  // Wording, order and number formats are all pinned. The fractions are printed as percentages, so
  // 0.31372 reads 31.372%, and the third stage has a label of its own.
  const std::vector<std::string> notes{
      "Calculated crystalline weight fractions: Al2O3=31.372%, ZnO=34.215%, CaF2=34.413%.",
      "Maximum propagated phase-fraction standard uncertainty=0.00284885.",
      "Stage 1 termination=max_iterations, iterations=8, evaluations=57, Rwp=0.12340000.",
      "Stage 2 termination=max_iterations, iterations=8, evaluations=57, Rwp=0.12340000.",
      "Stage 3 scale polish termination=converged, iterations=3, evaluations=9, Rwp=0.11110000.",
      "Expanded sites at tolerance 1e-4: [30, 4, 12].",
      "Fixed Cu K-alpha1 dispersion offsets are used for both fixed spectrum components.",
  };
  EXPECT_EQ(made->notes, notes);
}

TEST_F(QarrReport, WeightFractionsAgainstNumPy) {
  // A reference equal to the NumPy fraction leaves the other phases' errors;
  // its own error is below 1e-14 relative of the fraction.
  for (std::size_t i = 0; i < 3; ++i) {
    QarrSample sample = kQarr1gSample;
    sample.reference_weight_fractions = kFractions;
    // Moving one reference up by 1 makes that phase's error the largest, at 1.0. Whatever is left
    // over is the rounding error of its calculated fraction, so each pass tests one phase.
    sample.reference_weight_fractions[i] = kFractions[i] + 1.0;
    const auto made = report(sample);
    ASSERT_TRUE(made);
    EXPECT_NEAR(*find_check(*made, "qpa_weight_fraction").measured, 1.0, kFractions[i] * 1e-14) << i;
  }
  // The same results judged by the other sample's references have to fail. ZnO at 0.34215 is the
  // furthest off, by 0.04025, about twice the permitted 0.02.
  const auto made = report(kQarr1hSample);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->dataset_id, "iucr-qarr-1h");
  EXPECT_EQ(made->status, ValidationStatus::Failed);
  EXPECT_EQ(find_check(*made, "observed_grid").detail, "QARR 1h pattern spans the published 5-150 degree grid.");
  const ValidationCheck& fractions = find_check(*made, "qpa_weight_fraction");
  EXPECT_EQ(fractions.status, ValidationStatus::Failed);
  EXPECT_NEAR(*fractions.measured, 0.04024998857165435, 1e-14);
}

TEST_F(QarrReport, GatesAtTheirBounds) {
  // The status is copied out within the same expression, because the report it belongs to is a
  // temporary that ends there.
  const auto status = [&](std::string_view id) { return find_check(report().value(), id).status; };
  // The same grid shifted to end at 149.98.
  input_->pattern = model::PatternRecord::create(grid_of(7251, 249.0), *input_->pattern.observed_y()).value();
  EXPECT_EQ(status("observed_grid"), ValidationStatus::Failed);
  EXPECT_EQ(find_check(report().value(), "observed_grid").measured, 7251.0);
  // The sum is now 30 + 4 + 24 = 58. Earlier changes stay in place, which does no harm because
  // each status is looked up by its own id.
  site_counts_ = {30, 4, 24};
  EXPECT_EQ(status("site_expansion"), ValidationStatus::Failed);
  EXPECT_EQ(find_check(report().value(), "site_expansion").measured, 58.0);

  // The limit itself passes, and the very next double above it fails.
  stages_[2].calculation.residuals.rwp = 0.20;
  EXPECT_EQ(status("poisson_rwp"), ValidationStatus::Passed);
  stages_[2].calculation.residuals.rwp = std::nextafter(0.20, 1.0);
  EXPECT_EQ(status("poisson_rwp"), ValidationStatus::Failed);

  // An error of exactly 0.02 needs both operands below 2^-5: CaF2 at about
  // 0.5 % and its reference 0.02 above; then the next double above fails.
  const double factor = 0.009577;
  // The change goes into the last stage's own input, since the weight fractions are taken from the
  // phases there.
  auto calcium = stages_[2].input.phases[2].definition();
  calcium.scale = kScales[2] * factor;
  stages_[2].input.phases[2] = stages_[2].input.phases[2].with_definition(calcium).value();
  // Shrinking one phase raises the shares of the other two, so the three references are divided by
  // the new total.
  const double total = kFractions[0] + kFractions[1] + kFractions[2] * factor;
  QarrSample sample = kQarr1gSample;
  sample.reference_weight_fractions = {kFractions[0] / total, kFractions[1] / total,
                                       kFractions[2] * factor / total + 0.02};
  // The other two references match their fractions to rounding, so the largest error returned here
  // is that of CaF2.
  const auto error_at = [&](double reference) {
    sample.reference_weight_fractions[2] = reference;
    return *find_check(report(sample).value(), "qpa_weight_fraction").measured;
  };
  // The search goes up one double at a time until the error reaches 0.02, then down if it went
  // past. The assertion below confirms that it stopped on 0.02 exactly; otherwise the test of the
  // limit would prove nothing.
  double reference = sample.reference_weight_fractions[2];
  while (error_at(reference) < 0.02) reference = std::nextafter(reference, 1.0);
  while (error_at(reference) > 0.02) reference = std::nextafter(reference, 0.0);
  ASSERT_EQ(error_at(reference), 0.02);
  EXPECT_EQ(find_check(report(sample).value(), "qpa_weight_fraction").status, ValidationStatus::Passed);
  while (error_at(reference) <= 0.02) reference = std::nextafter(reference, 1.0);
  EXPECT_EQ(find_check(report(sample).value(), "qpa_weight_fraction").status, ValidationStatus::Failed);
}

TEST_F(QarrReport, Terminations) {
  // A stage that stopped early, even by cancellation or stagnation, is still accepted. Reasons
  // that mean there were no observations or that the numerical work broke down are refused.
  const std::pair<TerminationReason, bool> reasons[] = {
      {TerminationReason::Converged, true},         {TerminationReason::MaxIterations, true},
      {TerminationReason::Cancelled, true},         {TerminationReason::MaxRuntime, true},
      {TerminationReason::MaxEvaluations, true},    {TerminationReason::Stagnated, true},
      {TerminationReason::NoObservations, false},   {TerminationReason::NumericalFailure, false},
      {TerminationReason::Diverged, false},         {TerminationReason::RepeatedRejections, false},
  };
  for (std::size_t stage = 0; stage < 3; ++stage) {
    for (const auto& [reason, accepted] : reasons) {
      // The stage's own reason is put back at the end of the pass, so one stage at a time differs
      // from the passing set. A refused reason in any of the three is enough to fail.
      const TerminationReason kept = stages_[stage].termination_reason;
      stages_[stage].termination_reason = reason;
      const auto made = report();
      ASSERT_TRUE(made);
      EXPECT_EQ(find_check(*made, "refinement_termination").status,
                accepted ? ValidationStatus::Passed : ValidationStatus::Failed)
          << stage << " " << workflows::name(reason);
      // The other checks are untouched here, so the report's status follows this check alone.
      EXPECT_EQ(made->status, accepted ? ValidationStatus::Passed : ValidationStatus::Failed);
      stages_[stage].termination_reason = kept;
    }
  }
}

TEST_F(QarrReport, CovarianceThatCannotBeUsed) {
  // An unusable covariance is a failed check and not an error: the report is still made, the check
  // has no number, a note says why, and the other checks keep passing.
  const auto expect_unusable = [&](const char* what) {
    const auto made = report();
    ASSERT_TRUE(made) << what;
    const ValidationCheck& check = find_check(*made, "qpa_covariance");
    EXPECT_EQ(check.status, ValidationStatus::Failed) << what;
    EXPECT_EQ(check.measured, std::nullopt) << what;
    EXPECT_EQ(made->notes[1], "Final scale covariance was not identifiable.") << what;
    for (const ValidationCheck& other : made->checks) {
      if (other.check_id != "qpa_covariance") {
        EXPECT_EQ(other.status, ValidationStatus::Passed) << other.check_id;
      }
    }
  };
  stages_[2].covariance.reset();
  expect_unusable("absent");

  // The matrix is restored first, so the order of the parameters is the only thing wrong in this
  // case.
  stages_[2].covariance = covariance();
  // Rows are tied to phases by position. If this order were accepted, the ZnO variance would be
  // used for Al2O3.
  std::vector<workflows::ParameterSpec> swapped{scale_spec(1), scale_spec(0), scale_spec(2)};
  stages_[2].parameters = workflows::ParameterSet::create(swapped).value();
  expect_unusable("scales out of order");

  std::vector<workflows::ParameterSpec> extra{scale_spec(0), scale_spec(1), scale_spec(2)};
  extra.push_back(workflows::ParameterSpec::create(workflows::ParameterKey::create("instrument", "cw", "u_deg2").value(),
                                                   "degree^2", 2e-4, -1.0, 1.0, 1e-4, true)
                      .value());
  stages_[2].parameters = workflows::ParameterSet::create(extra).value();
  // The matrix has four rows to match the four parameters. Its shape is therefore consistent, and
  // the refusal comes from the parameter that is not a phase scale.
  workflows::RowMajorMatrix four{std::vector<double>(16, 0.0), 4, 4};
  for (std::size_t i = 0; i < 4; ++i) four.values[i * 4 + i] = 1e-18;
  stages_[2].covariance = four;
  expect_unusable("an extra parameter");

  std::vector<workflows::ParameterSpec> scales{scale_spec(0), scale_spec(1), scale_spec(2)};
  // With the three scales back in order, only the 2 × 2 shape is wrong.
  stages_[2].parameters = workflows::ParameterSet::create(scales).value();
  stages_[2].covariance = workflows::RowMajorMatrix{std::vector<double>(4, 1e-18), 2, 2};
  expect_unusable("two rows");
  // Indefinite: a negative propagated variance.
  stages_[2].covariance = workflows::RowMajorMatrix{{-1e-16, 0, 0, 0, -1e-16, 0, 0, 0, -1e-16}, 3, 3};
  expect_unusable("negative variances");
}

TEST_F(QarrReport, Errors) {
  QarrSample not_a_number = kQarr1gSample;
  // A nan reference makes the largest error unusable as a measurement, so the whole report is
  // refused where a merely large error would give a failed check.
  not_a_number.reference_weight_fractions[1] = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(failure_of(not_a_number), "validation measurement must be finite");

  stages_[2].calculation.residuals.rwp = std::numeric_limits<double>::infinity();
  EXPECT_EQ(failure_of(), "validation measurement must be finite");
  // Rwp is made finite again, or its error would hide the one tested next.
  stages_[2].calculation.residuals.rwp = 0.1;

  // A constant profile has no spread, so its correlation with the observations would divide by
  // zero.
  std::fill(stages_[2].calculation.profile_y.begin(), stages_[2].calculation.profile_y.end(), 3.0);
  EXPECT_EQ(failure_of(), "QARR profile correlation is undefined");

  // The pattern keeps its angles but loses its counts. The flat profile from the step before is
  // still there, so the message also shows that missing observations are reported before the
  // correlation.
  input_->pattern = model::PatternRecord::create(input_->pattern.x_deg()).value();
  EXPECT_EQ(failure_of(), "QARR observations are missing");

  // 2^32 - 1 is the largest count accepted and 2^32 the first refused, well inside the range that
  // a double holds exactly.
  EXPECT_EQ(count_as_f64(4'294'967'295u).value(), 4'294'967'295.0);
  EXPECT_EQ(count_as_f64(4'294'967'296u).error().message(), "QARR count exceeds exact statistical range");
}

TEST(QarrValidation, VerificationComesFirst) {
  test::ScratchDirectory directory;
  // In an empty folder each run has to stop at its own pattern file. The message is compared up to
  // the colon because the system's own wording follows it.
  for (const auto& [run, file] : {std::pair{&run_qarr_1g_validation, "cpd-1g.prn"},
                                  std::pair{&run_qarr_1h_validation, "cpd-1h.prn"}}) {
    const auto missing = run(directory.path());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("could not access " + (directory.path() / file).string() + ": "))
        << missing.error().message();
  }
  SKIP_WITHOUT_DATASET("iucr-qarr-1g");
  // The 1g folder has no cpd-1h.prn, so the 1h run has to stop there and not go on with the files
  // of the other sample.
  const auto holdout = run_qarr_1h_validation(datasets_dir() / "iucr-qarr-1g");
  ASSERT_FALSE(holdout);
  EXPECT_TRUE(holdout.error().message().starts_with(
      "could not access " + (datasets_dir() / "iucr-qarr-1g" / "cpd-1h.prn").string() + ": "))
      << holdout.error().message();
}

// The report's JSON with its elapsed time removed.
std::string without_elapsed(const RealDataValidationReport& report) {
  // Works on a copy, so the caller's report keeps its time. Elapsed time differs from run to run
  // and would spoil a comparison of the texts.
  RealDataValidationReport copy = report;
  copy.elapsed_seconds = 0.0;
  return copy.to_json().value();
}

// The run in a child process limited to the first processor it may use.
std::string json_on_one_processor(const std::filesystem::path& directory) {
  int pipe_ends[2];
  if (::pipe(pipe_ends) != 0) return "pipe failed";
  // The processor limit is set in a child so that the test process keeps its own. The child leaves
  // through _exit, so it does not return into the test runner or flush output buffers inherited
  // from the parent.
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_ends[0]);
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ::sched_getaffinity(0, sizeof allowed, &allowed);
    cpu_set_t one;
    CPU_ZERO(&one);
    // Takes the first processor from the allowed set and not simply number 0, which the process
    // may be barred from using.
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
      if (CPU_ISSET(cpu, &allowed)) {
        CPU_SET(cpu, &one);
        break;
      }
    }
    ::sched_setaffinity(0, sizeof one, &one);
    const auto report = run_qarr_1g_validation(directory);
    // A failed run sends its error text through the same pipe, so the comparison in the parent
    // shows the reason in place of JSON.
    const std::string text = report ? without_elapsed(*report) : report.error().message();
    std::size_t written = 0;
    // A pipe may take fewer bytes than offered, so the rest is written from where the last write
    // ended. An error ends the loop and leaves the parent with a shorter text, which does not
    // match.
    while (written < text.size()) {
      const ssize_t n = ::write(pipe_ends[1], text.data() + written, text.size() - written);
      if (n <= 0) break;
      written += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_ends[1]);
  std::string text;
  char buffer[4096];
  // Reading ends when the last write end is closed, which is why the parent closes its own copy
  // first. The pipe is emptied before waitpid because a child blocked on a full pipe could not
  // exit.
  for (ssize_t n; (n = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipe_ends[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return text;
}

TEST(QarrValidation, Sample1gOnThePublishedFiles) {
  SKIP_WITHOUT_DATASET("iucr-qarr-1g");
  const auto directory = datasets_dir() / "iucr-qarr-1g";
  const auto report = run_qarr_1g_validation(directory);
  ASSERT_TRUE(report) << report.error().message();
  std::printf("iucr-qarr-1g: %s\n", report->to_json().value().c_str());
  EXPECT_EQ(report->dataset_id, "iucr-qarr-1g");
  EXPECT_EQ(report->sample_count, 7251u);
  const ValidationCheck& grid = find_check(*report, "observed_grid");
  EXPECT_EQ(grid.status, ValidationStatus::Passed);
  EXPECT_EQ(grid.measured, 7251.0);
  EXPECT_EQ(find_check(*report, "site_expansion").measured, 46.0);
  EXPECT_EQ(find_check(*report, "site_expansion").status, ValidationStatus::Passed);
  ASSERT_EQ(report->notes.size(), 7u);
  EXPECT_EQ(report->notes[5], "Expanded sites at tolerance 1e-4: [30, 4, 12].");
  for (const ValidationCheck& check : report->checks) {
    EXPECT_EQ(check.status, ValidationStatus::Passed) << check.check_id << " measured "
                                                      << check.measured.value_or(std::nan(""));
  }
  EXPECT_EQ(report->status, ValidationStatus::Passed);

  // The text serves as the reference for two more runs: one in this process and one held to a
  // single processor. Both have to match it character for character, so results may not depend on
  // the number of threads or on the order in which they finish.
  const std::string json = without_elapsed(*report);
  const auto again = run_qarr_1g_validation(directory);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(without_elapsed(*again), json);
  EXPECT_EQ(json_on_one_processor(directory), json);
}

}  // namespace
}  // namespace velkarinth::validation
