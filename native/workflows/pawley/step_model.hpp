// The interface of a quadratic step model over the n scaled free coordinates
// of a Pawley step (its gradient at a point, and its minimiser on the face of
// a set of active rows) and StepFailure, the error of the step models and of
// the active-set step.
#pragma once

#include <concepts>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "workflows/pawley/inequality_system.hpp"
#include "workflows/refinement/runtime_error.hpp"

namespace velkarinth::workflows {

class StepFailure {
 public:
  enum class Kind {
    Numerical,  // no usable vector
    Runtime,    // the runtime's boundary check stopped or failed the run
  };

  static StepFailure numerical() { return StepFailure(); }
  static StepFailure runtime(RuntimeError error) { return StepFailure(std::move(error)); }

  Kind kind() const { return runtime_ ? Kind::Runtime : Kind::Numerical; }
  // The runtime's stop or error (Runtime only).
  const std::optional<RuntimeError>& runtime_error() const { return runtime_; }

  friend bool operator==(const StepFailure&, const StepFailure&) = default;

 private:
  StepFailure() = default;
  explicit StepFailure(RuntimeError error) : runtime_(std::move(error)) {}

  std::optional<RuntimeError> runtime_;
};

using StepVector = std::expected<std::vector<double>, StepFailure>;

// Dot product and Euclidean norm of step vectors, summed in index order.
double step_dot(std::span<const double> a, std::span<const double> b);
double step_norm(std::span<const double> a);

// dimension(): n, the length of every point. gradient(z): the model's
// gradient at z. candidate(face): the minimiser of the model on
// {z : C·z = c}, the rows of `face` with their values.
template <typename Model>
concept StepModel = requires(Model& model, const Model& read, std::span<const double> point,
                             const InequalitySystem& face) {
  { read.dimension() } -> std::same_as<std::size_t>;
  { model.gradient(point) } -> std::same_as<StepVector>;
  { model.candidate(face) } -> std::same_as<StepVector>;
};

}  // namespace velkarinth::workflows
