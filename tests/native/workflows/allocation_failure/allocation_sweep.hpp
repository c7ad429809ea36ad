// Memory running out inside a refinement: the run is repeated with its k-th
// allocation failing, on whichever thread makes it, for k = 1, 2, ... until a
// run makes fewer than k allocations. Every run must end in the value of a
// clean run, bit for bit, or in an error that reports the failed allocation
// (never a crash, an escaping std::bad_alloc, another value nor an error of
// another cause: the sanitizer build runs this too), and a run after a
// failed one must give the same bits as a run that never failed. The program counts every
// allocation through malloc (Eigen's blocks included), so it replaces malloc
// and the global operator new, and is a program of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "execution/resource_failure.hpp"

namespace velkarinth::workflows::allocation_sweep {

// How a run ended: `error` empty for a value, whose bits `fingerprint` holds;
// for an error, whether it reports memory running out (is_resource_failure).
struct Outcome {
  std::string error;
  std::vector<double> fingerprint;
  bool resource_failure = false;
};

// The outcome of a failed entry.
template <class Error>
Outcome failure_of(const Error& error) {
  return {std::string(error.message()), {}, execution::is_resource_failure(error)};
}

// A run makes the call under test inside an Armed scope and everything else
// (inputs, runtime, the fingerprint) outside it, so that only the call's own
// allocations are counted and failed.
class Armed {
 public:
  Armed();                 // the sweep's current k
  explicit Armed(long k);  // the k-th allocation from here (k > 0)
  ~Armed();
  // Whether the armed allocation has failed, inside the scope.
  static bool fired();
  Armed(const Armed&) = delete;
  Armed& operator=(const Armed&) = delete;

 private:
  long k_;
};

// `call()` made inside an Armed scope; moving its result out allocates
// nothing.
template <class Call>
auto armed_call(Call&& call) {
  std::optional<decltype(call())> result;
  {
    Armed armed;
    result.emplace(call());
  }
  return std::move(*result);
}

using Run = std::function<Outcome()>;

// The points of a sweep and how they ended: "value" or the error's message.
struct Sweep {
  long points = 0;        // runs with an allocation failing
  long allocations = 0;   // of a run that never failed
  std::map<std::string, long> endings;
};

// What a sweep accepts: the messages by which the entry reports memory
// running out (its own, and those of the modules under it that it passes on
// unchanged), each from an error that reports the failed allocation.
struct Expected {
  std::set<std::string> allocation_errors;
};

// Sweeps every `stride`-th k from 1 (the environment's
// VELKARINTH_ALLOCATION_SWEEP_STRIDE instead when set: 1 sweeps every k;
// VELKARINTH_ALLOCATION_SWEEP_FORK set runs each point in a child process,
// so that a crash is an ending too). Each run must end as `expected` says,
// and the run after it must give the value of a clean run. Prints the
// sweep's endings.
Sweep sweep(const std::string& name, const Run& run, const Expected& expected, long stride);

// The fingerprint's doubles as bits, for comparing runs exactly.
std::vector<std::uint64_t> bits_of(const std::vector<double>& values);

}  // namespace velkarinth::workflows::allocation_sweep
