// Call overhead of the binding layer, measured from Python inside an
// embedded interpreter: a trivial function with three array arguments and an
// array result (a + b + c, bound like every function of the module) against
// NumPy's own np.add on the same small sizes, and the module's `profile`.
// Then accumulate_cw_fcj on 2,000 reflections and 20,000 samples called from
// Python against the native accumulator alone: the difference is the time
// spent outside the computation.
#include <benchmark/benchmark.h>

#include <vector>

#include "embedded_python.hpp"
#include "profiles/cw_components.hpp"
#include "py/arrays.hpp"
#include "py/binding.hpp"
#include "py/registry.hpp"

namespace {

using namespace velkarinth::py;

PyObject* sum3(const Float64Array& a, const Float64Array& b, const Float64Array& c) {
  const auto x = bool_slice(a, "a");
  const auto y = bool_slice(b, "b");
  const auto z = bool_slice(c, "c");
  if (!x || !y || !z) return nullptr;
  if (x->size() != y->size() || x->size() != z->size()) return raise_value_error("lengths differ");
  std::vector<double> out(x->size());
  without_interpreter_lock([&] {
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = (*x)[i] + (*y)[i] + (*z)[i];
  });
  return adopt_array(std::move(out));
}
constexpr Parameter kSumParameters[] = {{"a"}, {"b"}, {"c"}};
constexpr Signature kSum{"sum3", kSumParameters};
const FunctionRow sum_row = function_row<kSum, sum3>("a + b + c.");

struct Python : velkarinth::bench::EmbeddedPython {
  Python() {
    Ref module(PyModule_New("bench"));
    add_function(module.get(), sum_row);
    set("bench", module.get());
    import_as("core", "_core");
    import_as("np", "numpy");
  }
};

Python& python() {
  static Python instance;
  return instance;
}

// Times `callable(*arguments)` where both are expressions over n, the
// benchmark's argument (0 without one).
void time_call(benchmark::State& state, const char* callable, const char* arguments, long size = -1) {
  Python& py = python();
  Ref n(PyLong_FromLong(size >= 0 ? size : static_cast<long>(state.range(0))));
  PyDict_SetItemString(py.globals.get(), "n", n.get());
  Ref function(py.eval(callable));
  Ref args(py.eval(arguments));
  if (!function || !args) {
    PyErr_Print();
    state.SkipWithError("setup failed (is NumPy installed?)");
    return;
  }
  for (auto _ : state) {
    Ref result(PyObject_Call(function.get(), args.get(), nullptr));
    if (!result) {
      PyErr_Print();
      state.SkipWithError("call failed");
      break;
    }
  }
}

void binding_three_arrays(benchmark::State& state) {
  time_call(state, "bench.sum3", "(np.ones(n), np.ones(n), np.ones(n))");
}
void numpy_add(benchmark::State& state) { time_call(state, "np.add", "(np.ones(n), np.ones(n))"); }
void module_profile(benchmark::State& state) { time_call(state, "core.profile", "(np.linspace(-1, 1, n), 0.5, 0.3)"); }

constexpr const char* kFcjArguments =
    "(np.linspace(10.0, 150.0, 20000), np.linspace(12.0, 148.0, 2000), np.ones(2000),"
    " 1.5406, 0.01, -0.005, 0.004, 0.02, 0.01, 0.01, 0.01, 20.0)";

void python_accumulate_cw_fcj(benchmark::State& state) { time_call(state, "core.accumulate_cw_fcj", kFcjArguments, 0);
}

void native_accumulate_cw_fcj(benchmark::State& state) {
  using namespace velkarinth::profiles;
  std::vector<double> x(20000), two_theta(2000), intensities(2000, 1.0);
  for (std::size_t i = 0; i < x.size(); ++i) x[i] = 10.0 + 140.0 * double(i) / double(x.size() - 1);
  for (std::size_t i = 0; i < two_theta.size(); ++i) two_theta[i] = 12.0 + 136.0 * double(i) / double(two_theta.size() - 1);
  const auto grid = *GridView::create(x);
  const auto reflections = *CwReflectionBatchView::create(two_theta, intensities);
  const ConstantWavelengthInstrument instrument{1.5406, 0.01, -0.005, 0.004, 0.02, 0.01};
  for (auto _ : state) {
    auto result = accumulate_cw_fcj_batch(grid, reflections, instrument, 0.01, 0.01, 20.0);
    benchmark::DoNotOptimize(result);
  }
}

BENCHMARK(python_accumulate_cw_fcj)->Unit(benchmark::kMillisecond);
BENCHMARK(native_accumulate_cw_fcj)->Unit(benchmark::kMillisecond);

BENCHMARK(binding_three_arrays)->Arg(1)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(numpy_add)->Arg(1)->Arg(16)->Arg(256)->Arg(4096);
BENCHMARK(module_profile)->Arg(1)->Arg(16)->Arg(256)->Arg(4096);

}  // namespace
