// AmorphousBackground: broad humps of amorphous scattering as a sum of
// unit-area Gaussians A·g(x), each with a refinable area A, centre c and full
// width w at half maximum (2θ degrees); nonlinear in c and w.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "workflows/background/background_basis.hpp"
#include "workflows/background/background_error.hpp"
#include "workflows/refinement/parameters.hpp"

namespace velkarinth::workflows {

struct AmorphousPeak {
  double area;        // intensity × degrees, >= 0
  double center_deg;
  double fwhm_deg;    // > 0

  // InvalidAmorphousPeak unless every field is finite, the area >= 0 and the
  // width > 0.
  static std::expected<AmorphousPeak, BackgroundError> create(double area, double center_deg, double fwhm_deg);

  friend bool operator==(const AmorphousPeak&, const AmorphousPeak&) = default;
};

class AmorphousBackground {
 public:
  // InvalidId, then EmptyComponents for an empty peak list. Peaks keep the
  // caller's order and may overlap.
  static std::expected<AmorphousBackground, BackgroundError> create(std::string background_id,
                                                                    std::vector<AmorphousPeak> peaks);

  const std::string& background_id() const { return background_id_; }
  const std::vector<AmorphousPeak>& peaks() const { return peaks_; }
  std::size_t coefficient_count() const { return 3 * peaks_.size(); }

  // area, center_deg, fwhm_deg of each peak in peak order.
  std::vector<double> coefficients() const;
  // "peak_0.area", "peak_0.center_deg", "peak_0.fwhm_deg", "peak_1.area", ...
  std::vector<std::string> parameter_names() const;
  // Per peak: area [0, +∞), centre unbounded, width [2.2250738585072014e-308, +∞).
  std::vector<ParameterBounds> parameter_bounds() const;
  bool basis_is_invariant() const { return false; }
  // CoefficientLengthMismatch, NonFiniteCoefficients, then the first invalid
  // (area, centre, width) triple: InvalidAmorphousPeak.
  std::expected<AmorphousBackground, BackgroundError> replace_coefficients(std::vector<double> values) const;
  // Columns 3k, 3k + 1, 3k + 2: the exact derivatives of peak k by its area,
  // centre and width at the current coefficients. Its product with the
  // coefficients is not the background.
  std::expected<BackgroundBasis, BackgroundError> basis(std::span<const double> grid) const;
  std::expected<std::vector<double>, BackgroundError> calculate(std::span<const double> grid) const;

  friend bool operator==(const AmorphousBackground&, const AmorphousBackground&) = default;

 private:
  AmorphousBackground(std::string background_id, std::vector<AmorphousPeak> peaks)
      : background_id_(std::move(background_id)), peaks_(std::move(peaks)) {}

  std::string background_id_;
  std::vector<AmorphousPeak> peaks_;
};

}  // namespace velkarinth::workflows
