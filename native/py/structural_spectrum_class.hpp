// The class _StructuralSpectrum: a structural phase under a fixed
// multi-wavelength spectrum with its owned per-component contributions.
// Also the fifteen per-call pattern arguments that the multiphase class
// shares.
#pragma once

#include <memory>
#include <optional>
#include <vector>

#include "engine/structural_spectrum.hpp"
#include "py/arrays.hpp"
#include "py/component_contributions.hpp"
#include "py/reference.hpp"

namespace velkarinth::py {

PyObject* create_structural_spectrum_type(PyObject* module);

struct NativeStructuralSpectrum {
  std::shared_ptr<const engine::PreparedStructuralSpectrum> spectrum;
  ComponentContributions contributions;
};

// A `spectrum` argument, valid while the call runs.
struct SpectrumArgument {
  const NativeStructuralSpectrum* spectrum = nullptr;
};
bool convert(PyObject* argument, const char* parameter, SpectrumArgument& out);

// The per-call pattern arguments after any leading tangent or weights.
struct PatternCall {
  const Float64Array& x_deg;
  double zero_shift_deg;
  std::optional<double> sample_displacement_mm;
  std::optional<double> displace_x_micrometre;
  std::optional<double> displace_y_micrometre;
  std::optional<double> goniometer_radius_mm;
  std::optional<double> fcj_sample_over_radius;
  std::optional<double> fcj_detector_over_radius;
  double wavelength_angstrom;
  double u, v, w, x, y;
  double support_fwhm;
};

// The input of a call without its contribution views, after the checks in
// order: the grid's contiguity, the sample geometry, the FCJ pair. The grid
// is copied into `grid` first (its checked order places every window) and
// the input views the copy.
std::optional<engine::StructuralSpectrumInput> pattern_input(const PatternCall& call, std::vector<double>& grid);

}  // namespace velkarinth::py

// Parameter list, argument list and names of the fifteen per-call pattern
// arguments, shared by the spectrum and multiphase methods.
#define VELKARINTH_PATTERN_CALL_PARAMETERS                                                                       \
  const CastFloat64Array &x_deg, double zero_shift, std::optional<double> sample_displacement,                  \
      std::optional<double> displace_x, std::optional<double> displace_y, std::optional<double> radius,         \
      std::optional<double> fcj_sample, std::optional<double> fcj_detector, double wavelength, double u,        \
      double v, double w, double x, double y, double support_fwhm
#define VELKARINTH_PATTERN_CALL                                                                                  \
  PatternCall {                                                                                                  \
    x_deg, zero_shift, sample_displacement, displace_x, displace_y, radius, fcj_sample, fcj_detector,            \
        wavelength, u, v, w, x, y, support_fwhm                                                                  \
  }
#define VELKARINTH_PATTERN_CALL_NAMES                                                                            \
  {"x_deg"}, {"zero_shift_deg"}, {"sample_displacement_mm"}, {"displace_x_micrometre"},                       \
      {"displace_y_micrometre"}, {"goniometer_radius_mm"}, {"fcj_sample_over_radius"},                         \
      {"fcj_detector_over_radius"}, {"wavelength_angstrom"}, {"u_deg2"}, {"v_deg2"}, {"w_deg2"},              \
      {"x_width_deg"}, {"y_width_deg"}, {"support_fwhm"}
