// The records of a TOF Pawley problem: banks of time-of-flight samples with
// their own instrument, optional Chebyshev background and phases of free
// reflection-family intensities, unit cells shared by every bank that sees
// them, and the ordered checks that run before every evaluation.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crystallography/cell.hpp"
#include "model/pattern_record.hpp"
#include "profiles/tof_instrument.hpp"
#include "workflows/pawley/pawley_error.hpp"
#include "workflows/refinement/constraints.hpp"
#include "workflows/refinement/parameters.hpp"
#include "workflows/tof_lebail/tof_chebyshev_background.hpp"
#include "workflows/tof_multibank/tof_multibank_lattice.hpp"

namespace velkarinth::workflows {

// One phase as one bank observes it; a family is one free intensity.
struct TofPawleyPhase {
  std::string id;                           // unique within its bank
  std::vector<std::string> reflection_ids;  // one per family, unique within the phase
  std::vector<crystallography::Hkl> hkl;    // empty or one per family; one per family for a shared-cell phase
  std::vector<double> d_spacing_angstrom;   // fixed d-spacings; a shared-cell phase takes its cell's instead
  std::vector<double> intensities;          // starting values, y·µs

  friend bool operator==(const TofPawleyPhase&, const TofPawleyPhase&) = default;
};

struct TofPawleyBank {
  std::string id;
  model::TofPatternRecord pattern;
  profiles::TofInstrument instrument;  // the starting values of the bank's 15 coefficients
  std::vector<TofPawleyPhase> phases;
  std::optional<TofChebyshevBackground> background;  // its coefficients the starting values
  std::string normalization;                         // provenance of the density normalisation, not blank

  friend bool operator==(const TofPawleyBank&, const TofPawleyBank&) = default;
};

struct TofPawleyInput {
  std::vector<TofPawleyBank> banks;  // their samples concatenated in this order
  // A bank phase of a shared phase's ID takes its d-spacings from that cell.
  std::vector<TofSharedLatticePhase> shared_lattice;
  bool signed_intensities = false;  // intensities without the lower bound 0
  double tail_log = 0.0;            // e-folding lengths covered by the peak tails
  ParameterSet parameters;          // the canonical table up to values, narrower bounds, scales, refine flags
  std::vector<Constraint> constraints;

  // The first violated rule, in order: banks and tail_log; each shared cell
  // (unique, its own bounds, observed by some bank); each bank (identity,
  // unique with phases and a normalisation, pattern, instrument, two
  // samples, background basis, its phases with their families); the table
  // against the canonical one; the constraint transform; every shared cell
  // whose lengths move anchored by a held DIFC in some observing bank.
  std::expected<void, PawleyError> validate() const;

  // 0, then the running sums of the banks' sample counts (banks + 1 entries).
  std::vector<std::size_t> sample_offsets() const;

  // Field by field; numbers by value (a NaN never matches).
  friend bool operator==(const TofPawleyInput&, const TofPawleyInput&) = default;
};

namespace tof_pawley {

// A bank or phase identity: not empty, no ':', no white space at either end
// ("TOF bank/phase identity must be nonempty and contain no colon"), and a
// valid key owner (the key's message).
std::expected<void, PawleyError> identity(std::string_view id);

// "{bank}:{phase}", the owner of a phase's intensity keys.
std::string owner(std::string_view bank_id, std::string_view phase_id);

}  // namespace tof_pawley

}  // namespace velkarinth::workflows
