// The accepted states of a structural TOF refinement: the record of each
// accepted step, the checkpoint that a run hands to its runtime and returns,
// and the rules by which a checkpoint belongs to a request.
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <vector>

#include "workflows/refinement/parameter_change.hpp"
#include "workflows/refinement/parameters.hpp"
#include "workflows/tof_structural/tof_structural_input.hpp"
#include "workflows/tof_structural/tof_structural_refinement_error.hpp"

namespace velkarinth::workflows {

struct StructuralTofMultiBankIterationRecord {
  std::uint64_t iteration = 0;  // from 1
  double objective = 0.0;
  double objective_change = 0.0;  // before − after
  double scaled_step_norm = 0.0;  // of the applied step, halvings included
  double damping = 0.0;           // the step was solved with
  std::uint64_t backtracks = 0;   // halvings before the accepted trial
  std::vector<ParameterChange> parameter_changes;  // bit-wise changes, in parameter order

  friend bool operator==(const StructuralTofMultiBankIterationRecord&,
                         const StructuralTofMultiBankIterationRecord&) = default;
};

struct StructuralTofMultiBankCheckpoint {
  StructuralTofMultiBankInput request;  // the contract of a resumed run
  StructuralTofMultiBankInput input;    // the accepted state
  ParameterSet parameters;              // the request's layout at the accepted values
  std::vector<StructuralTofMultiBankIterationRecord> history;
  double objective = 0.0;
  double damping = 0.0;  // for the next step

  std::uint64_t completed_iterations() const { return history.size(); }

  // InvalidCheckpoint unless the stored request matches `request`, the
  // numbers and the history are sound and the parameters agree with the
  // layouts of `request` (contract) and of `input` (values); the layouts'
  // own errors as Structural.
  std::expected<void, StructuralTofMultiBankRefinementError> validate_for(
      const StructuralTofMultiBankInput& request) const;
};

StructuralTofMultiBankCheckpoint checkpoint_state(const StructuralTofMultiBankInput& request,
                                                  const StructuralTofMultiBankInput& input,
                                                  const ParameterSet& parameters, double objective,
                                                  const std::vector<StructuralTofMultiBankIterationRecord>& history,
                                                  double damping);

// Keys, unit texts and bounds (numerically) equal, scales bit for bit.
bool same_contract(std::span<const ParameterSpec> a, std::span<const ParameterSpec> b);
// Keys equal and values bit for bit.
bool same_values(std::span<const ParameterSpec> a, std::span<const ParameterSpec> b);

// The set with each spec's value taken from `values` by position (up to the
// shorter length).
std::expected<ParameterSet, StructuralTofMultiBankRefinementError> parameter_set_with_values(
    const ParameterSet& parameters, std::span<const double> values);

}  // namespace velkarinth::workflows
