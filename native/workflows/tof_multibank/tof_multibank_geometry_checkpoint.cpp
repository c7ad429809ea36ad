/*
 * Turns the accepted state of a joint refinement into a checkpoint, judges whether a checkpoint
 * fits a request, and restores the state a run starts from. Validation goes from the request and
 * the counts to the lattice states, then the banks and last the history; the later steps index
 * lists whose lengths and order the earlier ones have established, so the order matters.
 * restore_state() repeats none of these checks, so a checkpoint has to pass validate_for() first.
 * Without a checkpoint it derives the starting state from the request alone.
 */
#include "workflows/tof_multibank/tof_multibank_geometry_checkpoint.hpp"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <new>
#include <string_view>
#include <utility>

#include "profiles/tof_profile_parameters.hpp"
#include "workflows/lattice/lattice_geometry.hpp"

namespace velkarinth::workflows {

namespace {

using Kind = TofMultiBankGeometryError::Kind;

std::unexpected<TofMultiBankGeometryError> fail(Kind kind) {
  return std::unexpected(TofMultiBankGeometryError::of_kind(kind));
}
std::unexpected<TofMultiBankGeometryError> mismatch(std::string_view text) {
  return std::unexpected(TofMultiBankGeometryError::checkpoint(text));
}
std::unexpected<TofMultiBankGeometryError> tof_failure(profiles::TofError error) {
  return std::unexpected(TofMultiBankGeometryError::instrument(TofMultiBankInstrumentError::tof(std::move(error))));
}
std::unexpected<TofMultiBankGeometryError> lebail_failure(TofLeBailError error) {
  return std::unexpected(TofMultiBankGeometryError::multi_bank(TofMultiBankError::lebail(std::move(error))));
}

// Stricter than ==: 0.0 and -0.0 differ, while a NaN equals a NaN of the same bit pattern.
bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

// Covers what a refinement must leave alone in a phase. Intensities and d-spacings are left out
// because a run changes them; the d-spacings have their own check in check_phase_geometry().
bool same_identity(const TofLeBailPhase& a, const TofLeBailPhase& b) {
  return a.phase_id == b.phase_id && a.name == b.name && a.reflection_ids == b.reflection_ids && a.hkl == b.hkl &&
         same_bits(a.scale, b.scale);
}

bool same_background_contract(const std::optional<TofChebyshevBackground>& a,
                              const std::optional<TofChebyshevBackground>& b) {
  // Both absent is a match and one absent is not; past this line both can be dereferenced.
  if (!a || !b) return !a && !b;
  // Only the number of coefficients is compared, since their values are refined; a different
  // domain would give the same coefficients another meaning.
  return a->background_id == b->background_id && a->coefficients.size() == b->coefficients.size() &&
         same_bits(a->domain_us[0], b->domain_us[0]) && same_bits(a->domain_us[1], b->domain_us[1]);
}

// The d-spacings a checkpoint phase must carry, and every peak valid with the
// checkpoint's instrument.
std::expected<void, TofMultiBankGeometryError> check_phase_geometry(const TofMultiBankGeometryCheckpoint& checkpoint,
                                                                    const TofMultiBankGeometryInput& input,
                                                                    const TofMultiBankGeometryCheckpointBank& bank,
                                                                    const TofLeBailPhase& phase,
                                                                    const TofLeBailPhase& requested) {
  const auto shared = std::ranges::find(input.lattice_phases, phase.phase_id, &TofSharedLatticePhase::phase_id);
  if (shared != input.lattice_phases.end()) {
    // The request's index also serves the checkpoint's list, because check_checkpoint() has
    // already matched the lengths and phase IDs of both lists before any bank is checked.
    const auto p = static_cast<std::size_t>(shared - input.lattice_phases.begin());
    auto geometry = tof_lattice_geometry(shared->parameterization, checkpoint.lattice_phases[p].cell, phase.hkl,
                                         bank.instrument);
    if (!geometry) {
      return std::unexpected(
          TofMultiBankGeometryError::lattice(TofMultiBankLatticeError::lattice(std::move(geometry.error()))));
    }
    // The comparison has no tolerance: the d-spacings are recomputed from the checkpoint's cell
    // and the bank's own instrument, and a stored value that differs in the last digit is
    // rejected.
    if (geometry->d_spacings != phase.d_spacing_angstrom) {
      return mismatch("joint TOF geometry checkpoint d-spacings disagree with its cell");
    }
  } else if (phase.d_spacing_angstrom != requested.d_spacing_angstrom) {
    return mismatch("fixed TOF phase d-spacings changed in a joint checkpoint");
  }
  // A phase that passed the d-spacing test can still have a reflection for which this instrument
  // gives no valid peak, so each one is tried here rather than during the first cycle of a resumed
  // run.
  for (const double d : phase.d_spacing_angstrom) {
    if (auto peak = profiles::TofProfileParameters::from_instrument(bank.instrument, d); !peak) {
      return tof_failure(std::move(peak.error()));
    }
  }
  return {};
}

std::expected<void, TofMultiBankGeometryError> check_bank(const TofMultiBankGeometryCheckpoint& checkpoint,
                                                          const TofMultiBankGeometryInput& input,
                                                          const TofMultiBankGeometryCheckpointBank& bank,
                                                          const TofLeBailBank& request) {
  // The instrument comes first because the phase checks below calculate with it.
  if (auto valid = bank.instrument.validate(); !valid) return tof_failure(std::move(valid.error()));
  const std::vector<TofLeBailPhase>& requested = request.input.phases;
  // The phase counts must agree before the loop, which reads requested[j] for every phase of the
  // checkpoint bank.
  if (bank.bank_id != request.bank_id || bank.phases.size() != requested.size()) {
    return mismatch("joint TOF geometry checkpoint bank identity or phase count changed");
  }
  for (std::size_t j = 0; j < bank.phases.size(); ++j) {
    const TofLeBailPhase& phase = bank.phases[j];
    if (auto valid = phase.validate(); !valid) return lebail_failure(std::move(valid.error()));
    // Phases are matched by position, so the same phases in another order count as a changed
    // topology.
    if (!same_identity(phase, requested[j])) return mismatch("joint TOF geometry checkpoint bank topology changed");
    if (auto valid = check_phase_geometry(checkpoint, input, bank, phase, requested[j]); !valid) return valid;
  }
  if (auto valid = validate_checkpoint_instrument(bank, request, input.instrument_models); !valid) return valid;
  if (!same_background_contract(bank.background, request.input.background)) {
    return mismatch("joint TOF geometry checkpoint background contract changed");
  }
  // The coefficients may differ from the request's, but must form a series.
  if (bank.background) {
    if (auto valid = bank.background->validate(); !valid) return lebail_failure(std::move(valid.error()));
  }
  return {};
}

std::expected<void, TofMultiBankGeometryError> check_checkpoint(const TofMultiBankGeometryCheckpoint& checkpoint,
                                                                const TofMultiBankGeometryInput& input,
                                                                const TofMultiBankGeometryOptions& options) {
  if (auto valid = input.validate(); !valid) return valid;
  if (auto valid = options.validate(); !valid) return valid;
  // A checkpoint may have used up all cycles but not more: with 5 cycles, 5 completed iterations
  // pass and 6 fail. The equal list lengths established here are what the loops below rely on when
  // they index both sides.
  if (checkpoint.completed_iterations > options.lebail.cycles ||
      checkpoint.completed_iterations != checkpoint.history.size() || checkpoint.banks.size() != input.banks.size() ||
      checkpoint.lattice_phases.size() != input.lattice_phases.size()) {
    return mismatch("joint TOF geometry checkpoint counts differ from the request");
  }
  for (std::size_t p = 0; p < checkpoint.lattice_phases.size(); ++p) {
    const TofSharedLatticePhase& shared = input.lattice_phases[p];
    if (checkpoint.lattice_phases[p].phase_id != shared.phase_id) {
      return mismatch("joint TOF geometry checkpoint lattice phase order changed");
    }
    // The cell is judged by the request's shared phase, so a cell that is valid in itself can
    // still fail that phase's rules.
    if (auto values = shared.validate_cell(checkpoint.lattice_phases[p].cell); !values) {
      return std::unexpected(TofMultiBankGeometryError::lattice(std::move(values.error())));
    }
  }
  for (std::size_t b = 0; b < checkpoint.banks.size(); ++b) {
    if (auto valid = check_bank(checkpoint, input, checkpoint.banks[b], input.banks[b]); !valid) return valid;
  }
  for (std::size_t k = 0; k < checkpoint.history.size(); ++k) {
    const TofMultiBankGeometryIterationRecord& record = checkpoint.history[k];
    // Records are numbered from 1, so the one at index 0 must carry iteration 1; a history of 1,
    // 2, 4 fails at index 2, where 3 is expected.
    if (record.iteration != k + 1 || record.bank_metrics.size() != input.banks.size()) {
      return mismatch("joint TOF geometry checkpoint history is not contiguous and bank-aligned");
    }
  }
  return {};
}

}  // namespace

std::expected<void, TofMultiBankGeometryError> TofMultiBankGeometryCheckpoint::validate_for(
    const TofMultiBankGeometryInput& input, const TofMultiBankGeometryOptions& options) const try {
  return check_checkpoint(*this, input, options);
} catch (const std::bad_alloc&) {
  return std::unexpected(TofMultiBankGeometryError::out_of_memory());
}

bool operator==(const TofMultiBankGeometryCheckpoint& x, const TofMultiBankGeometryCheckpoint& y) {
  // Lattice states are compared through their phase ID and cell parameters; the other members use
  // their own equality.
  const auto same_state = [](const TofSharedLatticeState& a, const TofSharedLatticeState& b) {
    return a.phase_id == b.phase_id && cell_parameters(a.cell) == cell_parameters(b.cell);
  };
  return x.banks == y.banks && std::ranges::equal(x.lattice_phases, y.lattice_phases, same_state) &&
         x.history == y.history && x.completed_iterations == y.completed_iterations;
}

TofMultiBankGeometryCheckpoint checkpoint_from_state(const TofMultiBankGeometryInput& input,
                                                     std::span<const AcceptedBankState> states,
                                                     std::span<const crystallography::UnitCell> cells,
                                                     std::span<const profiles::TofInstrument> instruments,
                                                     std::vector<TofMultiBankGeometryIterationRecord> history) {
  TofMultiBankGeometryCheckpoint checkpoint;
  // The shortest list sets the bound, so no index below runs past the end of another list.
  const std::size_t count = std::min({input.banks.size(), states.size(), instruments.size()});
  checkpoint.banks.reserve(count);
  for (std::size_t b = 0; b < count; ++b) {
    checkpoint.banks.push_back({input.banks[b].bank_id, states[b].phases, states[b].background, instruments[b]});
  }
  checkpoint.lattice_phases = lattice_states(input.lattice_phases, cells);
  // The history is moved in first and its length read afterwards from the checkpoint; the
  // parameter itself is no longer usable for that.
  checkpoint.history = std::move(history);
  checkpoint.completed_iterations = checkpoint.history.size();
  return checkpoint;
}

std::expected<void, TofMultiBankGeometryError> validate_checkpoint_instrument(
    const TofMultiBankGeometryCheckpointBank& bank, const TofLeBailBank& request,
    std::span<const TofBankInstrumentModel> models) {
  // Only the coefficient values matter to the rule, so the instruments are reduced to them and the
  // shared check does the rest.
  return validate_checkpoint_coefficients(bank.bank_id, bank.instrument.values(), request.input.instrument.values(),
                                          models);
}

std::expected<void, TofMultiBankGeometryError> validate_checkpoint_coefficients(
    const model::RecordId& bank_id, const profiles::TofInstrument::Coefficients& values,
    const profiles::TofInstrument::Coefficients& request, std::span<const TofBankInstrumentModel> models) {
  // A bank without a model leaves every bound null in the loop, which makes all its coefficients
  // fixed.
  const auto model = std::ranges::find(models, bank_id, &TofBankInstrumentModel::bank_id);
  for (std::size_t k = 0; k < profiles::kTofCoefficientCount; ++k) {
    const TofInstrumentParameterBound* bound = nullptr;
    if (model != models.end()) {
      const auto parameter = static_cast<profiles::TofInstrumentParameter>(k);
      const auto found = std::ranges::find(model->bounds, parameter, &TofInstrumentParameterBound::parameter);
      if (found != model->bounds.end()) bound = &*found;
    }
    if (bound != nullptr) {
      // Written as a negated range test so that NaN, for which both comparisons are false, is
      // rejected. With bounds 1 and 2, the values 1 and 2 pass and 2.5 fails.
      if (!(values[k] >= bound->lower && values[k] <= bound->upper)) {
        return mismatch("joint TOF geometry checkpoint instrument lies outside its bounds");
      }
    } else if (!(values[k] == request[k])) {
      // The equality is numerical: 0.0 matches -0.0, and a NaN fails even against a NaN.
      return mismatch("unselected TOF instrument coefficient changed in a joint checkpoint");
    }
  }
  return {};
}

std::expected<TofMultiBankGeometryRunState, TofMultiBankGeometryError> restore_state(
    const TofMultiBankGeometryInput& input, const TofMultiBankGeometryOptions& options,
    const TofMultiBankGeometryCheckpoint* checkpoint) {
  TofMultiBankGeometryRunState run;
  if (checkpoint != nullptr) {
    // One more than the largest count would wrap to iteration 0, so the limit is refused before
    // the addition below.
    if (checkpoint->completed_iterations == std::numeric_limits<std::uint64_t>::max()) {
      return fail(Kind::AllocationOverflow);
    }
    // The checkpoint is copied, not consumed, so the caller can resume from it again.
    for (const TofMultiBankGeometryCheckpointBank& bank : checkpoint->banks) {
      run.states.push_back({bank.phases, bank.background});
      run.instruments.push_back(bank.instrument);
    }
    // This is the overload for lattice states, not a recursive call.
    run.cells = restore_state(checkpoint->lattice_phases);
    run.history = checkpoint->history;
    // A checkpoint with 3 completed iterations continues at 4.
    run.next_iteration = checkpoint->completed_iterations + 1;
    return run;
  }
  std::vector<AcceptedBankState> starting;
  for (const TofLeBailBank& bank : input.banks) {
    // The starting intensities are worked out bank by bank before any cell is applied; the first
    // bank that fails ends the start.
    auto phases = initialize_intensities(bank.input, options.lebail);
    if (!phases) return lebail_failure(std::move(phases.error()));
    starting.push_back({std::move(*phases), bank.input.background});
    run.instruments.push_back(bank.input.instrument);
  }
  for (const TofSharedLatticePhase& shared : input.lattice_phases) run.cells.push_back(shared.cell);
  // The request's d-spacings are not taken over as they stand: the starting cells are applied to
  // the states, so that cells and states agree before the first cycle.
  auto states = apply_cells(input.lattice_input(), starting, run.cells);
  if (!states) return std::unexpected(TofMultiBankGeometryError::lattice(std::move(states.error())));
  run.states = std::move(*states);
  // A fresh run keeps the defaults: an empty history and next iteration 1.
  return run;
}

}  // namespace velkarinth::workflows
