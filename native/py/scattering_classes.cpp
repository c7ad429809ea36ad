/*
 * Gives Python two classes that prepare a list of species once and then evaluate it for many
 * arrays of s. Both come from the same templates and differ in the native type, the signatures and
 * the type pointer they fill. The constructor stores the prepared native value in the object;
 * evaluate reads it, computes a batch without the interpreter lock and returns the batch as a
 * tuple of four matrices.
 */
#include "py/scattering_classes.hpp"

#include <string>
#include <vector>

#include "crystallography/scattering.hpp"
#include "py/binding.hpp"
#include "py/class_support.hpp"
#include "py/native_class.hpp"

namespace velkarinth::py {

namespace {

using crystallography::PreparedNeutronScattering;
using crystallography::PreparedXrayScattering;
using crystallography::ScatteringBatch;

// The four arrays of shape (points, sites), taking over the batch's lists.
PyObject* batch_to_numpy(ScatteringBatch&& batch) {
  // The counts give all four lists their shape: 5 points and 2 sites need 10 values in each.
  // Python code tells the matrices apart by position only, so the order of the lines below is part
  // of the interface.
  const std::size_t rows = batch.point_count;
  const std::size_t columns = batch.site_count;
  std::vector<Ref> items;
  items.emplace_back(derivative_matrix(rows, columns, std::move(batch.scattering_real)));
  items.emplace_back(derivative_matrix(rows, columns, std::move(batch.scattering_imag)));
  items.emplace_back(derivative_matrix(rows, columns, std::move(batch.d_scattering_real_d_s)));
  items.emplace_back(derivative_matrix(rows, columns, std::move(batch.d_scattering_imag_d_s)));
  return tuple_of(items);
}

// Species that cannot be resolved raise here, before any object exists, so evaluate can rely on a
// complete native value.
template <class Prepared>
PyObject* create_prepared(PyTypeObject* type, const SpeciesKeys& species) {
  auto prepared = Prepared::create(std::span<const std::string>(species.values));
  if (!prepared) return raise_error(prepared.error());
  return create_instance(type, std::move(*prepared));
}

template <class Prepared>
PyObject* evaluate(Instance<Prepared>& self, const CastFloat64Array& s) {
  const auto values = bool_slice(s, "s_inverse_angstrom");
  if (!values) return nullptr;
  // The lambda must not touch Python objects, because other Python threads may run meanwhile. It
  // uses just the native value and the view, and the error is raised after the lock is held again.
  auto batch = without_interpreter_lock([&] { return self.native.evaluate(*values); });
  if (!batch) return raise_error(batch.error());
  return batch_to_numpy(std::move(*batch));
}

// Getter in the form CPython expects; the second parameter is the closure pointer of the property
// table, which is null here.
template <class Prepared>
PyObject* site_count(PyObject* self, void*) {
  return PyLong_FromSize_t(native_of<Prepared>(self).site_count());
}

template <class Prepared>
PyObject* unique_species_count(PyObject* self, void*) {
  return PyLong_FromSize_t(native_of<Prepared>(self).unique_species_count());
}

// Both classes share these parameter lists, but each needs signatures of its own that carry its
// class name.
constexpr Parameter kConstructorParameters[] = {{"species"}};
constexpr Parameter kEvaluateParameters[] = {{"s_inverse_angstrom"}};
constexpr Signature kXrayConstructor{"_PreparedXrayScattering", kConstructorParameters};
constexpr Signature kNeutronConstructor{"_PreparedNeutronScattering", kConstructorParameters};
constexpr Signature kXrayEvaluate{"evaluate", kEvaluateParameters, "_PreparedXrayScattering"};
constexpr Signature kNeutronEvaluate{"evaluate", kEvaluateParameters, "_PreparedNeutronScattering"};

PyTypeObject* xray_type = nullptr;
PyTypeObject* neutron_type = nullptr;

// The static tables exist once per set of template arguments, so the two classes do not share
// them. They have to outlive the call because the class keeps pointing to them. The type pointer
// is taken by reference so that create_class can store the new class in it.
template <class Prepared, const Signature& Constructor, const Signature& Evaluate>
PyObject* create_scattering_type(const char* qualified_name, const char* description, PyTypeObject*& kept) {
  static const FunctionRow evaluate_row = method_row<Evaluate, Instance<Prepared>, evaluate<Prepared>>("");
  static PyMethodDef methods[] = {method_definition(evaluate_row), {nullptr, nullptr, 0, nullptr}};
  static PyGetSetDef properties[] = {
      {"site_count", site_count<Prepared>, nullptr, nullptr, nullptr},
      {"unique_species_count", unique_species_count<Prepared>, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  const ClassDefinition definition = native_class_definition<Prepared>(
      qualified_name, &constructor_entry<Constructor, create_prepared<Prepared>>, docstring(Constructor, description),
      methods, properties);
  return create_class(definition, kept);
}

}  // namespace

// The native type, both signatures and the type pointer must belong to the same class; the neutron
// version below follows the same pattern.
PyObject* create_xray_scattering_type(PyObject*) {
  return create_scattering_type<PreparedXrayScattering, kXrayConstructor, kXrayEvaluate>(
      "velkarinth._core._PreparedXrayScattering", "Cached native Waasmaier--Kirfel species rows.", xray_type);
}

PyObject* create_neutron_scattering_type(PyObject*) {
  return create_scattering_type<PreparedNeutronScattering, kNeutronConstructor, kNeutronEvaluate>(
      "velkarinth._core._PreparedNeutronScattering", "Cached native constant coherent neutron species rows.",
      neutron_type);
}

}  // namespace velkarinth::py
