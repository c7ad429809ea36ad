/*
 * Presents a finished refinement and its checkpoint to Python as two classes whose instances come
 * from native code through the two to_python functions. Their methods convert the stored native
 * values to new Python objects on request, so reading a result does not alter what it reports.
 * Phase patterns are the exception in cost: where the refinement left none to reuse, the first
 * request calculates them under a mutex and stores them for later ones. A checkpoint is copied out
 * of its result, and convert later hands refine a pointer to that copy. The types have to be
 * registered before either conversion can succeed.
 */
#include "py/rietveld_result_class.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <mutex>
#include <new>
#include <optional>
#include <ranges>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crystallography/cell.hpp"
#include "engine/prepared_structural_phase.hpp"
#include "model/record_id.hpp"
#include "py/arrays.hpp"
#include "py/binding.hpp"
#include "py/class_support.hpp"
#include "py/errors.hpp"
#include "py/reference.hpp"
#include "py/native_class.hpp"
#include "py/structural_result.hpp"
#include "py/tof_conversions.hpp"
#include "workflows/refinement/termination_reason.hpp"
#include "workflows/rietveld/rietveld_calculation.hpp"
#include "workflows/rietveld/rietveld_error.hpp"
#include "workflows/rietveld/rietveld_input.hpp"
#include "workflows/rietveld/rietveld_phase.hpp"
#include "workflows/rietveld/rietveld_site_uncertainties.hpp"

namespace velkarinth::py {

namespace {

using ResultInstance = Instance<NativeRietveldResult>;
using CheckpointInstance = Instance<workflows::RietveldGeneralCheckpoint>;

// Both pointers are null until the matching create function has run. They live at file scope
// because the conversions at the end of the file need them to make and recognise instances.
PyTypeObject* result_type = nullptr;
PyTypeObject* checkpoint_type = nullptr;

// (module, owner_id, name, value, unit, lower, upper, scale, refine)
PyObject* parameter_record(const workflows::ParameterSpec& spec) {
  // The strings are passed with explicit lengths, so an empty owner id or an embedded null
  // character survives. N hands the new bool reference to the tuple, so it must not be released
  // here.
  const workflows::ParameterKey& key = spec.key();
  const std::string& m = key.module();
  const std::string& o = key.owner_id();
  const std::string& n = key.name();
  const std::string& unit = spec.unit();
  return Py_BuildValue("(s#s#s#ds#dddN)", m.data(), Py_ssize_t(m.size()), o.data(), Py_ssize_t(o.size()), n.data(),
                       Py_ssize_t(n.size()), spec.value(), unit.data(), Py_ssize_t(unit.size()), spec.lower(),
                       spec.upper(), spec.scale(), PyBool_FromLong(spec.refine() ? 1 : 0));
}

// Keeps the order of the set's specs. The result and the checkpoint share this function, so their
// records have the same layout.
PyObject* parameter_records(const workflows::ParameterSet& parameters) {
  return list_of(parameters.specs(), parameter_record);
}

// Reduces the change to counts: two added and one removed reflection in phase a read "phase a: +2
// -1 guarded families". The reflection ids themselves do not reach Python.
PyObject* topology_change(const workflows::RietveldTopologyChange& change) {
  const std::string& phase = change.phase_id.text();
  return PyUnicode_FromFormat("phase %s: +%zu -%zu guarded families", phase.c_str(),
                              change.added_reflection_ids.size(), change.removed_reflection_ids.size());
}

// Parameter changes stay structured as tuples, whereas topology changes become lines of text. The
// dict keys are what Python callers look up, so renaming one breaks them.
PyObject* history_row(const workflows::RietveldIterationRecord& record) {
  return ResultDict()
      .add("iteration", PyLong_FromUnsignedLongLong(record.iteration))
      .add_float("rp", record.rp)
      .add_float("rwp", record.rwp)
      .add_float("chi_square", record.chi_square)
      .add_float("reduced_chi_square", record.reduced_chi_square)
      .add_float("objective", record.objective)
      .add_float("objective_change", record.objective_change)
      .add_float("scaled_step_norm", record.scaled_step_norm)
      .add_float("damping", record.damping)
      .add("cg_iterations", PyLong_FromUnsignedLongLong(record.cg_iterations))
      .add("backtracks", PyLong_FromUnsignedLongLong(record.backtracks))
      .add("parameter_changes", list_of(record.parameter_changes, parameter_change_tuple))
      .add("topology_changes", list_of(record.topology_changes, topology_change))
      .build();
}

PyObject* correlation(const workflows::RietveldParameterCorrelation& pair) {
  Ref first(key_tuple(pair.first_key));
  // The second key is built only if the first succeeded, which avoids calling into Python with an
  // exception pending and lets one test cover both. The O format takes its own references, and the
  // Refs drop theirs on return.
  Ref second(first ? key_tuple(pair.second_key) : nullptr);
  if (!second) return nullptr;
  return Py_BuildValue("(OOd)", first.get(), second.get(), pair.correlation);
}

// An event that carried no objective gives None in that place. K reads an unsigned long long from
// the argument list, hence the casts, and N consumes the reference to objective; if creating the
// float failed, the null makes Py_BuildValue fail too.
PyObject* trace_row(const RietveldTraceRow& row) {
  const std::string_view kind = workflows::name(row.kind);
  PyObject* objective = row.objective ? PyFloat_FromDouble(*row.objective) : Py_NewRef(Py_None);
  return Py_BuildValue("(s#KKKdNs#)", kind.data(), Py_ssize_t(kind.size()),
                       static_cast<unsigned long long>(row.attempted_iteration),
                       static_cast<unsigned long long>(row.accepted_iterations),
                       static_cast<unsigned long long>(row.evaluations), row.elapsed_seconds, objective,
                       row.message.data(), Py_ssize_t(row.message.size()));
}

// Rows of fixed width in one row-major buffer.
template <std::size_t Width>
PyObject* row_matrix(const std::vector<std::array<double, Width>>& rows) {
  // Rows {1, 2, 3} and {4, 5, 6} become the buffer 1 to 6 with shape 2 by 3. With no rows the
  // buffer is empty, but the width is still passed on.
  std::vector<double> values;
  values.reserve(rows.size() * Width);
  for (const std::array<double, Width>& row : rows) values.insert(values.end(), row.begin(), row.end());
  return adopt_matrix(rows.size(), Width, std::move(values));
}

// The structure of one phase of an accepted state: the values its pattern
// was calculated from. The refinement moves a special-position site along
// its free directions from where the step began, so only these rows, not
// the parameter records, say where each site is. The standard
// uncertainties are propagated from the covariance where there is one.
PyObject* phase_structure(const workflows::RietveldPhase& phase,
                          const workflows::PhaseSiteUncertainties& uncertainties) {
  const engine::StructuralPhaseDefinition& definition = phase.definition();
  const crystallography::UnitCell& cell = definition.cell;
  // adopt_bool_array takes over a vector of bytes, so the mask is converted to one first. The
  // other arrays are built from explicit copies for a similar reason: the phase has to keep its
  // own values.
  std::vector<std::uint8_t> anisotropic(definition.anisotropic_mask.begin(), definition.anisotropic_mask.end());
  return ResultDict()
      .add("phase_id", unicode_text(phase.phase_id().text()))
      .add("cell", Py_BuildValue("(dddddd)", cell.a_angstrom, cell.b_angstrom, cell.c_angstrom, cell.alpha_deg,
                                 cell.beta_deg, cell.gamma_deg))
      .add("site_ids", list_of(phase.site_ids(), [](const model::RecordId& id) { return unicode_text(id.text()); }))
      .add("fractional_xyz", row_matrix(definition.fractional_xyz))
      .add("occupancy", adopt_array(std::vector<double>(definition.occupancy)))
      .add("u_iso_angstrom2", adopt_array(std::vector<double>(definition.u_iso_angstrom2)))
      .add("anisotropic_mask", adopt_bool_array(std::move(anisotropic)))
      .add("u_aniso_angstrom2", row_matrix(definition.u_aniso_cif_angstrom2))
      .add("fractional_xyz_su", row_matrix(uncertainties.fractional_xyz))
      .add("u_iso_su", adopt_array(std::vector<double>(uncertainties.u_iso_angstrom2)))
      .build();
}

// The structures of a state refined with the checkpoint's selection and
// lattice bounds; a checkpoint has no covariance.
PyObject* phase_structures(const workflows::RietveldInput& input, const workflows::RietveldGeneralCheckpoint& state,
                           const std::optional<workflows::RowMajorMatrix>& covariance) {
  // The propagation works on native data alone, so other Python threads can run meanwhile. Its
  // error is carried back as a value and raised afterwards, when the interpreter lock is held
  // again.
  auto uncertainties = without_interpreter_lock(
      [&] { return workflows::site_uncertainties(input, state.selection, state.lattice_bounds, covariance); });
  if (!uncertainties) return raise_error(uncertainties.error());
  // Walks indices, not phases, because entry p of the uncertainties belongs to phase p of the
  // input.
  return list_of(std::views::iota(std::size_t{0}, input.phases.size()), [&](std::size_t p) {
    return phase_structure(input.phases[p], (*uncertainties)[p]);
  });
}

// Returns a reference into the instance, valid while the instance lives. Anything handed to Python
// has to be copied from it.
const workflows::RietveldGeneralRefinementResult& general(ResultInstance& self) { return self.native.result; }

PyObject* history(ResultInstance& self) { return list_of(general(self).history, history_row); }

PyObject* metrics(ResultInstance& self) {
  const workflows::ResidualEvaluation& residuals = general(self).calculation.residuals;
  // The tuple carries no names, so the order rp, rwp, chi_square, reduced_chi_square is what
  // callers rely on.
  return Py_BuildValue("(dddd)", residuals.rp, residuals.rwp, residuals.chi_square, residuals.reduced_chi_square);
}

// The array adopts the temporary copy's storage. The result keeps its own vector, so a repeated
// call returns the same values in a separate array; the array methods below work the same way.
PyObject* included(ResultInstance& self) {
  return adopt_bool_array(std::vector<std::uint8_t>(general(self).calculation.residuals.included));
}
PyObject* residual(ResultInstance& self) {
  return adopt_array(std::vector<double>(general(self).calculation.residuals.residual));
}
PyObject* weighted_residual(ResultInstance& self) {
  return adopt_array(std::vector<double>(general(self).calculation.residuals.weighted_residual));
}
PyObject* profile_y(ResultInstance& self) { return adopt_array(std::vector<double>(general(self).calculation.profile_y)); }
PyObject* background_y(ResultInstance& self) {
  return adopt_array(std::vector<double>(general(self).calculation.background_y));
}
PyObject* calculated_y(ResultInstance& self) {
  return adopt_array(std::vector<double>(general(self).calculation.calculated_y));
}

// None tells the caller that the run produced no covariance, as distinct from a matrix of zeros.
PyObject* covariance(ResultInstance& self) {
  const std::optional<workflows::RowMajorMatrix>& matrix = general(self).covariance;
  if (!matrix) Py_RETURN_NONE;
  return derivative_matrix(matrix->rows, matrix->columns, std::vector<double>(matrix->values));
}

PyObject* unresolved_correlations(ResultInstance& self) {
  return list_of(general(self).unresolved_correlations, correlation);
}

PyObject* result_parameter_records(ResultInstance& self) { return parameter_records(general(self).parameters); }

// The refinement may already have moved its own patterns in, in which case no calculation happens
// here. Otherwise they are calculated from the result's final input with the options kept at
// refinement time.
PyObject* phase_calculations(ResultInstance& self) {
  RietveldPhasePatterns& lazy = *self.native.phase_calculations;
  const workflows::RietveldInput& input = self.native.result.input;
  // The interpreter lock is released before the mutex is taken, and the mutex is dropped before
  // the lock is regained. The reverse nesting could deadlock: one thread would hold the mutex
  // while waiting for the interpreter lock, and a second would hold that lock while waiting for
  // the mutex.
  auto formed = without_interpreter_lock([&]() -> std::expected<void, Refusal> {
    const std::lock_guard lock(lazy.mutex);
    // A second caller that waited for the mutex finds the patterns here and skips the calculation.
    if (lazy.patterns) return {};
    try {
      auto calculation = workflows::calculate_rietveld_pattern(input, lazy.options);
      if (!calculation) return message_failure(calculation.error());
      std::vector<engine::StructuralPatternResult> patterns;
      patterns.reserve(calculation->phases.size());
      for (auto& phase : calculation->phases) patterns.push_back(std::move(phase.pattern));
      // Assigned only once the full list is built. A failed calculation leaves the optional empty,
      // so a later call tries again.
      lazy.patterns = std::move(patterns);
      return {};
    } catch (const std::bad_alloc&) {
      // Turned into a refusal because a Python exception cannot be raised without the interpreter
      // lock; raise_refusal does that after the lock is back.
      return message_failure(workflows::RietveldError::allocation_failure());
    }
  });
  if (!formed) return raise_refusal(formed.error());
  // Read without the mutex: the test inside the locked section prevents a second assignment once
  // patterns are present.
  return list_of(*lazy.patterns, [](const engine::StructuralPatternResult& pattern) {
    // The conversion is given a copy it can consume, so the stored pattern remains for the next
    // call. Each call therefore pays for copying the patterns, though not for calculating them
    // again.
    return structural_pattern_to_numpy(engine::StructuralPatternResult(pattern));
  });
}

PyObject* trace_records(ResultInstance& self) { return list_of(self.native.trace, trace_row); }

PyObject* result_phase_structures(ResultInstance& self) {
  // The structures come from the result's input, while the checkpoint supplies the selection and
  // lattice bounds that the covariance is interpreted with.
  const workflows::RietveldGeneralRefinementResult& result = general(self);
  return phase_structures(result.input, result.checkpoint, result.covariance);
}

// Copied, so the checkpoint can outlive the result and the result can still give out another one.
PyObject* result_checkpoint(ResultInstance& self) {
  return rietveld_checkpoint_to_python(workflows::RietveldGeneralCheckpoint(general(self).checkpoint));
}

// Property getters and the representation receive a bare PyObject*, unlike the methods, which get
// a typed instance; this is their counterpart of general.
const workflows::RietveldGeneralRefinementResult& general_of(PyObject* self) {
  return native_of<NativeRietveldResult>(self).result;
}

PyObject* termination_reason(PyObject* self, void*) {
  return unicode_text(workflows::name(general_of(self).termination_reason));
}
PyObject* evaluations(PyObject* self, void*) { return PyLong_FromUnsignedLongLong(general_of(self).evaluations); }
PyObject* jacobian_rank(PyObject* self, void*) {
  // The rank is optional, and None keeps a missing rank apart from a rank of 0.
  const std::optional<std::uint64_t>& rank = general_of(self).jacobian_rank;
  if (!rank) Py_RETURN_NONE;
  return PyLong_FromUnsignedLongLong(*rank);
}
// Objective and damping are read from the checkpoint, so they are the values a resumed run is
// given, not those of the last history row.
PyObject* objective(PyObject* self, void*) { return PyFloat_FromDouble(general_of(self).checkpoint.objective); }
PyObject* damping(PyObject* self, void*) { return PyFloat_FromDouble(general_of(self).checkpoint.damping); }

PyObject* result_representation(PyObject* self) {
  const workflows::RietveldGeneralRefinementResult& result = general_of(self);
  const std::string_view reason = workflows::name(result.termination_reason);
  // Made into a Python string first: a string_view does not promise a terminating null, which %s
  // would need, and %R adds the quotes.
  Ref reason_text(unicode_text(reason));
  if (!reason_text) return nullptr;
  return PyUnicode_FromFormat("<_RietveldResult termination_reason=%R evaluations=%llu>", reason_text.get(),
                              static_cast<unsigned long long>(result.evaluations));
}

PyObject* checkpoint_parameter_records(CheckpointInstance& self) { return parameter_records(self.native.parameters); }

PyObject* checkpoint_phase_structures(CheckpointInstance& self) {
  // The input is optional in a checkpoint. Without this test the next line would dereference an
  // empty one; the caller gets a RuntimeError instead.
  if (!self.native.input) return raise_runtime_error("_RietveldCheckpoint holds no accepted state");
  return phase_structures(*self.native.input, self.native, std::nullopt);
}

PyObject* checkpoint_representation(PyObject* self) {
  return PyUnicode_FromFormat("<_RietveldCheckpoint parameters=%zu>",
                              native_of<workflows::RietveldGeneralCheckpoint>(self).parameters.specs().size());
}

// These signatures are template arguments of method_row and so have to be compile-time constants.
// The third field names the class, which keeps the two parameter_records and the two
// phase_structures methods apart.
constexpr Signature kHistory{"history", {}, "_RietveldResult"};
constexpr Signature kMetrics{"metrics", {}, "_RietveldResult"};
constexpr Signature kIncluded{"included", {}, "_RietveldResult"};
constexpr Signature kResidual{"residual", {}, "_RietveldResult"};
constexpr Signature kWeightedResidual{"weighted_residual", {}, "_RietveldResult"};
constexpr Signature kProfileY{"profile_y", {}, "_RietveldResult"};
constexpr Signature kBackgroundY{"background_y", {}, "_RietveldResult"};
constexpr Signature kCalculatedY{"calculated_y", {}, "_RietveldResult"};
constexpr Signature kCovariance{"covariance", {}, "_RietveldResult"};
constexpr Signature kCorrelations{"unresolved_correlations", {}, "_RietveldResult"};
constexpr Signature kParameterRecords{"parameter_records", {}, "_RietveldResult"};
constexpr Signature kPhaseCalculations{"phase_calculations", {}, "_RietveldResult"};
constexpr Signature kTraceRecords{"trace_records", {}, "_RietveldResult"};
constexpr Signature kCheckpoint{"checkpoint", {}, "_RietveldResult"};
constexpr Signature kPhaseStructures{"phase_structures", {}, "_RietveldResult"};
constexpr Signature kCheckpointRecords{"parameter_records", {}, "_RietveldCheckpoint"};
constexpr Signature kCheckpointStructures{"phase_structures", {}, "_RietveldCheckpoint"};

}  // namespace

PyObject* create_rietveld_checkpoint_type(PyObject*) {
  static const FunctionRow rows[] = {
      method_row<kCheckpointRecords, CheckpointInstance, checkpoint_parameter_records>(""),
      method_row<kCheckpointStructures, CheckpointInstance, checkpoint_phase_structures>(""),
  };
  // The entries are listed by hand, so a row added above also needs its own entry here, before the
  // null one that ends the table.
  static PyMethodDef methods[] = {method_definition(rows[0]), method_definition(rows[1]),
                                  {nullptr, nullptr, 0, nullptr}};
  const ClassDefinition definition{
      "velkarinth._core._RietveldCheckpoint",
      sizeof(CheckpointInstance),
      nullptr,
      &destroy_instance<workflows::RietveldGeneralCheckpoint>,
      "Native checkpoint handle retained independently of result diagnostics.",
      methods,
      nullptr,
      &checkpoint_representation,
  };
  return create_class(definition, checkpoint_type);
}

PyObject* create_rietveld_result_type(PyObject*) {
  static const FunctionRow rows[] = {
      method_row<kHistory, ResultInstance, history>(""),
      method_row<kMetrics, ResultInstance, metrics>(""),
      method_row<kIncluded, ResultInstance, included>(""),
      method_row<kResidual, ResultInstance, residual>(""),
      method_row<kWeightedResidual, ResultInstance, weighted_residual>(""),
      method_row<kProfileY, ResultInstance, profile_y>(""),
      method_row<kBackgroundY, ResultInstance, background_y>(""),
      method_row<kCalculatedY, ResultInstance, calculated_y>(""),
      method_row<kCovariance, ResultInstance, covariance>(""),
      method_row<kCorrelations, ResultInstance, unresolved_correlations>(""),
      method_row<kParameterRecords, ResultInstance, result_parameter_records>(""),
      method_row<kPhaseCalculations, ResultInstance, phase_calculations>(""),
      method_row<kTraceRecords, ResultInstance, trace_records>(""),
      method_row<kPhaseStructures, ResultInstance, result_phase_structures>(""),
      method_row<kCheckpoint, ResultInstance, result_checkpoint>(""),
  };
  // One element longer than rows and zero-initialised: the loop fills the first 15 entries, and
  // the sixteenth stays null as the end marker. A row added above is picked up without further
  // change.
  static PyMethodDef methods[std::size(rows) + 1] = {};
  for (std::size_t i = 0; i < std::size(rows); ++i) methods[i] = method_definition(rows[i]);
  // The second null in an entry's place for a setter makes the property read-only, so assigning to
  // it from Python raises AttributeError.
  static PyGetSetDef properties[] = {
      {"termination_reason", termination_reason, nullptr, nullptr, nullptr},
      {"evaluations", evaluations, nullptr, nullptr, nullptr},
      {"jacobian_rank", jacobian_rank, nullptr, nullptr, nullptr},
      {"objective", objective, nullptr, nullptr, nullptr},
      {"damping", damping, nullptr, nullptr, nullptr},
      {nullptr, nullptr, nullptr, nullptr, nullptr},
  };
  const ClassDefinition definition{
      "velkarinth._core._RietveldResult",
      sizeof(ResultInstance),
      nullptr,
      &destroy_instance<NativeRietveldResult>,
      "Complete native result retained for deterministic continuation.",
      methods,
      properties,
      &result_representation,
  };
  return create_class(definition, result_type);
}

// Takes the result over by move, which spares a copy of its arrays. If the type is not registered
// yet, the call raises RuntimeError and the argument is left unmoved.
PyObject* rietveld_result_to_python(NativeRietveldResult&& result) {
  if (result_type == nullptr) return raise_runtime_error("_RietveldResult is not registered");
  return create_instance(result_type, std::move(result));
}

// Used for the copy that the result's checkpoint method makes; the new instance owns it and holds
// no link to the result.
PyObject* rietveld_checkpoint_to_python(workflows::RietveldGeneralCheckpoint&& checkpoint) {
  if (checkpoint_type == nullptr) return raise_runtime_error("_RietveldCheckpoint is not registered");
  return create_instance(checkpoint_type, std::move(checkpoint));
}

// Stores a pointer into the Python object and takes no reference to it, so out is usable only
// while the caller keeps the argument alive. An argument of another type is refused before
// native_of would misread its memory.
bool convert(PyObject* argument, const char* parameter, RietveldCheckpointArgument& out) {
  if (!is_instance_argument(argument, parameter, checkpoint_type, "_RietveldCheckpoint")) return false;
  out.checkpoint = &native_of<workflows::RietveldGeneralCheckpoint>(argument);
  return true;
}

}  // namespace velkarinth::py
