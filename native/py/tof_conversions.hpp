// Conversions shared by the TOF refinement bindings: the 15 instrument
// values, flattened phases into TofLeBailPhase values, and the residual
// metrics, reflection keys and extracted intensities of their results.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "profiles/tof_instrument.hpp"
#include "py/arrays.hpp"
#include "py/converters.hpp"
#include "py/rows.hpp"
#include "workflows/tof_lebail/tof_lebail_input.hpp"

// The Le Bail controls of the TOF refinement functions, in their order.
#define VELKARINTH_TOF_LEBAIL_CONTROL_PARAMETERS                                                           \
  {"cycles"}, {"redistribution_damping"}, {"initial_intensity_floor"}, {"minimum_calculated"},            \
      {"support_fwhm"}, {"tail_log"}, {"use_uncertainty"}, {"redistribution_use_uncertainty"}

namespace velkarinth::py {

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

// "included" (bool), "residual", "weighted_residual" (float64 arrays taking
// over the record's buffers), "rp", "rwp", "chi_square",
// "reduced_chi_square", from any record with those members (a
// ResidualEvaluation, an iteration record).
template <class Metrics>
PyObject* metrics_to_python(Metrics&& metrics);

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
