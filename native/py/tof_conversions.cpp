/*
 * Converts the arguments of time-of-flight workflows into engine records, and their results back
 * into Python objects. Error handling comes in two styles: functions returning a bool, an optional
 * or a PyObject pointer raise the Python error themselves, while those returning std::expected
 * hand a Refusal back to the caller. Le Bail input is built in two stages: tof_lebail_parts copies
 * everything out of the Python arguments, then tof_lebail_input builds the model objects from
 * those owned parts alone.
 */
#include "py/tof_conversions.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "crystallography/quoted_text.hpp"
#include "model/record_id.hpp"
#include "py/errors.hpp"

namespace velkarinth::py {

// Finds the name by exact match and uses its position as the enum value, so the enumerators must
// be numbered from 0 in the order of TOF_GLOBAL_PARAMETER_ORDER. The third name, for example,
// gives value 2. Reordering one without the other would silently select the wrong parameter.
std::optional<profiles::TofInstrumentParameter> tof_instrument_parameter(std::string_view name) {
  const auto& names = profiles::TOF_GLOBAL_PARAMETER_ORDER;
  const auto found = std::find(names.begin(), names.end(), name);
  if (found == names.end()) {
    raise_value_error(fmt::format("unknown TOF instrument parameter {}; expected one of {}",
                                  crystallography::quoted(name), fmt::join(names, ", ")));
    return std::nullopt;
  }
  return static_cast<profiles::TofInstrumentParameter>(found - names.begin());
}

// Accepts a tuple of exactly three items; a list of three is refused. The items are borrowed from
// the tuple, so none is released here. A failure on a later item can leave the earlier bounds
// already written to out.
bool convert(PyObject* argument, const char* parameter, InstrumentBound& out) {
  if (!PyTuple_Check(argument) || PyTuple_Size(argument) != 3) {
    raise_cannot_cast(parameter, argument, "tuple[str, float, float]");
    return false;
  }
  Text name;
  if (!convert(PyTuple_GetItem(argument, 0), parameter, name) ||
      !convert(PyTuple_GetItem(argument, 1), parameter, out.lower) ||
      !convert(PyTuple_GetItem(argument, 2), parameter, out.upper)) {
    return false;
  }
  // Copied so that the bound owns its name beyond the life of the Python string.
  out.name = std::string(name.value);
  return true;
}

// Keeps the order of the input and stops at the first bad entry. A name given twice yields two
// entries, as duplicates are not looked for here.
std::optional<std::vector<workflows::TofInstrumentParameterBound>> tof_instrument_bounds(
    const Sequence<InstrumentBound>& bounds) {
  std::vector<workflows::TofInstrumentParameterBound> out;
  out.reserve(bounds.values.size());
  for (const InstrumentBound& bound : bounds.values) {
    const auto parameter = tof_instrument_parameter(bound.name);
    if (!parameter) return std::nullopt;
    // Written as a negated conjunction so that NaN is refused along with infinities. Equal bounds
    // fail too: 0.5 and 0.5 are not increasing.
    if (!(std::isfinite(bound.lower) && std::isfinite(bound.upper) && bound.lower < bound.upper)) {
      raise_value_error("TOF instrument bounds must be finite and increasing");
      return std::nullopt;
    }
    out.push_back({*parameter, bound.lower, bound.upper});
  }
  return out;
}

// Demands the exact count, because the target has a fixed size and the copy below would otherwise
// overrun it or leave zeros at the end. The values themselves are not judged here.
std::expected<profiles::TofInstrument::Coefficients, Refusal> tof_coefficients(std::span<const double> values) {
  profiles::TofInstrument::Coefficients coefficients{};
  if (values.size() != coefficients.size()) {
    return std::unexpected(std::string("instrument_values must contain 15 coefficients"));
  }
  std::copy(values.begin(), values.end(), coefficients.begin());
  return coefficients;
}

// The same count check for callers that want a Python error raised at once instead of a Refusal.
std::optional<profiles::TofInstrument::Coefficients> tof_instrument(const RealSequence& values) {
  auto coefficients = tof_coefficients(values.values);
  if (!coefficients) {
    raise_refusal(coefficients.error());
    return std::nullopt;
  }
  return *coefficients;
}

// The copies run in argument order and stop at the first failure, so that array's error is the one
// reported and the later fields of out stay untouched.
bool copy_pattern_arrays(const Float64Array& tof_us, const Float64Array& observed_y,
                         const std::optional<Float64Array>& uncertainty, const std::optional<BoolArray>& mask,
                         const Float64Array& fixed_background_y, TofPatternArrays& out) {
  return copy_array(tof_us, out.tof_us) && copy_array(observed_y, out.observed_y) &&
         copy_array(uncertainty, out.uncertainty) && copy_array(mask, out.mask) &&
         copy_array(fixed_background_y, out.fixed_background_y);
}

// Takes the arrays by value so their buffers can move into the record without another copy.
std::expected<model::TofPatternRecord, Refusal> tof_pattern(TofPatternArrays arrays) {
  auto pattern = model::TofPatternRecord::create(std::move(arrays.tof_us), std::move(arrays.observed_y),
                                                 std::move(arrays.uncertainty), std::move(arrays.mask),
                                                 std::move(arrays.fixed_background_y));
  if (!pattern) return message_failure(pattern.error());
  // An empty pattern is refused here because tof_background reads the first and last sample, which
  // need at least one to exist.
  if (pattern->sample_count() == 0) return std::unexpected(std::string("tof_us must contain at least one sample"));
  return std::move(*pattern);
}

// Needs a pattern with at least one sample. The identifier is checked before the coefficients are
// handed on.
std::expected<workflows::TofChebyshevBackground, Refusal> tof_background(std::string background_id,
                                                                             std::vector<double> coefficients,
                                                                             const model::TofPatternRecord& pattern) {
  auto id = model::RecordId::create(std::move(background_id));
  if (!id) return message_failure(id.error());
  // The polynomial's domain runs from the first to the last sample, so a grid from 1000 to 20000
  // µs gives {1000, 20000}.
  const std::array<double, 2> domain{pattern.tof_us().front(), pattern.tof_us().back()};
  auto background = workflows::TofChebyshevBackground::create(id->text(), std::move(coefficients), domain);
  if (!background) return message_failure(background.error());
  return std::move(*background);
}

// Uses Python arguments throughout and raises on failure, when out may already be partly filled.
// After success the parts own their data and need no Python object.
bool tof_lebail_parts(const TofLeBailArguments& arguments, bool count_instrument_first, TofLeBailInputParts& out) {
  std::vector<std::int64_t> offsets;
  std::vector<double> d_spacings;
  std::vector<double> intensities;
  std::vector<double> scales;
  if (!copy_pattern_arrays(arguments.tof_us, arguments.observed_y, arguments.uncertainty, arguments.mask,
                           arguments.fixed_background_y, out.pattern) ||
      !copy_array(arguments.phase_offsets, offsets) || !copy_array(arguments.d_spacing_angstrom, d_spacings) ||
      !copy_array(arguments.integrated_intensity, intensities) || !copy_array(arguments.phase_scales, scales)) {
    return false;
  }
  const auto rows = miller_rows(arguments.hkl);
  if (!rows) return false;
  // The flag decides only which error wins when both the coefficient count and the phases are bad.
  // The converted coefficients are dropped; without the flag the count is first checked in
  // tof_lebail_input.
  if (count_instrument_first && !tof_instrument(arguments.instrument_values)) return false;
  auto phases = tof_phases(arguments.phase_ids, arguments.phase_names, offsets, arguments.reflection_ids, *rows,
                           d_spacings, intensities, scales);
  if (!phases) return false;
  out.instrument_values = arguments.instrument_values.values;
  out.phases = std::move(*phases);
  // Without coefficients the field is left as it was, and tof_lebail_input adds a background only
  // when it is set. The identifier is copied either way.
  if (arguments.background_coefficients) out.background_coefficients = arguments.background_coefficients->values;
  out.background_id = std::string(arguments.background_id.value);
  return true;
}

// The order of steps fixes which refusal is returned: pattern, coefficient count, instrument,
// assembled input, then background.
std::expected<workflows::TofLeBailInput, Refusal> tof_lebail_input(TofLeBailInputParts parts) {
  auto pattern = tof_pattern(std::move(parts.pattern));
  if (!pattern) return std::unexpected(std::move(pattern.error()));
  const auto coefficients = tof_coefficients(parts.instrument_values);
  if (!coefficients) return std::unexpected(coefficients.error());
  const auto instrument = profiles::TofInstrument::from_values(*coefficients);
  if (!instrument) return message_failure(instrument.error());
  auto input = workflows::TofLeBailInput::create(std::move(*pattern), *instrument, std::move(parts.phases));
  if (!input) return message_failure(input.error());
  // Done after the input exists, because the pattern has by now been moved into it and the
  // background takes its domain from input->pattern.
  if (parts.background_coefficients) {
    auto background =
        tof_background(std::move(parts.background_id), std::move(*parts.background_coefficients), input->pattern);
    if (!background) return std::unexpected(std::move(background.error()));
    // Consumes the old input and puts the outcome back in the same variable, so a failure here
    // must be tested again before use.
    input = std::move(*input).with_refinable_background(std::move(*background));
    if (!input) return message_failure(input.error());
  }
  return std::move(*input);
}

std::expected<workflows::TofLeBailOptions, Refusal> tof_lebail_options(const TofLeBailControls& controls,
                                                                       execution::ExecutionPolicy policy) {
  workflows::TofLeBailOptions options{.cycles = controls.cycles,
                                      .use_uncertainty = controls.use_uncertainty,
                                      .redistribution_use_uncertainty = controls.redistribution_use_uncertainty,
                                      .execution = std::move(policy),
                                      .redistribution_damping = controls.redistribution_damping,
                                      .initial_intensity_floor = controls.initial_intensity_floor,
                                      .minimum_calculated = controls.minimum_calculated,
                                      .support_fwhm = controls.support_fwhm,
                                      .tail_log = controls.tail_log};
  // The broken rule is passed along with the error, so the refusal can depend on which rule
  // failed.
  if (auto valid = options.validate(); !valid) return options_refusal(valid.error(), options.broken_rule());
  return options;
}

// Cuts flat reflection arrays into one slice per phase: phase k owns the entries from offsets[k]
// up to but not including offsets[k + 1]. Offsets {0, 3, 5} give the first phase entries 0 to 2
// and the second entries 3 and 4.
std::optional<std::vector<workflows::TofLeBailPhase>> tof_phases(
    const TextSequence& phase_ids, const TextSequence& phase_names, std::span<const std::int64_t> offsets,
    const TextSequence& reflection_ids, std::span<const HklRow> hkl, std::span<const double> d_spacing_angstrom,
    std::span<const double> integrated_intensity, std::span<const double> phase_scales) {
  const std::size_t phase_count = phase_ids.values.size();
  // One more offset than phases is required, so offsets[0] exists by the time it is read, even
  // with no phases. The first slice must start at 0, otherwise leading reflections would belong to
  // no phase.
  if (phase_names.values.size() != phase_count || phase_scales.size() != phase_count ||
      offsets.size() != phase_count + 1 || offsets[0] != 0) {
    raise_value_error("inconsistent TOF phase metadata");
    return std::nullopt;
  }
  std::vector<std::size_t> bounds;
  bounds.reserve(offsets.size());
  for (const std::int64_t offset : offsets) {
    // Tested before the cast, since -1 would turn into a huge unsigned value.
    if (offset < 0) {
      raise_value_error("phase_offsets must be nonnegative");
      return std::nullopt;
    }
    bounds.push_back(static_cast<std::size_t>(offset));
  }
  // The last offset is the total number of reflections, and each flat array must have exactly that
  // length.
  const std::size_t reflections = bounds.back();
  bool consistent = reflection_ids.values.size() == reflections && hkl.size() == reflections &&
                    d_spacing_angstrom.size() == reflections && integrated_intensity.size() == reflections;
  // Offsets that never decrease and end at the total keep every slice inside the arrays, which the
  // iterator arithmetic below depends on. {0, 4, 3} is refused, while equal neighbours pass and
  // give an empty slice.
  for (std::size_t k = 0; consistent && k < phase_count; ++k) consistent = bounds[k] <= bounds[k + 1];
  if (!consistent) {
    raise_value_error("inconsistent TOF reflection arrays");
    return std::nullopt;
  }
  std::vector<workflows::TofLeBailPhase> phases;
  phases.reserve(phase_count);
  for (std::size_t k = 0; k < phase_count; ++k) {
    // A bad phase ends the whole conversion, and the phases built before it are discarded.
    auto id = model::RecordId::create(phase_ids.values[k]);
    if (!id) {
      raise_error(id.error());
      return std::nullopt;
    }
    const std::size_t start = bounds[k];
    const std::size_t end = bounds[k + 1];
    auto phase = workflows::TofLeBailPhase::create(
        std::move(*id), phase_names.values[k],
        std::vector<std::string>(reflection_ids.values.begin() + std::ptrdiff_t(start),
                                 reflection_ids.values.begin() + std::ptrdiff_t(end)),
        std::vector<HklRow>(hkl.begin() + std::ptrdiff_t(start), hkl.begin() + std::ptrdiff_t(end)),
        std::vector<double>(d_spacing_angstrom.begin() + std::ptrdiff_t(start),
                            d_spacing_angstrom.begin() + std::ptrdiff_t(end)),
        std::vector<double>(integrated_intensity.begin() + std::ptrdiff_t(start),
                            integrated_intensity.begin() + std::ptrdiff_t(end)),
        phase_scales[k]);
    if (!phase) {
      raise_error(phase.error());
      return std::nullopt;
    }
    phases.push_back(std::move(*phase));
  }
  return phases;
}

// Passes each length explicitly, so text with an embedded null character is not cut short.
PyObject* key_tuple(const workflows::ParameterKey& key) {
  const std::string& m = key.module();
  const std::string& o = key.owner_id();
  const std::string& n = key.name();
  return Py_BuildValue("(s#s#s#)", m.data(), Py_ssize_t(m.size()), o.data(), Py_ssize_t(o.size()), n.data(),
                       Py_ssize_t(n.size()));
}

PyObject* parameter_change_tuple(const workflows::ParameterChange& change) {
  Ref key(key_tuple(change.key));
  if (!key) return nullptr;
  // The O format takes its own reference to the key, so the Ref may still release the original on
  // return.
  return Py_BuildValue("(Oddd)", key.get(), change.before, change.after, change.scaled_change);
}

// Returns a new list that the caller owns. If a float cannot be made, the Ref drops the partly
// filled list; Python allows slots still null at that point.
PyObject* float_list(std::span<const double> values) {
  Ref list(PyList_New(Py_ssize_t(values.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < values.size(); ++i) {
    PyObject* value = PyFloat_FromDouble(values[i]);
    if (value == nullptr) return nullptr;
    // PyList_SetItem takes over the reference, so value must not be released here.
    PyList_SetItem(list.get(), Py_ssize_t(i), value);
  }
  return list.release();
}

// Builds a list of (phase, reflection) pairs in input order, with explicit lengths as in
// key_tuple.
PyObject* reflection_keys_to_python(const std::vector<std::pair<std::string, std::string>>& keys) {
  Ref list(PyList_New(Py_ssize_t(keys.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& [phase, reflection] = keys[i];
    Ref pair(Py_BuildValue("(s#s#)", phase.data(), Py_ssize_t(phase.size()), reflection.data(),
                           Py_ssize_t(reflection.size())));
    if (!pair) return nullptr;
    // The pair is released from its Ref because the list takes over that reference; keeping both
    // would free it twice.
    PyList_SetItem(list.get(), Py_ssize_t(i), pair.release());
  }
  return list.release();
}

namespace detail {

// Consumes the three vectors, whose buffers are adopted by the arrays, so the caller must not read
// them afterwards. The scalar figures are stored as given, without being recomputed from the
// arrays.
PyObject* metrics_dict(std::vector<std::uint8_t>&& included, std::vector<double>&& residual,
                       std::vector<double>&& weighted_residual, double rp, double rwp, double chi_square,
                       double reduced_chi_square) {
  return ResultDict()
      .add("included", adopt_bool_array(std::move(included)))
      .add("residual", adopt_array(std::move(residual)))
      .add("weighted_residual", adopt_array(std::move(weighted_residual)))
      .add_float("rp", rp)
      .add_float("rwp", rwp)
      .add_float("chi_square", chi_square)
      .add_float("reduced_chi_square", reduced_chi_square)
      .build();
}

}  // namespace detail

}  // namespace velkarinth::py
