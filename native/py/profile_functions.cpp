// Peak-profile functions evaluated point by point on a coordinate array.
#include <cmath>
#include <vector>

#include "py/arrays.hpp"
#include "py/functions.hpp"

namespace velkarinth::py {

namespace {

// 2·sqrt(ln 2/π), 4 ln 2 and 8 ln 2: the unit-area Gaussian of FWHM H is
// (kGaussianNorm/H)·exp(−k4Ln2·(x/H)²).
constexpr double kGaussianNorm = 0.9394372786996513;
constexpr double k4Ln2 = 2.772588722239781;
constexpr double k8Ln2 = 5.545177444479562;
constexpr double kPi = 3.141592653589793;

PyObject* profile(const Float64Array& delta, double fwhm, double eta) {
  if (!(std::isfinite(fwhm) && fwhm > 0.0)) return raise_value_error("fwhm must be positive and finite");
  if (!(std::isfinite(eta) && eta >= 0.0 && eta <= 1.0)) {
    return raise_value_error("eta must be finite and within [0, 1]");
  }
  const auto x = bool_slice(delta, "delta");
  if (!x) return nullptr;
  const std::size_t n = x->size();
  std::vector<double> value(n), d_delta(n), d_fwhm(n), d_eta(n);
  const bool finite = without_interpreter_lock([&] {
    // The caller's array is read once per element, so a concurrent writer
    // can at worst spoil the result, never make a checked value unchecked.
    for (std::size_t i = 0; i < n; ++i) {
      const double xi = (*x)[i];
      if (!std::isfinite(xi)) return false;
      const double h = fwhm;
      const double t = (xi / h) * (xi / h);
      const double g = (kGaussianNorm / h) * std::exp(-k4Ln2 * t);
      const double l = 2.0 / (kPi * h * (1.0 + 4.0 * t));
      value[i] = (1.0 - eta) * g + eta * l;
      d_delta[i] = (1.0 - eta) * (-k8Ln2 * xi / (h * h)) * g - eta * (8.0 * xi / (h * h)) / (1.0 + 4.0 * t) * l;
      d_fwhm[i] = (1.0 - eta) * (g / h) * (k8Ln2 * t - 1.0) + eta * (l / h) * (8.0 * t / (1.0 + 4.0 * t) - 1.0);
      d_eta[i] = l - g;
    }
    return true;
  });
  if (!finite) return raise_value_error("delta must contain only finite values");
  Ref a(adopt_array(std::move(value)));
  Ref b(a ? adopt_array(std::move(d_delta)) : nullptr);
  Ref c(b ? adopt_array(std::move(d_fwhm)) : nullptr);
  Ref d(c ? adopt_array(std::move(d_eta)) : nullptr);
  if (!d) return nullptr;
  return PyTuple_Pack(4, a.get(), b.get(), c.get(), d.get());
}

constexpr Parameter kProfileParameters[] = {{"delta"}, {"fwhm"}, {"eta"}};
constexpr Signature kProfile{"profile", kProfileParameters};

}  // namespace

const FunctionRow profile_row =
    function_row<kProfile, profile>("Vectorized scalar profile evaluation used by the public Python wrapper.");

}  // namespace velkarinth::py
