// Conversions shared by the TOF refinement bindings: the 15 instrument
// values, their names and bounds, flattened phases into TofLeBailPhase
// values, a Le Bail input and options from owned parts, and the residual
// metrics, reflection keys and extracted intensities of their results.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "execution/execution_policy.hpp"
#include "model/pattern_record.hpp"
#include "model/record_id.hpp"
#include "profiles/tof_instrument.hpp"
#include "py/arrays.hpp"
#include "py/converters.hpp"
#include "py/errors.hpp"
#include "py/rows.hpp"
#include "workflows/refinement/parameter_change.hpp"
#include "workflows/refinement/parameters.hpp"
#include "workflows/tof_lebail/tof_lebail_input.hpp"
#include "workflows/tof_multibank/tof_multibank_instrument.hpp"

// The pattern and instrument of a TOF bank, in the order of every signature
// that takes them.
#define VELKARINTH_TOF_PATTERN_PARAMETERS                                                                   \
  {"tof_us"}, {"observed_y"}, {"uncertainty"}, {"mask"}, {"fixed_background_y"}, {"instrument_values"}

// The flattened Le Bail phases and the refinable background that follow them.
#define VELKARINTH_TOF_LEBAIL_PHASE_PARAMETERS                                                              \
  {"phase_ids"}, {"phase_names"}, {"phase_offsets"}, {"reflection_ids"}, {"hkl"}, {"d_spacing_angstrom"},  \
      {"integrated_intensity"}, {"phase_scales"}, {"background_coefficients"}, {"background_id"}

// The C++ parameters of the pattern and the Le Bail phases above, and the
// TofLeBailArguments over them.
#define VELKARINTH_TOF_LEBAIL_BANK_PARAMETERS                                                               \
  const Float64Array &tof_us, const Float64Array &observed_y, const std::optional<Float64Array> &uncertainty, \
      const std::optional<BoolArray> &mask, const Float64Array &fixed_background_y,                        \
      const RealSequence &instrument_values, const TextSequence &phase_ids, const TextSequence &phase_names, \
      const Int64Array &phase_offsets, const TextSequence &reflection_ids, const Int64Matrix &hkl,          \
      const Float64Array &d_spacing_angstrom, const Float64Array &integrated_intensity,                     \
      const Float64Array &phase_scales, const std::optional<RealSequence> &background_coefficients,         \
      const Text &background_id
#define VELKARINTH_TOF_LEBAIL_BANK_ARGUMENTS                                                                \
  TofLeBailArguments {                                                                                      \
    tof_us, observed_y, uncertainty, mask, fixed_background_y, instrument_values, phase_ids, phase_names,   \
        phase_offsets, reflection_ids, hkl, d_spacing_angstrom, integrated_intensity, phase_scales,         \
        background_coefficients, background_id                                                              \
  }

// The Le Bail controls of the TOF refinement functions, in their order.
#define VELKARINTH_TOF_LEBAIL_CONTROL_PARAMETERS                                                           \
  {"cycles"}, {"redistribution_damping"}, {"initial_intensity_floor"}, {"minimum_calculated"},            \
      {"support_fwhm"}, {"tail_log"}, {"use_uncertainty"}, {"redistribution_use_uncertainty"}

namespace velkarinth::py {

// The coefficient of a name of TOF_GLOBAL_PARAMETER_ORDER (exact match), else
// ValueError 'unknown TOF instrument parameter "{name}"; expected one of
// zero, difc, ...'.
std::optional<profiles::TofInstrumentParameter> tof_instrument_parameter(std::string_view name);

// One element of an instrument bound list: a tuple (name, lower, upper);
// anything else is the argument TypeError.
struct InstrumentBound {
  std::string name;
  double lower = 0.0;
  double upper = 0.0;
};
bool convert(PyObject* argument, const char* parameter, InstrumentBound& out);

// Per bound in order its name, then finite bounds with lower < upper
// ("TOF instrument bounds must be finite and increasing"); ValueError with
// the first failure. Repeated names are the instrument model's rule.
std::optional<std::vector<workflows::TofInstrumentParameterBound>> tof_instrument_bounds(
    const Sequence<InstrumentBound>& bounds);

// The 15 coefficients, or "instrument_values must contain 15 coefficients".
std::expected<profiles::TofInstrument::Coefficients, Refusal> tof_coefficients(std::span<const double> values);

// Exactly 15 values in the order of TOF_GLOBAL_PARAMETER_ORDER, else
// ValueError "instrument_values must contain 15 coefficients"; the values
// are checked where the instrument is built.
std::optional<profiles::TofInstrument::Coefficients> tof_instrument(const RealSequence& values);

// Phase k owns the reflections from offsets[k] up to offsets[k + 1]. In
// order: one id, name and scale per phase and offsets of one more entry
// starting at 0 ("inconsistent TOF phase metadata"); no negative offset
// ("phase_offsets must be nonnegative"); offsets never decreasing and ending
// at the length of every reflection list ("inconsistent TOF reflection
// arrays"); then phase by phase the record ID and TofLeBailPhase's own
// rules. ValueError with the first failure.
std::optional<std::vector<workflows::TofLeBailPhase>> tof_phases(
    const TextSequence& phase_ids, const TextSequence& phase_names, std::span<const std::int64_t> offsets,
    const TextSequence& reflection_ids, std::span<const HklRow> hkl, std::span<const double> d_spacing_angstrom,
    std::span<const double> integrated_intensity, std::span<const double> phase_scales);

// The arrays of one TOF pattern record, owned.
struct TofPatternArrays {
  std::vector<double> tof_us;
  std::vector<double> observed_y;
  std::optional<std::vector<double>> uncertainty;
  std::optional<model::PatternMask> mask;
  std::vector<double> fixed_background_y;
};

// Copies of the pattern arguments, in this order (TypeError "The given
// array is not contiguous" for the first that is neither C- nor
// F-contiguous).
bool copy_pattern_arrays(const Float64Array& tof_us, const Float64Array& observed_y,
                         const std::optional<Float64Array>& uncertainty, const std::optional<BoolArray>& mask,
                         const Float64Array& fixed_background_y, TofPatternArrays& out);

// The pattern record, then at least one sample ("tof_us must contain at
// least one sample", so that a background domain exists); the first failure
// as its message.
std::expected<model::TofPatternRecord, Refusal> tof_pattern(TofPatternArrays arrays);

// The background's record ID, then the background over the first to the
// last time of flight of the pattern.
std::expected<workflows::TofChebyshevBackground, Refusal> tof_background(std::string background_id,
                                                                             std::vector<double> coefficients,
                                                                             const model::TofPatternRecord& pattern);

// What one TOF Le Bail input is built from; nothing in it refers to a Python
// object.
struct TofLeBailInputParts {
  TofPatternArrays pattern;
  std::vector<double> instrument_values;
  std::vector<workflows::TofLeBailPhase> phases;
  std::optional<std::vector<double>> background_coefficients;  // absent: no refinable background
  std::string background_id;                                   // read only with coefficients
};

// The arguments of a Le Bail bank, borrowed for the call.
struct TofLeBailArguments {
  const Float64Array& tof_us;
  const Float64Array& observed_y;
  const std::optional<Float64Array>& uncertainty;
  const std::optional<BoolArray>& mask;
  const Float64Array& fixed_background_y;
  const RealSequence& instrument_values;
  const TextSequence& phase_ids;
  const TextSequence& phase_names;
  const Int64Array& phase_offsets;
  const TextSequence& reflection_ids;
  const Int64Matrix& hkl;
  const Float64Array& d_spacing_angstrom;
  const Float64Array& integrated_intensity;
  const Float64Array& phase_scales;
  const std::optional<RealSequence>& background_coefficients;
  const Text& background_id;
};

// In order: the copies of the arrays (pattern, offsets, d-spacings,
// intensities, scales), the Miller rows, the instrument value count when
// `count_instrument_first`, the phases; false with the exception set.
bool tof_lebail_parts(const TofLeBailArguments& arguments, bool count_instrument_first, TofLeBailInputParts& out);

// In order: the pattern (tof_pattern); the 15 instrument values and the
// instrument; the input; with coefficients, the background (tof_background)
// and the input holding it. The first failure as its message.
std::expected<workflows::TofLeBailInput, Refusal> tof_lebail_input(TofLeBailInputParts parts);

struct TofLeBailControls {
  std::uint64_t cycles = 0;
  double redistribution_damping = 0.0;
  double initial_intensity_floor = 0.0;
  double minimum_calculated = 0.0;
  double support_fwhm = 0.0;
  double tail_log = 0.0;
  bool use_uncertainty = false;
  bool redistribution_use_uncertainty = false;
};

// The options with their own redistribution weighting switch, or "invalid
// TOF Le Bail options" with the broken rule as the note.
std::expected<workflows::TofLeBailOptions, Refusal> tof_lebail_options(const TofLeBailControls& controls,
                                                                       execution::ExecutionPolicy policy);

// "included" (bool), "residual", "weighted_residual" (float64 arrays taking
// over the record's buffers), "rp", "rwp", "chi_square",
// "reduced_chi_square", from any record with those members (a
// ResidualEvaluation, an iteration record).
template <class Metrics>
PyObject* metrics_to_python(Metrics&& metrics);

// A list of floats.
PyObject* float_list(std::span<const double> values);

// A parameter key as the tuple (module, owner_id, name).
PyObject* key_tuple(const workflows::ParameterKey& key);
// An accepted parameter change as ((module, owner_id, name), before, after,
// scaled_change).
PyObject* parameter_change_tuple(const workflows::ParameterChange& change);

// A list with one item per record, made by convert (null with the exception
// set, which ends the list).
template <class Records, class Convert>
PyObject* list_of(Records&& records, Convert convert) {
  Ref list(PyList_New(Py_ssize_t(records.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < records.size(); ++i) {
    PyObject* item = convert(records[i]);
    if (item == nullptr) return nullptr;
    PyList_SetItem(list.get(), Py_ssize_t(i), item);
  }
  return list.release();
}

// A list of (phase ID, reflection ID) tuples.
PyObject* reflection_keys_to_python(const std::vector<std::pair<std::string, std::string>>& keys);

// One float64 value per extracted-intensity record, in order.
template <class Records, class Member>
PyObject* intensity_array(const Records& records, Member member) {
  std::vector<double> values;
  values.reserve(records.size());
  for (const auto& record : records) values.push_back(record.*member);
  return adopt_array(std::move(values));
}

namespace detail {
PyObject* metrics_dict(std::vector<std::uint8_t>&& included, std::vector<double>&& residual,
                       std::vector<double>&& weighted_residual, double rp, double rwp, double chi_square,
                       double reduced_chi_square);
}  // namespace detail

template <class Metrics>
PyObject* metrics_to_python(Metrics&& metrics) {
  static_assert(!std::is_lvalue_reference_v<Metrics>, "the record's buffers are taken over");
  return detail::metrics_dict(std::move(metrics.included), std::move(metrics.residual),
                              std::move(metrics.weighted_residual), metrics.rp, metrics.rwp, metrics.chi_square,
                              metrics.reduced_chi_square);
}

}  // namespace velkarinth::py
