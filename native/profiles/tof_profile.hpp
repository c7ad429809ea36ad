// TofProfile: the normalised TOF peak shape, a back-to-back exponential
// (rise rate α before the peak, decay rate β after it) convolved with a TCH
// pseudo-Voigt, evaluated at an offset Δ = t − t₀ with its derivatives, over
// the whole tails or over the window |pseudo-Voigt argument| ≤ R.
#pragma once

#include <expected>
#include <memory>

#include "profiles/tch_shape.hpp"
#include "profiles/tof_error.hpp"
#include "profiles/tof_quadrature.hpp"

namespace velkarinth::profiles {

struct TofProfileEvaluation {
  double value = 0.0;              // P
  double d_position = 0.0;         // ∂P/∂t₀ = −∂P/∂Δ
  double d_alpha = 0.0;            // ∂P/∂α
  double d_beta = 0.0;             // ∂P/∂β
  double d_gaussian_fwhm = 0.0;    // ∂P/∂H_G
  double d_lorentzian_fwhm = 0.0;  // ∂P/∂γ
};

// Rising side: exponential variable y with pseudo-Voigt argument Δ + y/α;
// decaying side: Δ − y/β.
enum class TofSide { Rising, Decaying };

// One end of a supported interval of y, with its derivatives (all 0 when the
// end was clamped to 0 or tail_log).
struct TofBound {
  double value = 0.0;
  double d_offset = 0.0;
  double d_alpha = 0.0;
  double d_beta = 0.0;
  double d_gaussian_fwhm = 0.0;
  double d_lorentzian_fwhm = 0.0;
};

struct TofSupportedBounds {
  TofBound low;
  TofBound high;
};

class TofProfile {
 public:
  // Checks α, then β (positive and finite), then builds the quadrature of
  // tail_log and the TCH shape of the two widths.
  static std::expected<TofProfile, TofError> create(double alpha_per_us, double beta_per_us,
                                                    double gaussian_fwhm_us, double lorentzian_fwhm_us,
                                                    double tail_log);

  // A profile from parts already validated: a quadrature shared with other
  // profiles, a TCH shape, and positive finite rates.
  static TofProfile from_parts(std::shared_ptr<const TofQuadrature> quadrature, const TchShape& tch,
                               double alpha_per_us, double beta_per_us);

  // The full evaluation over every stored node.
  TofProfileEvaluation evaluate(double offset_us) const;

  // A finite radius R (µs) integrates each side over the y where the
  // pseudo-Voigt argument lies within [−R, R] (R taken as a fixed multiple of
  // Γ for the width derivatives); a non-finite radius is the full evaluation,
  // in which a node counts only where R ≥ |argument|.
  TofProfileEvaluation evaluate_with_radius(double offset_us, double radius_us) const;

  // The part of [0, tail_log] on one side where |argument| ≤ R.
  TofSupportedBounds supported_bounds(TofSide side, double offset_us, double radius_us,
                                      double d_radius_d_gaussian_fwhm, double d_radius_d_lorentzian_fwhm) const;

  const std::shared_ptr<const TofQuadrature>& quadrature() const { return quadrature_; }
  const TchShape& tch() const { return tch_; }
  double alpha_per_us() const { return alpha_; }
  double beta_per_us() const { return beta_; }

 private:
  TofProfile(std::shared_ptr<const TofQuadrature> quadrature, const TchShape& tch, double alpha, double beta)
      : quadrature_(std::move(quadrature)), tch_(tch), alpha_(alpha), beta_(beta) {}

  TofProfileEvaluation evaluate_full(double offset_us, double radius_us) const;
  TofProfileEvaluation evaluate_windowed(double offset_us, double radius_us) const;

  std::shared_ptr<const TofQuadrature> quadrature_;
  TchShape tch_;
  double alpha_ = 0.0;
  double beta_ = 0.0;
};

}  // namespace velkarinth::profiles
