/*
 * Exercises bank-local TOF instrument refinement, from choosing coefficients to the weighted
 * linear system built from them. A model names a bank and the bounded coefficients to vary; once
 * the input validates, the selection is packed into flat value, scale and bound vectors, and a
 * changed vector is unpacked into full instruments, placed in live banks and recalculated. Two
 * orders run through these steps: flat vectors follow the models and their selections, while
 * instruments, states and calculations follow the banks. Error texts are compared exactly, so the
 * tests also fix which rule reports first when several are broken.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "tof_multibank_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace tof_multibank_test;
using P = profiles::TofInstrumentParameter;

constexpr double kInfinity = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Goes through the checked factory, so the bounds passed here must already be a valid selection.
// Tests that need an invalid model build the aggregate directly.
TofBankInstrumentModel model_of(const char* bank_id, std::vector<TofInstrumentParameterBound> bounds) {
  return value_of(TofBankInstrumentModel::create(id(bank_id), std::move(bounds)));
}

TEST(TofBankInstrumentModel, SelectionRules) {
  // An accepted selection is written as "ok", which is what failure() yields on success.
  struct Case {
    std::vector<TofInstrumentParameterBound> bounds;
    const char* expected;
  };
  // Bounds must increase strictly, so [1, 1] is refused as well as [2, 1]. Uniqueness concerns the
  // coefficient alone: two difc entries clash although their ranges differ. The accepted case
  // lists difc before zero, so a selection need not follow the coefficient order.
  const Case cases[] = {
      {{}, "bank-local TOF instrument selection must not be empty"},
      {{{P::Difc, 900.0, 1100.0}, {P::Zero, -1.0, 1.0}}, "ok"},
      {{{P::Difc, 1.0, 1.0}}, "TOF instrument bounds must be finite and increasing"},
      {{{P::Difc, 2.0, 1.0}}, "TOF instrument bounds must be finite and increasing"},
      {{{P::Difc, -kInfinity, 1.0}}, "TOF instrument bounds must be finite and increasing"},
      {{{P::Difc, 0.0, kNaN}}, "TOF instrument bounds must be finite and increasing"},
      {{{P::Difc, 900.0, 1100.0}, {P::Difc, 950.0, 1050.0}}, "bank-local TOF instrument parameters must be unique"},
      // Both rules broken by one bound: the bounds rule reports.
      {{{P::Difc, 900.0, 1100.0}, {P::Difc, 1.0, 1.0}}, "TOF instrument bounds must be finite and increasing"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure(TofBankInstrumentModel::create(id("b1"), c.bounds)), c.expected) << c.expected;
  }
}

TEST(TofMultiBankInstrumentInput, ValidationRulesInOrder) {
  const auto banks = two_banks();
  // Combines fresh models with the same valid banks, so each outcome depends on the models alone.
  const auto check = [&](std::vector<TofBankInstrumentModel> models) {
    return failure(TofMultiBankInstrumentInput{banks, std::move(models)}.validate());
  };
  const auto difc = [](double lower, double upper) { return TofInstrumentParameterBound{P::Difc, lower, upper}; };
  EXPECT_EQ(check({model_of("b1", {difc(900, 1100)})}), "ok");
  EXPECT_EQ(check({}), "multi-bank TOF instrument refinement requires at least one selected bank");
  // The same coefficient in two models is fine; the same bank twice is not.
  EXPECT_EQ(check({model_of("b1", {difc(900, 1100)}), model_of("b2", {difc(1400, 1600)})}), "ok");
  // The two models select different coefficients, so the refusal rests on the repeated bank ID and
  // not on an overlap in what they vary.
  EXPECT_EQ(check({model_of("b1", {difc(900, 1100)}), model_of("b1", {{P::Zero, -10, 10}})}),
            "bank-local TOF instrument model IDs must be unique");
  EXPECT_EQ(check({model_of("b9", {difc(900, 1100)})}), "selected TOF instrument bank is absent from the request");
  // The current value may sit on either bound (b1: difc 1000, difa 2).
  EXPECT_EQ(check({model_of("b1", {difc(1000, 1100), {P::Difa, 0.0, 2.0}})}), "ok");
  // The lower bound is the next double above 1000, about 1.1e-13 higher. That is enough to refuse
  // the value, so the comparison has no tolerance.
  EXPECT_EQ(check({model_of("b1", {difc(std::nextafter(1000.0, kInfinity), 1100)})}),
            "initial TOF instrument coefficient lies outside its declared bounds");
  // The same one-step check at the upper end: the bound is the largest double below the current
  // difa of 2.
  EXPECT_EQ(check({model_of("b1", {{P::Difa, 0.0, std::nextafter(2.0, 0.0)}})}),
            "initial TOF instrument coefficient lies outside its declared bounds");
  // Rules of a model are checked again inside the input.
  TofBankInstrumentModel empty{id("b1"), {}};
  // Direct aggregate initialization skips create(), so only validate() can catch the empty
  // selection.
  EXPECT_EQ(check({empty}), "bank-local TOF instrument selection must not be empty");
  // The banks come first.
  EXPECT_EQ(failure(TofMultiBankInstrumentInput{{{banks.banks[0]}}, {}}.validate()),
            "multi-bank TOF requires at least two banks");
}

// For b2, zero is -3 within [-5, 5], so the half range 5 sets its scale; difc is 1500 within
// [1499, 1501], so the value outweighs the half range of 1. The 2⁻²⁶ floor keeps a zero
// coefficient with a tiny range from getting a vanishing scale.
TEST(TofMultiBankInstrument, ScalesPackingAndUnpacking) {
  const auto banks = two_banks();
  // The models are listed in the reverse of the bank order. Flat elements 0 and 1 therefore belong
  // to b2, at instrument index 1, and elements 2 to 4 to b1, at index 0; mixing up the two orders
  // would show in the checks below.
  const TofMultiBankInstrumentInput input{
      banks,
      {model_of("b2", {{P::Zero, -5.0, 5.0}, {P::Difc, 1499.0, 1501.0}}),
       model_of("b1", {{P::Difa, -1e-9, 1e9}, {P::Difb, -1.0, 1.0}, {P::Beta1, -1e-9, 1e-9}})}};
  ASSERT_EQ(failure(input.validate()), "ok");
  const auto instruments = instruments_of(banks);
  const auto packed = value_of(pack_instruments(input, instruments));
  EXPECT_EQ(packed.values, (std::vector<double>{-3.0, 1500.0, 2.0, 0.0, 0.0}));
  // max(|v|, half range, 2⁻²⁶): 0 with [−1, 1] gives 1, with [−1e-9, 1e-9] 2⁻²⁶.
  EXPECT_EQ(packed.scales, (std::vector<double>{5.0, 1500.0, (1e9 + 1e-9) * 0.5, 1.0, 1.4901161193847656e-8}));
  EXPECT_EQ(packed.lower, (std::vector<double>{-5.0, 1499.0, -1e-9, -1.0, -1e-9}));
  EXPECT_EQ(packed.upper, (std::vector<double>{5.0, 1501.0, 1e9, 1.0, 1e-9}));
  // One instrument is needed for each bank, so a span of one for two banks is refused.
  EXPECT_EQ(failure(pack_instruments(input, std::span(instruments).first(1))),
            "multi-bank TOF instrument internal array invariant failed");

  // The existing instruments serve as the base, and the flat values replace just the selected
  // coefficients.
  const auto unpacked = value_of(unpack_instruments(input, instruments, std::vector<double>{-2.5, 1500.5, 2.5, 0.25, 0}));
  ASSERT_EQ(unpacked.size(), 2u);
  EXPECT_EQ(unpacked[1][P::Zero], -2.5);
  EXPECT_EQ(unpacked[1][P::Difc], 1500.5);
  EXPECT_EQ(unpacked[0][P::Difa], 2.5);
  EXPECT_EQ(unpacked[0][P::Difb], 0.25);
  // Everything not selected is kept.
  for (std::size_t k = 0; k < 15; ++k) {
    // Indices 2 and 3 are b1's difa and difb. Its selected beta1 needs no exception, because it is
    // written back with its old value 0.
    if (k != 2 && k != 3) {
      EXPECT_EQ(unpacked[0].values()[k], instruments[0].values()[k]);
    }
    // Indices 0 and 1 are zero and difc, the two coefficients changed in b2.
    if (k > 1) {
      EXPECT_EQ(unpacked[1].values()[k], instruments[1].values()[k]);
    }
  }
  // Not checked against the bounds, but rebuilt as an instrument.
  EXPECT_EQ(failure(unpack_instruments(input, instruments, std::vector<double>{-50, 1500, 2, 0, 0})), "ok");
  // A difc of 0 is refused by the instrument factory, and unpacking must pass on that same error
  // text.
  EXPECT_EQ(failure(unpack_instruments(input, instruments, std::vector<double>{-3, 0.0, 2, 0, 0})),
            failure(profiles::TofInstrument::from_values({-3, 0.0})));
  EXPECT_EQ(failure(unpack_instruments(input, instruments, std::vector<double>{-3, 1500, 2, 0})),
            "multi-bank TOF instrument internal array invariant failed");

  // States pair bank IDs with instruments in bank order, so b2 is at index 1 even though its model
  // comes first.
  const auto states = instrument_states(banks.banks, unpacked);
  ASSERT_EQ(states.size(), 2u);
  EXPECT_EQ(states[1], (TofBankInstrumentState{id("b2"), unpacked[1]}));
}

TEST(TofMultiBankInstrument, LiveBanksCarryTheirInstruments) {
  const auto banks = two_banks();
  auto instruments = instruments_of(banks);
  instruments[1] = instrument(-2.0, 1501.0, -1.5);
  const auto live = value_of(live_input(banks, instruments));
  EXPECT_EQ(live.banks[1].input.instrument, instruments[1]);
  EXPECT_EQ(live.banks[0].input.instrument, banks.banks[0].input.instrument);
  EXPECT_EQ(failure(live_input(banks, std::span(instruments).first(1))),
            "multi-bank TOF instrument internal array invariant failed");
  // An instrument that gives a reflection no valid peak is the Le Bail rule.
  auto coefficients = instruments[0].values();
  // The factory accepts a negative alpha, so this error can surface only when the live banks are
  // checked.
  coefficients[4] = -1.0;  // alpha
  instruments[0] = value_of(profiles::TofInstrument::from_values(coefficients));
  auto bad_input = banks.banks[0].input;
  bad_input.instrument = instruments[0];
  EXPECT_EQ(failure(live_input(banks, instruments)), failure(bad_input.validate()));
}

// The columns of zero, difc, difa and sigma1 against central differences of
// the weighted calculated pattern in the scaled coefficients, on three banks
// of which only the middle one has a model.
TEST(TofMultiBankInstrumentSystem, ColumnsMatchCentralDifferencesAndOtherBanksStayZero) {
  // Drops points 3, 8, 13 and so on from the middle bank, so row numbers and point numbers drift
  // apart and a row must be looked up through its bank and point.
  model::PatternMask mask(bank_geometry(1).tof_us.size(), 1);
  for (std::size_t i = 3; i < mask.size(); i += 5) mask[i] = 0;
  const TofMultiBankInput banks{{make_bank("b1", 0), make_bank("b2", 1, masked(mask)), make_bank("b3", 2)}};
  const TofMultiBankInstrumentInput input{
      banks, {model_of("b2", {{P::Zero, -10, 10}, {P::Difc, 1400, 1600}, {P::Difa, -5, 5}, {P::Sigma1, 0, 4}})}};
  ASSERT_EQ(failure(input.validate()), "ok");
  const auto options = tof_lebail_test::options(1);
  const auto instruments = instruments_of(banks);
  const auto packed = value_of(pack_instruments(input, instruments));
  const auto live = value_of(live_input(banks, instruments));
  // These states are reused for every shifted pattern below, so phases and background stay fixed
  // and the differences come from the instrument alone.
  const auto states = input_states(banks);
  const auto calculations = value_of(calculate_states(live.banks, states, options));
  const auto system = value_of(instrument_system(input, live, calculations, packed.scales, options));

  const auto rows = included_rows(banks);
  ASSERT_EQ(static_cast<std::size_t>(system.jacobian.rows()), rows.size());
  ASSERT_EQ(system.jacobian.cols(), 4);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& pattern = banks.banks[rows[r].bank].input.pattern;
    // Observed minus calculated, times the row weight. The comparison is exact, so the order of
    // the arithmetic matters too.
    const double expected = ((*pattern.observed_y())[rows[r].point] - calculations[rows[r].bank].y[rows[r].point]) *
                            rows[r].weight;
    ASSERT_EQ(system.residual[r], expected) << r;
  }

  // Relative steps that balance rounding against truncation (difc moves
  // every peak by d·h).
  const double steps[] = {1e-5, 1e-7, 1e-5, 1e-5};
  for (std::size_t c = 0; c < 4; ++c) {
    // Steps are relative to the scale: zero has scale 10 here, so its h is 1e-5 · 10 = 1e-4.
    const double h = steps[c] * packed.scales[c];
    std::vector<double> plus = packed.values;
    std::vector<double> minus = packed.values;
    plus[c] += h;
    minus[c] -= h;
    const auto pattern_at = [&](const std::vector<double>& values) {
      const auto moved = value_of(live_input(banks, value_of(unpack_instruments(input, instruments, values))));
      return value_of(calculate_states(moved.banks, states, options));
    };
    const auto upper = pattern_at(plus);
    const auto lower = pattern_at(minus);
    std::vector<double> expected;
    bool other_banks_zero = true;
    for (std::size_t r = 0; r < rows.size(); ++r) {
      const Row& row = rows[r];
      // Divides by the distance between the stored values instead of 2h, since adding h to a value
      // near 1500 rounds.
      const double slope = (upper[row.bank].y[row.point] - lower[row.bank].y[row.point]) / (plus[c] - minus[c]);
      // The columns are derivatives in the scaled coefficient x = v / s, so the slope in v is
      // multiplied by s and then by the row weight.
      expected.push_back(slope * packed.scales[c] * row.weight);
      // A shift in b2 leaves the inputs of the other banks identical, so their differences must be
      // exactly zero, not merely small.
      if (row.bank != 1) {
        other_banks_zero = other_banks_zero && expected.back() == 0.0 &&
                           system.jacobian(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) == 0.0;
      }
    }
    EXPECT_TRUE(other_banks_zero) << c;
    EXPECT_LT(relative_deviation(system.jacobian, c, expected), 1e-6) << c;
  }
}

TEST(TofMultiBankInstrumentSystem, RefusalsAndInvariants) {
  const auto banks = two_banks();
  const TofMultiBankInstrumentInput input{banks, {model_of("b1", {{P::Zero, -10, 10}})}};
  const auto options = tof_lebail_test::options(1);
  const auto instruments = instruments_of(banks);
  const auto packed = value_of(pack_instruments(input, instruments));
  const auto states = input_states(banks);
  auto calculations = value_of(calculate_states(banks.banks, states, options));
  // The unchanged banks serve as the live input. This accepted call is the baseline; the refusals
  // below each vary one argument.
  EXPECT_EQ(failure(instrument_system(input, banks, calculations, packed.scales, options)), "ok");
  EXPECT_EQ(failure(instrument_system(input, banks, calculations, std::vector<double>{1.0, 1.0}, options)),
            "multi-bank TOF instrument internal array invariant failed");
  EXPECT_EQ(failure(instrument_system(input, banks, std::span(calculations).first(1), packed.scales, options)),
            "multi-bank TOF instrument internal array invariant failed");
  auto without_derivative = calculations;
  // The derivative is removed from b2, which has no model, so it is required even of banks that
  // contribute only zero rows.
  without_derivative[1].accumulation.global_jacobian.reset();
  EXPECT_EQ(failure(instrument_system(input, banks, without_derivative, packed.scales, options)),
            "multi-bank TOF instrument internal array invariant failed");

  // No included point at all.
  auto dark = banks;
  for (auto& bank : dark.banks) {
    const auto& p = bank.input.pattern;
    bank.input.pattern = value_of(model::TofPatternRecord::create(
        p.tof_us(), p.observed_y(), p.uncertainty(), model::PatternMask(p.sample_count(), 0), p.background_y()));
  }
  // The calculations still match the banks in number, so the array checks pass; with no included
  // rows the refusal is the linear solve error instead.
  EXPECT_EQ(failure(instrument_system(input, dark, calculations, packed.scales, options)),
            "multi-bank TOF instrument linear solve failed");
}

}  // namespace
}  // namespace velkarinth::workflows
