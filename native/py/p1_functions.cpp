// P1 structure factors with their dense Jacobian, forward product and
// reverse product of the intensities.
#include <vector>

#include "crystallography/p1.hpp"
#include "py/arrays.hpp"
#include "py/functions.hpp"
#include "py/rows.hpp"

namespace velkarinth::py {

namespace {

using crystallography::P1Batch;
using crystallography::P1Values;
using crystallography::UnitCell;

// The converted inputs of one call: owned rows and views of the caller's
// float arrays.
struct P1Input {
  std::vector<HklRow> hkl;
  std::vector<XyzRow> xyz;
  P1Batch batch;
};

std::optional<P1Input> convert_input(const Int64Array& hkl_flat, const Float64Array& fractional_xyz_flat,
                                     const Float64Array& occupancy, const Float64Array& u_iso,
                                     const Float64Array& scattering_real, const Float64Array& scattering_imag,
                                     double scale) {
  P1Input input;
  auto hkl = hkl_rows(hkl_flat);
  if (!hkl) return std::nullopt;
  auto xyz = xyz_rows(fractional_xyz_flat);
  if (!xyz) return std::nullopt;
  const auto occupancy_view = bool_slice(occupancy, "occupancy");
  if (!occupancy_view) return std::nullopt;
  const auto u_view = bool_slice(u_iso, "u_iso_angstrom2");
  if (!u_view) return std::nullopt;
  const auto real_view = bool_slice(scattering_real, "scattering_real");
  if (!real_view) return std::nullopt;
  const auto imag_view = bool_slice(scattering_imag, "scattering_imag");
  if (!imag_view) return std::nullopt;
  input.hkl = std::move(*hkl);
  input.xyz = std::move(*xyz);
  input.batch = P1Batch{input.hkl, input.xyz, *occupancy_view, *u_view, *real_view, *imag_view, scale};
  return input;
}

// Re F, Im F and I as three arrays, appended to items.
bool append_values(P1Values&& values, std::vector<Ref>& items) {
  items.emplace_back(adopt_array(std::move(values.real)));
  items.emplace_back(adopt_array(std::move(values.imag)));
  items.emplace_back(adopt_array(std::move(values.intensity)));
  return items[items.size() - 3] && items[items.size() - 2] && items.back();
}

PyObject* tuple_of(const std::vector<Ref>& items) {
  Ref tuple(PyTuple_New(Py_ssize_t(items.size())));
  if (!tuple) return nullptr;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (!items[i]) return nullptr;
    PyTuple_SetItem(tuple.get(), Py_ssize_t(i), Py_NewRef(items[i].get()));
  }
  return tuple.release();
}

PyObject* p1_dense(const CastInt64Array& hkl_flat, const CastFloat64Array& xyz, const CastFloat64Array& occupancy,
                   const CastFloat64Array& u_iso, const CastFloat64Array& real, const CastFloat64Array& imag,
                   double a, double b, double c, double alpha, double beta, double gamma, double scale) {
  const auto input = convert_input(hkl_flat, xyz, occupancy, u_iso, real, imag, scale);
  if (!input) return nullptr;
  const UnitCell cell{a, b, c, alpha, beta, gamma};
  auto result = without_interpreter_lock([&] { return crystallography::calculate_p1_dense(cell, input->batch); });
  if (!result) return raise_error(result.error());
  const std::size_t reflections = input->hkl.size();
  const std::size_t parameters = 5 * result->site_count + 7;
  std::vector<Ref> items;
  if (!append_values(std::move(result->values), items)) return nullptr;
  items.emplace_back(derivative_matrix(parameters, reflections, std::move(result->d_real)));
  if (!items.back()) return nullptr;
  items.emplace_back(derivative_matrix(parameters, reflections, std::move(result->d_imag)));
  if (!items.back()) return nullptr;
  items.emplace_back(derivative_matrix(parameters, reflections, std::move(result->d_intensity)));
  return tuple_of(items);
}

PyObject* p1_jvp(const CastInt64Array& hkl_flat, const CastFloat64Array& xyz, const CastFloat64Array& occupancy,
                 const CastFloat64Array& u_iso, const CastFloat64Array& real, const CastFloat64Array& imag, double a,
                 double b, double c, double alpha, double beta, double gamma, double scale,
                 const CastFloat64Array& tangent) {
  const auto input = convert_input(hkl_flat, xyz, occupancy, u_iso, real, imag, scale);
  if (!input) return nullptr;
  const auto tangent_view = bool_slice(tangent, "tangent");
  if (!tangent_view) return nullptr;
  const UnitCell cell{a, b, c, alpha, beta, gamma};
  auto result = without_interpreter_lock(
      [&] { return crystallography::calculate_p1_jvp(cell, input->batch, *tangent_view); });
  if (!result) return raise_error(result.error());
  std::vector<Ref> items;
  if (!append_values(std::move(result->values), items)) return nullptr;
  items.emplace_back(adopt_array(std::move(result->d_real)));
  items.emplace_back(adopt_array(std::move(result->d_imag)));
  items.emplace_back(adopt_array(std::move(result->d_intensity)));
  return tuple_of(items);
}

PyObject* p1_vjp(const CastInt64Array& hkl_flat, const CastFloat64Array& xyz, const CastFloat64Array& occupancy,
                 const CastFloat64Array& u_iso, const CastFloat64Array& real, const CastFloat64Array& imag, double a,
                 double b, double c, double alpha, double beta, double gamma, double scale,
                 const CastFloat64Array& weights) {
  const auto input = convert_input(hkl_flat, xyz, occupancy, u_iso, real, imag, scale);
  if (!input) return nullptr;
  const auto weights_view = bool_slice(weights, "weights");
  if (!weights_view) return nullptr;
  const UnitCell cell{a, b, c, alpha, beta, gamma};
  auto result = without_interpreter_lock(
      [&] { return crystallography::calculate_p1_intensity_vjp(cell, input->batch, *weights_view); });
  if (!result) return raise_error(result.error());
  std::vector<Ref> items;
  if (!append_values(std::move(result->values), items)) return nullptr;
  items.emplace_back(adopt_array(std::move(result->gradient)));
  return tuple_of(items);
}

constexpr Parameter kDenseParameters[] = {
    {"hkl_flat"},   {"fractional_xyz_flat"}, {"occupancy"},  {"u_iso_angstrom2"}, {"scattering_real_flat"},
    {"scattering_imag_flat"}, {"a_angstrom"}, {"b_angstrom"}, {"c_angstrom"},     {"alpha_deg"},
    {"beta_deg"},   {"gamma_deg"},           {"scale"},
};
constexpr Parameter kJvpParameters[] = {
    {"hkl_flat"},   {"fractional_xyz_flat"}, {"occupancy"},  {"u_iso_angstrom2"}, {"scattering_real_flat"},
    {"scattering_imag_flat"}, {"a_angstrom"}, {"b_angstrom"}, {"c_angstrom"},     {"alpha_deg"},
    {"beta_deg"},   {"gamma_deg"},           {"scale"},      {"tangent"},
};
constexpr Parameter kVjpParameters[] = {
    {"hkl_flat"},   {"fractional_xyz_flat"}, {"occupancy"},  {"u_iso_angstrom2"}, {"scattering_real_flat"},
    {"scattering_imag_flat"}, {"a_angstrom"}, {"b_angstrom"}, {"c_angstrom"},     {"alpha_deg"},
    {"beta_deg"},   {"gamma_deg"},           {"scale"},      {"weights"},
};
constexpr Signature kDense{"p1_structure_factors_dense", kDenseParameters};
constexpr Signature kJvp{"p1_structure_factors_jvp", kJvpParameters};
constexpr Signature kVjp{"p1_structure_factors_vjp", kVjpParameters};

}  // namespace

const FunctionRow p1_structure_factors_dense_row =
    function_row<kDense, p1_dense>("Calculate P1 structure factors and a parameter-major dense Jacobian.");
const FunctionRow p1_structure_factors_jvp_row =
    function_row<kJvp, p1_jvp>("Calculate P1 values and one structural forward derivative product.");
const FunctionRow p1_structure_factors_vjp_row =
    function_row<kVjp, p1_vjp>("Calculate P1 values and an intensity reverse derivative product.");

}  // namespace velkarinth::py
