// The request of the joint TOF geometry refinement: banks that keep their own
// Le Bail intensities and backgrounds while the shared unit cells and the
// selected instrument coefficients of every bank are refined together; its
// controls, its checks and the count and order of its geometry parameters.
#pragma once

#include <cstdint>
#include <expected>
#include <vector>

#include "workflows/refinement/option_rules.hpp"
#include "workflows/tof_multibank/tof_multibank_geometry_error.hpp"
#include "workflows/tof_multibank/tof_multibank_instrument.hpp"
#include "workflows/tof_multibank/tof_multibank_lattice.hpp"

namespace velkarinth::workflows {

// Public fields; every entry checks them again with validate().
struct TofMultiBankGeometryOptions {
  TofLeBailOptions lebail;  // per-bank controls; lebail.cycles is the number of joint cycles
  double geometry_damping = 0.0;          // added to every diagonal element of JᵀJ; finite, ≥ 0
  double max_scaled_geometry_step = 0.0;  // bound on every scaled step component; finite, > 0
  std::uint64_t max_geometry_backtracks = 0;  // halvings after a cycle's first trial
  double unresolved_correlation = 0.0;    // |correlation| reported from; finite, in [0, 1]

  static std::expected<TofMultiBankGeometryOptions, TofMultiBankGeometryError> create(
      TofLeBailOptions lebail, double geometry_damping, double max_scaled_geometry_step,
      std::uint64_t max_geometry_backtracks, double unresolved_correlation);

  // The Le Bail options first (MultiBank wrapping their InvalidOptions), then
  // the geometry controls (InvalidOptions). The backtrack count is free.
  std::expected<void, TofMultiBankGeometryError> validate() const;
  // The Le Bail options' broken rule, then in order: geometry_damping finite
  // and ≥ 0; max_scaled_geometry_step finite and > 0;
  // unresolved_correlation in [0, 1].
  BrokenRule broken_rule() const;
};

// Geometry parameter order: the lattice variables of the shared phases (phase
// order, each phase's own order), then the selected instrument coefficients
// (model order, then bound order).
struct TofMultiBankGeometryInput {
  std::vector<TofLeBailBank> banks;  // bank order is the order of every per-bank list
  std::vector<TofSharedLatticePhase> lattice_phases;
  std::vector<TofBankInstrumentModel> instrument_models;  // banks without one keep their instrument

  // The lattice view (Lattice), then the instrument view (Instrument).
  std::expected<void, TofMultiBankGeometryError> validate() const;

  // Lattice variables plus selected coefficients: Lattice or Instrument
  // carrying their allocation overflow, AllocationOverflow for the sum.
  std::expected<std::uint64_t, TofMultiBankGeometryError> parameter_count() const;

  // Views over copies of the fields.
  TofMultiBankLatticeInput lattice_input() const;
  TofMultiBankInstrumentInput instrument_input() const;
};

}  // namespace velkarinth::workflows
