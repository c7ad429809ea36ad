/*
 * Pairs one engine phase model with the contribution sets it is computed with and wraps the pair
 * as a Python object. `monochromatic` copies a prepared phase and nine arrays into a new pair,
 * `fixed_spectrum` takes both parts from a prepared spectrum, and `structural_model_of` hands the
 * pair back to native code. All three depend on the type object, so `create_structural_model_type`
 * has to run first.
 */
#include "py/structural_model_class.hpp"

#include <limits>
#include <memory>

#include "py/binding.hpp"
#include "py/class_support.hpp"
#include "py/component_contributions.hpp"
#include "py/errors.hpp"
#include "py/native_class.hpp"
#include "py/structural_phase_class.hpp"
#include "py/structural_spectrum_class.hpp"

namespace velkarinth::py {

namespace {

using engine::PreparedStructuralModel;

PyTypeObject* model_type = nullptr;

PyObject* monochromatic(const PhaseArgument& phase, const CastFloat64Array& c0, const CastFloat64Array& c1,
                        const CastFloat64Array& c2, const CastFloat64Array& c3, const CastFloat64Array& c4,
                        const CastFloat64Array& c5, const CastFloat64Array& c6, const CastFloat64Array& c7,
                        const CastFloat64Array& c8, std::uint64_t parameter_count) {
  const std::size_t n = phase.phase->reflection_count();
  // Dividing keeps the test itself from wrapping, and the zero test keeps it from dividing by
  // zero. With a 64-bit size, n = 2^33 and parameter_count = 2^31 would multiply to 0; here the
  // limit is 2^33 - 1, so the call is refused.
  if (parameter_count != 0 && n > std::numeric_limits<std::size_t>::max() / parameter_count) {
    return raise_value_error("contribution size overflow");
  }
  auto arrays = copied_contribution_arrays({&c0, &c1, &c2, &c3, &c4, &c5, &c6, &c7, &c8}, n, n * parameter_count,
                                           "{} must contain {} flattened values");
  if (!arrays) return nullptr;
  auto contributions = component_contributions(1, n, parameter_count, std::move(*arrays));
  if (!contributions) return nullptr;
  // The model owns a copy of the prepared phase, so it does not depend on how long the Python
  // phase object lives.
  auto model = PreparedStructuralModel::monochromatic(
      std::make_shared<const engine::PreparedStructuralPhase>(*phase.phase));
  return create_instance(model_type, NativePreparedStructuralModel{std::move(model), std::move(*contributions)});
}

PyObject* fixed_spectrum(const SpectrumArgument& spectrum) {
  // The prepared spectrum is immutable: sharing it is as good as a copy.
  auto model = PreparedStructuralModel::fixed_spectrum(spectrum.spectrum->spectrum);
  return create_instance(model_type, NativePreparedStructuralModel{std::move(model), spectrum.spectrum->contributions});
}

constexpr Parameter kMonochromaticParameters[] = {
    {"phase"},
    VELKARINTH_CONTRIBUTION_PARAMETERS,
};
constexpr Signature kMonochromatic{"monochromatic", kMonochromaticParameters, "_PreparedStructuralModel", true};
constexpr Parameter kFixedSpectrumParameters[] = {{"spectrum"}};
constexpr Signature kFixedSpectrum{"fixed_spectrum", kFixedSpectrumParameters, "_PreparedStructuralModel", true};

}  // namespace

PyObject* create_structural_model_type(PyObject*) {
  // Static because the finished type keeps pointing into the method table after this function
  // returns.
  static const FunctionRow monochromatic_row = static_method_row<kMonochromatic, monochromatic>("");
  static const FunctionRow fixed_spectrum_row = static_method_row<kFixedSpectrum, fixed_spectrum>("");
  static PyMethodDef methods[] = {
      method_definition(monochromatic_row),
      method_definition(fixed_spectrum_row),
      {nullptr, nullptr, 0, nullptr},
  };
  const ClassDefinition definition = native_class_definition<NativePreparedStructuralModel>(
      "velkarinth._core._PreparedStructuralModel", nullptr,
      "One native structural phase model plus its owned sample-physics inputs.", methods);
  return create_class(definition, model_type);
}

const NativePreparedStructuralModel* structural_model_of(PyObject* element) {
  // The null test comes first because the type check would read through the pointer. Instances of
  // subclasses pass.
  if (model_type == nullptr || !PyObject_TypeCheck(element, model_type)) {
    Ref type_name(PyType_GetName(Py_TYPE(element)));
    if (!type_name) return nullptr;
    PyErr_Format(PyExc_TypeError, "'%U' object cannot be cast as '_PreparedStructuralModel'", type_name.get());
    return nullptr;
  }
  // Points into the instance: the caller must hold a reference to `element` while using the
  // result.
  return &native_of<NativePreparedStructuralModel>(element);
}

}  // namespace velkarinth::py
