/*
 * Reads the steady clock as seconds elapsed since the clock object was constructed.
 */
#include "workflows/refinement/runtime_clock.hpp"

namespace velkarinth::workflows {

MonotonicClock::MonotonicClock() : start_(std::chrono::steady_clock::now()) {}

double MonotonicClock::now_seconds() {
  const auto elapsed = std::chrono::steady_clock::now() - start_;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // Only the part below one second: 2.5 s splits into 2 and 500000000 ns.
  const auto nanoseconds = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
  return static_cast<double>(seconds.count()) + static_cast<double>(nanoseconds.count()) / 1e9;
}

}  // namespace velkarinth::workflows
