// Stored CW Rietveld analyses: a project of 100 analyses, each on its own
// histogram with a dynamic iron phase (its reflections generated again on
// load) and a checkpoint of 1,000 history entries. Decoding parses the
// manifest list and rebuilds and validates the whole state; encoding copies
// the state into records and writes the indented list.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "crystallography/space_group_lookup.hpp"
#include "engine/bare_phase_definition.hpp"
#include "persistence/json/json_records.hpp"
#include "persistence/json/json_writer.hpp"
#include "persistence/rietveld_wire/rietveld_analyses.hpp"

namespace velkarinth::persistence {
namespace {

namespace wf = workflows;

// Analysis a belongs to histogram "h" + a, so the ids run from h0 to h99.
constexpr std::size_t kAnalyses = 100;
// Sets the number of history records, the count stored in the checkpoint and the iteration limit
// of the options, so the three stay in step. With 100 analyses the list holds 100,000 records.
constexpr std::size_t kHistoryEntries = 1'000;
// Shared by the instrument, the radiation, the intensity correction and the reflection domain,
// which must describe the same beam.
constexpr double kLambda = 1.5;  // Å
// The ull suffix is needed: 1 << 32 does not fit a 32-bit int. The limits must admit the whole
// project, or decoding would end the run.
constexpr ProjectReadLimits kLimits{1ull << 32, 1ull << 32, 1000, 50'000'000, 1ull << 32, 1000, 100};

using bench::exit_with;
using bench::checked;

model::RecordId id(const std::string& text) { return checked(model::RecordId::create(text)); }

// Iron (Pm-3m, Fe at the origin) with a = 2.87 Å inside [2.8, 2.95], its
// reflections from 10 to 170° 2θ.
wf::RietveldPhase iron_phase() {
  auto group = crystallography::space_group_by_symbol("P m -3 m");
  if (!group) exit_with("P m -3 m");
  // The edge 2.87 is written again in the definition below; the two must stay equal.
  const crystallography::UnitCell cell{2.87, 2.87, 2.87, 90.0, 90.0, 90.0};
  auto definition = engine::testing::one_atom_cubic_definition(
      2.87, group->space_group, "Fe", 1.0, engine::ScatteringModel::neutron_nuclear,
      crystallography::IntegratedIntensityCorrectionModel::constant_wavelength_neutron_lorentz(kLambda));
  auto parameterization = checked(wf::LatticeParameterization::create(group->space_group, cell));
  // A cubic cell has one free edge, hence one value a side. The parameterisation is passed as it
  // is here because the domain takes it by move in the next statement.
  auto bounds = checked(wf::LatticeBounds::create(parameterization, {2.8}, {2.95}));
  auto domain = checked(wf::LatticeReflectionDomain::create(std::move(parameterization), std::move(bounds), kLambda,
                                                            {10.0, 170.0}, 1.0, true, 1'000'000, 1.0));
  return checked(wf::RietveldPhase::from_lattice_domain(id("iron"), "iron", {id("Fe1")}, std::move(definition),
                                                        std::move(domain)));
}

// The text is encoded from this same state. Decoding needs both, since it parses the text but
// takes the project record from the state.
struct Project {
  wf::RietveldProjectState state;
  std::string text;  // the manifest list
};

// The order matters: the input and selection give the layout, the layout's parameters give the
// history its keys, and only then can the checkpoints and analyses be filled.
Project make_project() {
  const wf::RietveldPhase phase = iron_phase();
  std::vector<double> x;
  // The bound is inclusive, which gives 1,601 points from 15° to 15 + 0.05 × 1600 = 95°, inside
  // the phase's 10 to 170°.
  for (std::size_t i = 0; i <= 1600; ++i) x.push_back(15.0 + 0.05 * static_cast<double>(i));
  // Taken before x is moved into the pattern; afterwards its size could not be relied on.
  const std::size_t n = x.size();
  auto pattern = checked(model::PatternRecord::create(std::move(x), std::vector<double>(n, 3.0),
                                                      std::vector<double>(n, 1.5)));
  const profiles::ConstantWavelengthInstrument instrument{kLambda, 0.004, -0.002, 0.003, 0.01, 0.005};
  auto input = checked(wf::RietveldInput::create(pattern, instrument, std::nullopt, {}, {phase}));
  const auto selection = checked(wf::RietveldParameterSelection::create({.phase_scale = true, .lattice = true},
                                                                        {wf::RietveldInstrumentParameter::UDeg2}, false,
                                                                        false));
  // One entry for each phase, here the bounds the phase's own domain was made with.
  const std::vector<std::optional<wf::LatticeBounds>> bounds{phase.domain()->bounds()};
  const auto layout = checked(wf::RietveldParameterLayout::create(input, selection, bounds));
  std::vector<wf::RietveldIterationRecord> history;
  for (std::size_t k = 1; k <= kHistoryEntries; ++k) {
    // Cycles through the parameters, so the history names all of them. With three, for example, k
    // = 1, 2, 3, 4 would pick 1, 2, 0, 1.
    const auto& spec = layout.parameters().specs()[k % layout.parameter_count()];
    // The records count from 1, so the last one's number equals the count given to the checkpoint.
    // The same value stands before and after, which agrees with the change of 0.0.
    history.push_back({k, 10.0, 0.5, 0.01, 1e-3, 2, 0, {{spec.key(), spec.value(), spec.value(), 0.0}}, {},
                       0.1, 0.08, 20.0, 1.1});
  }
  auto policy = checked(execution::ExecutionPolicy::create(1, 1));
  auto calculation = checked(wf::RietveldCalculationOptions::create(true, std::move(policy), 20.0));
  auto limits = checked(wf::RefinementLimits::create(std::nullopt, kHistoryEntries, 100'000, 20));
  const wf::RietveldRefinementOptions options{
      std::move(calculation), std::move(limits), 1, 1e-12, 1e-10, 1e-3, 10.0, 0.1, 1e-12, 500, 10.0, 4};
  const wf::RietveldCovarianceOptions covariance{true, 64, 0.95};
  // One const input serves all the checkpoints, while each analysis below also receives its own
  // copy.
  const auto shared = std::make_shared<const wf::RietveldInput>(input);

  model::ProjectRecord project{.project_id = id("many"),
                               .revision = 1,
                               .name = "many",
                               .histograms = {},
                               .tof_histograms = {},
                               .phases = {{phase.phase_id(), phase.name(), phase.definition(), {}}},
                               .metadata = {}};
  std::vector<wf::RietveldAnalysis> analyses;
  for (std::size_t a = 0; a < kAnalyses; ++a) {
    auto experiment = checked(model::ExperimentRecord::create(
        instrument, model::Radiation::monochromatic(model::RadiationProbe::neutron, kLambda), std::nullopt, {}));
    const model::RecordId histogram = id("h" + std::to_string(a));
    // The phase id must match the one in project.phases, and the histogram id the analysis pushed
    // below. The pattern is copied because each histogram needs it.
    project.histograms.push_back({histogram, "scan", std::move(experiment), pattern, {id("iron")}});
    wf::RietveldGeneralCheckpoint checkpoint{
        {}, shared, selection, bounds, {}, layout.parameters(), history, kHistoryEntries, 9.0, 1e-4};
    analyses.push_back({histogram, input, selection, bounds, {}, options, covariance, std::move(checkpoint)});
  }
  wf::RietveldProjectState state{std::move(project), std::move(analyses)};
  // Checked before encoding, so that neither benchmark works on a state that breaks the project's
  // own rules.
  if (auto valid = state.validate(); !valid) exit_with(valid.error().message());
  json::Writer writer(json::Layout::Indented);
  write_value(writer, rietveld_wire::encode_analyses(state));
  // The text was written from the state in the line above, so the state can now be moved out.
  return {std::move(state), checked(writer.finish())};
}

// Built on the first call, which both benchmarks make before their loops, so the construction is
// not timed.
const Project& project() {
  static const Project made = make_project();
  return made;
}

void BM_DecodeRietveldAnalyses(benchmark::State& state) {
  const Project& p = project();
  for (auto _ : state) {
    std::vector<rietveld_wire::WireRietveldAnalysis> records;
    auto read = json::read_document(p.text, [&](json::Reader& in) { return read_into(in, records); });
    if (!read) exit_with(read.error().message());
    LoadExecutionContexts contexts;
    // Takes the records by move, so each pass parses into a new vector. The project record is
    // supplied ready made; only the analyses come from the text.
    auto decoded = rietveld_wire::decode_state(p.state.project, std::move(records), kLimits, contexts);
    if (!decoded) exit_with(decoded.error().message());
    benchmark::DoNotOptimize(decoded->analyses.data());
  }
  // The rate counts bytes of manifest text, the same measure as in the encoding case, so the two
  // speeds can be compared.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.text.size()));
}
BENCHMARK(BM_DecodeRietveldAnalyses)->Unit(benchmark::kMillisecond);

// Repeats the writing steps of make_project on the same state with the same layout, which is why
// the stored text's size can stand for the bytes written.
void BM_EncodeRietveldAnalyses(benchmark::State& state) {
  const Project& p = project();
  for (auto _ : state) {
    json::Writer writer(json::Layout::Indented);
    write_value(writer, rietveld_wire::encode_analyses(p.state));
    auto text = writer.finish();
    if (!text) exit_with(text.error().message());
    benchmark::DoNotOptimize(text->data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * p.text.size()));
}
BENCHMARK(BM_EncodeRietveldAnalyses)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace velkarinth::persistence

// Stands outside the namespaces because it defines main, which must be at global scope.
BENCHMARK_MAIN();
