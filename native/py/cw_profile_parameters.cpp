// Peak parameters of CW reflections from the instrument model.
#include <vector>

#include "profiles/cw_instrument.hpp"
#include "py/arrays.hpp"
#include "py/functions.hpp"

namespace velkarinth::py {

namespace {

using profiles::ConstantWavelengthInstrument;
using profiles::CwError;
using profiles::CwProfileParameters;

// The instrument is the same for every reflection, so it is validated once before the loop, which
// then calls from_validated_instrument and depends on that check. No reflections is a valid input
// here and leads to empty arrays.
PyObject* cw_profile_parameters(const Float64Array& two_theta_deg, double wavelength, double u, double v, double w,
                                double x, double y) {
  std::span<const double> two_theta;
  if (!bool_slice(two_theta_deg, "two_theta_deg", two_theta)) return nullptr;
  const ConstantWavelengthInstrument instrument{wavelength, u, v, w, x, y};
  if (const auto valid = instrument.validate(); !valid) return raise_error(valid.error());
  const std::size_t n = two_theta.size();
  std::vector<double> variance(n), gaussian(n), lorentzian(n), fwhm(n), eta(n);
  // Derivatives are stored row by row, one row for each reflection: with five columns, reflection
  // 2 and parameter 3 land at 5 * 2 + 3 = 13.
  std::vector<double> d_gaussian(5 * n), d_lorentzian(5 * n), d_position(2 * n);
  // Runs without the interpreter lock, so it fills plain vectors and returns its error instead of
  // raising it. The first reflection that fails ends the loop, and nothing computed so far reaches
  // Python.
  const auto status = without_interpreter_lock([&]() -> std::expected<void, CwError> {
    for (std::size_t i = 0; i < n; ++i) {
      const auto parameters = CwProfileParameters::from_validated_instrument(instrument, two_theta[i]);
      if (!parameters) return std::unexpected(parameters.error());
      variance[i] = parameters->gaussian_variance_deg2;
      gaussian[i] = parameters->gaussian_fwhm_deg;
      lorentzian[i] = parameters->lorentzian_fwhm_deg;
      fwhm[i] = parameters->tch.fwhm;
      eta[i] = parameters->tch.eta;
      for (std::size_t p = 0; p < 5; ++p) {
        d_gaussian[5 * i + p] = parameters->d_gaussian_fwhm_d_parameters[p];
        d_lorentzian[5 * i + p] = parameters->d_lorentzian_fwhm_d_parameters[p];
      }
      // The even slot holds the Gaussian width's derivative and the odd one the Lorentzian's, so
      // reflection 3 uses slots 6 and 7.
      d_position[2 * i] = parameters->d_gaussian_fwhm_d_position;
      d_position[2 * i + 1] = parameters->d_lorentzian_fwhm_d_position;
    }
    return {};
  });
  if (!status) return raise_error(status.error());
  // Callers tell the eight results apart by position, so this order is part of the interface, as
  // are the column counts, which must match the strides used in the loop.
  return ResultTuple()
      .add_array(std::move(variance))
      .add_array(std::move(gaussian))
      .add_array(std::move(lorentzian))
      .add_array(std::move(fwhm))
      .add_array(std::move(eta))
      .add_matrix(n, 5, std::move(d_gaussian))
      .add_matrix(n, 5, std::move(d_lorentzian))
      .add_matrix(n, 2, std::move(d_position))
      .build();
}

constexpr Parameter kCwParameters[] = {{"two_theta_deg"}, {"reference_wavelength_angstrom"},
                                       {"u_deg2"},        {"v_deg2"},
                                       {"w_deg2"},        {"x_deg"},
                                       {"y_deg"}};
constexpr Signature kCw{"cw_profile_parameters", kCwParameters};

}  // namespace

const FunctionRow cw_profile_parameters_row = function_row<kCw, cw_profile_parameters>(
    "Derive CW component widths, TCH shape, and width derivatives for reflections.");

}  // namespace velkarinth::py
