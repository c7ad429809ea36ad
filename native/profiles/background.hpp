// Bruckner background smoothing: the pattern is padded at both ends and, pass
// by pass, every sample above the running mean of its window is pulled down
// to that mean, so peaks erode while a slowly varying background survives.
// Bruckner, J. Appl. Cryst. 33 (2000) 977-979.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

namespace velkarinth::profiles::background {

class BackgroundError {
 public:
  enum class Kind {
    EmptyInput,
    NonFiniteSample,  // sample index
    SizeOverflow,
    WorkBufferAllocation,
  };

  static BackgroundError empty_input() { return {Kind::EmptyInput, 0}; }
  static BackgroundError non_finite_sample(std::size_t index) { return {Kind::NonFiniteSample, index}; }
  static BackgroundError size_overflow() { return {Kind::SizeOverflow, 0}; }
  static BackgroundError work_buffer_allocation() { return {Kind::WorkBufferAllocation, 0}; }
  // WorkBufferAllocation, its message too, when the allocation itself failed.
  static BackgroundError out_of_memory() {
    BackgroundError error = work_buffer_allocation();
    error.out_of_memory_ = true;
    return error;
  }

  Kind kind() const { return kind_; }
  std::size_t index() const { return index_; }
  std::string message() const;
  bool is_resource_failure() const { return out_of_memory_; }

  friend bool operator==(const BackgroundError&, const BackgroundError&) = default;

 private:
  BackgroundError(Kind kind, std::size_t index) : kind_(kind), index_(index) {}
  Kind kind_;
  std::size_t index_;
  bool out_of_memory_ = false;
};

// y in sampling order (grid coordinates are not used); smooth_points is the
// window half-width w. The operation order is fixed: centres run over buffer
// indices w … n − w − 3, so the last 2w + 2 samples are never clipped, and the
// sliding mean uses values already clipped in the same pass.
std::expected<std::vector<double>, BackgroundError> smooth_bruckner(std::span<const double> y,
                                                                   std::size_t smooth_points,
                                                                   std::size_t iterations);

}  // namespace velkarinth::profiles::background
