// _PawleyJacobian, the product-form Jacobian of one Pawley evaluation (no
// constructor, immutable; products with the lock released, from any number
// of threads), and the conversions of the Pawley dictionaries.
#include <algorithm>
#include <vector>

#include "py/arrays.hpp"
#include "py/binding.hpp"
#include "py/class_support.hpp"
#include "py/errors.hpp"
#include "py/native_class.hpp"
#include "py/pawley_dictionaries.hpp"

namespace velkarinth::py {

namespace {

using workflows::PawleyJacobian;
using JacobianInstance = Instance<PawleyJacobian>;

// Null until create_pawley_jacobian_type hands it to create_class; jacobian_object tests it before
// making an instance.
PyTypeObject* jacobian_type = nullptr;

// One body for both methods: Product is the member function to call, jvp or vjp, fixed at compile
// time in the rows below.
template <auto Product>
PyObject* product(JacobianInstance& self, const Float64Array& vector) {
  std::vector<double> copy;
  // Copied while the interpreter lock is held, because other Python threads may write to the
  // caller's array once the lock is released. The product then reads only this private copy and
  // the immutable operator.
  if (!copy_array(vector, copy)) return nullptr;
  auto result = without_interpreter_lock([&] { return (self.native.*Product)(copy); });
  if (!result) return raise_error(result.error());
  return adopt_array(std::move(*result));
}

// Rows are samples and columns are free variables, so 2000 samples and 12 free variables give
// (2000, 12). The casts matter: the n format reads a Py_ssize_t from a variable argument list,
// where nothing converts the type.
PyObject* shape(PyObject* self, void*) {
  const PawleyJacobian& jacobian = native_of<PawleyJacobian>(self);
  return Py_BuildValue("(nn)", Py_ssize_t(jacobian.sample_count()), Py_ssize_t(jacobian.free_count()));
}

PyObject* storage_elements(PyObject* self, void*) {
  return PyLong_FromSize_t(native_of<PawleyJacobian>(self).storage_elements());
}

PyObject* representation(PyObject* self) {
  const PawleyJacobian& jacobian = native_of<PawleyJacobian>(self);
  return PyUnicode_FromFormat("<_PawleyJacobian shape=(%zu, %zu) storage_elements=%zu>", jacobian.sample_count(),
                              jacobian.free_count(), jacobian.storage_elements());
}

constexpr Parameter kVector[] = {{"vector"}};
constexpr Signature kJvp{"jvp", kVector, "_PawleyJacobian"};
constexpr Signature kVjp{"vjp", kVector, "_PawleyJacobian"};

}  // namespace

// The module argument is unused and is there for the signature that add_class expects. Rows and
// tables are function statics because a Python type keeps pointers into its method and property
// tables for as long as it lives.
PyObject* create_pawley_jacobian_type(PyObject*) {
  static const FunctionRow jvp_row = method_row<kJvp, JacobianInstance, product<&PawleyJacobian::jvp>>("");
  static const FunctionRow vjp_row = method_row<kVjp, JacobianInstance, product<&PawleyJacobian::vjp>>("");
  static PyMethodDef methods[] = {
      method_definition(jvp_row), method_definition(vjp_row), {nullptr, nullptr, 0, nullptr}};
  // A null setter makes a property read-only, which keeps the class immutable from Python. The
  // all-null entry ends the table, so new properties go before it.
  static PyGetSetDef properties[] = {
      {"shape", shape, nullptr, nullptr, nullptr},
      {"storage_elements", storage_elements, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  const ClassDefinition definition = native_class_definition<PawleyJacobian>(
      "velkarinth._core._PawleyJacobian", nullptr, nullptr, methods, properties, &representation);
  return create_class(definition, jacobian_type);
}

namespace pawley {

// Called for each evaluation and refinement dictionary. The check turns use before registration
// into a RuntimeError instead of creating an instance from a null type.
PyObject* jacobian_object(PawleyJacobian&& jacobian) {
  if (jacobian_type == nullptr) return raise_runtime_error("_PawleyJacobian is not registered");
  return create_instance(jacobian_type, std::move(jacobian));
}

// Element (r, c) moves from c * rows + r to r * columns + c. For 2 rows and 3 columns, {1, 2, 3,
// 4, 5, 6} becomes {1, 3, 5, 2, 4, 6}: (0, 1) is read at 1 * 2 + 0 = 2, the value 3, and written
// at 0 * 3 + 1 = 1. With no rows or no columns the loops never read values.
PyObject* column_major_matrix(std::size_t rows, std::size_t columns, const double* values) {
  std::vector<double> transposed(rows * columns);
  for (std::size_t r = 0; r < rows; ++r) {
    for (std::size_t c = 0; c < columns; ++c) transposed[r * columns + c] = values[c * rows + r];
  }
  return adopt_matrix(rows, columns, std::move(transposed));
}

// The values already lie in C order, so the buffer is handed over without the reordering that
// column_major_matrix does.
PyObject* row_major_matrix(workflows::RowMajorMatrix&& matrix) {
  return adopt_matrix(matrix.rows, matrix.columns, std::move(matrix.values));
}

// Gives a list of (phase_id, reflection_id) tuples in the order of members; no members give an
// empty list.
PyObject* identities(const std::vector<workflows::PawleyReflectionIdentity>& members) {
  std::vector<Ref> items;
  items.reserve(members.size());
  Ref list(PyList_New(Py_ssize_t(members.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < members.size(); ++i) {
    std::vector<Ref> pair;
    pair.emplace_back(unicode_text(members[i].phase_id));
    pair.emplace_back(unicode_text(members[i].reflection_id));
    PyObject* tuple = tuple_of(pair);
    if (tuple == nullptr) return nullptr;
    // PyList_SetItem takes over the tuple's reference, so it is not released here. On an early
    // return the list's Ref frees the entries set so far, and the slots still null do no harm.
    PyList_SetItem(list.get(), Py_ssize_t(i), tuple);
  }
  return list.release();
}

// Each entry is a pair of the member list from identities and the group's one intensity, for
// example ([("a", "1"), ("a", "2")], 5.0).
PyObject* coincident_groups(const std::vector<workflows::PawleyCoincidentGroup>& groups) {
  Ref list(PyList_New(Py_ssize_t(groups.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < groups.size(); ++i) {
    std::vector<Ref> pair;
    pair.emplace_back(identities(groups[i].members));
    pair.emplace_back(PyFloat_FromDouble(groups[i].intensity));
    PyObject* tuple = tuple_of(pair);
    if (tuple == nullptr) return nullptr;
    PyList_SetItem(list.get(), Py_ssize_t(i), tuple);
  }
  return list.release();
}

PyObject* index_list(const std::vector<std::size_t>& indices) {
  Ref list(PyList_New(Py_ssize_t(indices.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < indices.size(); ++i) {
    PyObject* item = PyLong_FromSize_t(indices[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), Py_ssize_t(i), item);
  }
  return list.release();
}

// None stands only for an absent text; a present but empty one still goes through unicode_text.
// Both branches give the caller a new reference.
PyObject* text_or_none(const std::optional<std::string>& value) {
  return value ? unicode_text(*value) : Py_NewRef(Py_None);
}

// The counters go through unsigned long long because unsigned long has only 32 bits on some
// platforms. Absent optional values become None, so a reader can tell a missing gradient norm from
// one of zero.
PyObject* diagnostics(const workflows::PawleyDiagnostics& d) {
  return ResultDict()
      .add("evaluations", PyLong_FromUnsignedLongLong(d.evaluations))
      .add("linear_iterations", PyLong_FromUnsignedLongLong(d.linear_iterations))
      .add("krylov_iterations", PyLong_FromUnsignedLongLong(d.krylov_iterations))
      .add_float("evaluation_seconds", d.evaluation_seconds)
      .add_float("qr_seconds", d.qr_seconds)
      .add_float("face_seconds", d.face_seconds)
      .add_float("multiplier_seconds", d.multiplier_seconds)
      .add_float("diagnostic_seconds", d.diagnostic_seconds)
      .add("convergence_criterion", text_or_none(d.convergence_criterion))
      .add("backtrack_rejections", PyLong_FromUnsignedLongLong(d.backtrack_rejections))
      .add_float("last_step_norm", d.last_step_norm)
      .add("projected_gradient_norm",
           d.projected_gradient_norm ? PyFloat_FromDouble(*d.projected_gradient_norm) : Py_NewRef(Py_None))
      .add("infeasible_trials", PyLong_FromUnsignedLongLong(d.infeasible_trials))
      .add("last_rejected_error", text_or_none(d.last_rejected_error))
      .build();
}

}  // namespace pawley

}  // namespace velkarinth::py
