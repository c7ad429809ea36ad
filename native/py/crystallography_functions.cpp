// Intensity corrections, scattering-table metadata and provenance, and
// space-group lookups.
#include <optional>
#include <string_view>
#include <vector>

#include "crystallography/intensity_correction.hpp"
#include "crystallography/scattering.hpp"
#include "crystallography/space_group_lookup.hpp"
#include "py/arrays.hpp"
#include "py/correction_model.hpp"
#include "py/functions.hpp"

namespace velkarinth::py {

using crystallography::IntegratedIntensityCorrectionModel;

// Each branch rejects every mix of present options except the one its model takes, and only then
// reads them, so no empty optional is dereferenced. The order of the tests inside a branch decides
// which message the caller sees when several would fit.
std::optional<IntegratedIntensityCorrectionModel> parse_correction_model(std::string_view name,
                                                                         std::optional<double> wavelength,
                                                                         std::optional<double> polarization,
                                                                         std::optional<double> two_theta) {
  using Model = IntegratedIntensityCorrectionModel;
  const bool w = wavelength.has_value();
  const bool p = polarization.has_value();
  const bool t = two_theta.has_value();
  // Sets the exception and gives the empty result in one expression, so a branch cannot return
  // empty without an error set. It creates Python objects, so the parser has to run with the
  // interpreter lock held.
  const auto fail = [](const char* message) -> std::optional<Model> {
    raise_value_error(message);
    return std::nullopt;
  };
  if (name == "neutral") {
    if (w || p || t) return fail("neutral correction does not accept wavelength, polarization, or two_theta");
    return Model::neutral();
  }
  if (name == "bragg_brentano_unpolarized_lp") {
    // Giving no option at all is told apart from giving the wrong ones. With only polarization
    // set, w is false and p is true, so this test passes over it and the next one answers that
    // only a wavelength is accepted.
    if (!w && !p && !t) return fail("angular intensity correction requires a wavelength");
    if (!w || p || t) return fail("unpolarized Bragg-Brentano LP accepts only a wavelength");
    return Model::bragg_brentano_unpolarized_lp(*wavelength);
  }
  if (name == "bragg_brentano_polarized_lp") {
    // two_theta is refused first, even when the wavelength is missing too. A wavelength without
    // polarization then asks for polarization, and whatever is left without a wavelength asks for
    // that, so a call with no options or with polarization alone gets the wavelength message. Past
    // the three tests both values are present.
    if (t) return fail("polarized Bragg-Brentano LP does not accept two_theta_deg");
    if (w && !p) return fail("polarized Bragg-Brentano LP requires polarization");
    if (!w) return fail("angular intensity correction requires a wavelength");
    return Model::bragg_brentano_polarized_lp(*wavelength, *polarization);
  }
  if (name == "constant_wavelength_neutron_lorentz") {
    if (!w && !p && !t) return fail("angular intensity correction requires a wavelength");
    if (!w || p || t) return fail("constant-wavelength neutron Lorentz correction accepts only a wavelength");
    return Model::constant_wavelength_neutron_lorentz(*wavelength);
  }
  if (name == "time_of_flight_neutron_lorentz") {
    // The same scheme with two_theta as the single option kept: no options gives the "requires"
    // message, while a wavelength alone, or two_theta together with a wavelength, gives the
    // "accepts only" one.
    if (!w && !p && !t) return fail("TOF neutron Lorentz correction requires two_theta_deg");
    if (!t || w || p) return fail("TOF neutron Lorentz correction accepts only two_theta_deg");
    return Model::time_of_flight_neutron_lorentz(*two_theta);
  }
  // Names compare exactly, including case. An unknown name ends here whatever options came with
  // it, since they are tested only inside a matching branch.
  return fail("unknown integrated-intensity correction model");
}

namespace {

PyObject* integrated_intensity_correction(const CastFloat64Array& q_squared, Text model,
                                          std::optional<double> wavelength, std::optional<double> polarization,
                                          std::optional<double> two_theta) {
  // The model is settled before the array is looked at, so when both are bad the caller hears
  // about the model.
  const auto parsed = parse_correction_model(model.value, wavelength, polarization, two_theta);
  if (!parsed) return nullptr;
  const auto q2 = bool_slice(q_squared, "q_squared_inverse_angstrom2");
  if (!q2) return nullptr;
  // The work inside the lambda uses only the parsed model and the slice, no Python objects,
  // because the interpreter lock is released meanwhile. A failure comes back as a value and is
  // raised on the next line, once the lock is held again.
  auto result = without_interpreter_lock([&] { return parsed->evaluate(*q2); });
  if (!result) return raise_error(result.error());
  // The vectors are moved out of the result, which is why it is not const. Each new array sits in
  // a Ref at once, so if the second cannot be made the first is released on return.
  Ref correction(adopt_array(std::move(result->correction)));
  if (!correction) return nullptr;
  Ref derivative(adopt_array(std::move(result->d_correction_d_q_squared)));
  if (!derivative) return nullptr;
  // PyTuple_Pack takes its own references, so the Refs may drop theirs on return and the tuple is
  // left as the owner.
  return PyTuple_Pack(2, correction.get(), derivative.get());
}

PyObject* scattering_table_provenance() {
  const auto tables = crystallography::scattering_table_provenance();
  // The count 2 is repeated in this array, in the loop bound and in the final PyTuple_Pack, and
  // has to change in all three together. If the second record fails, the first is released with
  // the array.
  Ref records[2];
  for (std::size_t i = 0; i < 2; ++i) {
    const auto& table = tables[i];
    Ref label(unicode_text(table.label)), identifier(unicode_text(table.identifier));
    Ref digest(unicode_text(table.digest));
    Ref fingerprint(PyLong_FromUnsignedLongLong(table.fingerprint)), rows(PyLong_FromSize_t(table.row_count));
    // PyTuple_Pack cannot take a null item, so all five parts are checked before it is called.
    if (!label || !identifier || !digest || !fingerprint || !rows) return nullptr;
    records[i] = Ref(PyTuple_Pack(5, label.get(), identifier.get(), digest.get(), fingerprint.get(), rows.get()));
    if (!records[i]) return nullptr;
  }
  return PyTuple_Pack(2, records[0].get(), records[1].get());
}

// An unknown key is an ordinary answer, returned as None with no exception set. Null is kept for a
// Python object that could not be created.
PyObject* xray_scattering_species_metadata(Text key) {
  const auto metadata = crystallography::xray_species_metadata(key.value);
  if (!metadata) return Py_NewRef(Py_None);
  Ref name(unicode_text(metadata->key));
  if (!name) return nullptr;
  // The "O" format adds a reference of its own, so name still releases the one it holds. The cast
  // matters because "i" reads a plain int from the variable arguments, where nothing converts z to
  // the expected type.
  return Py_BuildValue("(Oi)", name.get(), int(metadata->z));
}

// The result is a tuple of seven items told apart by position alone, so their order is part of the
// interface. A missing mass number, uncertainty or alias becomes None and the length stays seven.
PyObject* neutron_scattering_species_metadata(Text key) {
  const auto row = crystallography::neutron_species_metadata(key.value);
  if (!row) return Py_NewRef(Py_None);
  Ref name(unicode_text(row->key));
  Ref z(PyLong_FromLong(row->z));
  // Ref gives up one reference at the end, so None needs a new one here. It also keeps the two
  // cases apart: None means the row has no value, a null Ref means that creating the object
  // failed.
  Ref mass(row->mass_number ? PyLong_FromLong(*row->mass_number) : Py_NewRef(Py_None));
  Ref length(PyFloat_FromDouble(row->b_coh_fm));
  Ref uncertainty(row->uncertainty_fm ? PyFloat_FromDouble(*row->uncertainty_fm) : Py_NewRef(Py_None));
  Ref energy_dependent(PyBool_FromLong(row->energy_dependent));
  Ref alias(row->alias ? unicode_text(*row->alias) : Py_NewRef(Py_None));
  if (!name || !z || !mass || !length || !uncertainty || !energy_dependent || !alias) return nullptr;
  return PyTuple_Pack(7, name.get(), z.get(), mass.get(), length.get(), uncertainty.get(), energy_dependent.get(),
                      alias.get());
}

// [{"rotation": [[...], ...], "translation": [(n, d), ...]}, ...] in the
// group's order.
PyObject* symmetry_operations_to_python(const crystallography::SpaceGroup& group) {
  // The list starts empty and grows by appending, so it has no unfilled slots if an operation
  // fails midway and the partial list is released.
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& operation : group.operations()) {
    const auto& r = operation.rotation();
    const auto& t = operation.translation();
    // Nine entries fill three nested rows, row by row, so the identity reads [[1, 0, 0], [0, 1,
    // 0], [0, 0, 1]].
    Ref rotation(Py_BuildValue("[[iii][iii][iii]]", r[0][0], r[0][1], r[0][2], r[1][0], r[1][1], r[1][2], r[2][0],
                               r[2][1], r[2][2]));
    // Translations stay exact fractions instead of floats: a component held as 1 over 2 becomes
    // (1, 2). The casts make each argument the long long that "L" reads.
    Ref translation(Py_BuildValue("[(LL)(LL)(LL)]", static_cast<long long>(t[0].numerator()),
                                  static_cast<long long>(t[0].denominator()), static_cast<long long>(t[1].numerator()),
                                  static_cast<long long>(t[1].denominator()), static_cast<long long>(t[2].numerator()),
                                  static_cast<long long>(t[2].denominator())));
    if (!rotation || !translation) return nullptr;
    Ref entry(PyDict_New());
    // The dictionary and the list each take their own reference, so the Refs of this pass can go
    // at its end. The chain stops at the first call that fails, with that call's exception set.
    if (!entry || PyDict_SetItemString(entry.get(), "rotation", rotation.get()) < 0 ||
        PyDict_SetItemString(entry.get(), "translation", translation.get()) < 0 ||
        PyList_Append(list.get(), entry.get()) < 0) {
      return nullptr;
    }
  }
  // Hands the only reference to the caller. Returning list.get() would give back an object that
  // the Ref has just released.
  return list.release();
}

// Lookups by number and by symbol both end here, so their records have the same five keys. A
// failure while building the operations arrives as a null with its exception already set and is
// passed on.
PyObject* native_space_group_record(const crystallography::SpaceGroupInfo& info) {
  Ref number(PyLong_FromLong(info.number));
  Ref hm(unicode_text(info.hm_symbol)), hall(unicode_text(info.hall_symbol)), setting(unicode_text(info.setting));
  Ref operations(symmetry_operations_to_python(info.space_group));
  if (!number || !hm || !hall || !setting || !operations) return nullptr;
  Ref record(PyDict_New());
  if (!record || PyDict_SetItemString(record.get(), "number", number.get()) < 0 ||
      PyDict_SetItemString(record.get(), "hm_symbol", hm.get()) < 0 ||
      PyDict_SetItemString(record.get(), "hall_symbol", hall.get()) < 0 ||
      PyDict_SetItemString(record.get(), "setting", setting.get()) < 0 ||
      PyDict_SetItemString(record.get(), "operations", operations.get()) < 0) {
    return nullptr;
  }
  return record.release();
}

PyObject* space_group_by_number(std::int32_t number) {
  const auto info = crystallography::space_group_by_number(number);
  if (!info) return raise_error(info.error());
  return native_space_group_record(*info);
}

PyObject* space_group_by_symbol(Text symbol) {
  const auto info = crystallography::space_group_by_symbol(symbol.value);
  if (!info) return raise_error(info.error());
  return native_space_group_record(*info);
}

// Unlike the other two lookups this returns the bare list of operations, not a record: the parsed
// expression gives a group, with no number or symbols beside it.
PyObject* space_group_from_hall_symbol(Text symbol) {
  const auto group = crystallography::space_group_from_hall_symbol(symbol.value);
  if (!group) return raise_error(group.error());
  return symmetry_operations_to_python(*group);
}

// The names stand in the order of the C++ parameters of integrated_intensity_correction. The three
// with a default of None are the optionals there, whose presence parse_correction_model tests.
constexpr Parameter kCorrectionParameters[] = {{"q_squared_inverse_angstrom2"},
                                               {"model"},
                                               {"wavelength_angstrom", "None"},
                                               {"polarization", "None"},
                                               {"two_theta_deg", "None"}};
constexpr Signature kCorrection{"integrated_intensity_correction", kCorrectionParameters};
constexpr Signature kProvenance{"scattering_table_provenance", {}};
constexpr Parameter kKey[] = {{"key"}};
constexpr Signature kXrayMetadata{"xray_scattering_species_metadata", kKey};
constexpr Signature kNeutronMetadata{"neutron_scattering_species_metadata", kKey};
constexpr Parameter kNumber[] = {{"number"}};
constexpr Signature kByNumber{"_space_group_by_number", kNumber};
// Both symbol signatures share this array, so renaming the parameter changes the keyword of both
// functions. kKey is shared in the same way by the two metadata functions.
constexpr Parameter kSymbol[] = {{"symbol"}};
constexpr Signature kBySymbol{"_space_group_by_symbol", kSymbol};
constexpr Signature kFromHall{"_space_group_from_hall_symbol", kSymbol};

}  // namespace

const FunctionRow scattering_table_provenance_row = no_arguments_row<kProvenance, scattering_table_provenance>(
    "Return generated-table provenance without importing any source project.");
const FunctionRow integrated_intensity_correction_row = function_row<kCorrection, integrated_intensity_correction>(
    "Evaluate one explicit integrated-intensity correction model.");
const FunctionRow xray_scattering_species_metadata_row = function_row<kXrayMetadata, xray_scattering_species_metadata>(
    "Return exact X-ray state metadata when a source key exists.");
const FunctionRow neutron_scattering_species_metadata_row =
    function_row<kNeutronMetadata, neutron_scattering_species_metadata>(
        "Return exact neutron identity metadata when a source key exists.");
const FunctionRow space_group_by_number_row = function_row<kByNumber, space_group_by_number>(
    "Resolve one conventional native space group by International number.");
const FunctionRow space_group_by_symbol_row = function_row<kBySymbol, space_group_by_symbol>(
    "Resolve one conventional native space group by Hermann--Mauguin or Hall symbol.");
const FunctionRow space_group_from_hall_symbol_row = function_row<kFromHall, space_group_from_hall_symbol>(
    "Parse one general non-magnetic Hall expression into exact operations.");

}  // namespace velkarinth::py
