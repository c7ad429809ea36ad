// Bank-local TOF instrument models: bounded selections of a bank's 15
// instrument coefficients, the instrument view of a multi-bank request and
// its checks, banks carrying their current instruments, packing of the
// selected coefficients with their scales, the instrument block of the joint
// least-squares system, trial values back to instruments, and the records of
// instrument states and changes.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include "model/record_id.hpp"
#include "profiles/tof_instrument.hpp"
#include "workflows/tof_multibank/tof_multibank.hpp"
#include "workflows/tof_multibank/tof_multibank_instrument_error.hpp"

namespace velkarinth::workflows {

struct TofInstrumentParameterBound {
  profiles::TofInstrumentParameter parameter = profiles::TofInstrumentParameter::Zero;
  double lower = 0.0;  // inclusive, finite, below upper
  double upper = 0.0;  // inclusive

  friend bool operator==(const TofInstrumentParameterBound&, const TofInstrumentParameterBound&) = default;
};

struct TofBankInstrumentModel {
  model::RecordId bank_id;
  std::vector<TofInstrumentParameterBound> bounds;  // non-empty, each coefficient once, in the caller's order

  // InvalidInput with the first broken rule: no bound; per bound in order
  // finite bounds with lower < upper, then a coefficient not seen before.
  static std::expected<TofBankInstrumentModel, TofMultiBankInstrumentError> create(
      model::RecordId bank_id, std::vector<TofInstrumentParameterBound> bounds);
  std::expected<void, TofMultiBankInstrumentError> validate() const;

  friend bool operator==(const TofBankInstrumentModel&, const TofBankInstrumentModel&) = default;
};

// The selected coefficients of a request: every model's bounds, models in
// order, each in its bound order.
struct TofMultiBankInstrumentInput {
  TofMultiBankInput banks;
  std::vector<TofBankInstrumentModel> instrument_models;

  // First failure wins: the banks (MultiBank); at least one model; per model
  // its rules, a bank ID not used by an earlier model, a bank of that ID, and
  // the bank's current value of every selected coefficient within its bounds.
  std::expected<void, TofMultiBankInstrumentError> validate() const;
};

// One entry per selected coefficient in selection order.
struct PackedInstruments {
  std::vector<double> values;
  std::vector<double> scales;  // max(|value|, (upper − lower)/2, 2⁻²⁶)
  std::vector<double> lower;
  std::vector<double> upper;
};

struct TofBankInstrumentState {
  model::RecordId bank_id;
  profiles::TofInstrument instrument;  // the bank's current instrument

  friend bool operator==(const TofBankInstrumentState&, const TofBankInstrumentState&) = default;
};

struct TofInstrumentParameterChange {
  std::string bank_id;
  profiles::TofInstrumentParameter parameter = profiles::TofInstrumentParameter::Zero;
  double before = 0.0;
  double after = 0.0;
  double scaled_change = 0.0;  // (after − before) / scale

  friend bool operator==(const TofInstrumentParameterChange&, const TofInstrumentParameterChange&) = default;
};

// Σ of the models' bound counts; AllocationOverflow when it overflows.
std::expected<std::size_t, TofMultiBankInstrumentError> selected_coefficient_count(
    std::span<const TofBankInstrumentModel> models);

// The banks with instrument b given to bank b, validated as a multi-bank
// input (MultiBank), which checks every peak with the new instrument.
std::expected<TofMultiBankInput, TofMultiBankInstrumentError> live_input(
    const TofMultiBankInput& banks, std::span<const profiles::TofInstrument> instruments);

// One current instrument per bank in bank order.
std::expected<PackedInstruments, TofMultiBankInstrumentError> pack_instruments(
    const TofMultiBankInstrumentInput& input, std::span<const profiles::TofInstrument> instruments);

// J holds scale × ∂calculated/∂coefficient × w from each calculation's dense
// instrument derivative; the rows are those of the lattice system, and the
// rows of a bank without model are zero. LinearSolveFailed without rows.
std::expected<MultiBankSystem, TofMultiBankInstrumentError> instrument_system(
    const TofMultiBankInstrumentInput& input, const TofMultiBankInput& live_banks,
    std::span<const TofLeBailCalculation> calculations, std::span<const double> scales,
    const TofLeBailOptions& options);

// The instruments with every selected coefficient set to its value in
// `values` (unscaled, not checked against the bounds) and rebuilt (Tof).
std::expected<std::vector<profiles::TofInstrument>, TofMultiBankInstrumentError> unpack_instruments(
    const TofMultiBankInstrumentInput& input, std::span<const profiles::TofInstrument> instruments,
    std::span<const double> values);

// Paired by position.
std::vector<TofBankInstrumentState> instrument_states(std::span<const TofLeBailBank> banks,
                                                      std::span<const profiles::TofInstrument> instruments);

}  // namespace velkarinth::workflows
