/*
 * Runs several phase models over one grid and returns their results to Python. The constructor
 * copies each listed model's engine part and contribution sets into two parallel vectors. Each
 * calculation takes a shared borrow, turns the call's settings into one input per model, runs the
 * engine with the interpreter lock released and converts the results in phase order.
 * `set_profile_accuracy` changes the accuracy that later calls put into their inputs, and its
 * exclusive borrow keeps it apart from running calculations.
 */
#include "py/structural_multiphase_class.hpp"

#include <numeric>
#include <vector>

#include "engine/structural_multiphase.hpp"
#include "py/binding.hpp"
#include "py/borrow.hpp"
#include "py/class_support.hpp"
#include "py/execution_policy_class.hpp"
#include "py/native_class.hpp"
#include "py/structural_model_class.hpp"
#include "py/structural_result.hpp"
#include "py/structural_spectrum_class.hpp"

namespace velkarinth::py {

namespace {

using engine::PreparedStructuralModelInputView;
using engine::PreparedStructuralMultiphase;

// Everything but `accuracy` and the borrow state stays as the constructor made it.
struct NativeStructuralMultiphase {
  PreparedStructuralMultiphase multiphase;
  // Entry i holds the sets of the i-th model given to `multiphase`; the inputs are built in this
  // order, so the two must stay in step.
  std::vector<ComponentContributions> contributions;
  // Copied into the inputs at the start of each calculation, so a change takes effect from the
  // next call on.
  profiles::ProfileAccuracy accuracy;
  // Needed besides the interpreter lock, because calculations release that lock and another thread
  // can then call into the same object.
  BorrowState borrow;
};
using MultiphaseInstance = Instance<NativeStructuralMultiphase>;

// Stops at the first element that is not a prepared model, with the cast TypeError set; the engine
// judges the collected list only once every element has passed.
PyObject* create_multiphase(PyTypeObject* type, const ListArgument& models, const ExecutionPolicyArgument& execution) {
  const Py_ssize_t count = PyList_Size(models.list);
  if (count < 0) return nullptr;
  std::vector<engine::PreparedStructuralModel> prepared;
  std::vector<ComponentContributions> contributions;
  prepared.reserve(std::size_t(count));
  contributions.reserve(std::size_t(count));
  for (Py_ssize_t i = 0; i < count; ++i) {
    // A new reference, which keeps the element alive, and with it the pointer taken from it below,
    // until both parts have been copied.
    Ref element(PySequence_GetItem(models.list, i));
    if (!element) return nullptr;
    const NativePreparedStructuralModel* model = structural_model_of(element.get());
    if (model == nullptr) return nullptr;
    prepared.push_back(model->model);
    contributions.push_back(model->contributions);
  }
  auto multiphase = PreparedStructuralMultiphase::create(std::move(prepared), *execution.policy);
  if (!multiphase) return raise_error(multiphase.error());
  // The empty braces give the default accuracy, used until `set_profile_accuracy` is called, and a
  // fresh borrow state.
  return create_instance(type, NativeStructuralMultiphase{std::move(*multiphase), std::move(contributions), {}, {}});
}

// One input view per model over the call's settings and each model's own
// contribution sets (the grid's copy and the sets' views kept in `grid` and
// `views` for the call).
std::optional<std::vector<PreparedStructuralModelInputView>> model_inputs(
    const NativeStructuralMultiphase& self, const PatternCall& call, std::vector<double>& grid,
    std::vector<std::vector<profiles::CwContributionsView>>& views) {
  auto shared = pattern_input(call, grid);
  if (!shared) return std::nullopt;
  // The accuracy belongs to the object and is not an argument of the call, so it is filled in
  // here, before the shared input is copied for each model.
  shared->conditions.accuracy = self.accuracy;
  views.clear();
  views.reserve(self.contributions.size());
  std::vector<PreparedStructuralModelInputView> inputs;
  inputs.reserve(self.contributions.size());
  for (const auto& sets : self.contributions) {
    // Stored in `views` before the input takes it, so that what the input refers to outlives this
    // iteration.
    views.push_back(contribution_views(sets));
    // Grid and conditions are the same for every model; only the contributions differ.
    PreparedStructuralModelInputView input = *shared;
    input.contributions = views.back();
    inputs.push_back(input);
  }
  return inputs;
}

// Builds a list in the order of `results`, moving each element out, so the caller's results are
// used up afterwards.
template <class Results, class Convert>
PyObject* result_list(Results&& results, Convert&& convert_one) {
  Ref list(PyList_New(Py_ssize_t(results.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < results.size(); ++i) {
    PyObject* item = convert_one(std::move(results[i]));
    // Dropping the list here is fine although its later slots are still null: list deallocation
    // accepts null slots.
    if (item == nullptr) return nullptr;
    // PyList_SetItem takes over the reference to `item`, so it is not released here.
    PyList_SetItem(list.get(), Py_ssize_t(i), item);
  }
  return list.release();
}

// Runs `run(inputs)` on the model inputs of `call` with the interpreter lock
// released and turns each phase's result into Python by `convert_one`.
template <class Run, class Convert>
PyObject* phase_results(const NativeStructuralMultiphase& self, const PatternCall& call, Run&& run,
                        Convert&& convert_one) {
  // `grid` and `views` back the inputs and must stay in scope until `run` has returned.
  std::vector<double> grid;
  std::vector<std::vector<profiles::CwContributionsView>> views;
  const auto inputs = model_inputs(self, call, grid, views);
  if (!inputs) return nullptr;
  // `run` must not touch Python objects, since other threads may be running Python code meanwhile.
  // An engine error is turned into an exception only after the lock is held again.
  auto results = without_interpreter_lock([&] { return run(*inputs); });
  if (!results) return raise_error(results.error());
  return result_list(*results, convert_one);
}

// Returns a tuple of the summed pattern and the list of phase results. It does not use
// `phase_results` because that helper has no place for the total.
PyObject* calculate(MultiphaseInstance& self, VELKARINTH_PATTERN_CALL_PARAMETERS) {
  // Held until the method returns, so the exclusive borrow of `set_profile_accuracy` cannot begin
  // while the engine works without the lock.
  const auto borrow = SharedBorrow::take(self.native.borrow);
  if (!borrow) return nullptr;
  std::vector<double> grid;
  std::vector<std::vector<profiles::CwContributionsView>> views;
  const auto inputs = model_inputs(self.native, VELKARINTH_PATTERN_CALL, grid, views);
  if (!inputs) return nullptr;
  auto result = without_interpreter_lock([&] { return self.native.multiphase.calculate(*inputs); });
  if (!result) return raise_error(result.error());
  std::vector<Ref> items;
  // The total is converted and checked first, so a failure there skips the conversion of the
  // phases.
  items.emplace_back(adopt_array(std::move(result->total)));
  if (!items.back()) return nullptr;
  items.emplace_back(result_list(result->phases, [](engine::StructuralPatternResult&& phase) {
    return structural_pattern_to_numpy(std::move(phase));
  }));
  return tuple_of(items);
}

PyObject* linearize(MultiphaseInstance& self, VELKARINTH_PATTERN_CALL_PARAMETERS) {
  const auto borrow = SharedBorrow::take(self.native.borrow);
  if (!borrow) return nullptr;
  return phase_results(
      self.native, VELKARINTH_PATTERN_CALL,
      [&](const auto& inputs) { return self.native.multiphase.linearize(inputs); },
      [](engine::StructuralPatternDenseResult&& phase) { return structural_pattern_dense_to_numpy(std::move(phase)); });
}

// Takes one flat tangent for all phases and cuts it into one slice per phase, in model order.
PyObject* jvp(MultiphaseInstance& self, const CastFloat64Array& tangent, VELKARINTH_PATTERN_CALL_PARAMETERS) {
  const auto borrow = SharedBorrow::take(self.native.borrow);
  if (!borrow) return nullptr;
  const auto direction = bool_slice(tangent, "tangent");
  if (!direction) return nullptr;
  const auto counts = self.native.multiphase.structural_parameter_counts();
  // Has to come before the slicing, since `subspan` past the end is undefined. The size_t start
  // value makes the sum run in size_t, not int.
  if (std::accumulate(counts.begin(), counts.end(), std::size_t{0}) != direction->size()) {
    return raise_value_error("flattened tangent must match all structural phase parameters");
  }
  std::vector<std::span<const double>> slices;
  std::size_t start = 0;
  for (const std::size_t count : counts) {
    // With counts 3 and 2 the tangent has 5 values: the first slice covers indices 0 to 2, the
    // second 3 and 4. The slices are views into the tangent array, not copies.
    slices.push_back(direction->subspan(start, count));
    start += count;
  }
  return phase_results(
      self.native, VELKARINTH_PATTERN_CALL,
      [&](const auto& inputs) { return self.native.multiphase.jvp(inputs, slices); },
      [](engine::StructuralPatternJvpResult&& phase) { return structural_pattern_jvp_to_numpy(std::move(phase)); });
}

// The weights are handed to the engine as one whole view, not cut up by phase as the tangent is in
// `jvp`.
PyObject* vjp(MultiphaseInstance& self, const CastFloat64Array& sample_weights, VELKARINTH_PATTERN_CALL_PARAMETERS) {
  const auto borrow = SharedBorrow::take(self.native.borrow);
  if (!borrow) return nullptr;
  const auto weights = bool_slice(sample_weights, "sample_weights");
  if (!weights) return nullptr;
  return phase_results(
      self.native, VELKARINTH_PATTERN_CALL,
      [&](const auto& inputs) { return self.native.multiphase.vjp(inputs, *weights); },
      [](engine::StructuralPatternVjpResult&& phase) { return structural_pattern_vjp_to_numpy(std::move(phase)); });
}

constexpr Parameter kAccuracyParameters[] = {{"fast_fcj"}, {"tail_area_tolerance"}};
constexpr Signature kSetAccuracy{"set_profile_accuracy", kAccuracyParameters, "_StructuralMultiphase"};

// The one changing method (under the exclusive borrow).
PyObject* set_profile_accuracy(NativeStructuralMultiphase& self, Flag fast_fcj,
                               std::optional<double> tail_area_tolerance) {
  const profiles::ProfileAccuracy accuracy{fast_fcj.value, tail_area_tolerance};
  // Checked before it is stored, so a refused call leaves the earlier accuracy in force.
  if (auto valid = accuracy.validate(); !valid) return raise_error(valid.error());
  self.accuracy = accuracy;
  Py_RETURN_NONE;
}

// Takes no borrow: the count comes from `multiphase`, which no method changes.
PyObject* phase_count(PyObject* self, void*) {
  return PyLong_FromSize_t(native_of<NativeStructuralMultiphase>(self).multiphase.phase_count());
}

constexpr Parameter kConstructorParameters[] = {{"models"}, {"execution"}};
constexpr Signature kConstructor{"_StructuralMultiphase", kConstructorParameters};
// The names stand in the order of the C++ parameters, so a leading tangent or weight array comes
// first here as it does in the functions.
constexpr Parameter kCallParameters[] = {VELKARINTH_PATTERN_CALL_NAMES};
constexpr Parameter kJvpParameters[] = {{"tangent"}, VELKARINTH_PATTERN_CALL_NAMES};
constexpr Parameter kVjpParameters[] = {{"sample_weights"}, VELKARINTH_PATTERN_CALL_NAMES};
constexpr Signature kCalculate{"calculate", kCallParameters, "_StructuralMultiphase"};
constexpr Signature kLinearize{"linearize", kCallParameters, "_StructuralMultiphase"};
constexpr Signature kJvp{"jvp", kJvpParameters, "_StructuralMultiphase"};
constexpr Signature kVjp{"vjp", kVjpParameters, "_StructuralMultiphase"};

PyTypeObject* multiphase_type = nullptr;

}  // namespace

PyObject* create_structural_multiphase_type(PyObject*) {
  static const FunctionRow calculate_row = method_row<kCalculate, MultiphaseInstance, calculate>("");
  static const FunctionRow linearize_row = method_row<kLinearize, MultiphaseInstance, linearize>("");
  static const FunctionRow jvp_row = method_row<kJvp, MultiphaseInstance, jvp>("");
  static const FunctionRow vjp_row = method_row<kVjp, MultiphaseInstance, vjp>("");
  // The exclusive row passes the native struct itself instead of the instance, which is why the
  // function takes no borrow of its own.
  static const FunctionRow accuracy_row =
      exclusive_method_row<kSetAccuracy, NativeStructuralMultiphase, set_profile_accuracy>("");
  static PyMethodDef methods[] = {
      method_definition(calculate_row), method_definition(linearize_row), method_definition(jvp_row),
      method_definition(vjp_row),       method_definition(accuracy_row),  {nullptr, nullptr, 0, nullptr},
  };
  static PyGetSetDef properties[] = {
      {"phase_count", phase_count, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  const ClassDefinition definition = native_class_definition<NativeStructuralMultiphase>(
      "velkarinth._core._StructuralMultiphase", &constructor_entry<kConstructor, create_multiphase>,
      docstring(kConstructor, "Native scheduler for a non-empty ordered list of structural phase models."), methods,
      properties);
  return create_class(definition, multiphase_type);
}

}  // namespace velkarinth::py
