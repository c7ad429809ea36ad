// _parse_cif_text: the CIF reader for Python. The text is read with the
// interpreter lock released; the structure comes back as one plain record
// (dictionaries and lists in a fixed key order), with the selected block's
// name and the names of all blocks.
#include <array>
#include <optional>
#include <string_view>

#include "io/cif/structure_import.hpp"
#include "py/arrays.hpp"
#include "py/functions.hpp"

namespace velkarinth::py {

namespace {

using io::CifAnisotropicDisplacement;
using io::CifAtomSite;
using io::CifDiagnostic;
using io::CifIoError;
using io::CifReadResult;

// Gives a new reference in both cases, or null if the float cannot be created.
PyObject* optional_float(const std::optional<double>& value) {
  return value ? PyFloat_FromDouble(*value) : Py_NewRef(Py_None);
}

template <std::size_t N>
PyObject* float_list(const std::array<double, N>& values) {
  Ref list(PyList_New(Py_ssize_t(N)));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < N; ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    // PyList_SetItem takes over the item's reference even when it fails, so item must not be
    // released here. On an early return the Ref drops the partly filled list.
    if (item == nullptr || PyList_SetItem(list.get(), Py_ssize_t(i), item) < 0) return nullptr;
  }
  return list.release();
}

// Missing values become None rather than being skipped, so the length stays N and positions keep
// their meaning: 0.01, empty, 0.02 gives [0.01, None, 0.02].
template <std::size_t N>
PyObject* optional_float_list(const std::array<std::optional<double>, N>& values) {
  Ref list(PyList_New(Py_ssize_t(N)));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < N; ++i) {
    PyObject* item = optional_float(values[i]);
    if (item == nullptr || PyList_SetItem(list.get(), Py_ssize_t(i), item) < 0) return nullptr;
  }
  return list.release();
}

// Sets key to value, taking over the new reference; false with the
// exception set.
bool set_item(PyObject* dict, const char* key, PyObject* value) {
  // A null value means the caller's conversion already failed with its exception set; the test
  // below then skips the dictionary call. PyDict_SetItemString adds its own reference, so this one
  // is released in either case.
  Ref owned(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

PyObject* anisotropic_record(const std::optional<CifAnisotropicDisplacement>& displacement) {
  if (!displacement) return Py_NewRef(Py_None);
  Ref record(PyDict_New());
  // The || chain stops at the first failure. Later values are not even created, so no further
  // Python call runs with an exception pending. The other record builders rely on the same short
  // circuit.
  if (!record || !set_item(record.get(), "u_cif_angstrom2", float_list(displacement->u_cif_angstrom2)) ||
      !set_item(record.get(), "source_convention",
                unicode_text(io::convention_name(displacement->source_convention))) ||
      !set_item(record.get(), "standard_uncertainty", optional_float_list(displacement->standard_uncertainty))) {
    return nullptr;
  }
  return record.release();
}

// Dictionaries keep insertion order, so the order of these calls is the key order Python sees.
// Absent optional fields are stored as None, which gives every site the same set of keys.
PyObject* site_record(const CifAtomSite& site) {
  Ref record(PyDict_New());
  if (!record || !set_item(record.get(), "site_id", unicode_text(site.site_id)) ||
      !set_item(record.get(), "source_label", unicode_text(site.source_label)) ||
      !set_item(record.get(), "type_symbol", unicode_text(site.type_symbol)) ||
      !set_item(record.get(), "element_symbol", unicode_text(site.element_symbol)) ||
      !set_item(record.get(), "fractional_xyz", float_list(site.fractional_xyz)) ||
      !set_item(record.get(), "occupancy", PyFloat_FromDouble(site.occupancy)) ||
      !set_item(record.get(), "u_iso_angstrom2", optional_float(site.u_iso_angstrom2)) ||
      !set_item(record.get(), "anisotropic_displacement", anisotropic_record(site.anisotropic_displacement)) ||
      !set_item(record.get(), "charge", site.charge ? PyLong_FromLong(*site.charge) : Py_NewRef(Py_None)) ||
      !set_item(record.get(), "isotope",
                site.isotope ? PyLong_FromUnsignedLong(*site.isotope) : Py_NewRef(Py_None)) ||
      !set_item(record.get(), "disorder_group",
                site.disorder_group ? unicode_text(*site.disorder_group) : Py_NewRef(Py_None)) ||
      !set_item(record.get(), "fractional_xyz_standard_uncertainty",
                optional_float_list(site.fractional_xyz_standard_uncertainty)) ||
      !set_item(record.get(), "occupancy_standard_uncertainty", optional_float(site.occupancy_standard_uncertainty)) ||
      !set_item(record.get(), "u_iso_standard_uncertainty", optional_float(site.u_iso_standard_uncertainty))) {
    return nullptr;
  }
  return record.release();
}

PyObject* diagnostic_record(const CifDiagnostic& diagnostic) {
  Ref record(PyDict_New());
  if (!record || !set_item(record.get(), "severity", unicode_text(io::severity_name(diagnostic.severity))) ||
      !set_item(record.get(), "code", unicode_text(diagnostic.code)) ||
      !set_item(record.get(), "message", unicode_text(diagnostic.message)) ||
      !set_item(record.get(), "tag", diagnostic.tag ? unicode_text(*diagnostic.tag) : Py_NewRef(Py_None)) ||
      !set_item(record.get(), "row", diagnostic.row ? PyLong_FromSize_t(*diagnostic.row) : Py_NewRef(Py_None))) {
    return nullptr;
  }
  return record.release();
}

// [{"rotation": [[...], ...], "translation": [(n, d), ...]}, ...] in the
// group's order, as the space-group functions give them.
PyObject* operations_list(const crystallography::SpaceGroup& group) {
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& operation : group.operations()) {
    const auto& r = operation.rotation();
    const auto& t = operation.translation();
    Ref entry(PyDict_New());
    // Py_BuildValue reads its arguments by the format string alone: i takes an int and L a long
    // long, hence the casts. Each translation component stays an exact fraction, so one half
    // arrives as the pair (1, 2), not as a rounded float.
    if (!entry ||
        !set_item(entry.get(), "rotation",
                  Py_BuildValue("[[iii][iii][iii]]", r[0][0], r[0][1], r[0][2], r[1][0], r[1][1], r[1][2], r[2][0],
                                r[2][1], r[2][2])) ||
        !set_item(entry.get(), "translation",
                  Py_BuildValue("[(LL)(LL)(LL)]", static_cast<long long>(t[0].numerator()),
                                static_cast<long long>(t[0].denominator()), static_cast<long long>(t[1].numerator()),
                                static_cast<long long>(t[1].denominator()), static_cast<long long>(t[2].numerator()),
                                static_cast<long long>(t[2].denominator()))) ||
        PyList_Append(list.get(), entry.get()) < 0) {
      return nullptr;
    }
  }
  return list.release();
}

// Converts items one by one with a function that returns a new reference, or null with the
// exception set. PyList_Append adds its own reference, so entry is released after each step. An
// empty input gives an empty list.
template <class Items, class Convert>
PyObject* list_of(const Items& items, Convert convert) {
  Ref list(PyList_New(0));
  if (!list) return nullptr;
  for (const auto& item : items) {
    Ref entry(convert(item));
    if (!entry || PyList_Append(list.get(), entry.get()) < 0) return nullptr;
  }
  return list.release();
}

// Assembles the whole structure record. The nested source and metadata dictionaries are filled
// first and attached once complete; any failure drops everything built so far.
PyObject* cif_record(const CifReadResult& result, const std::optional<Text>& source_name) {
  const auto& structure = result.structure;
  Ref record(PyDict_New());
  if (!record || !set_item(record.get(), "format_version", PyLong_FromLong(1)) ||
      !set_item(record.get(), "structure_id", unicode_text(structure.structure_id)) ||
      !set_item(record.get(), "name", unicode_text(structure.name)) ||
      !set_item(record.get(), "cell", float_list(structure.cell)) ||
      !set_item(record.get(), "cell_standard_uncertainties", optional_float_list(structure.cell_standard_uncertainties)) ||
      !set_item(record.get(), "operations", operations_list(structure.space_group)) ||
      !set_item(record.get(), "sites", list_of(structure.sites, site_record))) {
    return nullptr;
  }
  Ref source(PyDict_New());
  if (!source || !set_item(source.get(), "format", unicode_text(structure.source.format)) ||
      !set_item(source.get(), "block_name", unicode_text(structure.source.block_name)) ||
      !set_item(source.get(), "backend", unicode_text(structure.source.backend)) ||
      !set_item(source.get(), "backend_version", unicode_text(structure.source.backend_version)) ||
      !set_item(source.get(), "source_name", source_name ? unicode_text(source_name->value) : Py_NewRef(Py_None)) ||
      PyDict_SetItemString(record.get(), "source", source.get()) < 0) {
    return nullptr;
  }
  Ref metadata(PyDict_New());
  if (!metadata) return nullptr;
  for (const auto& [key, value] : structure.metadata) {  // std::map: ascending byte order
    if (!set_item(metadata.get(), key.c_str(), unicode_text(value))) return nullptr;
  }
  // Diagnostics are inserted before metadata although metadata is built first, so the record ends
  // with source, diagnostics, metadata.
  if (!set_item(record.get(), "diagnostics", list_of(structure.diagnostics, diagnostic_record)) ||
      PyDict_SetItemString(record.get(), "metadata", metadata.get()) < 0) {
    return nullptr;
  }
  return record.release();
}

// Picks the Python exception by error kind and always returns null, so callers can return its
// result directly.
PyObject* raise_cif_error(const CifIoError& error) {
  if (error.kind() == CifIoError::Kind::UnsupportedFeatures) {
    raise_not_implemented(error.message());
  } else if (error.kind() == CifIoError::Kind::Io) {
    raise_os_error(error.io_code());
  } else {
    raise_error(error);
  }
  // Runs after the raise because the note is attached to the exception already set.
  if (error.note()) add_exception_note(*error.note());
  return nullptr;
}

PyObject* parse_cif_text_for_python(Text cif_text, std::optional<Text> source_name, std::optional<Text> block,
                                    Flag strict, std::uint64_t max_bytes, std::uint64_t max_blocks,
                                    std::uint64_t max_loop_rows, std::uint64_t max_atom_sites) {
  // Filled by position from four integers of the same type, so a swapped pair would compile
  // unnoticed.
  const io::CifReadLimits limits{max_bytes, max_blocks, max_loop_rows, max_atom_sites};
  std::optional<std::string_view> block_name;
  // Stays empty when no block was given. The view refers to block, which lives until this function
  // returns and so outlasts the parse.
  if (block) block_name = block->value;
  // Parsing touches only native values; the error is raised and the records are built after the
  // lock is back.
  auto result = without_interpreter_lock(
      [&] { return io::parse_cif_text(cif_text.value, block_name, strict.value, limits); });
  if (!result) return raise_cif_error(result.error());
  Ref record(cif_record(*result, source_name));
  Ref name(unicode_text(result->block_name));
  Ref names(list_of(result->block_names, [](const std::string& n) { return unicode_text(n); }));
  if (!record || !name || !names) return nullptr;
  // The order is structure record, selected block's name, names of all blocks.
  return PyTuple_Pack(3, record.get(), name.get(), names.get());
}

// None of the eight has a default text, so callers must pass every one, including source_name and
// block. The order must match the implementation's parameters.
constexpr Parameter kParseCifParameters[] = {{"text"},          {"source_name"},   {"block"},
                                             {"strict"},        {"max_bytes"},     {"max_blocks"},
                                             {"max_loop_rows"}, {"max_atom_sites"}};
constexpr Signature kParseCif{"_parse_cif_text", kParseCifParameters};

}  // namespace

const FunctionRow parse_cif_text_row =
    function_row<kParseCif, parse_cif_text_for_python>("Parse CIF text through the shared native adapter.");

}  // namespace velkarinth::py
