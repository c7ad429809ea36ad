// The powder-pattern and GSAS TOF instrument readers: text and file forms,
// run with the interpreter lock released. File-system failures become the
// OSError family, every other reader error ValueError.
#include <system_error>
#include <vector>

#include "io/powder/powder_reader.hpp"
#include "io/powder/tof_powder_reader.hpp"
#include "io/tof_instrument/gsas_tof_instrument_reader.hpp"
#include "py/arrays.hpp"
#include "py/functions.hpp"

namespace velkarinth::py {

namespace {

// Each Python call here passes through the same stages: the format name is checked where there is
// one, the native reader runs without the interpreter lock, and its result or error is turned into
// Python objects once the lock is back. Errors leave as a null return with the exception set, so
// every helper's null must be passed on. Results leave as tuples whose positions are the contract
// with the Python side. The converters build their parts as owned references first and pack them
// last, so a failure halfway releases what was already made. No state is kept between calls.
PyObject* raise_os_failure(const io::OsError& failure) {
  // A directory is IsADirectoryError, a FIFO, device or socket plain
  // OSError, both with the reader's text that names the path.
  if (failure.is_not_regular_file()) {
    // This case is tested before the general one below because such a failure can also carry a
    // code, and the call below would drop the reader's message. Without a code, invalid_argument
    // stands in.
    return raise_os_error(failure.code() ? std::errc(*failure.code()) : std::errc::invalid_argument, failure.message());
  }
  // The stored code is a system error number, hence the system category. No message is passed
  // here, unlike in the other two branches.
  if (failure.code()) return raise_os_error(std::error_code(*failure.code(), std::system_category()));
  // Content that is not UTF-8: plain OSError with the failure's own text.
  return raise_os_error(std::errc::illegal_byte_sequence, failure.message());
}

// Serves the constant-wavelength and the TOF powder readers alike. A null os_error() means that
// the content or the arguments were rejected, not the file system. The error belongs to the
// caller's result, which must outlive this call.
PyObject* powder_error(const io::PowderIoError& error) {
  if (const io::OsError* failure = error.os_error()) return raise_os_failure(*failure);
  return raise_value_error(error.message());
}

// Same rule as powder_error, for the instrument reader's separate error type.
PyObject* gsas_tof_instrument_error(const io::GsasTofInstrumentIoError& error) {
  if (const io::OsError* failure = error.os_error()) return raise_os_failure(*failure);
  return raise_value_error(error.message());
}

// None, or the value as a new reference.
PyObject* optional_array(std::optional<std::vector<double>>& values) {
  // None is returned as a new reference so that the caller can own the result the same way in both
  // cases. A null pointer therefore still means failure, never an absent value.
  if (!values) return Py_NewRef(Py_None);
  // The vector is moved out but the optional stays engaged, so a second call on the same value
  // would not see the original numbers.
  return adopt_array(std::move(*values));
}

// An absent mask becomes None rather than an array of one repeated value, so Python can tell the
// two apart.
PyObject* optional_mask(std::optional<model::PatternMask>& mask) {
  if (!mask) return Py_NewRef(Py_None);
  return adopt_bool_array(std::move(*mask));
}

PyObject* optional_bank(const std::optional<std::uint64_t>& bank) {
  if (!bank) return Py_NewRef(Py_None);
  // The unsigned conversion keeps the whole 64-bit range: a bank of 2^63 or more would come out
  // negative through a signed one.
  return PyLong_FromUnsignedLongLong(*bank);
}

// The path as the caller gave it (path_text), or None for a text.
PyObject* optional_path(const std::optional<std::filesystem::path>& path) {
  if (!path) return Py_NewRef(Py_None);
  return path_text(*path);
}

// Must be called with the lock held, since an unknown name sets a ValueError. An empty result
// means that the exception is already set and the caller has only to return null. "auto" is a
// valid request here; the reader has to settle it.
std::optional<io::PowderFormat> powder_format(const Text& format) {
  if (auto parsed = io::powder_format_from_name(format.value)) return parsed;
  raise_value_error("format must be 'auto', 'columns', 'gsas_fxye', or 'gsas_std'");
  return std::nullopt;
}

// The TOF counterpart has its own enum and its own list of names, so the message must be kept in
// step with this parser and not with the one above.
std::optional<io::TofPowderFormat> tof_powder_format(const Text& format) {
  if (auto parsed = io::tof_powder_format_from_name(format.value)) return parsed;
  raise_value_error("format must be 'auto', 'columns', 'gsas_slog_fxye', or 'gsas_const_std'");
  return std::nullopt;
}

// (x_deg, observed_y, uncertainty, format, source_path, bank, mask)
PyObject* powder_data_to_numpy(io::PowderData&& data) {
  // Auto is a request, not an answer: the tuple must name the format that was actually read.
  // Hitting this points to a fault in the native reader, not in the input.
  if (data.format == io::PowderFormat::Auto) {
    return raise_value_error("native powder reader returned unresolved auto format");
  }
  // Has to come before the pattern is released, because the observations are dereferenced below
  // without another check.
  if (!data.pattern.observed_y()) return raise_value_error("native powder reader returned no observations");
  const std::string_view format = io::format_name(data.format);
  // Only the pattern is consumed. The format, source path and bank are separate members of data
  // and stay readable below.
  model::PatternArrays arrays = std::move(data.pattern).release();
  Ref x(adopt_array(std::move(arrays.coordinates)));
  Ref y(adopt_array(std::move(*arrays.observed_y)));
  Ref sigma(optional_array(arrays.uncertainty));
  // The length is passed because a string_view need not end in a null character.
  Ref format_name(PyUnicode_FromStringAndSize(format.data(), static_cast<Py_ssize_t>(format.size())));
  Ref source(optional_path(data.source_path));
  Ref bank(optional_bank(data.bank));
  Ref mask(optional_mask(arrays.mask));
  // One check covers all parts. Whichever were built are released by their Ref when the function
  // returns.
  if (!x || !y || !sigma || !format_name || !source || !bank || !mask) return nullptr;
  // PyTuple_Pack takes its own reference to each item, so the Refs keep theirs and drop them on
  // return, leaving the tuple as owner. Passing release() here instead would leak every item.
  return PyTuple_Pack(7, x.get(), y.get(), sigma.get(), format_name.get(), source.get(), bank.get(), mask.get());
}

// (tof_us, observed_y, uncertainty, format, source_path, bank,
//  from_bin_boundaries, mask)
PyObject* tof_powder_data_to_numpy(io::TofPowderData&& data) {
  // The same two guards as for powder data, in the same order and for the same reasons, before
  // anything is moved out.
  if (data.format == io::TofPowderFormat::Auto) {
    return raise_value_error("native TOF powder reader returned unresolved auto format");
  }
  if (!data.pattern.observed_y()) return raise_value_error("native TOF powder reader returned no observations");
  const std::string_view format = io::format_name(data.format);
  model::PatternArrays arrays = std::move(data.pattern).release();
  Ref t(adopt_array(std::move(arrays.coordinates)));
  Ref y(adopt_array(std::move(*arrays.observed_y)));
  Ref sigma(optional_array(arrays.uncertainty));
  Ref format_name(PyUnicode_FromStringAndSize(format.data(), static_cast<Py_ssize_t>(format.size())));
  Ref source(optional_path(data.source_path));
  Ref bank(optional_bank(data.bank));
  // Tells Python whether the times were derived from bin boundaries, as reported by the reader.
  Ref from_bins(PyBool_FromLong(data.from_bin_boundaries ? 1 : 0));
  Ref mask(optional_mask(arrays.mask));
  if (!t || !y || !sigma || !format_name || !source || !bank || !from_bins || !mask) return nullptr;
  // The extra flag sits before the mask, so the mask is item 7 here but item 6 in the
  // constant-wavelength tuple. Code that unpacks both forms cannot share indices.
  return PyTuple_Pack(8, t.get(), y.get(), sigma.get(), format_name.get(), source.get(), bank.get(), from_bins.get(),
                      mask.get());
}

// Copies the values into a list of Python floats, so the source may be destroyed afterwards. A
// count of 0 gives an empty list, not None.
PyObject* float_list(const double* values, std::size_t count) {
  Ref list(PyList_New(static_cast<Py_ssize_t>(count)));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < count; ++i) {
    PyObject* item = PyFloat_FromDouble(values[i]);
    // The list may be partly filled at this point. Its remaining slots are null, which list
    // deallocation accepts, so the Ref can simply drop it.
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), static_cast<Py_ssize_t>(i), item);  // steals item
  }
  return list.release();
}

// (instrument coefficients, bank, profile_function, source_path,
//  two_theta_deg, incident_spectrum)
PyObject* gsas_tof_instrument_record(const io::GsasTofInstrumentData& data) {
  const auto& values = data.instrument.values();
  Ref coefficients(float_list(values.data(), values.size()));
  Ref bank(PyLong_FromUnsignedLongLong(data.bank));
  Ref function(PyLong_FromUnsignedLongLong(data.profile_function));
  Ref source(optional_path(data.source_path));
  // Both branches yield a new reference, which lets one Ref own either result.
  Ref angle(data.two_theta_deg ? PyFloat_FromDouble(*data.two_theta_deg) : Py_NewRef(Py_None));
  // Starts out null, and both branches below assign it. If packing the inner tuple fails it stays
  // null and the final check catches it.
  Ref spectrum;
  if (data.incident_spectrum) {
    const auto& s = *data.incident_spectrum;
    Ref minimum(PyFloat_FromDouble(s.min_tof_us()));
    Ref maximum(PyFloat_FromDouble(s.max_tof_us()));
    Ref spectrum_coefficients(float_list(s.coefficients().data(), s.coefficients().size()));
    // Checked here because PyTuple_Pack must not be given a null item. The result is a nested
    // (minimum, maximum, coefficients) tuple.
    if (!minimum || !maximum || !spectrum_coefficients) return nullptr;
    spectrum = Ref(PyTuple_Pack(3, minimum.get(), maximum.get(), spectrum_coefficients.get()));
  } else {
    spectrum = Ref(Py_NewRef(Py_None));
  }
  if (!coefficients || !bank || !function || !source || !angle || !spectrum) return nullptr;
  return PyTuple_Pack(6, coefficients.get(), bank.get(), function.get(), source.get(), angle.get(), spectrum.get());
}

PyObject* parse_powder_text_for_python(const Text& text, const Text& format, std::uint64_t bank,
                                       std::uint64_t max_bytes, std::uint64_t max_rows) {
  // The name is checked before the lock is released, so a bad format fails without any parsing,
  // and the exception is set while Python may be used.
  const auto parsed_format = powder_format(format);
  if (!parsed_format) return nullptr;
  // Capturing by reference is sound because the work runs on this thread and ends before the call
  // returns. The lambda may use native values only. If the reader throws, the lock is taken again
  // before the exception travels on.
  auto data = without_interpreter_lock(
      [&] { return io::parse_powder_text(text.value, *parsed_format, bank, max_bytes, max_rows); });
  if (!data) return powder_error(data.error());
  // The result is not const, so its vectors can be moved out instead of copied.
  return powder_data_to_numpy(std::move(*data));
}

PyObject* read_powder_file_for_python(const FilePath& path, const Text& format, std::uint64_t bank,
                                      std::uint64_t max_bytes, std::uint64_t max_rows) {
  const auto parsed_format = powder_format(format);
  if (!parsed_format) return nullptr;
  // Opening and reading the file also happen inside the unlocked part, so slow storage does not
  // hold up other Python threads.
  auto data = without_interpreter_lock([&] {
    return io::read_powder_file(path.value, *parsed_format, bank, max_bytes, max_rows);
  });
  if (!data) return powder_error(data.error());
  return powder_data_to_numpy(std::move(*data));
}

PyObject* parse_tof_powder_text_for_python(const Text& text, const Text& format, std::uint64_t bank,
                                           std::uint64_t max_bytes, std::uint64_t max_rows) {
  const auto parsed_format = tof_powder_format(format);
  if (!parsed_format) return nullptr;
  auto data = without_interpreter_lock(
      [&] { return io::parse_tof_powder_text_as(text.value, *parsed_format, bank, max_bytes, max_rows); });
  // The TOF readers report the same error type as the powder readers, so the translation is
  // shared.
  if (!data) return powder_error(data.error());
  return tof_powder_data_to_numpy(std::move(*data));
}

PyObject* read_tof_powder_file_for_python(const FilePath& path, const Text& format, std::uint64_t bank,
                                          std::uint64_t max_bytes, std::uint64_t max_rows) {
  const auto parsed_format = tof_powder_format(format);
  if (!parsed_format) return nullptr;
  auto data = without_interpreter_lock([&] {
    return io::read_tof_powder_file_as(path.value, *parsed_format, bank, max_bytes, max_rows);
  });
  if (!data) return powder_error(data.error());
  return tof_powder_data_to_numpy(std::move(*data));
}

PyObject* parse_gsas_tof_instrument_text_for_python(const Text& text, std::uint64_t bank, std::uint64_t max_bytes) {
  // Const is enough here, unlike for the powder results: the record is built by copying numbers
  // into Python objects and nothing is moved out.
  const auto data =
      without_interpreter_lock([&] { return io::parse_gsas_tof_instrument_text(text.value, bank, max_bytes); });
  if (!data) return gsas_tof_instrument_error(data.error());
  return gsas_tof_instrument_record(*data);
}

PyObject* read_gsas_tof_instrument_file_for_python(const FilePath& path, std::uint64_t bank, std::uint64_t max_bytes) {
  const auto data = without_interpreter_lock(
      [&] { return io::read_gsas_tof_instrument_file(path.value, bank, max_bytes); });
  if (!data) return gsas_tof_instrument_error(data.error());
  return gsas_tof_instrument_record(*data);
}

// The names follow the order of the C++ functions' arguments, and one table serves both the
// constant-wavelength and the TOF entry. Changing it changes the Python signature of both.
constexpr Parameter kPowderTextParameters[] = {{"text"}, {"format"}, {"bank"}, {"max_bytes"}, {"max_rows"}};
constexpr Parameter kPowderFileParameters[] = {{"path"}, {"format"}, {"bank"}, {"max_bytes"}, {"max_rows"}};
constexpr Parameter kInstrumentTextParameters[] = {{"text"}, {"bank"}, {"max_bytes"}};
constexpr Parameter kInstrumentFileParameters[] = {{"path"}, {"bank"}, {"max_bytes"}};
// The signatures are used as template arguments below, so they and the tables they refer to must
// stay compile-time constants with static storage.
constexpr Signature kParsePowderText{"_parse_powder_text", kPowderTextParameters};
constexpr Signature kReadPowderFile{"_read_powder_file", kPowderFileParameters};
constexpr Signature kParseTofPowderText{"_parse_tof_powder_text", kPowderTextParameters};
constexpr Signature kReadTofPowderFile{"_read_tof_powder_file", kPowderFileParameters};
constexpr Signature kParseGsasTofInstrumentText{"_parse_gsas_tof_instrument_text", kInstrumentTextParameters};
constexpr Signature kReadGsasTofInstrumentFile{"_read_gsas_tof_instrument_file", kInstrumentFileParameters};

}  // namespace

// Each row ties a Python name to its function through the template arguments alone. The
// constant-wavelength and TOF functions have identical C++ parameter types, so a mix-up between
// them would not show as a type mismatch.
const FunctionRow parse_powder_text_row = function_row<kParsePowderText, parse_powder_text_for_python>(
    "Parse powder text through the shared native adapter.");
const FunctionRow read_powder_file_row = function_row<kReadPowderFile, read_powder_file_for_python>(
    "Read a powder file through the shared native adapter.");
const FunctionRow parse_tof_powder_text_row = function_row<kParseTofPowderText, parse_tof_powder_text_for_python>(
    "Parse one GSAS TOF bank through the dedicated microsecond-domain adapter.");
const FunctionRow read_tof_powder_file_row = function_row<kReadTofPowderFile, read_tof_powder_file_for_python>(
    "Read one GSAS TOF bank through the dedicated microsecond-domain adapter.");
// The instrument entries take a byte limit but no row limit, and no format, so their signatures
// cannot be swapped with the powder ones.
const FunctionRow parse_gsas_tof_instrument_text_row =
    function_row<kParseGsasTofInstrumentText, parse_gsas_tof_instrument_text_for_python>(
        "Parse one bounded legacy GSAS TOF instrument bank.");
const FunctionRow read_gsas_tof_instrument_file_row =
    function_row<kReadGsasTofInstrumentFile, read_gsas_tof_instrument_file_for_python>(
        "Read one bounded legacy GSAS TOF instrument bank.");

}  // namespace velkarinth::py
