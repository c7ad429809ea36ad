// The project store on a project of about N MiB of uncompressed arrays (the
// argument; 500 is the figure of record): eight CW histograms of counts on a
// background with noise, so that Deflate meets realistic bytes. The save is
// timed whole (to a directory on disk, replacing the last one) and by stage:
// encoding the records and arrays, the arrays' SHA-256 descriptors, Deflate,
// the manifest text, the check that the load takes the bytes back, and the
// flushes (fsync time counted inside the save). The load likewise: reading
// both files, the archive's SHA-256, inflating and checking the arrays, and
// decoding the project.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <initializer_list>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "persistence/arrays/npz_reader.hpp"
#include "persistence/arrays/npz_writer.hpp"
#include "persistence/arrays/sha256.hpp"
#include "persistence/bundle/project_bundle.hpp"
#include "persistence/store/project_parts.hpp"
#include "store_fixtures.hpp"

namespace {

using namespace velkarinth;
using namespace velkarinth::persistence;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// project_of divides the requested size by this count, so raising it gives more but shorter
// histograms and leaves the total size about the same.
constexpr std::size_t kHistograms = 8;
// x, observed, σ and background as float64, the mask as bool.
constexpr std::size_t kBytesPerPoint = 4 * 8 + 1;
// The save, the in-memory check and the load all run under these same limits, so a project that
// passes the save meets no tighter bound when it is read back.
const ProjectReadLimits kLimits{1ull << 26, 1ull << 32, 1000, 100'000'000, 1ull << 32, 100, 100};

// Reads the steady clock, so a change of the system time cannot distort a stage. It stops nothing:
// every stage resets its own start first.
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Builds one synthetic histogram. The generator comes in by reference and keeps advancing, so
// successive histograms get different noise and Deflate cannot profit from repeated arrays.
model::PatternRecord pattern(std::size_t points, std::mt19937_64& random) {
  std::normal_distribution<double> noise(0.0, 1.0);
  std::vector<double> x(points), y(points), sigma(points), background(points);
  for (std::size_t i = 0; i < points; ++i) {
    x[i] = 5.0 + 1e-4 * static_cast<double>(i);
    // The background falls from 150 towards 110 and starts again every 100 units of x. Without
    // fmod a long pattern would drive it down without limit, and the square root of the mean below
    // needs a positive value.
    background[i] = 150.0 - 0.4 * std::fmod(x[i], 100.0);
    // Puts a peak in the middle of every 3.7 units of x, with d the distance from its centre in
    // units of 0.04. At x = 5.55 the remainder is 1.85, so d = 0 and the peak adds its full 4000
    // counts.
    const double d = (std::fmod(x[i], 3.7) - 1.85) / 0.04;
    const double mean = background[i] + 4000.0 * std::exp(-d * d);
    // Noise with a spread of sqrt(mean) imitates counting statistics. Rounding gives whole counts,
    // and the lower bound keeps a large negative draw from producing a negative one.
    y[i] = std::max(0.0, std::round(mean + std::sqrt(mean) * noise(random)));
    // The floor of 1 keeps sigma above zero where nothing was counted: y = 0 gives 1, y = 144
    // gives 12.
    sigma[i] = std::sqrt(std::max(y[i], 1.0));
  }
  // The mask is 1 at every point, so it compresses to almost nothing, unlike the noisy counts.
  return *model::PatternRecord::create(std::move(x), std::move(y), std::move(sigma), model::PatternMask(points, 1),
                                       std::move(background));
}

// Builds the same project for a given size on every run, because the seed is fixed. Timings of
// separate runs therefore compare like with like.
bundle::ProjectBundle project_of(std::size_t mebibytes) {
  std::mt19937_64 random(20240611);
  // Both divisions round down, so the arrays come out slightly under the request. For 64 MiB this
  // gives 254,200 points per histogram, and 254,200 * 33 * 8 = 67,108,800 bytes, 64 short of the
  // full size.
  const std::size_t points = (mebibytes << 20) / kBytesPerPoint / kHistograms;
  model::ProjectRecord project = bench::empty_project("bench", "store benchmark");
  const double lambda = 1.5405929;
  // One experiment record serves all the histograms. The same lambda goes into its first argument
  // and into the radiation, so the two agree.
  const auto experiment = *model::ExperimentRecord::create(
      {lambda, 0.004, -0.002, 0.0012, 0.018, 0.011}, model::Radiation::monochromatic(model::RadiationProbe::xray, lambda),
      std::nullopt, {});
  for (std::size_t h = 0; h < kHistograms; ++h) {
    // The loop index makes the record ids distinct, from h0 to h7.
    project.histograms.push_back({*model::RecordId::create(fmt::format("h{}", h)), "histogram", experiment,
                                  pattern(points, random), {}});
  }
  return {std::move(project), {}};
}

// The system's calls, with the time spent in fsync added up.
class TimedSyncs final : public FileOps {
 public:
  // Grows with every sync made through this object and is never reset, so a reading for one save
  // needs a fresh object.
  double sync_seconds = 0.0;
  FileResult<int> open(const fs::path& p, int flags, mode_t mode) override { return ops_.open(p, flags, mode); }
  FileResult<std::size_t> read(int fd, std::span<char> buffer) override { return ops_.read(fd, buffer); }
  FileResult<void> write_all(int fd, std::string_view bytes) override { return ops_.write_all(fd, bytes); }
  // The time is added whether or not the flush succeeds, and the result goes back unchanged, so
  // the save behaves as it would with the plain system calls.
  FileResult<void> sync(int fd) override {
    const auto start = Clock::now();
    auto synced = ops_.sync(fd);
    sync_seconds += seconds_since(start);
    return synced;
  }
  FileResult<void> close(int fd) override { return ops_.close(fd); }
  FileResult<void> rename(const fs::path& a, const fs::path& b) override { return ops_.rename(a, b); }
  FileResult<void> rename_no_replace(const fs::path& a, const fs::path& b) override {
    return ops_.rename_no_replace(a, b);
  }
  FileResult<void> link(const fs::path& a, const fs::path& b) override { return ops_.link(a, b); }
  FileResult<void> unlink(const fs::path& p) override { return ops_.unlink(p); }
  FileResult<void> make_directory(const fs::path& p, mode_t mode) override { return ops_.make_directory(p, mode); }
  FileResult<void> remove_directory(const fs::path& p) override { return ops_.remove_directory(p); }
  FileResult<void> lock(int fd) override { return ops_.lock(fd); }
  FileResult<bool> try_lock(int fd) override { return ops_.try_lock(fd); }
  FileResult<void> set_blocking(int fd) override { return ops_.set_blocking(fd); }
  FileResult<void> change_mode(int fd, mode_t mode) override { return ops_.change_mode(fd, mode); }
  FileResult<std::vector<std::string>> list_directory(const fs::path& p) override { return ops_.list_directory(p); }
  FileResult<void> unlink_at(int fd, const std::string& name) override { return ops_.unlink_at(fd, name); }
  FileResult<void> remove_directory_at(int fd, const std::string& name) override {
    return ops_.remove_directory_at(fd, name);
  }
  FileResult<int> open_at(int fd, const std::string& name, int flags) override { return ops_.open_at(fd, name, flags); }
  FileResult<FileStatus> status_at(int fd, const std::string& name) override { return ops_.status_at(fd, name); }
  FileResult<std::vector<std::string>> list_open_directory(int fd) override { return ops_.list_open_directory(fd); }
  FileResult<FileStatus> status(const fs::path& p) override { return ops_.status(p); }
  FileResult<FileStatus> status_of_open(int fd) override { return ops_.status_of_open(fd); }
  FileResult<fs::path> current_directory() override { return ops_.current_directory(); }
  FileResult<fs::path> resolve(const fs::path& p) override { return ops_.resolve(p); }

 private:
  // A reference to the shared system implementation, not owned here. Every override forwards to
  // it, and only sync does anything more.
  FileOps& ops_ = system_file_ops();
};

// The process id keeps simultaneous runs out of each other's files. Within one process the path
// stays the same, so both benchmarks and the clean-up reach the same directory.
fs::path bench_directory() {
  return fs::temp_directory_path() / fmt::format("velkarinth-bench-store-{}", ::getpid());
}

// Reports each stage's total seconds as seconds per iteration and the
// project's MiB (the benchmark's argument) as bytes processed, then removes
// the scratch directory.
void report_and_clean_up(benchmark::State& state, std::initializer_list<std::pair<const char*, double>> totals) {
  const double n = static_cast<double>(state.iterations());
  for (const auto& [name, total] : totals) state.counters[name] = total / n;
  state.SetBytesProcessed(state.iterations() * state.range(0) * (std::int64_t{1} << 20));
  // With an error code remove_all reports a failed deletion instead of throwing, so a leftover
  // file cannot end the benchmark run.
  std::error_code ignored;
  fs::remove_all(bench_directory(), ignored);
}

void BM_ProjectSave(benchmark::State& state) {
  const bundle::ProjectBundle project = project_of(static_cast<std::size_t>(state.range(0)));
  const fs::path destination = bench_directory() / "project";
  double whole = 0.0, flushes = 0.0, encode = 0.0, digests = 0.0, deflate = 0.0, manifest = 0.0, check = 0.0;
  for (auto _ : state) {
    // A new object for each iteration, so that sync_seconds covers this save alone when it is
    // added to flushes.
    TimedSyncs ops;
    auto start = Clock::now();
    if (!bundle::save_project_bundle(destination, project, true, kLimits, ops)) state.SkipWithError("save failed");
    whole += seconds_since(start);
    // The flush time is already inside whole, so flush_s is a part of save_s and not an addition
    // to it.
    flushes += ops.sync_seconds;

    // The stages are run again in memory, one by one, with the benchmark's timer stopped. They are
    // separate measurements, so their sum need not equal save_s.
    state.PauseTiming();
    start = Clock::now();
    auto encoded = wire::encode_project(project.project).value();
    encode += seconds_since(start);
    start = Clock::now();
    ArrayDescriptorMap descriptors;
    // The descriptors have to be taken while the arrays are still there; the manifest needs them
    // after the arrays have been cleared.
    for (const auto& [name, array] : encoded.arrays) descriptors.emplace(name, array.descriptor());
    digests += seconds_since(start);
    start = Clock::now();
    const std::string archive = write_npz(encoded.arrays).value();
    deflate += seconds_since(start);
    // The descriptors and the archive are finished, so the arrays can go before the check decodes
    // a second set. Standing between two stages, the release is charged to neither.
    encoded.arrays.clear();
    start = Clock::now();
    // The digest of the whole archive is computed inside this expression, so manifest_s includes
    // it as well as the text. The descriptors and the encoded project are moved away and must not
    // be used afterwards.
    const std::string text =
        write_manifest_text(current_manifest({"arrays.npz", sha256_hex(archive)}, std::move(descriptors),
                                             std::move(encoded.project), {}))
            .value();
    manifest += seconds_since(start);
    start = Clock::now();
    // Decodes from the strings just built, without touching the disk, so check_s holds no file
    // reading.
    auto parts = decode_project_files(text, archive, kLimits);
    if (!parts || !bundle::decode_bundle(std::move(*parts), kLimits)) state.SkipWithError("check failed");
    check += seconds_since(start);
    state.ResumeTiming();
  }
  // A ratio of two totals over the same iterations, so it needs no division by their number.
  state.counters["check_share"] = check / whole;
  report_and_clean_up(state, {{"save_s", whole},
                              {"encode_s", encode},
                              {"digests_s", digests},
                              {"deflate_s", deflate},
                              {"manifest_s", manifest},
                              {"check_s", check},
                              {"flush_s", flushes}});
}

void BM_ProjectLoad(benchmark::State& state) {
  const fs::path destination = bench_directory() / "project";
  // Saved once before the loop, so neither building nor writing the project enters the load's
  // time.
  if (!bundle::save_project_bundle(destination, project_of(static_cast<std::size_t>(state.range(0))), false,
                                   kLimits)) {
    state.SkipWithError("save failed");
    return;
  }
  double whole = 0.0, read = 0.0, digest = 0.0, inflate = 0.0, decode = 0.0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!bundle::load_project_bundle(destination, kLimits)) state.SkipWithError("load failed");
    whole += seconds_since(start);

    state.PauseTiming();
    // Declared outside the callback so that the manifest parsed there outlives the call and can
    // serve the inflate and decode stages.
    std::optional<ProjectManifest> manifest;
    start = Clock::now();
    // The callback parses and checks the manifest during the read, so read_s includes that work. A
    // failure is passed back as the callback's own error.
    auto files = load_project_files(destination, kLimits, [&](std::string_view bytes) -> std::expected<void, PersistenceError> {
      auto checked = read_checked_manifest(bytes, kLimits);
      if (!checked) return std::unexpected(checked.error());
      manifest = std::move(*checked);
      return {};
    });
    // The full load above has just read the same files, so this stage usually finds them in the
    // system's page cache.
    read += seconds_since(start);
    start = Clock::now();
    benchmark::DoNotOptimize(sha256_hex(files->archive));
    digest += seconds_since(start);
    start = Clock::now();
    auto arrays = read_npz(files->archive, manifest->arrays, kLimits).value();
    inflate += seconds_since(start);
    start = Clock::now();
    // The project is moved out of the manifest, which is harmless because each iteration reads a
    // new one. The arrays stage must come first, as it supplies the second argument.
    benchmark::DoNotOptimize(wire::decode_project_parts(std::move(manifest->project), arrays, kLimits));
    decode += seconds_since(start);
    state.ResumeTiming();
  }
  report_and_clean_up(state, {{"load_s", whole},
                              {"read_s", read},
                              {"sha256_s", digest},
                              {"inflate_s", inflate},
                              {"decode_s", decode}});
}

// The iteration count is fixed because one pass over 500 MiB is long. From the second iteration
// on, the save replaces the project written by the one before.
BENCHMARK(BM_ProjectSave)->Arg(64)->Arg(500)->Unit(benchmark::kSecond)->Iterations(2);
BENCHMARK(BM_ProjectLoad)->Arg(64)->Arg(500)->Unit(benchmark::kSecond)->Iterations(2);

}  // namespace
