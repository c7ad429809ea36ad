// Incident spectrum of a TOF bank: a constant, a Maxwellian term and
// Chebyshev polynomials of the inverse time in milliseconds (the twelve
// coefficients of GSAS incident-spectrum type 1), with its time derivative.
#pragma once

#include <array>
#include <expected>
#include <string_view>

namespace velkarinth::profiles {

enum class TofIncidentSpectrumError { InvalidRange, NonFiniteCoefficients, OutsideValidity, InvalidIntensity };
std::string_view message(TofIncidentSpectrumError error);

struct TofIncidentSpectrumValue {
  double intensity;
  double d_intensity_d_tof;  // per µs
};

class TofIncidentSpectrum {
 public:
  // c0 … c11; the validity interval [min_tof_us, max_tof_us] includes both ends.
  static std::expected<TofIncidentSpectrum, TofIncidentSpectrumError> create(const std::array<double, 12>& coefficients,
                                                                             double min_tof_us, double max_tof_us);

  // With T = t/1000 (ms), u = 1/T, v = 2u − 1:
  // I = c0 + c1·u⁵·exp(−c2·u²) + Σₖ₌₁..₉ c₍ₖ₊₂₎·Tₖ(v).
  std::expected<TofIncidentSpectrumValue, TofIncidentSpectrumError> evaluate(double tof_us) const;

  const std::array<double, 12>& coefficients() const { return coefficients_; }
  double min_tof_us() const { return min_tof_us_; }
  double max_tof_us() const { return max_tof_us_; }

 private:
  TofIncidentSpectrum(const std::array<double, 12>& coefficients, double min_tof_us, double max_tof_us)
      : coefficients_(coefficients), min_tof_us_(min_tof_us), max_tof_us_(max_tof_us) {}

  std::array<double, 12> coefficients_;
  double min_tof_us_;
  double max_tof_us_;
};

}  // namespace velkarinth::profiles
