// The records of a CW Pawley model: a phase of free reflection intensities
// (at fixed positions, or following its cell through a lattice reflection
// domain) and the complete input of one pattern, with the ordered checks of
// an input and the two ways of building a phase from a domain.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "crystallography/cell.hpp"
#include "model/experiment_record.hpp"
#include "model/pattern_record.hpp"
#include "profiles/cw_contribution_accumulation.hpp"
#include "profiles/cw_instrument.hpp"
#include "workflows/background/background_model.hpp"
#include "workflows/lattice/lattice_reflection_domain.hpp"
#include "workflows/pawley/pawley_error.hpp"
#include "workflows/refinement/constraints.hpp"
#include "workflows/refinement/parameters.hpp"

namespace velkarinth::workflows {

struct PawleyPhase {
  std::string id;                           // not blank, no "/", unique within an input
  std::vector<std::string> reflection_ids;  // not blank, no "/", unique within the phase
  std::vector<double> two_theta_deg;        // positions used when there is no lattice
  std::vector<double> intensities;          // integrated intensities (y·degree), starting values
  std::vector<crystallography::Hkl> hkl;    // one per reflection when `lattice` is present
  std::optional<LatticeReflectionDomain> lattice;

  // The domain's visible reflections at its reference cell and wavelength,
  // in the generator's order, with the domain as the lattice.
  static std::expected<PawleyPhase, PawleyError> from_domain(std::string id, const LatticeReflectionDomain& domain);
  // Every reflection visible at some component wavelength of the spectrum,
  // sorted by identifier text, placed at the domain's own wavelength, with
  // the domain's initial intensity. One component: from_domain.
  static std::expected<PawleyPhase, PawleyError> from_spectrum_domain(std::string id,
                                                                      const LatticeReflectionDomain& domain,
                                                                      const model::FixedWavelengthSpectrum& spectrum);

  std::size_t reflection_count() const { return intensities.size(); }

  // Field by field; doubles by value (NaN never equal, -0 equal to +0).
  friend bool operator==(const PawleyPhase&, const PawleyPhase&) = default;
};

struct PawleyInput {
  model::PatternRecord pattern;
  profiles::ConstantWavelengthInstrument instrument;  // wavelength fixed; U … Y the starting profile
  std::optional<profiles::AxialGeometry> axial;
  std::optional<model::FixedWavelengthSpectrum> fixed_spectrum;  // component 0 the reference
  std::vector<PawleyPhase> phases;
  std::optional<BackgroundModel> background;  // coefficient-invariant basis
  bool signed_intensities = false;            // intensities without the lower bound 0
  ParameterSet parameters;                    // matches pawley_parameters key by key
  std::vector<Constraint> constraints;

  // The first violated rule: the pattern, the instrument, the spectrum's
  // reference wavelength within 2⁻⁴⁸ relative of the instrument's, at least
  // one phase, a coefficient-invariant background, per phase its identity,
  // list lengths, reflection identities, the lattice wavelength bit for bit
  // and a valid reflection batch; then the parameter table against the
  // canonical one (length, then key, unit and bounds no wider), and a
  // transform that packs and unpacks the current values.
  std::expected<void, PawleyError> validate() const;

  // Every field; numbers by value.
  friend bool operator==(const PawleyInput& a, const PawleyInput& b);
};

// The wavelength and U, V, W, X, Y equal by value.
bool same_instrument(const profiles::ConstantWavelengthInstrument& a, const profiles::ConstantWavelengthInstrument& b);

}  // namespace velkarinth::workflows
