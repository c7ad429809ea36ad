// P1 structure factors with their dense Jacobian, forward product and
// reverse product of the intensities.
#include <span>
#include <string_view>
#include <vector>

#include "crystallography/p1.hpp"
#include "py/arrays.hpp"
#include "py/cell_parameters.hpp"
#include "py/class_support.hpp"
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
  // Refers to the two vectors above and to the caller's float arrays. Moving a P1Input keeps the
  // vectors' buffers and so the views; a copy's batch would still point into the source object.
  P1Batch batch;
};

// Shared by the dense and the product calls. Conversion stops at the first input that fails and
// gives nullopt, which the callers turn into a null return. The float arrays are viewed, not
// copied, so they must outlive the returned input; here they are arguments of the calling function
// and stay in place until it returns.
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
  // Built only after the rows have been moved in, so the batch views the vectors that travel with
  // it and not the local optionals.
  input.batch = P1Batch{input.hkl, input.xyz, *occupancy_view, *u_view, *real_view, *imag_view, scale};
  return input;
}

// Re F, Im F and I as three arrays, appended to items.
bool append_values(P1Values&& values, std::vector<Ref>& items) {
  // The vectors are moved into the arrays, so values must not be read afterwards.
  items.emplace_back(adopt_array(std::move(values.real)));
  items.emplace_back(adopt_array(std::move(values.imag)));
  items.emplace_back(adopt_array(std::move(values.intensity)));
  // Counts back from the end, so the test covers just the three arrays added here even if items
  // already held others. With three items it looks at indices 0, 1 and 2.
  return items[items.size() - 3] && items[items.size() - 2] && items.back();
}

// Returns a tuple of six: Re F, Im F and I, followed by their derivative matrices in the same
// order.
PyObject* p1_dense(const CastInt64Array& hkl_flat, const CastFloat64Array& xyz, const CastFloat64Array& occupancy,
                   const CastFloat64Array& u_iso, const CastFloat64Array& real, const CastFloat64Array& imag,
                   double a, double b, double c, double alpha, double beta, double gamma, double scale) {
  const auto input = convert_input(hkl_flat, xyz, occupancy, u_iso, real, imag, scale);
  if (!input) return nullptr;
  const UnitCell cell{a, b, c, alpha, beta, gamma};
  // Only C++ values and array views are used while the lock is released; the error is raised, and
  // the arrays are made, after it is held again.
  auto result = without_interpreter_lock([&] { return crystallography::calculate_p1_dense(cell, input->batch); });
  if (!result) return raise_error(result.error());
  const std::size_t reflections = input->hkl.size();
  // For 2 sites this gives 5 * 2 + 7 = 17 parameters, so with 10 reflections each matrix is
  // created as 17 by 10, one row per parameter.
  const std::size_t parameters = 5 * result->site_count + 7;
  std::vector<Ref> items;
  if (!append_values(std::move(result->values), items)) return nullptr;
  items.emplace_back(derivative_matrix(parameters, reflections, std::move(result->d_real)));
  // Stops at once, so the next matrix is not created while an exception is pending.
  if (!items.back()) return nullptr;
  items.emplace_back(derivative_matrix(parameters, reflections, std::move(result->d_imag)));
  if (!items.back()) return nullptr;
  items.emplace_back(derivative_matrix(parameters, reflections, std::move(result->d_intensity)));
  return tuple_of(items);
}

// The forward product along a tangent of all structural parameters: the
// derivatives of Re F, Im F and I.
struct ForwardProduct {
  // Names the vector argument when it is converted, and matches the last entry of kJvpParameters.
  static constexpr std::string_view kLabel = "tangent";
  // p1_product reaches the computation through this name, so both product types must offer
  // calculate, append and kLabel with matching forms.
  static auto calculate(const UnitCell& cell, const P1Batch& batch, std::span<const double> tangent) {
    return crystallography::calculate_p1_jvp(cell, batch, tangent);
  }
  // Takes the result by mutable reference because it moves the vectors out. These three follow the
  // three values, so the forward call returns a tuple of six.
  static void append(crystallography::P1JvpResult& result, std::vector<Ref>& items) {
    items.emplace_back(adopt_array(std::move(result.d_real)));
    items.emplace_back(adopt_array(std::move(result.d_imag)));
    items.emplace_back(adopt_array(std::move(result.d_intensity)));
  }
};

// The reverse product of the intensities with weights: the gradient.
struct ReverseProduct {
  static constexpr std::string_view kLabel = "weights";
  static auto calculate(const UnitCell& cell, const P1Batch& batch, std::span<const double> weights) {
    return crystallography::calculate_p1_intensity_vjp(cell, batch, weights);
  }
  // Adds a single array, so the reverse call returns a tuple of four.
  static void append(crystallography::P1VjpResult& result, std::vector<Ref>& items) {
    items.emplace_back(adopt_array(std::move(result.gradient)));
  }
};

// The values followed by the `Product` of the call's last argument.
template <class Product>
PyObject* p1_product(const CastInt64Array& hkl_flat, const CastFloat64Array& xyz, const CastFloat64Array& occupancy,
                     const CastFloat64Array& u_iso, const CastFloat64Array& real, const CastFloat64Array& imag,
                     double a, double b, double c, double alpha, double beta, double gamma, double scale,
                     const CastFloat64Array& vector) {
  const auto input = convert_input(hkl_flat, xyz, occupancy, u_iso, real, imag, scale);
  if (!input) return nullptr;
  // Converted after the shared inputs, so a failure in one of those is reported before one in the
  // vector.
  const auto view = bool_slice(vector, Product::kLabel);
  if (!view) return nullptr;
  const UnitCell cell{a, b, c, alpha, beta, gamma};
  // Product is fixed at compile time, so the forward and the reverse call share this body without
  // a run-time branch.
  auto result = without_interpreter_lock([&] { return Product::calculate(cell, input->batch, *view); });
  if (!result) return raise_error(result.error());
  std::vector<Ref> items;
  // Moves out only the values member; the derivative members of result stay intact for
  // Product::append below.
  if (!append_values(std::move(result->values), items)) return nullptr;
  Product::append(*result, items);
  return tuple_of(items);
}

// The entries stand in the order of the C++ arguments, with the cell parameters between the
// scattering arrays and the scale. There is no trailing comma, so a product list can add its own
// last parameter.
#define VELKARINTH_P1_PARAMETERS                                                                       \
  {"hkl_flat"}, {"fractional_xyz_flat"}, {"occupancy"}, {"u_iso_angstrom2"}, {"scattering_real_flat"}, \
      {"scattering_imag_flat"}, VELKARINTH_CELL_PARAMETERS, {"scale"}

constexpr Parameter kDenseParameters[] = {VELKARINTH_P1_PARAMETERS};
constexpr Parameter kJvpParameters[] = {VELKARINTH_P1_PARAMETERS, {"tangent"}};
constexpr Parameter kVjpParameters[] = {VELKARINTH_P1_PARAMETERS, {"weights"}};
#undef VELKARINTH_P1_PARAMETERS
// The signatures are constexpr because function_row takes them as template arguments.
constexpr Signature kDense{"p1_structure_factors_dense", kDenseParameters};
constexpr Signature kJvp{"p1_structure_factors_jvp", kJvpParameters};
constexpr Signature kVjp{"p1_structure_factors_vjp", kVjpParameters};

}  // namespace

// The rows stand outside the unnamed namespace, since the module's table refers to them from
// another source file.
const FunctionRow p1_structure_factors_dense_row =
    function_row<kDense, p1_dense>("Calculate P1 structure factors and a parameter-major dense Jacobian.");
// This row and the next use two instantiations of one template, which differ in the product type
// and the name of the last parameter.
const FunctionRow p1_structure_factors_jvp_row = function_row<kJvp, p1_product<ForwardProduct>>(
    "Calculate P1 values and one structural forward derivative product.");
const FunctionRow p1_structure_factors_vjp_row = function_row<kVjp, p1_product<ReverseProduct>>(
    "Calculate P1 values and an intensity reverse derivative product.");

}  // namespace velkarinth::py
