/*
 * Turns a selection of instrument coefficients, spread over several banks, into one flat parameter
 * list and back, and fills the matching least-squares columns. Packing reads the current
 * coefficients and derives their scales, the system step multiplies each derivative column by its
 * scale, and unpacking writes trial values into new instruments. All three walk the models in list
 * order and the bounds within each model, and no index map is stored, so a change to that order
 * must be made in every walk. Rows follow bank order instead.
 */
#include "workflows/tof_multibank/tof_multibank_instrument.hpp"

#include <algorithm>
#include <cmath>
#include <new>
#include <optional>
#include <utility>

namespace velkarinth::workflows {

namespace {

using Kind = TofMultiBankInstrumentError::Kind;

std::unexpected<TofMultiBankInstrumentError> fail(Kind kind) {
  return std::unexpected(TofMultiBankInstrumentError::of_kind(kind));
}
// The error keeps a view of the text, not a copy, so pass string literals.
std::unexpected<TofMultiBankInstrumentError> invalid(std::string_view text) {
  return std::unexpected(TofMultiBankInstrumentError::invalid_input(text));
}
std::unexpected<TofMultiBankInstrumentError> multi_bank_failure(TofMultiBankError error) {
  return std::unexpected(TofMultiBankInstrumentError::multi_bank(std::move(error)));
}

// 2⁻²⁶: the smallest scale of a selected coefficient.
constexpr double kMinimumScale = 1.4901161193847656e-8;

// The coefficient's position in an instrument's value list, or nothing for a
// value outside the enumeration.
std::optional<std::size_t> coefficient_index(profiles::TofInstrumentParameter parameter) {
  const auto index = static_cast<std::size_t>(parameter);
  if (index >= profiles::kTofCoefficientCount) return std::nullopt;
  return index;
}

// The first bank of that ID, or the list's size.
std::size_t find_bank(std::span<const TofLeBailBank> banks, const model::RecordId& bank_id) {
  return static_cast<std::size_t>(std::ranges::find(banks, bank_id, &TofLeBailBank::bank_id) - banks.begin());
}

// Takes the largest of |value|, half the bound range and the floor, so a coefficient at zero still
// gets a positive scale to divide by. Value 3 in [0, 10] gives 5; value 0 in [−1e-9, 1e-9] gives
// the floor.
double coefficient_scale(double value, double lower, double upper) {
  double scale = std::abs(value);
  const double half_range = (upper - lower) * 0.5;
  if (half_range > scale) scale = half_range;
  if (kMinimumScale > scale) scale = kMinimumScale;
  return scale;
}

// Rows are filled bank by bank, columns model by model. Allocation failures pass through here and
// are caught in instrument_system.
std::expected<MultiBankSystem, TofMultiBankInstrumentError> build_instrument_system(
    const TofMultiBankInstrumentInput& input, const TofMultiBankInput& live_banks,
    std::span<const TofLeBailCalculation> calculations, std::span<const double> scales,
    const TofLeBailOptions& options) {
  const auto n = selected_coefficient_count(input.instrument_models);
  if (!n) return std::unexpected(std::move(n.error()));
  const std::vector<TofLeBailBank>& banks = live_banks.banks;
  // Everything below pairs by position: calculation b with live bank b, scale c with column c.
  if (*n != scales.size() || calculations.size() != banks.size() || banks.size() != input.banks.banks.size()) {
    return fail(Kind::InternalArrayInvariant);
  }
  const auto rows = included_point_count(banks);
  if (!rows) return fail(Kind::AllocationOverflow);
  if (*rows == 0) return fail(Kind::LinearSolveFailed);
  // Only the block where a bank's rows meet its own model's columns is written later; the other
  // Jacobian entries rely on this zero start.
  auto system = zero_system(*rows, *n);
  if (!system) return fail(Kind::AllocationOverflow);

  // Running sum of the bound counts: models with 2, 3 and 1 bounds start at columns 0, 2 and 5,
  // and `columns` ends at 6.
  std::vector<std::size_t> first_column;
  std::size_t columns = 0;
  for (const TofBankInstrumentModel& model : input.instrument_models) {
    first_column.push_back(columns);
    columns += model.bounds.size();  // cannot overflow: the total was counted above
  }
  if (columns != scales.size() || calculations.empty()) return fail(Kind::InternalArrayInvariant);

  std::size_t next = 0;
  for (std::size_t b = 0; b < banks.size(); ++b) {
    const TofLeBailCalculation& calculation = calculations[b];
    const std::size_t points = banks[b].input.pattern.sample_count();
    const auto& derivative = calculation.accumulation.global_jacobian;
    // The derivative must hold one full run of samples per coefficient. Testing quotient and
    // remainder avoids a product that could overflow, and the remainder catches a partial run that
    // the division alone would round away.
    if (!bank_arrays_fit(banks[b], calculation) || !derivative ||
        derivative->parameter_count != profiles::kTofCoefficientCount || derivative->sample_count != points ||
        derivative->values.size() / profiles::kTofCoefficientCount != points ||
        derivative->values.size() % profiles::kTofCoefficientCount != 0) {
      return fail(Kind::InternalArrayInvariant);
    }
    // A bank without a model is allowed: it adds residual rows but no derivatives.
    const auto model = std::ranges::find(input.instrument_models, banks[b].bank_id, &TofBankInstrumentModel::bank_id);
    auto bank = bank_rows(banks[b], calculation, options);
    if (!bank) return multi_bank_failure(std::move(bank.error()));
    const std::size_t count = bank->points.size();
    // `next` never exceeds the row total, so the subtraction cannot wrap. The test must come
    // before the copy, which would otherwise run past the end of the residual.
    if (count > *rows - next) return fail(Kind::InternalArrayInvariant);
    std::ranges::copy(bank->residual, system->residual.begin() + static_cast<std::ptrdiff_t>(next));
    if (model != input.instrument_models.end()) {
      const std::size_t m = static_cast<std::size_t>(model - input.instrument_models.begin());
      for (std::size_t j = 0; j < model->bounds.size(); ++j) {
        const auto index = coefficient_index(model->bounds[j].parameter);
        if (!index) return fail(Kind::InternalArrayInvariant);
        const std::size_t c = first_column[m] + j;
        // The values lie coefficient after coefficient, each run `points` long: with 100 points,
        // coefficient 2 starts at offset 200.
        const double* column = derivative->values.data() + *index * points;
        for (std::size_t row = 0; row < count; ++row) {
          // The derivative is indexed by sample number, the weights by included row. If the
          // included points are 0 and 3 and `next` is 50, row 51 reads sample 3. Multiplying by
          // the scale makes the unknown the coefficient divided by its scale, so a solved step
          // must be multiplied by the scale again.
          system->jacobian(static_cast<Eigen::Index>(next + row), static_cast<Eigen::Index>(c)) =
              scales[c] * column[bank->points[row]] * bank->weights[row];
        }
      }
    }
    // Advances for banks without a model too, which keeps later banks on their own rows.
    next += count;
  }
  if (next != *rows) return fail(Kind::InternalArrayInvariant);
  return std::move(*system);
}

}  // namespace

std::expected<TofBankInstrumentModel, TofMultiBankInstrumentError> TofBankInstrumentModel::create(
    model::RecordId bank_id, std::vector<TofInstrumentParameterBound> bounds) try {
  // The struct can also be filled directly, without this check, so the request's validate() runs
  // the same rules again.
  TofBankInstrumentModel model{std::move(bank_id), std::move(bounds)};
  if (auto valid = model.validate(); !valid) return std::unexpected(std::move(valid.error()));
  return model;
} catch (const std::bad_alloc&) {
  return std::unexpected(TofMultiBankInstrumentError::out_of_memory());
}

std::expected<void, TofMultiBankInstrumentError> TofBankInstrumentModel::validate() const {
  if (bounds.empty()) return invalid("bank-local TOF instrument selection must not be empty");
  for (std::size_t j = 0; j < bounds.size(); ++j) {
    const TofInstrumentParameterBound& bound = bounds[j];
    // Equal limits are refused too, so the half range used for scaling is above zero.
    if (!(std::isfinite(bound.lower) && std::isfinite(bound.upper) && bound.lower < bound.upper)) {
      return invalid("TOF instrument bounds must be finite and increasing");
    }
    // A repeated coefficient would get two columns, and on unpacking the later value would
    // overwrite the earlier one.
    for (std::size_t earlier = 0; earlier < j; ++earlier) {
      if (bounds[earlier].parameter == bound.parameter) {
        return invalid("bank-local TOF instrument parameters must be unique");
      }
    }
  }
  return {};
}

std::expected<void, TofMultiBankInstrumentError> TofMultiBankInstrumentInput::validate() const try {
  if (auto valid = banks.validate(); !valid) return multi_bank_failure(std::move(valid.error()));
  if (instrument_models.empty()) {
    return invalid("multi-bank TOF instrument refinement requires at least one selected bank");
  }
  for (std::size_t m = 0; m < instrument_models.size(); ++m) {
    const TofBankInstrumentModel& model = instrument_models[m];
    if (auto valid = model.validate(); !valid) return valid;
    // The system step uses the first model found for a bank, so the columns of a second model with
    // the same ID would stay zero.
    for (std::size_t earlier = 0; earlier < m; ++earlier) {
      if (instrument_models[earlier].bank_id == model.bank_id) {
        return invalid("bank-local TOF instrument model IDs must be unique");
      }
    }
    const std::size_t b = find_bank(banks.banks, model.bank_id);
    if (b == banks.banks.size()) return invalid("selected TOF instrument bank is absent from the request");
    const profiles::TofInstrument::Coefficients& values = banks.banks[b].input.instrument.values();
    for (const TofInstrumentParameterBound& bound : model.bounds) {
      const auto index = coefficient_index(bound.parameter);
      if (!index) return fail(Kind::InternalArrayInvariant);
      const double value = values[*index];
      // Written as a negated range test so that NaN, which fails both comparisons, is refused. A
      // value equal to a limit passes.
      if (!(value >= bound.lower && value <= bound.upper)) {
        return invalid("initial TOF instrument coefficient lies outside its declared bounds");
      }
    }
  }
  return {};
} catch (const std::bad_alloc&) {
  return std::unexpected(TofMultiBankInstrumentError::out_of_memory());
}

std::expected<std::size_t, TofMultiBankInstrumentError> selected_coefficient_count(
    std::span<const TofBankInstrumentModel> models) {
  std::size_t total = 0;
  for (const TofBankInstrumentModel& model : models) {
    // The builtin returns true when the sum does not fit.
    if (__builtin_add_overflow(total, model.bounds.size(), &total)) return fail(Kind::AllocationOverflow);
  }
  return total;
}

std::expected<TofMultiBankInput, TofMultiBankInstrumentError> live_input(
    const TofMultiBankInput& banks, std::span<const profiles::TofInstrument> instruments) try {
  if (instruments.size() != banks.banks.size()) return fail(Kind::InternalArrayInvariant);
  // Works on a copy, so the request keeps its starting instruments.
  TofMultiBankInput live = banks;
  for (std::size_t b = 0; b < instruments.size(); ++b) live.banks[b].input.instrument = instruments[b];
  if (auto valid = live.validate(); !valid) return multi_bank_failure(std::move(valid.error()));
  return live;
} catch (const std::bad_alloc&) {
  return std::unexpected(TofMultiBankInstrumentError::out_of_memory());
}

std::expected<PackedInstruments, TofMultiBankInstrumentError> pack_instruments(
    const TofMultiBankInstrumentInput& input, std::span<const profiles::TofInstrument> instruments) try {
  const std::vector<TofLeBailBank>& banks = input.banks.banks;
  if (instruments.size() != banks.size() || (banks.empty() && !input.instrument_models.empty())) {
    return fail(Kind::InternalArrayInvariant);
  }
  PackedInstruments packed;
  for (const TofBankInstrumentModel& model : input.instrument_models) {
    const std::size_t b = find_bank(banks, model.bank_id);
    if (b == banks.size()) return fail(Kind::InternalArrayInvariant);
    for (const TofInstrumentParameterBound& bound : model.bounds) {
      const auto index = coefficient_index(bound.parameter);
      if (!index) return fail(Kind::InternalArrayInvariant);
      // The value comes from the instruments passed in, not from those stored in the request,
      // whose banks only serve to find the position. Scales therefore follow the current values at
      // each call.
      const double value = instruments[b].values()[*index];
      packed.values.push_back(value);
      packed.scales.push_back(coefficient_scale(value, bound.lower, bound.upper));
      packed.lower.push_back(bound.lower);
      packed.upper.push_back(bound.upper);
    }
  }
  return packed;
} catch (const std::bad_alloc&) {
  return std::unexpected(TofMultiBankInstrumentError::out_of_memory());
}

std::expected<MultiBankSystem, TofMultiBankInstrumentError> instrument_system(
    const TofMultiBankInstrumentInput& input, const TofMultiBankInput& live_banks,
    std::span<const TofLeBailCalculation> calculations, std::span<const double> scales,
    const TofLeBailOptions& options) try {
  return build_instrument_system(input, live_banks, calculations, scales, options);
} catch (const std::bad_alloc&) {
  return std::unexpected(TofMultiBankInstrumentError::out_of_memory());
}

std::expected<std::vector<profiles::TofInstrument>, TofMultiBankInstrumentError> unpack_instruments(
    const TofMultiBankInstrumentInput& input, std::span<const profiles::TofInstrument> instruments,
    std::span<const double> values) try {
  const std::vector<TofLeBailBank>& banks = input.banks.banks;
  if (instruments.size() != banks.size()) return fail(Kind::InternalArrayInvariant);
  const auto n = selected_coefficient_count(input.instrument_models);
  if (!n) return std::unexpected(std::move(n.error()));
  // This equality keeps `values[h++]` in range, since the loops below take one value per bound.
  if (values.size() != *n) return fail(Kind::InternalArrayInvariant);
  // Starting from the current instruments preserves unselected coefficients and banks without a
  // model.
  std::vector<profiles::TofInstrument> updated(instruments.begin(), instruments.end());
  std::size_t h = 0;
  for (const TofBankInstrumentModel& model : input.instrument_models) {
    const std::size_t b = find_bank(banks, model.bank_id);
    if (b == banks.size()) return fail(Kind::InternalArrayInvariant);
    profiles::TofInstrument::Coefficients coefficients = updated[b].values();
    for (const TofInstrumentParameterBound& bound : model.bounds) {
      const auto index = coefficient_index(bound.parameter);
      if (!index) return fail(Kind::InternalArrayInvariant);
      // `h` runs on across models: with 2 and 3 bounds, the first takes values 0 and 1, the second
      // 2 to 4.
      coefficients[*index] = values[h++];
    }
    // Rebuilt once per model, after all its coefficients are set, so a mix of old and new selected
    // values is never checked. On failure the local list is dropped and the caller's instruments
    // stay as they were.
    auto instrument = profiles::TofInstrument::from_values(coefficients);
    if (!instrument) return std::unexpected(TofMultiBankInstrumentError::tof(std::move(instrument.error())));
    updated[b] = *instrument;
  }
  return updated;
} catch (const std::bad_alloc&) {
  return std::unexpected(TofMultiBankInstrumentError::out_of_memory());
}

std::vector<TofBankInstrumentState> instrument_states(std::span<const TofLeBailBank> banks,
                                                      std::span<const profiles::TofInstrument> instruments) {
  std::vector<TofBankInstrumentState> states;
  // Stops at the shorter list: three banks with two instruments give two states.
  for (std::size_t b = 0; b < std::min(banks.size(), instruments.size()); ++b) {
    states.push_back({banks[b].bank_id, instruments[b]});
  }
  return states;
}

}  // namespace velkarinth::workflows
