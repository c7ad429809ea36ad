// _refine_tof_lebail: one time-of-flight histogram refined by Le Bail
// extraction. Every argument is checked and copied with the interpreter lock
// held; the pattern, input, options, limits, runtime and solve run without
// it, progress reaching Python through the calling frame's channel; the
// result becomes a dictionary whose pattern arrays take over the native
// buffers.
#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "py/arrays.hpp"
#include "py/binding.hpp"
#include "py/cancellation_class.hpp"
#include "py/errors.hpp"
#include "py/execution_policy_class.hpp"
#include "py/refinement_bindings.hpp"
#include "py/refinement_progress.hpp"
#include "py/registry.hpp"
#include "py/tof_conversions.hpp"
#include "py/tof_lebail_checkpoint_class.hpp"
#include "workflows/tof_lebail/tof_lebail_refinement.hpp"

namespace velkarinth::py {

namespace {

using workflows::TofLeBailResult;

// What the detached run owns besides the execution policy: nothing in it
// refers to a Python object.
struct TofLeBailRequest {
  TofLeBailInputParts input;
  TofLeBailControls controls;
  // A copy of the checkpoint argument's state, so the run does not need the Python instance; empty
  // when none was passed.
  std::optional<workflows::TofLeBailCheckpoint> checkpoint;
};

// Invalid options come back with their broken rule as the note; they are
// checked after the input, whose failures come first.
using RunResult = std::expected<TofLeBailResult, Refusal>;

// With the interpreter lock released.
RunResult run_tof_lebail(TofLeBailRequest request, execution::ExecutionPolicy policy, ProgressChannel& channel) {
  // Moves out the input alone; the controls and the checkpoint of the request are still read
  // below.
  auto input = tof_lebail_input(std::move(request.input));
  if (!input) return std::unexpected(std::move(input.error()));
  auto options = tof_lebail_options(request.controls, std::move(policy));
  if (!options) return std::unexpected(std::move(options.error()));
  const std::uint64_t cycles = request.controls.cycles;
  // Guards the product 3 * cycles below. The largest accepted value, 6148914691236517205, gives
  // exactly the 64-bit maximum; one more would wrap around to 2 and leave a tiny budget instead of
  // an error.
  if (cycles > std::numeric_limits<std::uint64_t>::max() / 3) {
    return std::unexpected(std::string("TOF Le Bail evaluation budget overflow"));
  }
  // The evaluation budget is three per cycle, so cycles = 10 allows 30.
  auto limits = workflows::RefinementLimits::create(std::nullopt, cycles, 3 * cycles, 1);
  if (!limits) return message_failure(limits.error());
  // The channel was built with the caller's cancellation token, if there was one; handing its
  // token to the runtime connects the solve to it.
  auto runtime = workflows::TofLeBailRuntime::create(std::move(*limits), channel.token());
  if (!runtime) return message_failure(runtime.error());
  // Has to be attached before the solve starts; when the channel gives no sink, none is set.
  if (auto sink = channel.sink()) runtime->set_event_sink(std::move(sink));
  // The checkpoint pointer refers into this function's own request, which outlives the call; null
  // stands for no checkpoint.
  auto result = workflows::refine_tof_lebail_with_runtime(
      *input, *options, request.checkpoint ? &*request.checkpoint : nullptr, *runtime);
  if (!result) return message_failure(result.error());
  // Moved because returning the dereferenced value as it is would copy the whole result, pattern
  // arrays included.
  return std::move(*result);
}

// Consumes the records: their metric buffers are handed to the dictionaries, so the history must
// not be read afterwards.
PyObject* history_to_python(std::vector<workflows::TofLeBailIterationRecord>&& history) {
  Ref list(PyList_New(Py_ssize_t(history.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < history.size(); ++i) {
    workflows::TofLeBailIterationRecord& record = history[i];
    // metrics_to_python takes the record by reference and moves out just its three vectors, so the
    // scalar changes read after it are still intact.
    PyObject* entry = ResultDict()
                          .add("iteration", PyLong_FromUnsignedLongLong(record.iteration))
                          .add("metrics", metrics_to_python(std::move(record)))
                          .add_float("maximum_relative_intensity_change", record.maximum_relative_intensity_change)
                          .add_float("maximum_absolute_background_change", record.maximum_absolute_background_change)
                          .build();
    if (entry == nullptr) return nullptr;
    // PyList_SetItem takes over the reference to entry, so it is not released here.
    PyList_SetItem(list.get(), Py_ssize_t(i), entry);
  }
  return list.release();
}

PyObject* result_to_python(TofLeBailResult&& result) {
  // Converted first because it can fail: at this point nothing has been moved out of the result
  // and no Python object has been made.
  auto offsets = indices_to_i64(result.calculation.phase_offsets, "phase offsets");
  if (!offsets) return nullptr;
  // Both branches yield a new reference, so add receives the same ownership for None as for an
  // array. None means that the result has no background.
  PyObject* coefficients =
      result.background ? adopt_array(std::move(result.background->coefficients)) : Py_NewRef(Py_None);
  return ResultDict()
      .add("termination_reason", unicode_text(workflows::name(result.termination_reason)))
      .add("checkpoint", tof_lebail_checkpoint_to_python(std::move(result.checkpoint)))
      .add("y", adopt_array(std::move(result.calculation.y)))
      .add("profile_y", adopt_array(std::move(result.calculation.profile_y)))
      .add("background_y", adopt_array(std::move(result.calculation.background_y)))
      .add("reflection_keys", reflection_keys_to_python(result.calculation.reflection_keys))
      .add("phase_offsets", adopt_array(std::move(*offsets)))
      .add("integrated_intensity",
           intensity_array(result.reflections, &workflows::TofReflectionIntensity::integrated_intensity))
      .add("background_coefficients", coefficients)
      .add("metrics", metrics_to_python(std::move(result.residuals)))
      .add("history", history_to_python(std::move(result.history)))
      .build();
}

PyObject* refine_tof_lebail(VELKARINTH_TOF_LEBAIL_BANK_PARAMETERS, std::uint64_t cycles, double redistribution_damping,
                            double initial_intensity_floor, double minimum_calculated, double support_fwhm,
                            double tail_log, Flag use_uncertainty, Flag redistribution_use_uncertainty,
                            const ExecutionPolicyArgument& execution,
                            const std::optional<TofLeBailCancellationArgument>& cancellation,
                            const std::optional<TofLeBailCheckpointArgument>& checkpoint, const Object& progress) {
  TofLeBailRequest request;
  // With true, a wrong number of instrument values is reported ahead of phase errors: 14 values
  // together with inconsistent phase offsets raise the message about 15 coefficients.
  if (!tof_lebail_parts(VELKARINTH_TOF_LEBAIL_BANK_ARGUMENTS, true, request.input)) return nullptr;
  request.controls = {cycles,       redistribution_damping, initial_intensity_floor, minimum_calculated,
                      support_fwhm, tail_log, use_uncertainty.value, redistribution_use_uncertainty.value};
  if (checkpoint) request.checkpoint = *checkpoint->checkpoint;
  // Lives in this frame, outside the lambda, because the detached run refers to it for its token
  // and its sink.
  ProgressChannel channel(progress.value, EventForm::Full,
                          cancellation ? std::optional(cancellation->token) : std::nullopt);
  // The lambda captures by reference, so request, execution and channel must stay alive until
  // run_interruptible returns. The request is moved into the run and must not be used afterwards;
  // the policy is copied, which leaves the one held by the argument unchanged.
  auto result = run_interruptible(channel, [&] { return run_tof_lebail(std::move(request), *execution.policy, channel); });
  // There are two levels of failure: an empty outer value means that a Python exception is already
  // set, while an inner error is a Refusal that still has to be raised.
  if (!result) return nullptr;
  if (!*result) return raise_refusal(result->error());
  return result_to_python(std::move(**result));
}

// The entries follow the C++ parameters of refine_tof_lebail: 6 for the pattern, 10 for phases and
// background, 8 controls and 4 more, 28 in all. Reordering one list without the other would attach
// names to the wrong arguments.
constexpr Parameter kParameters[] = {
    VELKARINTH_TOF_PATTERN_PARAMETERS, VELKARINTH_TOF_LEBAIL_PHASE_PARAMETERS, VELKARINTH_TOF_LEBAIL_CONTROL_PARAMETERS,
    {"execution"}, {"cancellation"}, {"checkpoint"}, {"progress"},
};
constexpr Signature kRefineTofLeBail{"_refine_tof_lebail", kParameters};

const FunctionRow refine_tof_lebail_row = function_row<kRefineTofLeBail, refine_tof_lebail>(
    "Refine one TOF histogram by Le Bail extraction with the interpreter lock released. Resumed from a "
    "checkpoint, cycles counts from the start of the first run, not from the checkpoint: cycles=6 after 6 "
    "completed cycles returns at once with \"max_iterations\"."
    VELKARINTH_PROGRESS_DOC);

}  // namespace

// Stops at the first failure. The checkpoint class must exist before a refinement can return its
// result, so it is added ahead of the function.
bool register_tof_lebail(PyObject* module) {
  return add_class(module, create_tof_lebail_cancellation_type) &&
         add_class(module, create_tof_lebail_checkpoint_type) && add_function(module, refine_tof_lebail_row);
}

}  // namespace velkarinth::py
