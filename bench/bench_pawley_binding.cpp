// _pawley_refine of the lead sulfate X-ray Pawley document (383
// reflections, pawley_pbso4_problem.hpp) from Python inside an embedded
// interpreter, with the dense and the matrix-free step, beside the native
// run on the decoded request alone; and _pawley_prepare (decode and encode)
// on a document of about 90 MB: the same problem on a grid 300 times finer,
// counted in MB/s.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "embedded_python.hpp"
#include "pawley_pbso4_problem.hpp"
#include "persistence/pawley/pawley_document_writer.hpp"
#include "py/reference.hpp"

namespace {

using namespace velkarinth;
using namespace velkarinth::workflows;
using namespace velkarinth::bench::pawley_pbso4;
using py::Ref;

std::string document_of(PawleyInput input, PawleySolverKind solver) {
  return take(persistence::pawley::encode_pawley_project({std::move(input), options_for(solver), std::nullopt}));
}

// The problem on a grid `factor` times finer: linear interpolation of the
// counts, σ scaled as counts.
PawleyInput finer(const PawleyInput& input, std::size_t factor) {
  const auto& x = input.pattern.x_deg();
  const auto& y = *input.pattern.observed_y();
  std::vector<double> fine_x, fine_y, fine_sigma;
  for (std::size_t i = 0; i + 1 < x.size(); ++i) {
    for (std::size_t k = 0; k < factor; ++k) {
      const double f = static_cast<double>(k) / static_cast<double>(factor);
      fine_x.push_back(x[i] + f * (x[i + 1] - x[i]));
      fine_y.push_back(y[i] + f * (y[i + 1] - y[i]));
      fine_sigma.push_back(std::sqrt(std::max(fine_y.back(), 1.0)));
    }
  }
  PawleyInput out = input;
  out.pattern = take(model::PatternRecord::create(std::move(fine_x), std::move(fine_y), std::move(fine_sigma)));
  return out;
}

struct Python : bench::EmbeddedPython {
  Python() { import_as("core", "_core"); }
};

Python& python() {
  static Python instance;
  return instance;
}

void python_refine(benchmark::State& state, PawleySolverKind solver) {
  Python& py = python();
  py.set_text("record", document_of(problem(), solver));
  for (auto _ : state) {
    Ref result = py.eval_or_skip(
        state, "core._pawley_refine(record, 500, 100000, 30, None, None, None)['termination_reason']",
        "refinement failed");
    if (!result) return;
    state.SetLabel(PyUnicode_AsUTF8AndSize(result.get(), nullptr));
  }
}

void native_refine(benchmark::State& state, PawleySolverKind solver) {
  const PawleyOptions options = options_for(solver);
  for (auto _ : state) {
    auto runtime = take(CwPawleyRuntime::create(take(RefinementLimits::create(std::nullopt, 500, 100'000, 30)),
                                                std::nullopt));
    auto result = take(refine_pawley_with_runtime(problem(), options, std::nullopt, runtime));
    state.SetLabel(std::string(name(result.termination_reason)));
  }
}

void python_prepare(benchmark::State& state) {
  Python& py = python();
  const std::string text = document_of(finer(problem(), 300), PawleySolverKind::MatrixFree);
  py.set_text("large", text);
  for (auto _ : state) {
    if (!py.eval_or_skip(state, "len(core._pawley_prepare(large))", "preparation failed")) return;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
  state.counters["document_MB"] = static_cast<double>(text.size()) / 1e6;
}

BENCHMARK_CAPTURE(python_refine, dense, PawleySolverKind::Dense)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(native_refine, dense, PawleySolverKind::Dense)->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK_CAPTURE(python_refine, matrix_free, PawleySolverKind::MatrixFree)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK_CAPTURE(native_refine, matrix_free, PawleySolverKind::MatrixFree)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2);
BENCHMARK(python_prepare)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace
