// Stored projects: reading and writing a number-heavy manifest of about
// 16 MiB (parsed into JSON values, written indented), and the array archive
// of 50,000,000 float64 (write_npz, read_npz). The yardstick is
// bench_persistence_python.py: Python's json and numpy.savez_compressed /
// numpy.load on the same sizes. VELKARINTH_BENCH_MANIFEST names a manifest
// file to read instead of the generated one.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "persistence/arrays/npz_reader.hpp"
#include "persistence/arrays/npz_writer.hpp"
#include "persistence/json/json_value.hpp"
#include "persistence/json/json_writer.hpp"

namespace {

using namespace velkarinth::persistence;

// Refinement histories: 20 parameter values and the statistics of each of
// 22,000 iterations, written indented (about 16 MiB).
const std::string& manifest_text() {
  // The lambda runs once, on the first call, and later calls return the same string. Both manifest
  // benchmarks fetch it before their loops, so building or loading it is never timed.
  static const std::string text = [] {
    if (const char* path = std::getenv("VELKARINTH_BENCH_MANIFEST")) {
      std::ifstream in(path, std::ios::binary);
      std::ostringstream bytes;
      bytes << in.rdbuf();
      return bytes.str();
    }
    // The fixed seed repeats the same number sequence on each run with the same standard library.
    std::mt19937_64 random(7);
    std::uniform_real_distribution<double> uniform(-1000.0, 1000.0);
    json::Writer out(json::Layout::Indented);
    out.begin_object();
    out.key("rietveld_analyses");
    out.begin_array();
    out.begin_object();
    out.key("history");
    out.begin_array();
    for (int iteration = 0; iteration < 22000; ++iteration) {
      out.begin_object();
      json::write_member(out, "iteration", iteration);
      // Maps the range -1000 to 1000 onto about 0.5 to 2.5.
      json::write_member(out, "reduced_chi_square", uniform(random) * 1e-3 + 1.5);
      json::write_member(out, "accepted", iteration % 3 != 0);
      out.key("values");
      out.begin_array();
      for (int k = 0; k < 20; ++k) out.number(uniform(random));
      out.end_array();
      out.end_object();
    }
    out.end_array();
    out.end_object();
    out.end_array();
    out.end_object();
    return *out.finish();
  }();
  return text;
}

void BM_ReadManifest(benchmark::State& state) {
  const std::string& text = manifest_text();
  for (auto _ : state) {
    // Declared inside the loop so that each pass parses into an empty value; building and freeing
    // the tree are part of the measured time.
    json::JsonValue value;
    if (!json::read_document(text, [&](json::Reader& in) { return json::read_into(in, value); })) {
      state.SkipWithError("read failed");
    }
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ReadManifest)->Unit(benchmark::kMillisecond);

void BM_WriteManifest(benchmark::State& state) {
  const std::string& text = manifest_text();
  // Parsed once ahead of the loop, so the timing covers only the writing of the finished tree.
  json::JsonValue value;
  (void)json::read_document(text, [&](json::Reader& in) { return json::read_into(in, value); });
  for (auto _ : state) {
    json::Writer out(json::Layout::Indented);
    json::write_value(out, value);
    benchmark::DoNotOptimize(out.finish());
  }
  // The rate counts bytes of the source text, not of the output. The two can differ when the
  // environment variable names a file with another layout.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_WriteManifest)->Unit(benchmark::kMillisecond);

// At 8 bytes per element this is 400,000,000 bytes of array data.
constexpr std::size_t kArrayElements = 50'000'000;

ArrayMap large_arrays() {
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<double> values(kArrayElements);
  for (double& value : values) value = uniform(random);
  ArrayMap arrays;
  // The vector is moved, so the 400 MB buffer isn't duplicated here; the shape is one-dimensional
  // and its extent must match the vector's length.
  arrays.emplace("values", *ArrayData::f64(std::move(values), {kArrayElements}));
  return arrays;
}

void BM_WriteNpz(benchmark::State& state) {
  const ArrayMap arrays = large_arrays();
  for (auto _ : state) benchmark::DoNotOptimize(write_npz(arrays));
  // Throughput refers to the uncompressed elements, not to the size of the archive.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArrayElements * 8));
}
BENCHMARK(BM_WriteNpz)->Unit(benchmark::kMillisecond)->Iterations(2);

void BM_ReadNpz(benchmark::State& state) {
  const ArrayMap arrays = large_arrays();
  const std::string archive = *write_npz(arrays);
  // The descriptor comes from the very arrays that were archived and is stored under the same
  // name, "values", so the read has a matching entry to check against.
  const ArrayDescriptorMap manifest{{"values", arrays.at("values").descriptor()}};
  // The fourth limit equals the element count exactly, so enlarging the array through its constant
  // keeps them in step. The fifth, 1,073,741,824, lies above the 400,000,000 data bytes and would
  // need raising for a much larger array.
  const ProjectReadLimits limits{1, 1, 10, kArrayElements, 1ull << 30, 1, 1};
  for (auto _ : state) {
    auto back = read_npz(archive, manifest, limits);
    if (!back) state.SkipWithError(back.error().message().c_str());
    benchmark::DoNotOptimize(back);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kArrayElements * 8));
}
BENCHMARK(BM_ReadNpz)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
