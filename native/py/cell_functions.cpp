// Cell geometry and d-spacings.
#include <expected>
#include <vector>

#include "crystallography/cell.hpp"
#include "py/arrays.hpp"
#include "py/cell_parameters.hpp"
#include "py/functions.hpp"
#include "py/rows.hpp"

namespace velkarinth::py {

namespace {

using crystallography::CellError;
using crystallography::UnitCell;

// Returns a tuple of six in fixed order: orthogonalization matrix, reciprocal basis, direct
// metric, reciprocal metric, volume, volume derivatives. A cell that has no geometry raises the
// error instead.
PyObject* unit_cell_geometry(double a, double b, double c, double alpha, double beta, double gamma) {
  const auto geometry = UnitCell{a, b, c, alpha, beta, gamma}.geometry();
  if (!geometry) return raise_error(geometry.error());
  const auto dv = geometry->volume_derivatives();
  Ref direct(matrix3_to_numpy(geometry->orthogonalization()));
  Ref reciprocal(matrix3_to_numpy(geometry->reciprocal_basis()));
  Ref metric(matrix3_to_numpy(geometry->direct_metric()));
  Ref reciprocal_metric(matrix3_to_numpy(geometry->reciprocal_metric()));
  Ref volume(PyFloat_FromDouble(geometry->volume()));
  Ref volume_derivatives(adopt_array(std::vector<double>(dv.begin(), dv.end())));
  if (!direct || !reciprocal || !metric || !reciprocal_metric || !volume || !volume_derivatives) return nullptr;
  // PyTuple_Pack takes its own references, so each Ref still releases its own on return.
  return PyTuple_Pack(6, direct.get(), reciprocal.get(), metric.get(), reciprocal_metric.get(), volume.get(),
                      volume_derivatives.get());
}

PyObject* unit_cell_d_spacings(const CastInt64Array& hkl_flat, double a, double b, double c, double alpha, double beta,
                               double gamma) {
  const auto hkl = hkl_rows(hkl_flat);
  if (!hkl) return nullptr;
  const auto geometry = UnitCell{a, b, c, alpha, beta, gamma}.geometry();
  if (!geometry) return raise_error(geometry.error());
  // Both buffers get their full size before the loop, which then only writes in place.
  std::vector<double> d(hkl->size());
  std::vector<double> derivatives(6 * hkl->size());
  // The loop works on native data alone, as no Python object may be touched without the lock. An
  // error leaves as a value and is raised once the lock is held again; the first bad reflection
  // ends the loop and no partial result is returned.
  const auto status = without_interpreter_lock([&]() -> std::expected<void, CellError> {
    for (std::size_t i = 0; i < hkl->size(); ++i) {
      const auto value = geometry->d_spacing_and_derivatives((*hkl)[i]);
      if (!value) return std::unexpected(value.error());
      d[i] = value->value;
      // Six derivatives per reflection, row after row: reflection 2 fills entries 12 to 17.
      std::copy(value->derivatives.begin(), value->derivatives.end(), derivatives.begin() + std::ptrdiff_t(6 * i));
    }
    return {};
  });
  if (!status) return raise_error(status.error());
  // Read before the move below, which leaves d without a dependable size.
  const std::size_t count = d.size();
  Ref d_array(adopt_array(std::move(d)));
  if (!d_array) return nullptr;
  Ref derivative_array(adopt_matrix(count, 6, std::move(derivatives)));
  if (!derivative_array) return nullptr;
  return PyTuple_Pack(2, d_array.get(), derivative_array.get());
}

constexpr Parameter kCellParameters[] = {VELKARINTH_CELL_PARAMETERS};
constexpr Signature kUnitCellGeometry{"unit_cell_geometry", kCellParameters};

// Slots are matched to the implementation by position, so this order must follow its parameters.
// Swapping two cell lengths here would still compile and only mislabel them.
constexpr Parameter kDSpacingParameters[] = {{"hkl_flat"}, VELKARINTH_CELL_PARAMETERS};
constexpr Signature kUnitCellDSpacings{"unit_cell_d_spacings", kDSpacingParameters};

}  // namespace

const FunctionRow unit_cell_geometry_row = function_row<kUnitCellGeometry, unit_cell_geometry>(
    "Derive direct and reciprocal cell geometry plus volume derivatives.");
const FunctionRow unit_cell_d_spacings_row = function_row<kUnitCellDSpacings, unit_cell_d_spacings>(
    "Evaluate d-spacings and six direct-cell derivatives for a flat hkl array.");

}  // namespace velkarinth::py
