// What Python receives from a Pawley evaluation and refinement, written once
// over the input kind (CW and TOF evaluations and results share their
// members): the evaluation dictionary with its _PawleyJacobian operator, and
// the refinement dictionary that follows it with the solver's outcome and
// the re-encoded document. Vectors move into adopted arrays; the
// column-major dense Jacobian and the row-major covariance become C-ordered
// two-dimensional arrays.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "py/arrays.hpp"
#include "py/reference.hpp"
#include "workflows/pawley/pawley_diagnostics.hpp"
#include "workflows/pawley/pawley_evaluation.hpp"
#include "workflows/pawley/pawley_jacobian.hpp"
#include "workflows/refinement/row_major_matrix.hpp"
#include "workflows/refinement/termination_reason.hpp"

namespace velkarinth::py {

PyObject* create_pawley_jacobian_type(PyObject* module);

namespace pawley {

// A new _PawleyJacobian taking over the operator.
PyObject* jacobian_object(workflows::PawleyJacobian&& jacobian);
// The (rows, columns) C-ordered copy of a column-major matrix (0 rows or
// columns included).
PyObject* column_major_matrix(std::size_t rows, std::size_t columns, const double* values);
PyObject* identities(const std::vector<workflows::PawleyReflectionIdentity>& members);
PyObject* coincident_groups(const std::vector<workflows::PawleyCoincidentGroup>& groups);
PyObject* index_list(const std::vector<std::size_t>& indices);
PyObject* text_or_none(const std::optional<std::string>& text);
PyObject* diagnostics(const workflows::PawleyDiagnostics& diagnostics);
PyObject* row_major_matrix(workflows::RowMajorMatrix&& matrix);

// "calculated_y", "background_y", "intensities", "positions", "jacobian",
// "jacobian_operator", "residual", "weighted_residual", "included", "rp",
// "rwp", "chi_square", "reduced_chi_square", "inactive_columns",
// "unobserved_reflections", "coincident_groups".
template <class Evaluation>
void add_arrays(ResultDict& dict, Evaluation&& evaluation) {
  static_assert(!std::is_lvalue_reference_v<Evaluation>, "the evaluation's buffers are taken over");
  PyObject* dense = evaluation.jacobian ? column_major_matrix(std::size_t(evaluation.jacobian->rows()),
                                                              std::size_t(evaluation.jacobian->cols()),
                                                              evaluation.jacobian->data())
                                        : Py_NewRef(Py_None);
  dict.add("calculated_y", adopt_array(std::move(evaluation.calculated_y)))
      .add("background_y", adopt_array(std::move(evaluation.background_y)))
      .add("intensities", adopt_array(std::move(evaluation.intensities)))
      .add("positions", adopt_array(std::move(evaluation.positions)))
      .add("jacobian", dense)
      .add("jacobian_operator", jacobian_object(std::move(evaluation.jacobian_operator)))
      .add("residual", adopt_array(std::move(evaluation.residual)))
      .add("weighted_residual", adopt_array(std::move(evaluation.weighted_residual)))
      .add("included", adopt_bool_array(std::move(evaluation.included)))
      .add_float("rp", evaluation.rp)
      .add_float("rwp", evaluation.rwp)
      .add_float("chi_square", evaluation.chi_square)
      .add_float("reduced_chi_square", evaluation.reduced_chi_square)
      .add("inactive_columns", index_list(evaluation.inactive_columns))
      .add("unobserved_reflections", identities(evaluation.unobserved_reflections))
      .add("coincident_groups", coincident_groups(evaluation.coincident_groups));
}

template <class Evaluation>
PyObject* arrays(Evaluation&& evaluation) {
  ResultDict dict;
  add_arrays(dict, std::forward<Evaluation>(evaluation));
  return dict.build();
}

// The evaluation dictionary of the result's evaluation, then
// "termination_reason", "rank", "diagnostics", "observed_free_parameters",
// "active_bounds", "active_width_bounds", "covariance_limitation",
// "covariance", "history", "free" and "checkpoint" (the document).
template <class Result>
PyObject* result_arrays(Result&& result, std::string&& document) {
  static_assert(!std::is_lvalue_reference_v<Result>, "the result's buffers are taken over");
  ResultDict dict;
  add_arrays(dict, std::move(result.evaluation));
  const std::string_view reason = workflows::name(result.termination_reason);
  dict.add("termination_reason", PyUnicode_FromStringAndSize(reason.data(), Py_ssize_t(reason.size())))
      .add("rank", result.rank ? PyLong_FromSize_t(*result.rank) : Py_NewRef(Py_None))
      .add("diagnostics", diagnostics(result.diagnostics))
      .add("observed_free_parameters", PyLong_FromSize_t(result.observed_free_parameters))
      .add("active_bounds", index_list(result.active_bounds))
      .add("active_width_bounds", PyBool_FromLong(result.active_width_bounds ? 1 : 0))
      .add("covariance_limitation", text_or_none(result.covariance_limitation))
      .add("covariance", result.covariance ? row_major_matrix(std::move(*result.covariance)) : Py_NewRef(Py_None))
      .add("history", adopt_array(std::move(result.checkpoint.chi_square_history)))
      .add("free", adopt_array(std::move(result.checkpoint.free)))
      .add("checkpoint", PyUnicode_FromStringAndSize(document.data(), Py_ssize_t(document.size())));
  return dict.build();
}

}  // namespace pawley

}  // namespace velkarinth::py
