/*
 * Exposes a prepared reflection generator to Python as a class whose methods turn flat NumPy
 * arrays into C++ values, call the native object and return tuples or arrays. The constructor
 * turns flat symmetry arrays into operations, a space group and then the generator, which the
 * Python instance holds and the methods here read. Errors from the native calls come back as
 * expected values and are raised as Python exceptions only once the interpreter lock is held
 * again. The type object is stored when the class is created, and argument conversion for other
 * classes checks against it, so creation must come first.
 */
#include "py/reflection_generator_class.hpp"

#include <array>
#include <cctype>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "crystallography/space_group.hpp"
#include "py/cell_parameters.hpp"
#include "py/class_support.hpp"
#include "py/interruptible.hpp"
#include "py/numpy_api.hpp"
#include "py/rows.hpp"

namespace velkarinth::py {

namespace {

using crystallography::ConstantWavelengthRange;
using crystallography::DSpacingRange;
using crystallography::GeneratedReflection;
using crystallography::Hkl;
using crystallography::IntegerRotation;
using crystallography::PreparedReflectionGenerator;
using crystallography::QRange;
using crystallography::Rational;
using crystallography::ReflectionRange;
using crystallography::SpaceGroup;
using crystallography::SymmetryOperation;
using crystallography::TofRange;
using crystallography::UnitCell;

// Null until create_reflection_generator_type has run; convert checks arguments against it.
PyTypeObject* generator_type = nullptr;

// Enumerations of at most this many candidates (some milliseconds) run on
// the calling thread: a solving thread would cost more than they do.
constexpr std::uint64_t kCandidatesOnTheCallingThread = std::uint64_t{1} << 20;

// Views the array's own memory without copying, so the span lasts only as long as the array. Each
// caller passes its own message, which lets the ValueError name the argument at fault. A strided
// array is refused because a span assumes that neighbouring entries are adjacent in memory.
std::optional<std::span<const std::int64_t>> contiguous(const Int64Array& array, const char* message) {
  if (!array.is_contiguous()) {
    raise_value_error(message);
    return std::nullopt;
  }
  return std::span<const std::int64_t>(array.data(), array.size());
}

// Operations in the given order: rotation k from entries 9k..9k+8 row by
// row, translation axis j from numerator and denominator 3k+j.
std::optional<std::vector<SymmetryOperation>> symmetry_operations(std::span<const std::int64_t> rotations,
                                                                  std::span<const std::int64_t> numerators,
                                                                  std::span<const std::int64_t> denominators) {
  // Relies on create_generator having checked the lengths: the indexing below is unchecked, and
  // each translation span must hold 3 * count entries. An empty rotation span gives an empty
  // vector, not an error.
  const std::size_t count = rotations.size() / 9;
  std::vector<SymmetryOperation> operations;
  operations.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    IntegerRotation rotation{};
    for (std::size_t entry = 0; entry < 9; ++entry) {
      const std::int64_t value = rotations[9 * k + entry];
      // The range is tested before the cast below, which would otherwise wrap silently: 2147483648
      // would become -2147483648 and describe a different rotation.
      if (value < std::numeric_limits<std::int32_t>::min() || value > std::numeric_limits<std::int32_t>::max()) {
        raise_value_error("symmetry rotations must fit signed 32-bit");
        return std::nullopt;
      }
      // For k = 1 and entry = 5 the value comes from index 14 and lands in row 1, column 2.
      rotation[entry / 3][entry % 3] = static_cast<std::int32_t>(value);
    }
    crystallography::ExactTranslation translation{};
    for (std::size_t axis = 0; axis < 3; ++axis) {
      // For k = 1 and axis = 2 both parts come from index 5. The pair stays an exact fraction; no
      // floating-point value is formed on the way.
      auto component = Rational::create(numerators[3 * k + axis], denominators[3 * k + axis]);
      if (!component) {
        raise_error(component.error());
        return std::nullopt;
      }
      translation[axis] = *component;
    }
    auto operation = SymmetryOperation::create(rotation, translation);
    if (!operation) {
      raise_error(operation.error());
      return std::nullopt;
    }
    operations.push_back(*operation);
  }
  return operations;
}

// Checks layout first, then lengths, then the values, and builds the Python instance last, so a
// failure at one of the earlier stages leaves no partly built object behind. Each nullptr return
// has a Python exception set before it.
PyObject* create_generator(PyTypeObject* type, const CastInt64Array& rotations_flat,
                           const CastInt64Array& translation_numerators_flat,
                           const CastInt64Array& translation_denominators_flat, Flag merge_friedel,
                           std::uint64_t max_candidates) {
  const auto rotations = contiguous(rotations_flat, "symmetry rotations must be contiguous");
  if (!rotations) return nullptr;
  const auto numerators = contiguous(translation_numerators_flat, "translation numerators must be contiguous");
  if (!numerators) return nullptr;
  const auto denominators =
      contiguous(translation_denominators_flat, "translation denominators must be contiguous");
  if (!denominators) return nullptr;
  if (rotations->size() % 9 != 0) {
    return raise_value_error("flattened symmetry rotation length must be divisible by nine");
  }
  // Nine rotation entries and three translation entries per operation make the translation length
  // a third of the rotation length: 18 rotation entries mean 2 operations and need 6 numerators
  // and 6 denominators. Three empty arrays pass these checks, which leaves the decision on an
  // empty group to SpaceGroup::create.
  const std::size_t translation_length = rotations->size() / 3;
  if (numerators->size() != translation_length || denominators->size() != translation_length) {
    return raise_value_error("symmetry translations must have three entries per operation");
  }
  auto operations = symmetry_operations(*rotations, *numerators, *denominators);
  if (!operations) return nullptr;
  auto group = SpaceGroup::create(std::move(*operations));
  if (!group) return raise_error(group.error());
  auto generator = PreparedReflectionGenerator::create(std::move(*group), merge_friedel.value, max_candidates);
  if (!generator) return raise_error(generator.error());
  return create_instance(type, std::move(*generator));
}

// The kind and the number of parameters must match together: "cw" with two values fails just as an
// unknown kind does, with the same message. The values themselves are not examined here. They are
// copied into the range, so the result does not depend on the array behind p.
std::optional<ReflectionRange> reflection_range(std::string_view kind, std::span<const double> p) {
  if (kind == "d" && p.size() == 2) return DSpacingRange{p[0], p[1]};
  if (kind == "q" && p.size() == 2) return QRange{p[0], p[1]};
  if (kind == "cw" && p.size() == 3) return ConstantWavelengthRange{p[0], p[1], p[2]};
  if (kind == "tof" && p.size() == 8) return TofRange{p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7]};
  raise_value_error("range must be d(2), q(2), cw(3), or tof(8) parameters");
  return std::nullopt;
}

// The result arrays are signed 64-bit, so a count above 2^63 - 1 is refused, as the cast would
// turn it negative. An empty result means that the ValueError is already set.
std::optional<std::int64_t> multiplicity_to_i64(std::uint64_t multiplicity) {
  if (multiplicity > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    raise_value_error("reflection multiplicity overflow");
    return std::nullopt;
  }
  return static_cast<std::int64_t>(multiplicity);
}

void append_hkl(std::vector<std::int64_t>& out, const Hkl& hkl) {
  out.insert(out.end(), {std::int64_t(hkl[0]), std::int64_t(hkl[1]), std::int64_t(hkl[2])});
}

// Splits the reflections into parallel columns, so that row i of each array and keys[i] describe
// the same reflection. Needs the interpreter lock, since it creates Python objects. The order in
// which items are appended is the order of the returned tuple, which Python callers unpack by
// position.
PyObject* generate_result(std::vector<GeneratedReflection>&& reflections) {
  const std::size_t n = reflections.size();
  std::vector<std::string> keys;
  std::vector<std::int64_t> hkl, largest, multiplicity;
  std::vector<double> d, d_star, derivatives;
  keys.reserve(n);
  hkl.reserve(3 * n);
  largest.reserve(3 * n);
  multiplicity.reserve(n);
  d.reserve(n);
  d_star.reserve(n);
  derivatives.reserve(6 * n);
  for (GeneratedReflection& reflection : reflections) {
    // One multiplicity that does not fit fails the whole call; the columns filled so far are plain
    // vectors and are freed on return.
    const auto count = multiplicity_to_i64(reflection.multiplicity);
    if (!count) return nullptr;
    keys.push_back(std::move(reflection.id));
    append_hkl(hkl, reflection.hkl);
    append_hkl(largest, reflection.largest_member);
    multiplicity.push_back(*count);
    d.push_back(reflection.d_spacing_angstrom);
    d_star.push_back(reflection.d_star_inverse_angstrom);
    // Six derivatives per reflection are laid end to end, so those of reflection 2 occupy entries
    // 12 to 17 and become row 2 of the n by 6 matrix.
    derivatives.insert(derivatives.end(), reflection.d_spacing_derivatives.begin(),
                       reflection.d_spacing_derivatives.end());
  }
  std::vector<Ref> items;
  items.emplace_back(string_list(keys));
  items.emplace_back(int64_matrix(n, 3, std::move(hkl)));
  items.emplace_back(int64_matrix(n, 3, std::move(largest)));
  items.emplace_back(adopt_array(std::move(multiplicity)));
  items.emplace_back(adopt_array(std::move(d)));
  items.emplace_back(adopt_array(std::move(d_star)));
  items.emplace_back(derivative_matrix(n, 6, std::move(derivatives)));
  return tuple_of(items);
}

// Counts the candidates first and uses the count to choose between a direct call and an
// interruptible one. Both paths run the same native generation and build the same kind of tuple.
PyObject* generate(GeneratorInstance& self, double a, double b, double c, double alpha, double beta, double gamma,
                   Text range_kind, const CastFloat64Array& range_parameters) {
  const auto parameters = bool_slice(range_parameters, "range_parameters");
  if (!parameters) return nullptr;
  const auto range = reflection_range(range_kind.value, *parameters);
  if (!range) return nullptr;
  const UnitCell cell{a, b, c, alpha, beta, gamma};
  const auto candidates = self.native.candidate_count(cell, *range);
  // A failed count also takes the direct path: its own error is dropped, and whatever generate
  // reports for the same cell and range is what gets raised.
  if (!candidates || *candidates <= kCandidatesOnTheCallingThread) {
    auto reflections = without_interpreter_lock([&] { return self.native.generate(cell, *range); });
    if (!reflections) return raise_error(reflections.error());
    return generate_result(std::move(*reflections));
  }
  // On a solving thread, so that an interrupt stops the enumeration within a
  // block of candidates: a raising signal handler sets the private token's
  // flag, which the enumeration reads as its stop flag.
  const workflows::CancellationToken token;
  // The context refers to the token's flag, so the token is declared first and outlives both the
  // context and the run below.
  const execution::ExecutionContext stop = execution::ExecutionContext().with_stop_flag(token.flag());
  auto reflections =
      run_interruptible(token, [&](LockedCalls&) { return self.native.generate(cell, *range, stop); });
  // Two layers of failure are told apart. An empty outer result means that the run ended with a
  // Python exception already set, so nothing more is raised; an error in the inner result comes
  // from the generator and still has to be turned into an exception.
  if (!reflections) return nullptr;
  if (!*reflections) return raise_error(reflections->error());
  return generate_result(std::move(**reflections));
}

// Builds a plain Python list and returns a new reference, or nullptr with the exception set by the
// failing Python call. On an early return the Ref frees the partly filled list; slots not yet set
// are null, which list deallocation accepts.
PyObject* int_list(const std::vector<std::int64_t>& values) {
  Ref list(PyList_New(Py_ssize_t(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* item = PyLong_FromLongLong(values[i]);
    if (item == nullptr) return nullptr;
    // PyList_SetItem takes over the reference to item, so it must not be released here.
    PyList_SetItem(list.get(), Py_ssize_t(i), item);
  }
  return list.release();
}

// Flattens the group back into the layout the constructor reads: rotations row by row with nine
// entries per operation, and three numerators and denominators per operation. The operations come
// in the order the group stores them.
PyObject* topology(GeneratorInstance& self) {
  const SpaceGroup& group = self.native.space_group();
  std::vector<std::int64_t> rotations, numerators, denominators, equations, basis;
  for (const SymmetryOperation& operation : group.operations()) {
    for (const auto& row : operation.rotation()) rotations.insert(rotations.end(), row.begin(), row.end());
    for (const Rational& component : operation.translation()) {
      numerators.push_back(component.numerator());
      denominators.push_back(component.denominator());
    }
  }
  for (const auto& row : group.metric_constraints().equations()) equations.insert(equations.end(), row.begin(), row.end());
  for (const auto& row : group.metric_constraints().basis()) basis.insert(basis.end(), row.begin(), row.end());
  std::string system(crystallography::name(group.crystal_system()));
  // The cast to unsigned char is required because std::tolower is undefined for negative values
  // other than EOF, and plain char may be signed.
  for (char& letter : system) letter = char(std::tolower(static_cast<unsigned char>(letter)));
  std::vector<Ref> items;
  items.emplace_back(int_list(rotations));
  items.emplace_back(int_list(numerators));
  items.emplace_back(int_list(denominators));
  items.emplace_back(PyUnicode_FromStringAndSize(system.data(), Py_ssize_t(system.size())));
  items.emplace_back(int_list(equations));
  items.emplace_back(int_list(basis));
  items.emplace_back(PyLong_FromSize_t(group.metric_constraints().free_parameter_count()));
  return tuple_of(items);
}

// Returns an m by 3 position matrix and, for each expanded position, the index of the input site
// it came from. The sites are converted before the lock is released, so the expansion itself works
// on C++ data only.
PyObject* expand_sites(GeneratorInstance& self, const CastFloat64Array& fractional_xyz_flat, double tolerance) {
  const auto sites = xyz_rows(fractional_xyz_flat);
  if (!sites) return nullptr;
  auto expanded =
      without_interpreter_lock([&] { return self.native.space_group().expand_sites(*sites, tolerance); });
  if (!expanded) return raise_error(expanded.error());
  const std::size_t m = expanded->positions.size();
  std::vector<double> positions;
  positions.reserve(3 * m);
  for (const auto& position : expanded->positions) positions.insert(positions.end(), position.begin(), position.end());
  auto sources = indices_to_i64(expanded->site_indices, "expanded source index");
  // The helper's own exception is cleared first, so that callers see this fixed message instead.
  if (!sources) {
    PyErr_Clear();
    return raise_value_error("expanded source index overflow");
  }
  std::vector<Ref> items;
  items.emplace_back(derivative_matrix(m, 3, std::move(positions)));
  items.emplace_back(adopt_array(std::move(*sources)));
  return tuple_of(items);
}

// Gives one family per input row, in input order, so repeated indices yield repeated entries. The
// first row that fails ends the loop, and its error is raised for the whole call without partial
// results.
PyObject* reflection_families(GeneratorInstance& self, const CastInt64Array& hkl_flat) {
  const auto rows = hkl_rows(hkl_flat);
  if (!rows) return nullptr;
  const PreparedReflectionGenerator& generator = self.native;
  auto families = without_interpreter_lock(
      [&]() -> std::expected<std::vector<crystallography::ReflectionFamily>, crystallography::SymmetryError> {
        std::vector<crystallography::ReflectionFamily> out;
        out.reserve(rows->size());
        for (const Hkl& hkl : *rows) {
          // Friedel merging follows the setting the generator was constructed with; it cannot be
          // chosen per call.
          auto family = generator.space_group().reflection_family(hkl, generator.merge_friedel());
          if (!family) return std::unexpected(family.error());
          out.push_back(std::move(*family));
        }
        return out;
      });
  if (!families) return raise_error(families.error());
  const std::size_t n = families->size();
  std::vector<std::string> keys;
  std::vector<std::int64_t> first, last, multiplicity;
  keys.reserve(n);
  for (auto& family : *families) {
    const auto count = multiplicity_to_i64(family.multiplicity);
    if (!count) return nullptr;
    keys.push_back(std::move(family.key));
    append_hkl(first, family.representative);
    append_hkl(last, family.largest_member);
    multiplicity.push_back(*count);
  }
  std::vector<Ref> items;
  items.emplace_back(string_list(keys));
  items.emplace_back(int64_matrix(n, 3, std::move(first)));
  items.emplace_back(int64_matrix(n, 3, std::move(last)));
  items.emplace_back(adopt_array(std::move(multiplicity)));
  return tuple_of(items);
}

// Returns a boolean array with one entry per input row, true where the group makes the reflection
// absent. As in reflection_families, the first error fails the whole call.
PyObject* systematic_absences(GeneratorInstance& self, const CastInt64Array& hkl_flat) {
  const auto rows = hkl_rows(hkl_flat);
  if (!rows) return nullptr;
  const SpaceGroup& group = self.native.space_group();
  auto absent = without_interpreter_lock(
      [&]() -> std::expected<std::vector<std::uint8_t>, crystallography::SymmetryError> {
        // Bytes rather than std::vector<bool>, whose packed bits could not be copied as a block
        // into NumPy's one-byte booleans.
        std::vector<std::uint8_t> out;
        out.reserve(rows->size());
        for (const Hkl& hkl : *rows) {
          auto value = group.is_systematically_absent(hkl);
          if (!value) return std::unexpected(value.error());
          out.push_back(*value ? 1 : 0);
        }
        return out;
      });
  if (!absent) return raise_error(absent.error());
  // The NumPy C API is reached through a table that is filled on import, so this must come before
  // PyArray_SimpleNew.
  if (!ensure_numpy()) return nullptr;
  npy_intp shape[1] = {static_cast<npy_intp>(absent->size())};
  PyObject* array = PyArray_SimpleNew(1, shape, NPY_BOOL);
  if (array == nullptr) return nullptr;
  // An empty vector may return a null data pointer, which memcpy does not allow even for a length
  // of zero.
  if (!absent->empty()) {
    std::memcpy(PyArray_DATA(reinterpret_cast<PyArrayObject*>(array)), absent->data(), absent->size());
  }
  return array;
}

// Names are listed in the order of the C++ parameters of create_generator; the two lists have to
// change together. The same holds for the other tables below and their functions.
constexpr Parameter kConstructorParameters[] = {{"rotations_flat"},
                                                {"translation_numerators_flat"},
                                                {"translation_denominators_flat"},
                                                {"merge_friedel"},
                                                {"max_candidates"}};
constexpr Signature kConstructor{"_PreparedReflectionGenerator", kConstructorParameters};
constexpr Parameter kGenerateParameters[] = {VELKARINTH_CELL_PARAMETERS, {"range_kind"}, {"range_parameters"}};
constexpr Signature kGenerate{"generate", kGenerateParameters, "_PreparedReflectionGenerator"};
constexpr Parameter kExpandParameters[] = {{"fractional_xyz_flat"}, {"tolerance"}};
constexpr Signature kExpand{"expand_sites", kExpandParameters, "_PreparedReflectionGenerator"};
// Shared by reflection_families and systematic_absences, which take the same single argument.
constexpr Parameter kHklParameters[] = {{"hkl_flat"}};
constexpr Signature kFamilies{"reflection_families", kHklParameters, "_PreparedReflectionGenerator"};
constexpr Signature kAbsences{"systematic_absences", kHklParameters, "_PreparedReflectionGenerator"};
constexpr Signature kTopology{"topology", {}, "_PreparedReflectionGenerator"};

}  // namespace

PyObject* create_reflection_generator_type(PyObject*) {
  static const FunctionRow generate_row = method_row<kGenerate, GeneratorInstance, generate>("");
  static const FunctionRow expand_row = method_row<kExpand, GeneratorInstance, expand_sites>("");
  static const FunctionRow families_row = method_row<kFamilies, GeneratorInstance, reflection_families>("");
  static const FunctionRow absences_row = method_row<kAbsences, GeneratorInstance, systematic_absences>("");
  static const FunctionRow topology_row = method_row<kTopology, GeneratorInstance, topology>("");
  // Static because Python keeps pointers into this table for as long as the type exists. It is
  // filled on the first call, not during static initialization, since the two structure-factor
  // rows are defined in another source file and the order of initialization between files is not
  // fixed. The null entry marks the end.
  static PyMethodDef methods[] = {
      method_definition(generate_row),
      method_definition(topology_row),
      method_definition(expand_row),
      method_definition(families_row),
      method_definition(absences_row),
      method_definition(structure_factor_values_row),
      method_definition(structure_factor_dense_row),
      {nullptr, nullptr, 0, nullptr},
  };
  const ClassDefinition definition = native_class_definition<PreparedReflectionGenerator>(
      "velkarinth._core._PreparedReflectionGenerator", &constructor_entry<kConstructor, create_generator>,
      docstring(kConstructor, "Cached native group topology and bounded reflection generator."), methods);
  return create_class(definition, generator_type);
}

// On failure out is left untouched and false is returned.
bool convert(PyObject* argument, const char* parameter, GeneratorArgument& out) {
  if (!is_instance_argument(argument, parameter, generator_type, "_PreparedReflectionGenerator")) return false;
  // Points into the Python instance without taking a reference, so the pointer must not be kept
  // beyond the call.
  out.generator = &native_of<PreparedReflectionGenerator>(argument);
  return true;
}

}  // namespace velkarinth::py
