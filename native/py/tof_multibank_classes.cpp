/*
 * Defines three Python classes that own validated native inputs of multi-bank TOF refinement: a
 * bank's Le Bail input, a bounded shared lattice phase and a bank's selected instrument bounds.
 * Their constructors check the arguments, build the native value and wrap it in an instance, so a
 * failed check leaves no object behind. The type creators work with file-level type pointers,
 * which the convert overloads later use to recognise instances passed as arguments. The types must
 * therefore be created before such an argument is converted.
 */
#include "py/tof_multibank_classes.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "model/record_id.hpp"
#include "py/binding.hpp"
#include "py/class_support.hpp"
#include "py/errors.hpp"
#include "py/reflection_generator_class.hpp"
#include "py/tof_conversions.hpp"

namespace velkarinth::py {

namespace {

using workflows::TofBankInstrumentModel;
using workflows::TofLeBailBank;
using workflows::TofSharedLatticePhase;

// The three pointers are null until the matching create function below has run; the convert
// overloads compare arguments against them.
PyTypeObject* bank_type = nullptr;
PyTypeObject* lattice_phase_type = nullptr;
PyTypeObject* instrument_model_type = nullptr;

// Checks the arrays and phases, then the pattern, instrument and background, and the bank ID last,
// so a bad ID is reported only when the rest is valid.
PyObject* create_bank(PyTypeObject* type, const Text& bank_id, VELKARINTH_TOF_LEBAIL_BANK_PARAMETERS) {
  TofLeBailInputParts parts;
  // With false, the instrument values are not counted ahead of the phases. Given 14 values and
  // inconsistent phase offsets, the phase error is raised; the count is still checked by
  // tof_lebail_input.
  if (!tof_lebail_parts(VELKARINTH_TOF_LEBAIL_BANK_ARGUMENTS, false, parts)) return nullptr;
  auto input = tof_lebail_input(std::move(parts));
  if (!input) return raise_refusal(input.error());
  // record_id reports failure with the exception already set, hence the plain null return, whereas
  // the refusal above has to be raised here.
  auto id = record_id(std::string(bank_id.value));
  if (!id) return nullptr;
  return create_instance(type, NativeTofLeBailBank{TofLeBailBank{std::move(*id), std::move(*input)}, {}});
}

// Reads only the space group from the generator. The steps depend on one another: the
// parameterization needs the cell, the bounds need the parameterization, and the phase takes over
// both.
PyObject* create_lattice_phase(PyTypeObject* type, const GeneratorArgument& generator, const Text& phase_id,
                               const RealSequence& cell_values, const RealSequence& lower,
                               const RealSequence& upper) {
  const std::vector<double>& v = cell_values.values;
  // Must precede the indexing below, which reads v[0] to v[5]; five or seven values raise
  // ValueError.
  if (v.size() != 6) return raise_value_error("cell_values must contain six values");
  const crystallography::UnitCell cell{v[0], v[1], v[2], v[3], v[4], v[5]};
  auto parameterization = workflows::LatticeParameterization::create(generator.generator->space_group(), cell);
  if (!parameterization) return raise_error(parameterization.error());
  // Built while the parameterization is still in place; it is moved into the phase further down.
  auto bounds = workflows::LatticeBounds::create(*parameterization, lower.values, upper.values);
  if (!bounds) return raise_error(bounds.error());
  auto id = record_id(std::string(phase_id.value));
  if (!id) return nullptr;
  auto phase = TofSharedLatticePhase::create(std::move(*id), std::move(*parameterization), std::move(*bounds), cell);
  if (!phase) return raise_error(phase.error());
  return create_instance(type, NativeTofSharedLatticePhase{std::move(*phase), {}});
}

// Names and limits are checked bound by bound first, then the bank ID, and finally the rules for
// the bounds as a set, such as repeated names, in TofBankInstrumentModel::create.
PyObject* create_instrument_model(PyTypeObject* type, const Text& bank_id, const Sequence<InstrumentBound>& bounds) {
  auto converted = tof_instrument_bounds(bounds);
  if (!converted) return nullptr;
  auto id = record_id(std::string(bank_id.value));
  if (!id) return nullptr;
  auto model = TofBankInstrumentModel::create(std::move(*id), std::move(*converted));
  if (!model) return raise_error(model.error());
  return create_instance(type, NativeTofBankInstrumentModel{std::move(*model), {}});
}

// Decodes UTF-8 with an explicit length, so the text does not end at an embedded zero byte.
// Returns a new reference, or null with the exception set.
PyObject* text(const std::string& value) { return PyUnicode_FromStringAndSize(value.data(), Py_ssize_t(value.size())); }

// %R inserts the repr of the ID, which quotes and escapes it: bank "b1" with 2 samples reads
// <_TofLeBailBank bank_id='b1' samples=2>.
PyObject* bank_representation(PyObject* self) {
  const TofLeBailBank& bank = native_of<NativeTofLeBailBank>(self).bank;
  Ref id(text(bank.bank_id.text()));
  if (!id) return nullptr;
  return PyUnicode_FromFormat("<_TofLeBailBank bank_id=%R samples=%zu>", id.get(),
                              bank.input.pattern.sample_count());
}

PyObject* lattice_phase_representation(PyObject* self) {
  const TofSharedLatticePhase& phase = native_of<NativeTofSharedLatticePhase>(self).phase;
  const crystallography::UnitCell& c = phase.cell;
  Ref id(text(phase.phase_id.text()));
  // PyUnicode_FromFormat has no conversion for floating-point values, so the cell goes through a
  // tuple of six floats and is printed with %R.
  Ref cell(Py_BuildValue("(dddddd)", c.a_angstrom, c.b_angstrom, c.c_angstrom, c.alpha_deg, c.beta_deg, c.gamma_deg));
  if (!id || !cell) return nullptr;
  return PyUnicode_FromFormat("<_TofSharedLatticePhase phase_id=%R cell=%R>", id.get(), cell.get());
}

PyObject* instrument_model_representation(PyObject* self) {
  const TofBankInstrumentModel& model = native_of<NativeTofBankInstrumentModel>(self).model;
  std::vector<Ref> names;
  for (const auto& bound : model.bounds) {
    // Uses the enumerator's value as an index, so the enumerators must keep the order of
    // TOF_GLOBAL_PARAMETER_ORDER; otherwise the wrong names would be shown.
    const std::string_view name = profiles::TOF_GLOBAL_PARAMETER_ORDER[static_cast<std::size_t>(bound.parameter)];
    names.emplace_back(PyUnicode_FromStringAndSize(name.data(), Py_ssize_t(name.size())));
  }
  Ref id(text(model.bank_id.text()));
  Ref parameters(tuple_of(names));
  if (!id || !parameters) return nullptr;
  return PyUnicode_FromFormat("<_TofBankInstrumentModel bank_id=%R parameters=%R>", id.get(), parameters.get());
}

// The bank ID followed by the 16 pattern and phase entries, in the order of create_bank's
// parameters after the type. The shared macros keep these names equal to those of
// _refine_tof_lebail.
constexpr Parameter kBankParameters[] = {
    {"bank_id"}, VELKARINTH_TOF_PATTERN_PARAMETERS, VELKARINTH_TOF_LEBAIL_PHASE_PARAMETERS,
};
constexpr Signature kBank{"_TofLeBailBank", kBankParameters};
constexpr Parameter kLatticePhaseParameters[] = {
    {"generator"}, {"phase_id"}, {"cell_values"}, {"lower"}, {"upper"},
};
constexpr Signature kLatticePhase{"_TofSharedLatticePhase", kLatticePhaseParameters};
constexpr Parameter kInstrumentModelParameters[] = {{"bank_id"}, {"bounds"}};
constexpr Signature kInstrumentModel{"_TofBankInstrumentModel", kInstrumentModelParameters};

}  // namespace

// The module argument is unused; the type is built from the definition and bank_type alone. The
// docstring is derived from the same signature that the constructor parses with.
PyObject* create_tof_lebail_bank_type(PyObject*) {
  const ClassDefinition definition = native_class_definition<NativeTofLeBailBank>(
      "velkarinth._core._TofLeBailBank", &constructor_entry<kBank, create_bank>,
      docstring(kBank, "Owned bank-local request reused by fixed and geometry-coupled multi-bank calls."), nullptr,
      nullptr, &bank_representation);
  return create_class(definition, bank_type);
}

PyObject* create_tof_shared_lattice_phase_type(PyObject*) {
  const ClassDefinition definition = native_class_definition<NativeTofSharedLatticePhase>(
      "velkarinth._core._TofSharedLatticePhase", &constructor_entry<kLatticePhase, create_lattice_phase>,
      docstring(kLatticePhase, "Owned setting-aware bounded shared cell."), nullptr, nullptr,
      &lattice_phase_representation);
  return create_class(definition, lattice_phase_type);
}

PyObject* create_tof_bank_instrument_model_type(PyObject*) {
  const ClassDefinition definition = native_class_definition<NativeTofBankInstrumentModel>(
      "velkarinth._core._TofBankInstrumentModel", &constructor_entry<kInstrumentModel, create_instrument_model>,
      docstring(kInstrumentModel, "Owned selected bank-local instrument coefficients."), nullptr, nullptr,
      &instrument_model_representation);
  return create_class(definition, instrument_model_type);
}

// The type of out selects the overload, so a binding gets this check by declaring a
// TofLeBailBankArgument parameter. bank_type must be set by then.
bool convert(PyObject* argument, const char* parameter, TofLeBailBankArgument& out) {
  return borrow_instance(argument, parameter, bank_type, "_TofLeBailBank", out);
}

bool convert(PyObject* argument, const char* parameter, TofSharedLatticePhaseArgument& out) {
  return borrow_instance(argument, parameter, lattice_phase_type, "_TofSharedLatticePhase", out);
}

bool convert(PyObject* argument, const char* parameter, TofBankInstrumentModelArgument& out) {
  return borrow_instance(argument, parameter, instrument_model_type, "_TofBankInstrumentModel", out);
}

}  // namespace velkarinth::py
