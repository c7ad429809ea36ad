// The structure-factor methods of _PreparedReflectionGenerator: values on
// the policy's pool, and values with dense parameter-major Jacobians on the
// calling thread, under the generator's space group.
#include <memory>
#include <span>
#include <vector>

#include "crystallography/powder_structure_factor.hpp"
#include "crystallography/structure_factor.hpp"
#include "crystallography/structure_factor_derivatives.hpp"
#include "py/cell_parameters.hpp"
#include "py/class_support.hpp"
#include "py/execution_policy_class.hpp"
#include "py/reflection_generator_class.hpp"
#include "py/rows.hpp"

namespace velkarinth::py {

namespace {

using crystallography::StructureFactorBatch;
using crystallography::StructureFactorValues;
using crystallography::UnitCell;

// The converted inputs of one call: owned rows (indices, counts, flags) and
// views of the caller's float arrays.
struct StructureInput {
  // The four vectors and the mask own the memory that batch views. Resizing or replacing one after
  // the batch is built would leave its span dangling.
  std::vector<HklRow> hkl;
  std::vector<std::size_t> multiplicity;
  std::vector<XyzRow> xyz;
  std::vector<TensorRow> tensors;
  // A plain array because std::vector<bool> packs its bits and cannot be viewed as a span of bool.
  std::unique_ptr<bool[]> mask;
  // Views of the members above and of the caller's float arrays. Moving the struct keeps these
  // views valid, since a moved vector or unique_ptr hands over its heap buffer at the same
  // address. The unique_ptr also rules out copying, which would leave the copy's batch viewing the
  // original's buffers.
  StructureFactorBatch batch;
};

// Groups the arrays by reference for one convert_input call. It is filled by position, so the
// field order must match the braces in VELKARINTH_CONVERTED_STRUCTURE: swapping two float arrays
// would still compile and would silently exchange their meaning.
struct StructureArguments {
  const Int64Array& hkl_flat;
  const Int64Array& multiplicity;
  const Float64Array& fractional_xyz_flat;
  const Float64Array& occupancy;
  const Float64Array& u_iso;
  const BoolArray& anisotropic_mask;
  const Float64Array& u_aniso_flat;
  const Float64Array& scattering_real;
  const Float64Array& scattering_imag;
  const Float64Array& d_scattering_real_d_s;
  const Float64Array& d_scattering_imag_d_s;
  const Float64Array& correction;
  const Float64Array& d_correction_d_q_squared;
  double scale;
  double coordinate_tolerance;
};

// Integer, coordinate and tensor rows are converted first, then the remaining arrays are viewed,
// and input is filled only once all of that has succeeded. An empty result means that a Python
// exception is set, so callers just return nullptr.
std::optional<StructureInput> convert_input(const StructureArguments& arguments) {
  StructureInput input;
  auto hkl = hkl_rows(arguments.hkl_flat);
  if (!hkl) return std::nullopt;
  auto multiplicity = multiplicity_rows(arguments.multiplicity);
  if (!multiplicity) return std::nullopt;
  auto xyz = xyz_rows(arguments.fractional_xyz_flat);
  if (!xyz) return std::nullopt;
  auto tensors = tensor_rows(arguments.u_aniso_flat);
  if (!tensors) return std::nullopt;
  // The float arrays are viewed in the order of the signature; the first that
  // is not contiguous raises.
  std::span<const double> occupancy, u_iso, real, imag, d_real, d_imag, correction, d_correction;
  // The short-circuit matters: after one slice has failed and raised, no further slice is
  // attempted with that exception pending.
  if (!bool_slice(arguments.occupancy, "occupancy", occupancy) ||
      !bool_slice(arguments.u_iso, "u_iso_angstrom2", u_iso)) {
    return std::nullopt;
  }
  // Taken between u_iso and scattering_real to keep to the signature's order, so the condition is
  // split in two around it.
  const auto mask = bool_slice(arguments.anisotropic_mask, "anisotropic_mask");
  if (!mask || !bool_slice(arguments.scattering_real, "scattering_real", real) ||
      !bool_slice(arguments.scattering_imag, "scattering_imag", imag) ||
      !bool_slice(arguments.d_scattering_real_d_s, "d_scattering_real_d_s", d_real) ||
      !bool_slice(arguments.d_scattering_imag_d_s, "d_scattering_imag_d_s", d_imag) ||
      !bool_slice(arguments.correction, "correction", correction) ||
      !bool_slice(arguments.d_correction_d_q_squared, "d_correction_d_q_squared", d_correction)) {
    return std::nullopt;
  }

  input.hkl = std::move(*hkl);
  input.multiplicity.assign(multiplicity->begin(), multiplicity->end());
  input.xyz = std::move(*xyz);
  input.tensors = std::move(*tensors);
  input.mask = std::make_unique<bool[]>(mask->size());
  // Each mask byte is compared with zero instead of being reinterpreted as bool, so any nonzero
  // byte counts as true.
  for (std::size_t i = 0; i < mask->size(); ++i) input.mask[i] = (*mask)[i].value != 0;
  // Built last, because it views the vectors and the mask in their final place inside input. The
  // initializers are positional and must follow the field order of StructureFactorBatch.
  input.batch = StructureFactorBatch{
      input.hkl,   input.multiplicity, input.xyz,   occupancy, u_iso,
      std::span<const bool>(input.mask.get(), mask->size()),
      input.tensors, real, imag, d_real, d_imag, correction, d_correction,
      arguments.scale, arguments.coordinate_tolerance,
  };
  return input;
}

// Both methods start their result tuple with these six arrays in this order; the dense method
// appends its Jacobians after them. The vectors are moved out, so values is spent afterwards.
void append_values(StructureFactorValues&& values, std::vector<Ref>& items) {
  items.emplace_back(adopt_array(std::move(values.real)));
  items.emplace_back(adopt_array(std::move(values.imag)));
  items.emplace_back(adopt_array(std::move(values.squared_modulus)));
  items.emplace_back(adopt_array(std::move(values.intensity)));
  items.emplace_back(adopt_array(std::move(values.q_squared_inverse_angstrom2)));
  items.emplace_back(adopt_array(std::move(values.s_inverse_angstrom)));
}

// The parameter list of the arguments both methods begin with, and the
// conversion of their arrays.
#define VELKARINTH_STRUCTURE_ARGUMENTS                                                                            \
  const CastInt64Array &hkl_flat, const CastInt64Array &multiplicity, const CastFloat64Array &fractional_xyz_flat, \
      const CastFloat64Array &occupancy, const CastFloat64Array &u_iso, const CastBoolArray &anisotropic_mask,     \
      const CastFloat64Array &u_aniso, const CastFloat64Array &scattering_real,                                    \
      const CastFloat64Array &scattering_imag, const CastFloat64Array &d_real_d_s,                                 \
      const CastFloat64Array &d_imag_d_s, const CastFloat64Array &correction, const CastFloat64Array &d_correction, \
      double a, double b, double c, double alpha, double beta, double gamma, double scale,                         \
      double coordinate_tolerance
// Picks up the enclosing function's parameters by name, so it works only in a function declared
// with VELKARINTH_STRUCTURE_ARGUMENTS.
#define VELKARINTH_CONVERTED_STRUCTURE                                                                            \
  convert_input({hkl_flat, multiplicity, fractional_xyz_flat, occupancy, u_iso, anisotropic_mask, u_aniso,          \
                 scattering_real, scattering_imag, d_real_d_s, d_imag_d_s, correction, d_correction, scale,          \
                 coordinate_tolerance})

// Converts the arguments under the interpreter lock, computes without it and takes it back to
// build the tuple or raise the error. The powder_average flag selects the native function; the
// result layout is the same for both.
PyObject* structure_factor_values(GeneratorInstance& self, VELKARINTH_STRUCTURE_ARGUMENTS,
                                  const ExecutionPolicyArgument& execution, Flag powder_average) {
  const auto input = VELKARINTH_CONVERTED_STRUCTURE;
  if (!input) return nullptr;
  // A call too small for the pool runs on the calling thread; otherwise it
  // shares the policy's pool (results do not depend on the choice).
  const execution::ExecutionContext context = execution.policy->worker_count(input->hkl.size()) == 1
                                                  ? execution::ExecutionContext{}
                                                  : execution.policy->context();
  const UnitCell cell{a, b, c, alpha, beta, gamma};
  const auto& group = self.native.space_group();
  // No Python object may be touched inside this lambda. The batch still reads the caller's array
  // memory here, which the argument objects keep alive until the call returns.
  auto values = without_interpreter_lock([&] {
    return powder_average.value
               ? crystallography::calculate_powder_structure_factor_values_with_context(cell, group, input->batch,
                                                                                        context)
               : crystallography::calculate_structure_factor_values_with_context(cell, group, input->batch, context);
  });
  if (!values) return raise_error(values.error());
  std::vector<Ref> items;
  append_values(std::move(*values), items);
  return tuple_of(items);
}

// Takes no execution policy, unlike structure_factor_values: the powder branch is handed a default
// context explicitly, and the other function takes none.
PyObject* structure_factor_dense(GeneratorInstance& self, VELKARINTH_STRUCTURE_ARGUMENTS, Flag powder_average) {
  const auto input = VELKARINTH_CONVERTED_STRUCTURE;
  if (!input) return nullptr;
  const UnitCell cell{a, b, c, alpha, beta, gamma};
  const auto& group = self.native.space_group();
  auto result = without_interpreter_lock([&] {
    return powder_average.value
               ? crystallography::calculate_powder_structure_factor_dense_with_context(
                     cell, group, input->batch, execution::ExecutionContext{})
               : crystallography::calculate_structure_factor_dense(cell, group, input->batch);
  });
  if (!result) return raise_error(result.error());
  const std::size_t reflections = input->hkl.size();
  // The number of parameters follows from the number of sites alone, not from the number of
  // reflections.
  const std::size_t parameters = crystallography::structure_parameter_count(input->xyz.size());
  std::vector<Ref> items;
  append_values(std::move(result->values), items);
  // Each row holds one parameter across all reflections. With 100 reflections, the derivative for
  // parameter 2 and reflection 5 is entry 2 * 100 + 5 = 205 of the flat vector. Swapping the two
  // dimensions would keep the size but scramble the meaning.
  items.emplace_back(derivative_matrix(parameters, reflections, std::move(result->d_real)));
  items.emplace_back(derivative_matrix(parameters, reflections, std::move(result->d_imag)));
  items.emplace_back(derivative_matrix(parameters, reflections, std::move(result->d_intensity)));
  return tuple_of(items);
}

#undef VELKARINTH_STRUCTURE_ARGUMENTS
#undef VELKARINTH_CONVERTED_STRUCTURE

// The names Python callers use, in the order of VELKARINTH_STRUCTURE_ARGUMENTS. Some differ from
// the C++ names, such as u_iso_angstrom2 for u_iso, so position is what ties the two lists
// together.
#define VELKARINTH_STRUCTURE_PARAMETERS                                                                       \
  {"hkl_flat"}, {"multiplicity"}, {"fractional_xyz_flat"}, {"occupancy"}, {"u_iso_angstrom2"},                \
      {"anisotropic_mask"}, {"u_aniso_cif_angstrom2_flat"}, {"scattering_real"}, {"scattering_imag"},         \
      {"d_scattering_real_d_s"}, {"d_scattering_imag_d_s"}, {"correction"}, {"d_correction_d_q_squared"},     \
      VELKARINTH_CELL_PARAMETERS, {"scale"}, {"coordinate_tolerance"}

// The trailing entries follow each function's own last parameters: execution comes before
// powder_average here, and the dense method has powder_average alone.
constexpr Parameter kValuesParameters[] = {VELKARINTH_STRUCTURE_PARAMETERS, {"execution"}, {"powder_average"}};
constexpr Parameter kDenseParameters[] = {VELKARINTH_STRUCTURE_PARAMETERS, {"powder_average"}};
#undef VELKARINTH_STRUCTURE_PARAMETERS
constexpr Signature kValues{"structure_factor_values", kValuesParameters, "_PreparedReflectionGenerator"};
constexpr Signature kDense{"structure_factor_dense", kDenseParameters, "_PreparedReflectionGenerator"};

}  // namespace

// Defined outside the unnamed namespace and declared extern in the header, because a const object
// at namespace scope would otherwise be local to this source file and the class's method table
// could not refer to it.
const FunctionRow structure_factor_values_row =
    method_row<kValues, GeneratorInstance, structure_factor_values>("");
const FunctionRow structure_factor_dense_row = method_row<kDense, GeneratorInstance, structure_factor_dense>("");

}  // namespace velkarinth::py
