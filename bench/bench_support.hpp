// What the benchmark programs share: the folder of the published measurement
// files, the end of a program whose setup failed (its name and the reason on
// stderr), and the worker count that a benchmark argument of 0 means "all".
#pragma once

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "execution/execution_policy.hpp"

#ifndef VELKARINTH_DATASETS_DIR
#define VELKARINTH_DATASETS_DIR "../shared/datasets"
#endif
// The program's name, set by velkarinth_add_bench.
#ifndef VELKARINTH_BENCH_NAME
#define VELKARINTH_BENCH_NAME "benchmark"
#endif

namespace velkarinth::bench {

inline void print_failure(const char* who, std::string_view why) {
  std::fprintf(stderr, "%s: %.*s\n", who, static_cast<int>(why.size()), why.data());
}

// Ends the program with abort(), leaving a core to inspect.
[[noreturn]] inline void stop(std::string_view why, const char* who = VELKARINTH_BENCH_NAME) {
  print_failure(who, why);
  std::abort();
}

// Ends the program with exit status 1.
[[noreturn]] inline void exit_with(std::string_view why) {
  print_failure(VELKARINTH_BENCH_NAME, why);
  std::exit(1);
}

// The text of an error: its message(), or the error itself when it is text.
template <class Error>
std::string message_of(const Error& error) {
  if constexpr (requires { error.message(); }) {
    return std::string(error.message());
  } else {
    return std::string(error);
  }
}

// The value of a result that setup needs; stop() otherwise.
template <class Result>
auto take(Result result) {
  if (!result) stop(message_of(result.error()));
  return std::move(*result);
}

// The value of a result that setup needs; exit_with() otherwise.
template <class Result>
auto checked(Result result) {
  if (!result) exit_with(message_of(result.error()));
  return std::move(*result);
}

// One of two setup values, each made once on first use (a benchmark's X-ray
// and neutron cases, say); stop() if making either fails.
template <auto make_first, auto make_second>
const auto& one_of_two(bool first) {
  static const auto a = take(make_first());
  static const auto b = take(make_second());
  return first ? a : b;
}

// The worker count of benchmark argument `index`: 0 means every available
// processor.
inline std::size_t workers_of(const benchmark::State& state, int index = 0) {
  const auto n = state.range(index);
  return n == 0 ? execution::available_processors() : static_cast<std::size_t>(n);
}

// Times `encode()`, which returns a text or an error (the run skips on an
// error); counts the text's bytes as processed and its size in MiB.
template <class Encode>
void time_encoding(benchmark::State& state, Encode encode) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = encode();
    if (!text) return state.SkipWithError(message_of(text.error()).c_str());
    bytes = text->size();
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["MiB"] = static_cast<double>(bytes) / (1 << 20);
}

// Times `decode(text)`, which returns a value or an error (the run skips on
// an error); counts the text's bytes as processed and its size in MiB.
template <class Decode>
void time_decoding(benchmark::State& state, const std::string& text, Decode decode) {
  for (auto _ : state) {
    auto value = decode(text);
    if (!value) return state.SkipWithError(message_of(value.error()).c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(text.size()) * state.iterations());
  state.counters["MiB"] = static_cast<double>(text.size()) / (1 << 20);
}

// Times `save()`, which returns a project's files (manifest and archive);
// counts their size in MiB.
template <class Save>
void time_saving(benchmark::State& state, Save save) {
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto files = save();
    bytes = files.manifest.size() + files.archive.size();
    benchmark::DoNotOptimize(files);
  }
  state.counters["files_MiB"] = static_cast<double>(bytes) / (1 << 20);
}

// Arguments {radiation, workers}: X-ray (1), then neutron (0), each on one
// worker (1), then on all (0).
inline void radiation_and_workers(benchmark::internal::Benchmark* b) {
  for (const int radiation : {1, 0}) {
    for (const int workers : {1, 0}) b->Args({radiation, workers});
  }
}

}  // namespace velkarinth::bench
