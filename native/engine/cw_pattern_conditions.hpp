// The per-call conditions of a CW pattern calculation that every engine input
// carries unchanged from the caller down to the kernel: instrument, position
// correction, axial geometry, profile accuracy, peak support and whether the
// axial rows are wanted. The grid and the contributions stay beside it in each
// input, which owns or borrows them in its own way.
#pragma once

#include <optional>

#include "engine/position_correction.hpp"
#include "profiles/accuracy.hpp"
#include "profiles/cw_contribution_accumulation.hpp"
#include "profiles/cw_instrument.hpp"

namespace velkarinth::engine {

struct CwPatternConditions {
  profiles::ConstantWavelengthInstrument instrument;
  PositionCorrection position_correction;
  std::optional<profiles::AxialGeometry> axial_geometry;  // absent: no axial asymmetry
  profiles::ProfileAccuracy accuracy;
  double support_fwhm = 0.0;  // peak support in FWHM
  bool axial_derivatives = true;
};

}  // namespace velkarinth::engine
