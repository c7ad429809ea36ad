#include "py/tof_conversions.hpp"

#include "model/record_id.hpp"
#include "py/errors.hpp"

namespace velkarinth::py {

std::optional<profiles::TofInstrument::Coefficients> tof_instrument(const RealSequence& values) {
  profiles::TofInstrument::Coefficients coefficients{};
  if (values.values.size() != coefficients.size()) {
    raise_value_error("instrument_values must contain 15 coefficients");
    return std::nullopt;
  }
  std::copy(values.values.begin(), values.values.end(), coefficients.begin());
  return coefficients;
}

std::optional<std::vector<workflows::TofLeBailPhase>> tof_phases(
    const TextSequence& phase_ids, const TextSequence& phase_names, std::span<const std::int64_t> offsets,
    const TextSequence& reflection_ids, std::span<const HklRow> hkl, std::span<const double> d_spacing_angstrom,
    std::span<const double> integrated_intensity, std::span<const double> phase_scales) {
  const std::size_t phase_count = phase_ids.values.size();
  if (phase_names.values.size() != phase_count || phase_scales.size() != phase_count ||
      offsets.size() != phase_count + 1 || offsets[0] != 0) {
    raise_value_error("inconsistent TOF phase metadata");
    return std::nullopt;
  }
  std::vector<std::size_t> bounds;
  bounds.reserve(offsets.size());
  for (const std::int64_t offset : offsets) {
    if (offset < 0) {
      raise_value_error("phase_offsets must be nonnegative");
      return std::nullopt;
    }
    bounds.push_back(static_cast<std::size_t>(offset));
  }
  const std::size_t reflections = bounds.back();
  bool consistent = reflection_ids.values.size() == reflections && hkl.size() == reflections &&
                    d_spacing_angstrom.size() == reflections && integrated_intensity.size() == reflections;
  for (std::size_t k = 0; consistent && k < phase_count; ++k) consistent = bounds[k] <= bounds[k + 1];
  if (!consistent) {
    raise_value_error("inconsistent TOF reflection arrays");
    return std::nullopt;
  }
  std::vector<workflows::TofLeBailPhase> phases;
  phases.reserve(phase_count);
  for (std::size_t k = 0; k < phase_count; ++k) {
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

PyObject* reflection_keys_to_python(const std::vector<std::pair<std::string, std::string>>& keys) {
  Ref list(PyList_New(Py_ssize_t(keys.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < keys.size(); ++i) {
    const auto& [phase, reflection] = keys[i];
    Ref pair(Py_BuildValue("(s#s#)", phase.data(), Py_ssize_t(phase.size()), reflection.data(),
                           Py_ssize_t(reflection.size())));
    if (!pair) return nullptr;
    PyList_SetItem(list.get(), Py_ssize_t(i), pair.release());
  }
  return list.release();
}

namespace detail {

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
