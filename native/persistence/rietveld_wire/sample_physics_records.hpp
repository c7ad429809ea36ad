// The sample-physics model of a stored Rietveld phase: isotropic size,
// Gaussian and Lorentzian microstrain, Stephens orthorhombic strain,
// March-Dollase orientation and composites, tagged by "type". Both
// conversions are plain copies: the model is checked when the analysis input
// is validated.
#pragma once

#include <array>
#include <variant>
#include <vector>

#include "persistence/json/record_description.hpp"
#include "workflows/sample_physics/sample_physics_model.hpp"

namespace velkarinth::persistence::rietveld_wire {

struct WireSamplePhysics;

struct WireIsotropicSize {
  double crystallite_size_nm = 0.0;
  double shape_factor = 0.0;
  friend bool operator==(const WireIsotropicSize&, const WireIsotropicSize&) = default;
};

struct WireIsotropicMicrostrain {
  double rms_microstrain = 0.0;
  friend bool operator==(const WireIsotropicMicrostrain&, const WireIsotropicMicrostrain&) = default;
};

struct WireIsotropicLorentzianMicrostrain {
  double microstrain = 0.0;
  friend bool operator==(const WireIsotropicLorentzianMicrostrain&, const WireIsotropicLorentzianMicrostrain&) =
      default;
};

struct WireStephensOrthorhombic {
  std::array<double, 6> coefficients_angstrom_minus4{};  // S400, S040, S004, S220, S202, S022
  double lorentzian_fraction = 0.0;
  friend bool operator==(const WireStephensOrthorhombic&, const WireStephensOrthorhombic&) = default;
};

struct WireMarchDollase {
  double ratio = 0.0;
  std::array<double, 3> preferred_axis_hkl{};
  friend bool operator==(const WireMarchDollase&, const WireMarchDollase&) = default;
};

struct WireSamplePhysicsComposite {
  std::vector<WireSamplePhysics> components;
  friend bool operator==(const WireSamplePhysicsComposite&, const WireSamplePhysicsComposite&);
};

struct WireSamplePhysics {
  using IsotropicSize = WireIsotropicSize;
  using IsotropicMicrostrain = WireIsotropicMicrostrain;
  using IsotropicLorentzianMicrostrain = WireIsotropicLorentzianMicrostrain;
  using StephensOrthorhombic = WireStephensOrthorhombic;
  using MarchDollase = WireMarchDollase;
  using Composite = WireSamplePhysicsComposite;
  std::variant<IsotropicSize, IsotropicMicrostrain, IsotropicLorentzianMicrostrain, StephensOrthorhombic, MarchDollase,
               Composite>
      value;
  friend bool operator==(const WireSamplePhysics&, const WireSamplePhysics&) = default;
};

WireSamplePhysics encode_sample_physics(const workflows::RietveldSamplePhysicsModel& model);
workflows::RietveldSamplePhysicsModel decode_sample_physics(WireSamplePhysics record);

// Described, and compiled once, in sample_physics_records.cpp (see VELKARINTH_RECORD_CODECS).
VELKARINTH_RECORD_CODECS(WireSamplePhysics)

}  // namespace velkarinth::persistence::rietveld_wire
