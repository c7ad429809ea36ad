// One step of the constrained Pawley solver on banded peak columns: the
// matrix-free model (design, block preconditioner, projected conjugate
// gradients, and the whole active-set step under non-negative intensities)
// at 20,000 samples × 2,000 intensities, the dense QR model against the
// matrix-free one at 4,000 × 400, a size both can take, and the banded
// row-wise QR of the solver's dense path at both sizes. The counter
// `memory_MB` is the storage each path holds for its step.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <random>
#include <vector>

#include "window_jacobian.hpp"
#include "workflows/pawley/active_step.hpp"
#include "workflows/pawley/banded_step.hpp"
#include "workflows/pawley/dense_step.hpp"
#include "workflows/pawley/product_step.hpp"

namespace {

using namespace velkarinth::workflows;
using velkarinth::workflows::testing::WindowColumn;
using velkarinth::workflows::testing::WindowEntry;
using velkarinth::workflows::testing::WindowJacobian;

// The preconditioner, the matrix-free model and both QR factorisations take this same damping, so
// the paths solve the same damped problem. The blocks handed to ProductStep must be built with the
// value it is given.
constexpr double kDamping = 1e-3;
// A window holds up to 61 samples. With peaks 10 samples apart, as in both registered sizes, a
// window still shares one sample with that of the sixth neighbour on either side, which sets the
// bandwidth of the peak columns.
constexpr int kHalfWindow = 30;

// Peaks evenly spread over the samples, each over ±30 samples (a Gaussian of
// σ 6 samples with a Lorentzian tail, so neighbours overlap), plus a
// constant, a linear and a quadratic background column; every column is one
// free variable.
struct BandedProblem {
  // An empty placeholder, so that a BandedProblem can be declared first and given its real
  // operator once the columns are built.
  WindowJacobian op = WindowJacobian(0, 0, {}, {});
  std::vector<double> weights;
  std::vector<double> residual;
  // One entry per peak. The three background columns have no entry here, so the free variables
  // number peaks + 3 and the peaks come first.
  std::vector<double> intensities;
  std::size_t peaks = 0;
};

// The fixed seed gives benchmarks of equal size the same problem. Draws are taken in sequence
// (widths, then intensities with their changes, then noise), so adding or reordering one changes
// all the data after it. The number of peaks must not be 0.
BandedProblem banded_problem(std::size_t samples, std::size_t peaks) {
  std::mt19937_64 generator(2024);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  BandedProblem problem;
  problem.peaks = peaks;
  std::vector<WindowColumn> columns;
  for (std::size_t p = 0; p < peaks; ++p) {
    const double center = (static_cast<double>(p) + 0.5) * static_cast<double>(samples) / static_cast<double>(peaks);
    // The clamp comes before the cast, because converting a negative double to an unsigned integer
    // is undefined. At 4,000 × 400 the first centre is 5: the start -25 becomes 0 and the
    // exclusive end is 36, so that column has 36 values instead of 61.
    const auto first = static_cast<std::size_t>(std::max(0.0, std::floor(center) - kHalfWindow));
    const auto end = std::min(samples, static_cast<std::size_t>(std::floor(center)) + kHalfWindow + 1);
    const double sigma = 6.0 * (0.9 + 0.2 * uniform(generator));
    WindowColumn column{first, {}};
    for (std::size_t k = first; k < end; ++k) {
      const double u = (static_cast<double>(k) - center) / sigma;
      // The height is 1.1 at the centre. At the window's edge, about 5 σ away, the Gaussian has
      // all but vanished and the tail is near 0.1 / 26 = 0.004, where the column is cut off.
      column.values.push_back(std::exp(-0.5 * u * u) + 0.1 / (1.0 + u * u));
    }
    columns.push_back(std::move(column));
  }
  // The background columns span the full grid and so overlap each peak; they come last, after the
  // banded part. The abscissa k / samples stays in [0, 1), and pow(0, 0) is 1, so the constant
  // column is 1 at sample 0 too.
  for (int power = 0; power < 3; ++power) {
    WindowColumn column{0, std::vector<double>(samples)};
    for (std::size_t k = 0; k < samples; ++k) {
      column.values[k] = std::pow(static_cast<double>(k) / static_cast<double>(samples), power);
    }
    columns.push_back(std::move(column));
  }
  problem.op = WindowJacobian::identity(samples, std::move(columns));

  // Current intensities between 5 and 50, a tenth of them 0 (absent
  // reflections); the residual is that of true intensities 20 % away from
  // the present ones (absent ones stay absent), with noise, so the step
  // pushes about half of the absent reflections below 0. One sample in
  // fifty is masked.
  problem.intensities.resize(peaks);
  std::vector<double> change(peaks + 3, 0.0);
  for (std::size_t p = 0; p < peaks; ++p) {
    problem.intensities[p] = p % 10 == 0 ? 0.0 : 5.0 + 45.0 * uniform(generator);
    // An intensity of 50 changes by at most 0.4 · 50 · 0.5 = 10. An intensity of 0 gives a change
    // of 0, so an absent reflection adds nothing to the noise-free residual.
    change[p] = 0.4 * problem.intensities[p] * (uniform(generator) - 0.5);
  }
  change[peaks] = 3.0;
  problem.residual = *problem.op.jvp(change);
  problem.weights.assign(samples, 1.0);
  for (std::size_t k = 0; k < samples; ++k) {
    // The noise is uniform within ±2 with mean 0. It is drawn for masked samples as well, so the
    // choice of mask does not shift the random sequence.
    problem.residual[k] += 4.0 * (uniform(generator) - 0.5);
    if (k % 50 == 0) problem.weights[k] = problem.residual[k] = 0.0;
  }
  return problem;
}

// Intensity >= 0 in the design's scaled coordinates: z_j >= -I_j·s_j.
InequalitySystem intensity_bounds(const BandedProblem& problem, std::span<const double> scales) {
  // The system has a column for each free variable but rows for the peaks alone, which leaves the
  // background unbounded. Row p belongs to peak p, and the count of active bounds relies on that.
  // With I = 20 and s = 3 the bound is z >= -60, a change of -20 that brings the intensity to
  // exactly 0; for an absent reflection it is z >= 0.
  InequalitySystem rows(scales.size());
  const double one = 1.0;
  for (std::size_t p = 0; p < problem.peaks; ++p) rows.add_sparse_row(std::span(&p, 1), std::span(&one, 1),
                                                                      -problem.intensities[p] * scales[p]);
  return rows;
}

// Settings for the matrix-free model only; the dense and banded models are built from their
// factors and take no options.
PawleyOptions step_options() {
  PawleyOptions options;
  options.solver = PawleySolverKind::MatrixFree;
  options.linear_tolerance = 1e-10;
  options.max_linear_iterations = 2000;
  return options;
}

// Both value() calls throw if creation fails, so a rejected limit cannot reach a measurement.
// Callers create the runtime before the timed loop and share it between iterations.
RefinementRuntime<int> bench_runtime() {
  return RefinementRuntime<int>::create(RefinementLimits::create(std::nullopt, 10, 1000, 10).value(), std::nullopt)
      .value();
}

// An estimate from element counts at 8 bytes each, in units of 10^6 bytes, not a measurement. At
// 4,000 × 400 the vectors come to 3 · 4,000 + 9 · 403 = 15,627 elements, or 0.125 MB, before the
// operator and the blocks.
double product_memory_mb(const BandedProblem& problem, const std::vector<PreconditionerBlock>& blocks) {
  const double samples = static_cast<double>(problem.weights.size());
  const double free = static_cast<double>(problem.peaks + 3);
  double block_elements = 0.0;
  for (const PreconditionerBlock& block : blocks) {
    // Eigen keeps the Cholesky factor in a full square matrix, so a block of n variables counts n²
    // elements, not just its triangle.
    block_elements += static_cast<double>(block.factor.matrixLLT().size());
  }
  // Operator storage, weights and two sample vectors of the products, scales
  // and the eight free-length vectors of the solve, the block factors.
  return 8.0 * (static_cast<double>(problem.op.storage_elements()) + 3.0 * samples + 9.0 * free + block_elements) /
         1e6;
}

// For 4,000 samples and 403 free variables the three terms are 1,612,000 + 1,774,409 + 162,409
// elements, about 28.4 MB; for 20,000 and 2,003 they give about 705 MB.
double dense_memory_mb(std::size_t samples, std::size_t free) {
  const double m = static_cast<double>(samples);
  const double n = static_cast<double>(free);
  // The scaled design, the augmented matrix of its QR and R.
  return 8.0 * (m * n + (m + n) * n + n * n) / 1e6;
}

// Times the set-up of a matrix-free step without its solve: the scaled design and the block
// factors are rebuilt in each iteration, while the problem is built once outside the loop.
void product_preparation(benchmark::State& state) {
  const BandedProblem problem =
      banded_problem(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  std::size_t blocks = 0;
  for (auto _ : state) {
    // The empty optional stands where the dense benchmarks pass their Jacobian, so this design has
    // only the operator to work with.
    auto design = LinearDesign<WindowJacobian>::create(problem.weights, std::nullopt, problem.op, {});
    auto factors = preconditioner(*design, kDamping);
    blocks = factors.size();
    benchmark::DoNotOptimize(factors.data());
  }
  state.counters["blocks"] = static_cast<double>(blocks);
}

// The counterpart of product_preparation: design and blocks are made before the loop, so only the
// model and its solve are timed.
void product_solve(benchmark::State& state) {
  const BandedProblem problem =
      banded_problem(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const auto design = LinearDesign<WindowJacobian>::create(problem.weights, std::nullopt, problem.op, {});
  const std::vector<PreconditionerBlock> blocks = preconditioner(*design, kDamping);
  const PawleyOptions options = step_options();
  auto runtime = bench_runtime();
  // A system with no rows but the full number of variables asks the model for the step without
  // bounds.
  const InequalitySystem no_rows(design->free_count());
  std::uint64_t iterations = 0;
  for (auto _ : state) {
    // A new model per iteration keeps the Krylov count to one solve. The blocks are not moved in,
    // since later iterations and the memory counter still need them.
    ProductStep<WindowJacobian> model(blocks, *design, problem.residual, options, runtime, kDamping);
    auto step = model.candidate(no_rows);
    iterations = model.krylov_iterations();
    benchmark::DoNotOptimize(step->data());
  }
  state.counters["krylov_iterations"] = static_cast<double>(iterations);
  state.counters["memory_MB"] = product_memory_mb(problem, blocks);
}

void product_active_step(benchmark::State& state) {
  const BandedProblem problem =
      banded_problem(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const PawleyOptions options = step_options();
  auto runtime = bench_runtime();
  PawleyDiagnostics counters;
  std::uint64_t iterations = 0;
  std::size_t active = 0;
  double memory = 0.0;
  for (auto _ : state) {
    // Cleared for each iteration, so the reported passes are those of a single step and not a sum
    // over the run.
    counters = {};
    const auto design = LinearDesign<WindowJacobian>::create(problem.weights, std::nullopt, problem.op, {});
    const InequalitySystem rows = intensity_bounds(problem, design->column_scales());
    std::vector<PreconditionerBlock> blocks = preconditioner(*design, kDamping);
    // Must come before the blocks are moved into the model, as it reads their sizes.
    memory = product_memory_mb(problem, blocks);
    ProductStep<WindowJacobian> model(std::move(blocks), *design, problem.residual, options, runtime, kDamping);
    auto step = active_step_model(model, rows, 10000, runtime, counters);
    if (!step) {
      state.SkipWithError("the active-set step failed");
      return;
    }
    iterations = model.krylov_iterations();
    active = 0;
    // The comparison is exact: a bound counts as active only if the step lies on it to the last
    // bit, and one missed by rounding is left out. The conditional binds tighter than +=, so each
    // row adds 1 or 0.
    for (std::size_t p = 0; p < problem.peaks; ++p) active += rows.dot(p, *step) == rows.value(p) ? 1 : 0;
  }
  state.counters["passes"] = static_cast<double>(counters.linear_iterations);
  state.counters["krylov_iterations"] = static_cast<double>(iterations);
  state.counters["bounds_active"] = static_cast<double>(active);
  state.counters["memory_MB"] = memory;
}

void dense_active_step(benchmark::State& state) {
  const BandedProblem problem =
      banded_problem(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  // Expanding the windows to a full matrix happens once, outside the timing; scaling it into the
  // design is timed in each iteration.
  const Eigen::MatrixXd jacobian = problem.op.dense();
  auto runtime = bench_runtime();
  PawleyDiagnostics counters;
  for (auto _ : state) {
    counters = {};
    const auto design = LinearDesign<WindowJacobian>::create(problem.weights, jacobian, problem.op, {});
    const InequalitySystem rows = intensity_bounds(problem, design->column_scales());
    const DenseFactor factor = factor_dense_step(*design->dense_design(), problem.residual, kDamping);
    // The model sees only R and the transformed residual, so the passes of the active set share
    // one factorisation and do not touch the samples again.
    DenseStep model(factor.r_factor, factor.qtb);
    auto step = active_step_model(model, rows, 10000, runtime, counters);
    if (!step) {
      state.SkipWithError("the active-set step failed");
      return;
    }
    benchmark::DoNotOptimize(step->data());
  }
  state.counters["passes"] = static_cast<double>(counters.linear_iterations);
  state.counters["memory_MB"] = dense_memory_mb(problem.weights.size(), problem.peaks + 3);
}

void dense_solve(benchmark::State& state) {
  const BandedProblem problem =
      banded_problem(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const Eigen::MatrixXd jacobian = problem.op.dense();
  const InequalitySystem no_rows(problem.peaks + 3);
  for (auto _ : state) {
    const auto design = LinearDesign<WindowJacobian>::create(problem.weights, jacobian, problem.op, {});
    const DenseFactor factor = factor_dense_step(*design->dense_design(), problem.residual, kDamping);
    auto step = DenseStep(factor.r_factor, factor.qtb).candidate(no_rows);
    benchmark::DoNotOptimize(step->data());
  }
  state.counters["memory_MB"] = dense_memory_mb(problem.weights.size(), problem.peaks + 3);
}

// The banded row-wise QR of the same design the dense path holds (the step
// the solver takes), at sizes the dense QR cannot reach.
void banded_solve(benchmark::State& state) {
  const BandedProblem problem =
      banded_problem(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const Eigen::MatrixXd jacobian = problem.op.dense();
  const InequalitySystem no_rows(problem.peaks + 3);
  for (auto _ : state) {
    const auto design = LinearDesign<WindowJacobian>::create(problem.weights, jacobian, problem.op, {});
    // Takes the same design, residual and damping as factor_dense_step in dense_solve, so at 4,000
    // × 400 the two timings differ by the factorisation and the solve on its factor.
    const BandedFactor factor = factor_banded_step(*design->dense_design(), problem.residual, kDamping);
    auto step = BandedStep(factor).candidate(no_rows);
    benchmark::DoNotOptimize(step->data());
  }
  state.counters["memory_MB"] = dense_memory_mb(problem.weights.size(), problem.peaks + 3);
}

void banded_active_step(benchmark::State& state) {
  const BandedProblem problem =
      banded_problem(static_cast<std::size_t>(state.range(0)), static_cast<std::size_t>(state.range(1)));
  const Eigen::MatrixXd jacobian = problem.op.dense();
  auto runtime = bench_runtime();
  PawleyDiagnostics counters;
  for (auto _ : state) {
    counters = {};
    const auto design = LinearDesign<WindowJacobian>::create(problem.weights, jacobian, problem.op, {});
    const InequalitySystem rows = intensity_bounds(problem, design->column_scales());
    const BandedFactor factor = factor_banded_step(*design->dense_design(), problem.residual, kDamping);
    // One banded factorisation serves all the passes of this step, as in dense_active_step; the
    // factor is declared first and so outlives the model.
    BandedStep model(factor);
    auto step = active_step_model(model, rows, 10000, runtime, counters);
    if (!step) {
      state.SkipWithError("the active-set step failed");
      return;
    }
    benchmark::DoNotOptimize(step->data());
  }
  state.counters["passes"] = static_cast<double>(counters.linear_iterations);
}

}  // namespace

// The arguments are samples and peaks, to which the background adds three columns. Both sizes keep
// 10 samples per peak, so the overlap is the same and only the scale changes.
BENCHMARK(product_preparation)->Args({20000, 2000})->Args({4000, 400})->Unit(benchmark::kMillisecond);
BENCHMARK(product_solve)->Args({20000, 2000})->Args({4000, 400})->Unit(benchmark::kMillisecond);
BENCHMARK(product_active_step)->Args({20000, 2000})->Args({4000, 400})->Unit(benchmark::kMillisecond);
// The dense QR runs at the smaller size only; its storage grows with samples times free variables,
// about 25-fold between the two sizes.
BENCHMARK(dense_solve)->Args({4000, 400})->Unit(benchmark::kMillisecond);
BENCHMARK(dense_active_step)->Args({4000, 400})->Unit(benchmark::kMillisecond);
BENCHMARK(banded_solve)->Args({20000, 2000})->Args({4000, 400})->Unit(benchmark::kMillisecond);
BENCHMARK(banded_active_step)->Args({20000, 2000})->Args({4000, 400})->Unit(benchmark::kMillisecond);
