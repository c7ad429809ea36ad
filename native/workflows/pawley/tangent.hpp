// The face of a set of active inequality rows {z : C·z = c}: a point on it,
// its tangent (the directions that keep every active row at its value) and
// the projection onto the tangent.
//
// Rows on one coordinate fix that coordinate directly. The other rows (width
// and guard rows, which touch only profile and lattice columns) are
// decomposed by a singular value decomposition over the columns they touch,
// together with the coordinate rows on those columns; the two parts share no
// column, so the face is that of all the rows at once while no matrix of
// active rows × free variables is ever formed.
#pragma once

#include <Eigen/Dense>

#include <cstddef>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "workflows/pawley/inequality_system.hpp"

namespace velkarinth::workflows {

// Singular values at or below this multiple of the largest count as zero in
// the face decompositions.
inline constexpr double kFaceSingularValueCut = 1e-13;

class Tangent {
 public:
  // No active row: every direction.
  struct Whole {};
  // The listed coordinates (ascending) move, all others stay at zero; an
  // empty list is the zero subspace.
  struct Coordinates {
    std::vector<std::size_t> indices;
  };
  // The coordinates of `free` move; those of `columns` (ascending) move
  // orthogonally to every row of `normals` (orthonormal rows over `columns`);
  // all others stay at zero.
  struct Normals {
    std::vector<std::size_t> free;
    std::vector<std::size_t> columns;
    Eigen::MatrixXd normals;
  };
  using Form = std::variant<Whole, Coordinates, Normals>;

  explicit Tangent(Form form) : form_(std::move(form)) {}
  // Each form is also built in place: g++ 12 warns (-Wmaybe-uninitialized) on
  // the move of a variant whose alternative it knows, as if it read the others.
  explicit Tangent(Whole whole) : form_(std::in_place_type<Whole>, whole) {}
  explicit Tangent(Coordinates coordinates) : form_(std::in_place_type<Coordinates>, std::move(coordinates)) {}
  explicit Tangent(Normals normals) : form_(std::in_place_type<Normals>, std::move(normals)) {}

  const Form& form() const { return form_; }

  // The projection of v (one entry per coordinate) onto the tangent; for
  // Normals u = v - Nᵀ(N v), then u - Nᵀ(N u) once more.
  std::vector<double> project(std::span<const double> v) const;

 private:
  Form form_;
};

// The active rows split by the columns they touch: the coupled columns are
// those of the rows that are not coordinate rows; the block rows are those
// rows and the coordinate rows on coupled columns, in row order. Every other
// row is a coordinate row on a column of its own block.
struct FacePartition {
  std::vector<std::size_t> coupled;     // ascending
  std::vector<std::size_t> block_rows;  // ascending
  std::vector<std::size_t> coupled_position;  // per column: its index in `coupled`
  std::vector<char> is_coupled;               // per column
  bool coordinate_rows_only = true;
};

FacePartition partition_face(const InequalitySystem& active);

// The block rows over the coupled columns, dense (block rows × coupled).
Eigen::MatrixXd coupled_block(const InequalitySystem& active, const FacePartition& partition);

// The rows of a face sorted into what fixes each coordinate.
struct FaceAnalysis {
  // The minimum-norm least-squares point of C·z = c (n entries); a
  // coordinate row sets its coordinate to c_i / C_ij, a later row of the
  // same column overwriting an earlier one.
  std::vector<double> point;
  // Coordinates that no active row touches (ascending).
  std::vector<std::size_t> free;
  // Columns touched by the rows that are not coordinate rows (ascending).
  std::vector<std::size_t> coupled;
  // The first `rank` right singular vectors of the rows on `coupled`, as
  // rows (rank × coupled.size()).
  Eigen::MatrixXd normals;
  // Every active row is a coordinate row (also true without rows).
  bool coordinate_rows_only = true;
};

// Nothing when the singular value decomposition fails (a row or value that
// is not finite).
std::optional<FaceAnalysis> analyse_face(const InequalitySystem& active);

struct Face {
  std::vector<double> point;
  Tangent tangent;
};

// Without rows the zero point and Whole; with coordinate rows only the
// coordinate point and the coordinates no row fixes; otherwise Normals, or
// Coordinates of the untouched coordinates when the coupled rows have full
// column rank. Nothing when the decomposition fails.
std::optional<Face> tangent_space(const InequalitySystem& active);

}  // namespace velkarinth::workflows
