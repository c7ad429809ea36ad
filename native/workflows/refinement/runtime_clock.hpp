// The clock of a refinement run: an interface read in seconds, the monotonic
// clock that runs use, and a clock set by hand for tests.
#pragma once

#include <atomic>
#include <chrono>

namespace velkarinth::workflows {

class RuntimeClock {
 public:
  virtual ~RuntimeClock() = default;
  virtual double now_seconds() = 0;
};

// Seconds since the clock was created, from std::chrono::steady_clock
// (whole seconds plus nanoseconds / 1e9).
class MonotonicClock final : public RuntimeClock {
 public:
  MonotonicClock();
  double now_seconds() override;

 private:
  std::chrono::steady_clock::time_point start_;
};

// Returns the time it was last set to; any thread may set it.
class ManualClock final : public RuntimeClock {
 public:
  explicit ManualClock(double seconds = 0.0) : seconds_(seconds) {}
  void set(double seconds) { seconds_.store(seconds); }
  void advance(double seconds) { seconds_.store(seconds_.load() + seconds); }
  double now_seconds() override { return seconds_.load(); }

 private:
  std::atomic<double> seconds_;
};

}  // namespace velkarinth::workflows
