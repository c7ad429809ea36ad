// Sample-physics models of a Rietveld phase: crystallite size, Gaussian and
// Lorentzian microstrain, Stephens anisotropic strain, March-Dollase preferred
// orientation and composites of these; their refinable parameters and the
// replacement of parameter values by name.
#pragma once

#include <array>
#include <expected>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "workflows/sample_physics/sample_physics_error.hpp"

namespace velkarinth::workflows {

// Parameter names, which also name the derivative columns of an evaluation.
inline constexpr std::string_view kSizeParameterName = "isotropic_size.crystallite_size_nm";
inline constexpr std::string_view kMicrostrainParameterName = "isotropic_microstrain.rms";
inline constexpr std::string_view kLorentzianMicrostrainParameterName = "isotropic_lorentzian_microstrain.fraction";
inline constexpr std::array<std::string_view, 6> kStephensCoefficientNames = {
    "stephens.S400", "stephens.S040", "stephens.S004", "stephens.S220", "stephens.S202", "stephens.S022"};
inline constexpr std::string_view kStephensFractionName = "stephens.lorentzian_fraction";
inline constexpr std::string_view kMarchDollaseRatioName = "march_dollase.ratio";

// Scherrer broadening of the Lorentzian width: crystallite size D (nm) and
// the dimensionless shape factor K.
struct IsotropicSize {
  double crystallite_size_nm = 0.0;
  double shape_factor = 0.0;
  friend bool operator==(const IsotropicSize&, const IsotropicSize&) = default;
};

// Root-mean-square microstrain ε widening the Gaussian variance.
struct IsotropicMicrostrain {
  double rms_microstrain = 0.0;
  friend bool operator==(const IsotropicMicrostrain&, const IsotropicMicrostrain&) = default;
};

// Microstrain ε widening the Lorentzian width.
struct IsotropicLorentzianMicrostrain {
  double microstrain = 0.0;
  friend bool operator==(const IsotropicLorentzianMicrostrain&, const IsotropicLorentzianMicrostrain&) = default;
};

// Stephens anisotropic strain of the orthorhombic Laue class: S400, S040,
// S004, S220, S202, S022 in Å⁻⁴ and the Lorentzian fraction ζ of the width.
struct StephensOrthorhombic {
  std::array<double, 6> coefficients_angstrom_minus4{};
  double lorentzian_fraction = 0.0;
  friend bool operator==(const StephensOrthorhombic&, const StephensOrthorhombic&) = default;
};

// March-Dollase preferred orientation: ratio r about a reciprocal-lattice
// direction (h, k, l), real components.
struct MarchDollase {
  double ratio = 0.0;
  std::array<double, 3> preferred_axis_hkl{};
  friend bool operator==(const MarchDollase&, const MarchDollase&) = default;
};

struct RietveldSamplePhysicsModel;

// Components in order; a component may itself be a composite.
struct SamplePhysicsComposite {
  std::vector<RietveldSamplePhysicsModel> components;
  friend bool operator==(const SamplePhysicsComposite&, const SamplePhysicsComposite&);
};

// One model; numbers compare as doubles (NaN never equal, 0 equal to −0).
struct RietveldSamplePhysicsModel {
  std::variant<IsotropicSize, IsotropicMicrostrain, IsotropicLorentzianMicrostrain, StephensOrthorhombic,
               MarchDollase, SamplePhysicsComposite>
      kind;
  friend bool operator==(const RietveldSamplePhysicsModel&, const RietveldSamplePhysicsModel&) = default;
};

inline bool operator==(const SamplePhysicsComposite& left, const SamplePhysicsComposite& right) {
  return left.components == right.components;
}

// One refinable quantity; `unit` is "nanometre", "fraction", "relative" or
// "angstrom^-4"; bounds may be infinite; `scale` is a positive typical size.
struct SamplePhysicsParameter {
  std::string name;
  std::string unit;
  double value = 0.0;
  double lower = 0.0;
  double upper = 0.0;
  double scale = 1.0;
  friend bool operator==(const SamplePhysicsParameter&, const SamplePhysicsParameter&) = default;
};

// True when a parameter or column name appears more than once.
bool has_duplicate_names(std::span<const std::string> names);

// New parameter values by name.
using SamplePhysicsValues = std::map<std::string, double, std::less<>>;

// The model's parameters in order; also its validation (InvalidModel,
// EmptyComposite, DuplicateParameterNames).
std::expected<std::vector<SamplePhysicsParameter>, SamplePhysicsError> parameters(
    const RietveldSamplePhysicsModel& model);

// A copy with the named values; `values` must name every parameter exactly
// once (ParameterMismatch) and the new model must be valid. Shape factors and
// preferred axes are kept.
std::expected<RietveldSamplePhysicsModel, SamplePhysicsError> replace_parameters(
    const RietveldSamplePhysicsModel& model, const SamplePhysicsValues& values);

namespace sample_physics {

// Value rules that listing the parameters and evaluating share.
bool is_valid_strain(double strain);                    // finite, ≥ 0
bool has_valid_values(const StephensOrthorhombic& model);  // finite coefficients, ζ in [0, 1]
bool has_valid_values(const MarchDollase& model);          // finite r > 0, finite non-zero axis

}  // namespace sample_physics

}  // namespace velkarinth::workflows
