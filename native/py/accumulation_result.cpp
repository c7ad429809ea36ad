/*
 * Moves the vectors of a finished accumulation into a five-item Python tuple of NumPy arrays.
 * Offsets, starts and both derivative matrices are converted first, and a failure in one of them
 * returns null before the tuple is assembled.
 */
#include "py/accumulation_result.hpp"

#include "py/arrays.hpp"
#include "py/errors.hpp"

namespace velkarinth::py {

PyObject* accumulation_to_numpy(profiles::Accumulation&& accumulation) {
  auto starts = indices_to_i64(accumulation.support_starts, "support starts");
  if (!starts) return nullptr;
  auto offsets = indices_to_i64(accumulation.support_offsets, "support offsets");
  if (!offsets) return nullptr;
  // The last offset is the total number of support rows: offsets 0, 2, 5 give 5 rows. An empty
  // list has no back(), so it counts as 0.
  const std::size_t rows = accumulation.support_offsets.empty() ? 0 : accumulation.support_offsets.back();
  const std::size_t samples = accumulation.sample_count;
  std::size_t global_rows = 0;
  std::vector<double> global_values;
  if (accumulation.global_jacobian) {
    if (accumulation.global_jacobian->sample_count != samples) {
      return raise_value_error("global Jacobian sample count does not match accumulation");
    }
    global_rows = accumulation.global_jacobian->parameter_count;
    global_values = std::move(accumulation.global_jacobian->values);
  }
  ResultTuple result;
  Ref local(derivative_matrix(rows, accumulation.local_parameter_count, std::move(accumulation.local_jacobian)));
  if (!local) return nullptr;
  // Without a global Jacobian this is an empty 0 by samples array, not None.
  Ref global(derivative_matrix(global_rows, samples, std::move(global_values)));
  if (!global) return nullptr;
  return result.add_array(std::move(accumulation.values))
      .add_array(std::move(*starts))
      .add_array(std::move(*offsets))
      .add(local.release())
      .add(global.release())
      .build();
}

}  // namespace velkarinth::py
