// BackgroundError: the one error of the background models, from building and
// replacing their coefficients to evaluating them and their bases on a grid.
#pragma once

#include <cstddef>
#include <string>

namespace velkarinth::workflows {

class BackgroundError {
 public:
  enum class Kind {
    InvalidId,
    EmptyCoefficients,
    NonFiniteCoefficients,
    InvalidDomain,
    InvalidPointKnots,
    NonFiniteGrid,  // index of the first non-finite grid value
    GridNotIncreasing,
    GridOutsideDomain,
    InvalidAmorphousPeak,
    EmptyComponents,
    DuplicateComponentId,       // the repeated identifier
    CoefficientLengthMismatch,  // replacement length, coefficient count
    MatrixSizeOverflow,
    InconsistentState,
  };

  static BackgroundError invalid_id() { return BackgroundError(Kind::InvalidId); }
  static BackgroundError empty_coefficients() { return BackgroundError(Kind::EmptyCoefficients); }
  static BackgroundError non_finite_coefficients() { return BackgroundError(Kind::NonFiniteCoefficients); }
  static BackgroundError invalid_domain() { return BackgroundError(Kind::InvalidDomain); }
  static BackgroundError invalid_point_knots() { return BackgroundError(Kind::InvalidPointKnots); }
  static BackgroundError non_finite_grid(std::size_t index);
  static BackgroundError grid_not_increasing() { return BackgroundError(Kind::GridNotIncreasing); }
  static BackgroundError grid_outside_domain() { return BackgroundError(Kind::GridOutsideDomain); }
  static BackgroundError invalid_amorphous_peak() { return BackgroundError(Kind::InvalidAmorphousPeak); }
  static BackgroundError empty_components() { return BackgroundError(Kind::EmptyComponents); }
  static BackgroundError duplicate_component_id(std::string id);
  static BackgroundError coefficient_length_mismatch(std::size_t given, std::size_t expected);
  static BackgroundError matrix_size_overflow() { return BackgroundError(Kind::MatrixSizeOverflow); }
  // MatrixSizeOverflow, its message too, when the allocation itself failed.
  static BackgroundError out_of_memory() {
    BackgroundError error(Kind::MatrixSizeOverflow);
    error.out_of_memory_ = true;
    return error;
  }
  static BackgroundError inconsistent_state() { return BackgroundError(Kind::InconsistentState); }

  Kind kind() const { return kind_; }
  // NonFiniteGrid: the grid index; CoefficientLengthMismatch: the
  // replacement's length. 0 otherwise.
  std::size_t index() const { return first_; }
  // CoefficientLengthMismatch: the model's coefficient count, else 0.
  std::size_t expected_length() const { return second_; }
  // DuplicateComponentId: the identifier, else empty.
  const std::string& component_id() const { return id_; }
  std::string message() const;
  bool is_resource_failure() const { return out_of_memory_; }

  friend bool operator==(const BackgroundError&, const BackgroundError&) = default;

 private:
  explicit BackgroundError(Kind kind) : kind_(kind) {}

  Kind kind_;
  std::size_t first_ = 0;
  std::size_t second_ = 0;
  std::string id_;
  bool out_of_memory_ = false;
};

}  // namespace velkarinth::workflows
