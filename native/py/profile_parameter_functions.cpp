// Peak parameters of CW and TOF reflections from their instrument models.
#include <vector>

#include "profiles/cw_instrument.hpp"
#include "profiles/tof_profile_parameters.hpp"
#include "py/arrays.hpp"
#include "py/functions.hpp"
#include "py/tof_instrument_parameters.hpp"

namespace velkarinth::py {

namespace {

using profiles::ConstantWavelengthInstrument;
using profiles::CwError;
using profiles::CwProfileParameters;
using profiles::TofError;
using profiles::TofInstrument;
using profiles::TofProfileParameters;

// Works out the widths, the TCH shape and the width derivatives for each angle. The instrument is
// validated once before the loop, which is what from_validated_instrument requires, so a bad
// instrument is refused even when there are no angles.
PyObject* cw_profile_parameters(const CastFloat64Array& two_theta_deg, double wavelength, double u, double v, double w,
                                double x, double y) {
  std::span<const double> two_theta;
  if (!bool_slice(two_theta_deg, "two_theta_deg", two_theta)) return nullptr;
  // Positional initialisation of doubles: swapping two values would still compile, so this order
  // has to follow the fields of the instrument.
  const ConstantWavelengthInstrument instrument{wavelength, u, v, w, x, y};
  if (const auto valid = instrument.validate(); !valid) return raise_error(valid.error());
  const std::size_t n = two_theta.size();
  std::vector<double> variance(n), gaussian(n), lorentzian(n), fwhm(n), eta(n);
  // Flat row-major storage for matrices with one row per reflection. For n = 3 the parameter
  // derivatives take 15 elements and the position derivatives take 6.
  std::vector<double> d_gaussian(5 * n), d_lorentzian(5 * n), d_position(2 * n);
  // The first failing angle ends the loop, and its error is carried out as a value, because it can
  // become a Python exception only once the lock is held again. Rows already filled are then
  // dropped with the vectors.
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
        // Row i starts at 5·i, so reflection 2 and parameter 3 land at index 13. The stride must
        // equal the column count given to add_matrix below.
        d_gaussian[5 * i + p] = parameters->d_gaussian_fwhm_d_parameters[p];
        d_lorentzian[5 * i + p] = parameters->d_lorentzian_fwhm_d_parameters[p];
      }
      // Column 0 holds the Gaussian width's derivative by position, column 1 the Lorentzian's.
      d_position[2 * i] = parameters->d_gaussian_fwhm_d_position;
      d_position[2 * i + 1] = parameters->d_lorentzian_fwhm_d_position;
    }
    return {};
  });
  if (!status) return raise_error(status.error());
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

// The Python names carry units that the C++ parameters leave out, such as u_deg2 for u; the order
// is the same.
constexpr Parameter kCwParameters[] = {{"two_theta_deg"}, {"reference_wavelength_angstrom"},
                                       {"u_deg2"},        {"v_deg2"},
                                       {"w_deg2"},        {"x_deg"},
                                       {"y_deg"}};
constexpr Signature kCw{"cw_profile_parameters", kCwParameters};

// Takes the d-spacings and fifteen instrument coefficients, and returns eight arrays with one
// element per spacing. Unlike the constant-wavelength function it returns no derivatives.
PyObject* tof_profile_parameters(const CastFloat64Array& d_spacing_angstrom, double zero, double difc, double difa,
                                 double difb, double alpha, double beta0, double beta1, double betaq, double sigma0,
                                 double sigma1, double sigma2, double sigmaq, double x, double y, double z) {
  std::span<const double> d;
  if (!bool_slice(d_spacing_angstrom, "d_spacing_angstrom", d)) return nullptr;
  const std::size_t n = d.size();
  std::vector<double> position(n), rise(n), decay(n), variance(n), gaussian(n), lorentzian(n), fwhm(n), eta(n);
  // The fifteen doubles are matched to the fields by position alone, so a change of order here or
  // in the struct would mix up coefficients without a compile error.
  const TofInstrument::Coefficients coefficients{zero,   difc,   difa,   difb,   alpha, beta0, beta1, betaq,
                                                 sigma0, sigma1, sigma2, sigmaq, x,     y,     z};
  const auto status = without_interpreter_lock([&]() -> std::expected<void, TofError> {
    // The coefficients are checked with the first reflection, so an empty
    // batch never fails.
    if (n == 0) return {};
    // Built once and shared by the whole batch, so an error in the coefficients is reported before
    // one in a spacing.
    const auto instrument = TofInstrument::from_values(coefficients);
    if (!instrument) return std::unexpected(instrument.error());
    for (std::size_t i = 0; i < n; ++i) {
      const auto parameters = TofProfileParameters::from_instrument(*instrument, d[i]);
      // One bad spacing refuses the whole call: no partial arrays reach Python.
      if (!parameters) return std::unexpected(parameters.error());
      position[i] = parameters->position_us;
      rise[i] = parameters->alpha_per_us;
      decay[i] = parameters->beta_per_us;
      variance[i] = parameters->gaussian_variance_us2;
      gaussian[i] = parameters->gaussian_fwhm_us;
      lorentzian[i] = parameters->lorentzian_fwhm_us;
      fwhm[i] = parameters->tch.fwhm;
      eta[i] = parameters->tch.eta;
    }
    return {};
  });
  if (!status) return raise_error(status.error());
  return ResultTuple()
      .add_array(std::move(position))
      .add_array(std::move(rise))
      .add_array(std::move(decay))
      .add_array(std::move(variance))
      .add_array(std::move(gaussian))
      .add_array(std::move(lorentzian))
      .add_array(std::move(fwhm))
      .add_array(std::move(eta))
      .build();
}

// The macro supplies the entries that follow the spacing. They have to line up with the
// coefficients from zero to z in tof_profile_parameters.
constexpr Parameter kTofParameters[] = {{"d_spacing_angstrom"}, VELKARINTH_TOF_INSTRUMENT_PARAMETERS};
constexpr Signature kTof{"tof_profile_parameters", kTofParameters};

}  // namespace

const FunctionRow cw_profile_parameters_row = function_row<kCw, cw_profile_parameters>(
    "Derive CW component widths, TCH shape, and width derivatives for reflections.");
const FunctionRow tof_profile_parameters_row = function_row<kTof, tof_profile_parameters>(
    "Derive TOF calibration, rates, widths, and TCH shape for d-spacings.");

}  // namespace velkarinth::py
