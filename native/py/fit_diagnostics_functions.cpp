// residual_diagnostics: the residual summary of a finished fit (counts, sums,
// the Durbin-Watson statistic and equal-width coordinate regions), computed
// with the interpreter lock released. The coordinates decide region indices
// and the flags must be exact bools, so both are copied; the residuals are
// read in place.
#include <cstdint>
#include <memory>
#include <vector>

#include "py/arrays.hpp"
#include "py/binding.hpp"
#include "py/refinement_bindings.hpp"
#include "py/registry.hpp"
#include "workflows/estimators/fit_diagnostics.hpp"

namespace velkarinth::py {

namespace {

// Gathers the arrays of a fit, runs the diagnosis on a pure C++ view of them with the interpreter
// lock released, and packs the outcome into one Python tuple once the lock is held again. The
// region list is built by a helper and becomes the last element of that tuple. A failure at any
// step leaves by a null return, and the Ref holders drop whatever had been built. The row at the
// end ties the function to its name and parameters, and the register function adds it to the
// module.
PyObject* regions_to_python(const std::vector<workflows::ResidualRegion>& regions) {
  Ref list(PyList_New(Py_ssize_t(regions.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < regions.size(); ++i) {
    const workflows::ResidualRegion& region = regions[i];
    // The K format reads an unsigned long long from the variable arguments, so the count is cast
    // to exactly that type; another width could misalign the values read after it.
    PyObject* item = Py_BuildValue("(ddKddd)", region.lower, region.upper,
                                   static_cast<unsigned long long>(region.count), region.sum_of_squares,
                                   region.share, region.max_abs);
    if (item == nullptr) return nullptr;
    // PyList_SetItem takes over the reference to item, so it is not released here. Slots not yet
    // filled are null, which list deallocation accepts after an early return.
    PyList_SetItem(list.get(), Py_ssize_t(i), item);
  }
  return list.release();
}

PyObject* residual_diagnostics(const Float64Array& x_array, const Float64Array& residual_array,
                               const Float64Array& weighted_array, const BoolArray& included_array,
                               std::uint64_t region_count) {
  std::vector<double> x;
  if (!copy_array(x_array, x)) return nullptr;
  const auto residual = contiguous_elements(residual_array);
  if (!residual) return nullptr;
  const auto weighted = contiguous_elements(weighted_array);
  if (!weighted) return nullptr;
  const auto flags = contiguous_elements(included_array);
  if (!flags) return nullptr;
  // A std::vector<bool> packs its bits and cannot back a span of bool, hence a plain array. It
  // starts uninitialised, and the next loop writes every element before it is read.
  const auto included = std::make_unique_for_overwrite<bool[]>(flags->size());
  for (std::size_t i = 0; i < flags->size(); ++i) included[i] = (*flags)[i].value != 0;
  const auto diagnostics = without_interpreter_lock([&] {
    return workflows::diagnose_residuals(x, *residual, *weighted, std::span<const bool>(included.get(), flags->size()),
                                         region_count);
  });
  if (!diagnostics) return raise_error(diagnostics.error());
  // The statistic is optional and becomes None when absent. Py_NewRef makes that branch an owned
  // reference too, so Ref can release either one.
  Ref durbin_watson(diagnostics->durbin_watson ? PyFloat_FromDouble(*diagnostics->durbin_watson)
                                               : Py_NewRef(Py_None));
  Ref regions(regions_to_python(diagnostics->regions));
  if (!durbin_watson || !regions) return nullptr;
  // The O format adds its own references, so the two Ref holders still release theirs on return.
  return Py_BuildValue("(KKdddOO)", static_cast<unsigned long long>(diagnostics->included),
                       static_cast<unsigned long long>(diagnostics->adjacent_pairs), diagnostics->sum_of_squares,
                       diagnostics->mean_residual, diagnostics->rms, durbin_watson.get(), regions.get());
}

constexpr Parameter kParameters[] = {{"x"}, {"residual"}, {"weighted"}, {"included"}, {"region_count"}};
constexpr Signature kResidualDiagnostics{"residual_diagnostics", kParameters};

const FunctionRow residual_diagnostics_row = function_row<kResidualDiagnostics, residual_diagnostics>(
    "Summarise the residuals of a finished fit by equal-width coordinate regions.");

}  // namespace

bool register_fit_diagnostics(PyObject* module) { return add_function(module, residual_diagnostics_row); }

}  // namespace velkarinth::py
