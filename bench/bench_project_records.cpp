// Stored project records: a project of 10 CW histograms of 10⁶ points (with
// observed values, σ, mask and background) and 5 phases of 10⁵ reflections,
// encoded to its wire record and array map and decoded back, then saved and
// loaded whole (manifest with descriptors, write_npz, read_npz). The parts
// show where the time goes: copies into and out of the map, JSON, SHA-256
// and Deflate. The last two time the largest operation list a load accepts
// under the bindings' limits (7,071 operations, n² closure products) and the
// refusal of the next.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "crystallography/space_group_lookup.hpp"
#include "persistence/arrays/npz_reader.hpp"
#include "persistence/arrays/npz_writer.hpp"
#include "persistence/json/json_records.hpp"
#include "persistence/json/json_writer.hpp"
#include "persistence/wire/project_codec.hpp"

namespace {

using namespace velkarinth;
using namespace velkarinth::persistence;

// Each histogram holds four float64 columns of 1,000,000 points, 32 MB, so the ten together carry
// 320 MB before masks and reflections are counted.
constexpr std::size_t kHistograms = 10;
constexpr std::size_t kPoints = 1'000'000;
constexpr std::size_t kPhases = 5;
constexpr std::size_t kReflections = 100'000;

// One set of limits serves read_npz and decode_project_parts, both in the single-step benchmarks
// and in the whole load, so the parts and the total are measured under the same bounds.
const ProjectReadLimits kLimits{1ull << 30, 1ull << 34, 1000, 50'000'000, 1ull << 34, 100, 100};

// The result is dereferenced unchecked, so this helper suits only the fixed, valid identifiers
// built in this benchmark.
model::RecordId id(std::string text) { return *model::RecordId::create(std::move(text)); }

// Counts of a few broad peaks on a sloping background with Poisson-like
// noise: the values an instrument gives, so Deflate meets realistic bytes.
model::PatternRecord pattern(std::mt19937_64& random) {
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> x(kPoints), y(kPoints), sigma(kPoints), background(kPoints);
  for (std::size_t i = 0; i < kPoints; ++i) {
    // The grid runs from 5 to 154.99985 in steps of 0.00015.
    x[i] = 5.0 + 1.5e-4 * static_cast<double>(i);
    // Falls from 197.5 at the first point to about 122.5 at the last, so the mean stays positive
    // and its square root below is defined.
    background[i] = 200.0 - 0.5 * x[i];
    double peaks = 0.0;
    // Gives 20 centres, from 10 to 148.7. Every point evaluates all of them, which makes this
    // setup slow; it stays outside the timed loops.
    for (double centre = 10.0; centre < 150.0; centre += 7.3) {
      // At 0.05 from a centre, about 333 grid points, a peak has dropped to 5000/e, roughly 1839.
      const double d = (x[i] - centre) / 0.05;
      peaks += 5000.0 * std::exp(-d * d);
    }
    const double mean = background[i] + peaks;
    // The noise scales with the square root of the mean, as for counting statistics. At x = 10 the
    // mean is about 195 + 5000 = 5195, so a draw of 1 adds about 72 and yields 5267. Rounding
    // keeps whole counts, and the clamp stops a strong negative draw from giving a count below
    // zero.
    y[i] = std::max(0.0, std::round(mean + std::sqrt(mean) * noise(random)));
    // The floor of 1 keeps sigma from becoming zero where the count is zero.
    sigma[i] = std::sqrt(std::max(y[i], 1.0));
  }
  return *model::PatternRecord::create(std::move(x), std::move(y), std::move(sigma), model::PatternMask(kPoints, 1),
                                       std::move(background));
}

// Builds one phase with three atom sites; the per-atom lists run in parallel, so adding a site
// means extending each of them. The reflections are then appended from the shared generator, which
// leaves every phase with different indices.
engine::StructuralPhaseDefinition phase(std::mt19937_64& random, const crystallography::SpaceGroup& group) {
  std::uniform_int_distribution<std::int32_t> index(-40, 40);
  engine::StructuralPhaseDefinition d{
      .cell = {8.48, 5.40, 6.96, 90.0, 90.0, 90.0},
      .space_group = group,
      .hkl = {},
      .multiplicity = {},
      .fractional_xyz = {{0.1878, 0.25, 0.1673}, {0.0654, 0.25, 0.6843}, {0.9083, 0.25, 0.5954}},
      .occupancy = {1.0, 1.0, 1.0},
      .u_iso_angstrom2 = {0.015, 0.008, 0.02},
      .anisotropic_mask = {false, false, false},
      .u_aniso_cif_angstrom2 = {{}, {}, {}},
      .scattering_species = {"Pb", "S", "O"},
      .scattering_real_offset = {},
      .scattering_imag_offset = {},
      .scale = 1e-3,
      .coordinate_tolerance = 1e-4,
      .scattering_model = engine::ScatteringModel::xray_non_resonant,
      .correction_model = crystallography::IntegratedIntensityCorrectionModel::bragg_brentano_polarized_lp(1.5405, 0.7),
  };
  for (std::size_t i = 0; i < kReflections; ++i) {
    // Elements of a braced list are evaluated left to right, so the three draws keep a fixed
    // order. Indices are independent draws from -40 to 40, and triples may repeat.
    d.hkl.push_back({index(random), index(random), index(random)});
    // Cycles through 2, 4 and 8 by position in the list; the value isn't derived from the indices.
    d.multiplicity.push_back(static_cast<std::size_t>(2 << (i % 3)));
  }
  return d;
}

// Built on the first call and shared by the benchmarks, which call it before their loops, so its
// construction isn't timed.
const model::ProjectRecord& project() {
  static const model::ProjectRecord record = [] {
    // One generator feeds the phases first and then the histograms. Changing a count or the order
    // of the two loops changes all data drawn afterwards.
    std::mt19937_64 random(38);
    const auto group = crystallography::space_group_by_number(62)->space_group;
    model::ProjectRecord p{id("bench"), 1, "Benchmark project", {}, {}, {}, {}};
    std::vector<model::RecordId> phase_ids;
    for (std::size_t k = 0; k < kPhases; ++k) {
      phase_ids.push_back(id(fmt::format("phase{}", k)));
      p.phases.push_back({phase_ids.back(), "Phase", phase(random, group), {}});
    }
    const double lambda = 1.5405;
    const auto experiment = *model::ExperimentRecord::create(
        {lambda, 2e-4, -2e-4, 5e-4, 1e-3, 0.0}, model::Radiation::monochromatic(model::RadiationProbe::xray, lambda),
        profiles::AxialGeometry{0.0075, 0.0075}, {});
    for (std::size_t k = 0; k < kHistograms; ++k) {
      // Every histogram refers to all five phases, so the identifiers must be collected before
      // this loop. The grid and background are equal across histograms; only the noise, and with
      // it the counts and sigma, differs.
      p.histograms.push_back({id(fmt::format("h{}", k)), "Histogram", experiment, pattern(random), phase_ids});
    }
    return p;
  }();
  return record;
}

// Sums the uncompressed sizes, the common basis for the throughput figures, so encoding, hashing
// and archiving can be compared directly.
std::int64_t array_bytes(const ArrayMap& arrays) {
  std::int64_t bytes = 0;
  for (const auto& [name, data] : arrays) bytes += static_cast<std::int64_t>(data.raw_view().size());
  return bytes;
}

ArrayDescriptorMap descriptors_of(const ArrayMap& arrays) {
  ArrayDescriptorMap descriptors;
  for (const auto& [name, data] : arrays) descriptors.emplace(name, data.descriptor());
  return descriptors;
}

// The two member names must match kManifestFields, through which read_manifest finds them again.
std::string manifest_of(const wire::WireProject& wire, const ArrayDescriptorMap& descriptors) {
  json::Writer out(json::Layout::Indented);
  out.begin_object();
  json::write_member(out, "project", wire);
  json::write_member(out, "arrays", descriptors);
  out.end_object();
  return *out.finish();
}

struct Manifest {
  wire::WireProject project;
  ArrayDescriptorMap arrays;
};

// The order matters: read_manifest receives the position in this table, 0 for the project and 1
// for the arrays, and picks the destination from it.
constexpr json::Field kManifestFields[] = {{"project"}, {"arrays"}};
constexpr json::RecordTable kManifestTable{"struct Manifest", kManifestFields};

Manifest read_manifest(const std::string& text) {
  Manifest manifest;
  const auto read = json::read_document(text, [&](json::Reader& in) {
    return json::read_record(in, kManifestTable, [&](json::Reader& value, std::size_t field) {
      return field == 0 ? read_into(value, manifest.project) : read_into(value, manifest.arrays);
    });
  });
  // The callers pass text from manifest_of, so a failure means writer and reader disagree; it ends
  // the whole program rather than one benchmark.
  if (!read) std::abort();
  return manifest;
}

// Copies into the writer's typed arrays.
void BM_EncodeProject(benchmark::State& state) {
  const auto& p = project();
  std::int64_t bytes = 0;
  for (auto _ : state) {
    auto encoded = wire::encode_project(p);
    bytes = array_bytes(encoded->arrays);
    benchmark::DoNotOptimize(encoded);
  }
  state.SetBytesProcessed(state.iterations() * bytes);
}
BENCHMARK(BM_EncodeProject)->Unit(benchmark::kMillisecond);

// Moves out of the map, regroups the reflections, validates the project.
void BM_DecodeProject(benchmark::State& state) {
  const auto encoded = *wire::encode_project(project());
  for (auto _ : state) {
    // Decoding consumes both the record and the map, so each pass needs new copies. The pause
    // keeps copying hundreds of megabytes out of the decode time.
    state.PauseTiming();
    ArrayMap arrays = encoded.arrays;
    wire::WireProject wire = encoded.project;
    state.ResumeTiming();
    auto decoded = wire::decode_project_parts(std::move(wire), arrays, kLimits);
    if (!decoded) state.SkipWithError(decoded.error().message().c_str());
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(state.iterations() * array_bytes(encoded.arrays));
}
BENCHMARK(BM_DecodeProject)->Unit(benchmark::kMillisecond);

// The manifest's parts: descriptors (SHA-256 of every array), the indented
// JSON text, and reading it back.
void BM_ArrayDescriptors(benchmark::State& state) {
  const auto encoded = *wire::encode_project(project());
  for (auto _ : state) benchmark::DoNotOptimize(descriptors_of(encoded.arrays));
  state.SetBytesProcessed(state.iterations() * array_bytes(encoded.arrays));
}
BENCHMARK(BM_ArrayDescriptors)->Unit(benchmark::kMillisecond);

void BM_WriteManifest(benchmark::State& state) {
  const auto encoded = *wire::encode_project(project());
  // Computed ahead of the loop, so hashing doesn't count towards the JSON time.
  const auto descriptors = descriptors_of(encoded.arrays);
  std::size_t size = 0;
  for (auto _ : state) {
    const std::string text = manifest_of(encoded.project, descriptors);
    size = text.size();
    benchmark::DoNotOptimize(text);
  }
  state.counters["manifest_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_WriteManifest)->Unit(benchmark::kMillisecond);

void BM_ReadManifest(benchmark::State& state) {
  const auto encoded = *wire::encode_project(project());
  const std::string text = manifest_of(encoded.project, descriptors_of(encoded.arrays));
  for (auto _ : state) benchmark::DoNotOptimize(read_manifest(text));
}
BENCHMARK(BM_ReadManifest)->Unit(benchmark::kMillisecond);

// Deflate (write) and inflate with CRC-32 and SHA-256 (read) of the archive.
void BM_WriteNpz(benchmark::State& state) {
  const auto encoded = *wire::encode_project(project());
  std::size_t size = 0;
  for (auto _ : state) {
    auto archive = write_npz(encoded.arrays);
    size = archive->size();
    benchmark::DoNotOptimize(archive);
  }
  state.SetBytesProcessed(state.iterations() * array_bytes(encoded.arrays));
  // Dividing the uncompressed array bytes by this counter gives the compression ratio.
  state.counters["archive_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_WriteNpz)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ReadNpz(benchmark::State& state) {
  const auto encoded = *wire::encode_project(project());
  // Descriptors and archive come from the same encoded map, so names and contents agree and the
  // read runs its full course.
  const auto descriptors = descriptors_of(encoded.arrays);
  const std::string archive = *write_npz(encoded.arrays);
  for (auto _ : state) {
    auto arrays = read_npz(archive, descriptors, kLimits);
    if (!arrays) state.SkipWithError(arrays.error().message().c_str());
    benchmark::DoNotOptimize(arrays);
  }
  state.SetBytesProcessed(state.iterations() * array_bytes(encoded.arrays));
}
BENCHMARK(BM_ReadNpz)->Unit(benchmark::kMillisecond)->Iterations(2);

// The whole save and load as the store runs them.
void BM_SaveProject(benchmark::State& state) {
  const auto& p = project();
  for (auto _ : state) {
    auto encoded = wire::encode_project(p);
    // Unlike in BM_WriteManifest, the descriptors are computed inside the loop, so the save
    // includes hashing every array.
    const std::string manifest = manifest_of(encoded->project, descriptors_of(encoded->arrays));
    auto archive = write_npz(encoded->arrays);
    benchmark::DoNotOptimize(manifest);
    benchmark::DoNotOptimize(archive);
  }
}
BENCHMARK(BM_SaveProject)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_LoadProject(benchmark::State& state) {
  const auto encoded = *wire::encode_project(project());
  const std::string manifest = manifest_of(encoded.project, descriptors_of(encoded.arrays));
  const std::string archive = *write_npz(encoded.arrays);
  for (auto _ : state) {
    // The manifest must come first, because its descriptors tell read_npz which arrays to expect.
    // Each pass produces its own record and arrays, so decoding may consume them without the
    // paused copies that BM_DecodeProject needs.
    Manifest read = read_manifest(manifest);
    auto arrays = read_npz(archive, read.arrays, kLimits);
    auto decoded = wire::decode_project_parts(std::move(read.project), *arrays, kLimits);
    if (!decoded) state.SkipWithError(decoded.error().message().c_str());
    benchmark::DoNotOptimize(decoded);
  }
}
BENCHMARK(BM_LoadProject)->Unit(benchmark::kMillisecond)->Iterations(2);

// Produces n pure translations by k/n along the first axis, with k = 0 as the identity. The set is
// closed modulo whole cells: for n = 4, 3/4 + 2/4 = 5/4, which is equivalent to 1/4. A list of any
// length n therefore forms a group, and only the limit decides whether it is accepted.
std::vector<wire::WireSymmetryOperation> translations(std::int64_t n) {
  std::vector<wire::WireSymmetryOperation> operations(static_cast<std::size_t>(n));
  for (std::int64_t k = 0; k < n; ++k) {
    operations[static_cast<std::size_t>(k)].rotation = {{{1, 0, 0}, {0, 1, 0}, {0, 0, 1}}};
    operations[static_cast<std::size_t>(k)].translation = {{{k, n}, {0, 1}, {0, 1}}};
  }
  return operations;
}

void BM_LargestOperationList(benchmark::State& state) {
  const auto operations = translations(state.range(0));
  // The bound of 50,000,000 falls between the two sizes: 7071 squared is 49,999,041 and fits,
  // while 7072 squared is 50,013,184 and doesn't.
  const ProjectReadLimits limits{1, 1, 1, 50'000'000, 1, 1, 1};
  for (auto _ : state) {
    auto group = wire::decode_space_group(operations, limits);
    // Refusal is the expected result for 7072, so an error is reported only when the outcome
    // differs from the one predicted for the size. The 7071 here must change together with the
    // limit and the registered arguments.
    if (group.has_value() != (state.range(0) <= 7071)) state.SkipWithError("unexpected outcome");
    benchmark::DoNotOptimize(group);
  }
}
BENCHMARK(BM_LargestOperationList)->Arg(7071)->Arg(7072)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
