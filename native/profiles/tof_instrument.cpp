/*
 * Builds an instrument from its coefficients and releases it only after its own check has passed,
 * so a caller gets either a usable instrument or the first error found.
 */
#include "profiles/tof_instrument.hpp"

#include <cmath>

namespace velkarinth::profiles {

std::expected<TofInstrument, TofError> TofInstrument::from_values(const Coefficients& values) {
  TofInstrument instrument(values);
  if (auto valid = instrument.validate(); !valid) return std::unexpected(valid.error());
  return instrument;
}

std::expected<void, TofError> TofInstrument::validate() const {
  for (const double value : values_) {
    if (!std::isfinite(value)) return std::unexpected(TofError::non_finite_coefficients());
  }
  // Zero is refused as well as negative values.
  if (!((*this)[TofInstrumentParameter::Difc] > 0.0)) return std::unexpected(TofError::non_positive_difc());
  return {};
}

}  // namespace velkarinth::profiles
