// P1 structure factors: atoms taken as given (one image each, identity
// rotation, isotropic displacement, constant scattering values), with the
// dense Jacobian, a Jacobian-vector product or the vector-Jacobian product of
// the intensities scale·|F|², all on the calling thread.
//
// Parameter vector, P = 5N + 7 entries: a, b, c, alpha, beta, gamma (per Å,
// per degree); x, y, z of each atom; the N occupancies; the N U_iso (Å²);
// the scale last.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "crystallography/cell.hpp"

namespace velkarinth::crystallography {

class P1BatchError {
 public:
  enum class Kind {
    Cell,
    SiteLengthMismatch,
    ScatteringLengthMismatch,
    NonFinite,
    Negative,
    TangentLengthMismatch,
    ReverseWeightLengthMismatch,
    AllocationOverflow,
  };

  static P1BatchError cell(CellError error) { return P1BatchError(Kind::Cell, error); }
  static P1BatchError site_length_mismatch() { return P1BatchError(Kind::SiteLengthMismatch); }
  static P1BatchError scattering_length_mismatch() { return P1BatchError(Kind::ScatteringLengthMismatch); }
  static P1BatchError non_finite() { return P1BatchError(Kind::NonFinite); }
  static P1BatchError negative() { return P1BatchError(Kind::Negative); }
  static P1BatchError tangent_length_mismatch() { return P1BatchError(Kind::TangentLengthMismatch); }
  static P1BatchError reverse_weight_length_mismatch() { return P1BatchError(Kind::ReverseWeightLengthMismatch); }
  static P1BatchError allocation_overflow() { return P1BatchError(Kind::AllocationOverflow); }
  // The same kind and message when the allocation itself failed.
  static P1BatchError out_of_memory() {
    P1BatchError error(Kind::AllocationOverflow);
    error.out_of_memory_ = true;
    return error;
  }

  Kind kind() const { return kind_; }
  // Set for Kind::Cell only.
  const std::optional<CellError>& cell_error() const { return cell_error_; }
  std::string message() const;
  bool is_resource_failure() const { return out_of_memory_; }
  friend bool operator==(const P1BatchError&, const P1BatchError&) = default;

 private:
  explicit P1BatchError(Kind kind, std::optional<CellError> cell_error = std::nullopt)
      : kind_(kind), cell_error_(cell_error) {}
  Kind kind_;
  std::optional<CellError> cell_error_;
  bool out_of_memory_ = false;
};

// Borrowed for one call. R reflections, N atoms; scattering values of atom i
// at reflection r at index r·N + i.
struct P1Batch {
  std::span<const Hkl> hkl;
  std::span<const std::array<double, 3>> fractional_xyz;
  std::span<const double> occupancy;
  std::span<const double> u_iso_angstrom2;
  std::span<const double> scattering_real;
  std::span<const double> scattering_imag;
  double scale = 1.0;
};

struct ValidatedP1Batch {
  P1Batch batch;
  CellGeometry geometry;
  std::size_t site_count;
};

struct P1Values {
  std::vector<double> real;
  std::vector<double> imag;
  std::vector<double> intensity;  // scale·|F|²
};

// Derivative lists parameter-major: parameter p, reflection r at p·R + r.
struct P1DenseResult {
  P1Values values;
  std::vector<double> d_real;
  std::vector<double> d_imag;
  std::vector<double> d_intensity;
  std::size_t site_count = 0;
};

struct P1JvpResult {
  P1Values values;
  std::vector<double> d_real;
  std::vector<double> d_imag;
  std::vector<double> d_intensity;
};

struct P1VjpResult {
  P1Values values;
  std::vector<double> gradient;  // Σ_r weight_r·∂intensity_r/∂p
  std::size_t site_count = 0;
};

std::expected<ValidatedP1Batch, P1BatchError> validate(const UnitCell& cell, const P1Batch& batch);
std::expected<P1DenseResult, P1BatchError> calculate_p1_dense(const UnitCell& cell, const P1Batch& batch);
std::expected<P1JvpResult, P1BatchError> calculate_p1_jvp(const UnitCell& cell, const P1Batch& batch,
                                                          std::span<const double> tangent);
std::expected<P1VjpResult, P1BatchError> calculate_p1_intensity_vjp(const UnitCell& cell, const P1Batch& batch,
                                                                    std::span<const double> weights);
P1Values empty_p1_values(std::size_t count);

}  // namespace velkarinth::crystallography
