// The joint TOF geometry checkpoint: its rules against a request, in order,
// the instrument rules on their own, and the run state restored from a
// request or a checkpoint.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "tof_geometry_problems.hpp"
#include "tof_multibank_test_support.hpp"
#include "workflows/tof_multibank/tof_multibank_geometry_checkpoint.hpp"

namespace velkarinth::workflows {
namespace {

using namespace tof_multibank_test;
namespace problems = tof_geometry_problems;
using P = profiles::TofInstrumentParameter;

// Banks b1 and b2 seeing the cubic and tetragonal phases; b2 refines a
// background whose domain starts at +0 and selects ZERO in [−10, 10] and
// DIFA in [−5, 5]. The cubic cell is shared, and the tetragonal one too when
// asked.
TofMultiBankGeometryInput request(bool share_tetragonal = false) {
  TofMultiBankGeometryInput input;
  input.banks = two_banks().banks;
  // A reference into the request, so the assignments through it change bank b2 in place; b1 stays
  // without a refinable background.
  TofLeBailInput& second = input.banks[1].input;
  // Three zero coefficients over a domain from +0 to the last time of flight. The exact +0
  // matters, because a later case replaces it with −0 and expects a refusal.
  auto background =
      value_of(TofChebyshevBackground::create("cheb", {0.0, 0.0, 0.0}, {0.0, second.pattern.tof_us().back()}));
  // The background is attached to a copy, and the result then replaces the bank's input, so the
  // request holds one complete input before and after the assignment.
  second = value_of(TofLeBailInput(second).with_refinable_background(std::move(background)));
  input.lattice_phases = {cubic_phase()};
  // The order is fixed: index 0 is cubic and index 1 tetragonal. The cases below address lattice
  // phases and restored cells by these positions.
  if (share_tetragonal) input.lattice_phases.push_back(tetragonal_phase());
  // With no model for b1, all of its coefficients count as unselected, while b2 may move ZERO and
  // DIFA alone.
  input.instrument_models = {
      value_of(TofBankInstrumentModel::create(id("b2"), {{P::Zero, -10.0, 10.0}, {P::Difa, -5.0, 5.0}}))};
  return input;
}

TofMultiBankGeometryOptions two_cycles() { return problems::options(2, 1, 0.0, 0.1, 4); }

// The request's starting state with `records` history records.
TofMultiBankGeometryCheckpoint checkpoint_of(const TofMultiBankGeometryInput& input, std::uint64_t records) {
  // The null checkpoint asks for a fresh start, so the cells, intensities and instruments are
  // those the request itself leads to and agree with it.
  const auto state = value_of(restore_state(input, two_cycles(), nullptr));
  // The options play no part in the number of records, so a caller can ask for three of them
  // although two_cycles() allows two; the first rejected case relies on this.
  std::vector<TofMultiBankGeometryIterationRecord> history(records);
  for (std::uint64_t k = 0; k < records; ++k) {
    // Iterations count from 1 without gaps: two records carry 1 and 2. Each also needs one metric
    // per bank, here two, or the history rule refuses the checkpoint.
    history[k].iteration = k + 1;
    history[k].bank_metrics.resize(2);
  }
  return checkpoint_from_state(input, state.states, state.cells, state.instruments, std::move(history));
}

// Returns a copy of the instrument with one coefficient replaced; the parameter's enum value is
// its index in the coefficient array. The copy goes through from_values, which accepts even a
// SIGMA0 of −1000, so that case fails later, in the checkpoint's validation.
profiles::TofInstrument with_value(const profiles::TofInstrument& instrument, P parameter, double value) {
  auto values = instrument.values();
  values[static_cast<std::size_t>(parameter)] = value;
  return value_of(profiles::TofInstrument::from_values(values));
}

// The checkpoint's phases of a shared cell moved to `cell`.
void move_cell(TofMultiBankGeometryCheckpoint& checkpoint, const TofMultiBankGeometryInput& input, std::size_t p,
               const UnitCell& cell) {
  // Changing the cell alone would leave the checkpoint inconsistent. The d-spacings of each bank's
  // matching phase are therefore recalculated from the new cell below.
  checkpoint.lattice_phases[p].cell = cell;
  for (auto& bank : checkpoint.banks) {
    for (auto& phase : bank.phases) {
      // Phases are matched by identifier, not position, so those belonging to another cell keep
      // their d-spacings.
      if (phase.phase_id != input.lattice_phases[p].phase_id) continue;
      // The result has to agree to the last bit, since validation refuses a shared d-spacing one
      // ulp off. Each bank passes its own instrument, as the geometry call takes one.
      phase.d_spacing_angstrom =
          value_of(tof_lattice_geometry(input.lattice_phases[p].parameterization, cell, phase.hkl, bank.instrument))
              .d_spacings;
    }
  }
}

// Folds both results of validation into one string, "ok" or the error message, so a case can state
// acceptance and refusal in the same way.
std::string outcome(const TofMultiBankGeometryCheckpoint& checkpoint, const TofMultiBankGeometryInput& input,
                    const TofMultiBankGeometryOptions& options) {
  const auto valid = checkpoint.validate_for(input, options);
  return valid ? std::string("ok") : valid.error().message();
}

TEST(TofMultiBankGeometryCheckpoint, RulesInOrder) {
  const auto input = request(true);
  const auto base = checkpoint_of(input, 2);
  // The unchanged checkpoint has to pass first; otherwise a refusal in the table could not be put
  // down to the case's own change.
  EXPECT_EQ(outcome(base, input, two_cycles()), "ok");
  // An empty history is valid as well: zero records with a completed count of zero.
  EXPECT_EQ(outcome(checkpoint_of(input, 0), input, two_cycles()), "ok");

  const char* kCounts = "joint TOF geometry checkpoint counts differ from the request";
  const char* kTopology = "joint TOF geometry checkpoint bank topology changed";
  const char* kUnselected = "unselected TOF instrument coefficient changed in a joint checkpoint";
  const char* kOutside = "joint TOF geometry checkpoint instrument lies outside its bounds";
  const char* kContract = "joint TOF geometry checkpoint background contract changed";
  const char* kHistory = "joint TOF geometry checkpoint history is not contiguous and bank-aligned";
  // One change to a valid checkpoint and the message it must give; a null message means the
  // checkpoint stays valid. std::function lets lambdas that capture the request stand beside those
  // that capture nothing.
  const struct {
    const char* what;
    std::function<void(TofMultiBankGeometryCheckpoint&)> change;
    const char* message;
  } cases[] = {
      {"a record more than the cycles",
       [&](auto& c) { c = checkpoint_of(input, 3); }, kCounts},
      {"completed count off the history", [](auto& c) { c.completed_iterations = 1; }, kCounts},
      {"a bank fewer", [](auto& c) { c.banks.pop_back(); }, kCounts},
      {"a lattice state fewer", [](auto& c) { c.lattice_phases.pop_back(); }, kCounts},
      {"lattice states swapped", [](auto& c) { std::swap(c.lattice_phases[0], c.lattice_phases[1]); },
       "joint TOF geometry checkpoint lattice phase order changed"},
      {"a cell outside its bounds", [](auto& c) { c.lattice_phases[0].cell = {4.3, 4.3, 4.3, 90.0, 90.0, 90.0}; },
       "TOF lattice cell lies outside its declared bounds"},
      {"bank identity", [](auto& c) { c.banks[0].bank_id = id("b9"); },
       "joint TOF geometry checkpoint bank identity or phase count changed"},
      {"a phase fewer", [](auto& c) { c.banks[1].phases.pop_back(); },
       "joint TOF geometry checkpoint bank identity or phase count changed"},
      {"a negative intensity", [](auto& c) { c.banks[0].phases[1].integrated_intensity[0] = -1.0; },
       "TOF d-spacings and scale must be positive; intensities must be nonnegative"},
      {"a scale one ulp up",
       [](auto& c) { c.banks[0].phases[0].scale = std::nextafter(c.banks[0].phases[0].scale, 2.0); }, kTopology},
      {"a name", [](auto& c) { c.banks[1].phases[1].name = "other"; }, kTopology},
      {"intensities", [](auto& c) { c.banks[1].phases[0].integrated_intensity[2] *= 3.0; }, nullptr},
      {"a shared d-spacing one ulp off",
       [](auto& c) {
         // This is the tetragonal phase, whose cell is shared in this request. A single ulp
         // towards zero is refused, so the comparison with the cell leaves no tolerance of that
         // size.
         double& d = c.banks[1].phases[1].d_spacing_angstrom[3];
         d = std::nextafter(d, 0.0);
       },
       "joint TOF geometry checkpoint d-spacings disagree with its cell"},
      {"a cell moved with its d-spacings",
       [&](auto& c) { move_cell(c, input, 0, {4.01, 4.01, 4.01, 90.0, 90.0, 90.0}); }, nullptr},
      {"a cell moved without them", [](auto& c) { c.lattice_phases[0].cell = {4.01, 4.01, 4.01, 90.0, 90.0, 90.0}; },
       "joint TOF geometry checkpoint d-spacings disagree with its cell"},
      {"an instrument without valid peaks",
       [](auto& c) { c.banks[1].instrument = with_value(c.banks[1].instrument, P::Sigma0, -1000.0); },
       "derived TOF Gaussian variance must be positive and finite"},
      {"an unselected coefficient",
       [](auto& c) { c.banks[1].instrument = with_value(c.banks[1].instrument, P::Difb, 1e-9); }, kUnselected},
      {"an unselected coefficient of a bank without model",
       [](auto& c) { c.banks[0].instrument = with_value(c.banks[0].instrument, P::Zero, 5.5); }, kUnselected},
      {"an unselected −0 for +0",
       [](auto& c) {
         // Unselected coefficients are compared by value, where −0 equals +0, in a bank without a
         // model and in one with a model alike. The background domain is stricter: there −0 for +0
         // breaks the contract.
         c.banks[0].instrument = with_value(c.banks[0].instrument, P::Difb, -0.0);
         c.banks[1].instrument = with_value(c.banks[1].instrument, P::Betaq, -0.0);
       },
       nullptr},
      {"a selected coefficient on its bounds",
       [](auto& c) {
         // Both ends of an interval belong to it: ZERO sits on its upper bound 10 and DIFA on its
         // lower bound −5. The next case goes one ulp above 10 and is refused.
         c.banks[1].instrument = with_value(with_value(c.banks[1].instrument, P::Zero, 10.0), P::Difa, -5.0);
       },
       nullptr},
      {"a selected coefficient above its bound",
       [](auto& c) { c.banks[1].instrument = with_value(c.banks[1].instrument, P::Zero, std::nextafter(10.0, 11.0)); },
       kOutside},
      {"a background dropped", [](auto& c) { c.banks[1].background.reset(); }, kContract},
      {"a background added", [](auto& c) { c.banks[0].background = c.banks[1].background; }, kContract},
      {"a background renamed", [](auto& c) { c.banks[1].background->background_id = "other"; }, kContract},
      {"a background term more", [](auto& c) { c.banks[1].background->coefficients.push_back(0.0); }, kContract},
      {"a background domain at −0", [](auto& c) { c.banks[1].background->domain_us[0] = -0.0; }, kContract},
      {"background coefficients", [](auto& c) { c.banks[1].background->coefficients = {4.0, -1.0, 0.5}; }, nullptr},
      {"a background coefficient NaN",
       [](auto& c) { c.banks[1].background->coefficients[1] = std::numeric_limits<double>::quiet_NaN(); },
       "invalid TOF Chebyshev background coefficients or domain"},
      {"history 1, 3", [](auto& c) { c.history[1].iteration = 3; }, kHistory},
      {"a record a bank metric short", [](auto& c) { c.history[0].bank_metrics.pop_back(); }, kHistory},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one change from carrying over into the next.
    auto checkpoint = base;
    c.change(checkpoint);
    EXPECT_EQ(outcome(checkpoint, input, two_cycles()), c.message ? c.message : "ok") << c.what;
  }

  // Three records need options with three cycles; under two_cycles() the count rule would answer
  // before the history is looked at.
  auto gap = checkpoint_of(input, 3);
  EXPECT_EQ(outcome(gap, input, problems::options(3, 1, 0.0, 0.1, 4)), "ok");
  // The iterations now read 1, 2, 4. There are still three records and the completed count is
  // still 3, so the counts pass and the gap itself is what gets refused.
  gap.history[2].iteration = 4;
  EXPECT_EQ(outcome(gap, input, problems::options(3, 1, 0.0, 0.1, 4)), kHistory);

  // The request and the options come first.
  auto broken_input = input;
  // The checkpoint stays valid here, so the message can come from the request alone. The options
  // below are broken in the same way, one at a time.
  broken_input.instrument_models.clear();
  EXPECT_EQ(outcome(base, broken_input, two_cycles()),
            "multi-bank TOF instrument refinement requires at least one selected bank");
  auto broken_options = two_cycles();
  broken_options.geometry_damping = -1.0;
  EXPECT_EQ(outcome(base, input, broken_options), "invalid joint TOF geometry options");
}

// A phase whose cell is not shared keeps the request's d-spacings.
TEST(TofMultiBankGeometryCheckpoint, FixedPhasesKeepTheirDSpacings) {
  const auto input = request(false);
  auto checkpoint = checkpoint_of(input, 1);
  EXPECT_EQ(outcome(checkpoint, input, two_cycles()), "ok");
  // A relative change of 1e-12 is thousands of ulps, so the stored value surely differs. The
  // tetragonal phase has no shared cell here, and its d-spacings are held against the request
  // under a message of their own.
  checkpoint.banks[0].phases[1].d_spacing_angstrom[0] *= 1.0 + 1e-12;
  EXPECT_EQ(outcome(checkpoint, input, two_cycles()), "fixed TOF phase d-spacings changed in a joint checkpoint");
}

TEST(TofMultiBankGeometryCheckpoint, CoefficientRulesOnPlainValues) {
  const auto input = request();
  const auto& models = input.instrument_models;
  const profiles::TofInstrument::Coefficients request_values = input.banks[1].input.instrument.values();
  // Changes one coefficient of b2's request values and checks it under the given bank identifier.
  // The values stay those of b2 even for "b1"; the identifier just decides which model applies.
  const auto check = [&](const char* bank, P parameter, double value) {
    auto values = request_values;
    values[static_cast<std::size_t>(parameter)] = value;
    const auto valid = validate_checkpoint_coefficients(id(bank), values, request_values, models);
    return valid ? std::string("ok") : valid.error().message();
  };
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Comparisons with NaN are false, so a test written as "below lower or above upper" would let it
  // through. The rule has to refuse it as out of bounds.
  EXPECT_EQ(check("b2", P::Zero, kNaN), "joint TOF geometry checkpoint instrument lies outside its bounds");
  EXPECT_EQ(check("b2", P::Zero, -10.0), "ok");
  // ALPHA is not selected, so NaN fails as a changed value instead of an exceeded bound.
  EXPECT_EQ(check("b2", P::Alpha, kNaN), "unselected TOF instrument coefficient changed in a joint checkpoint");
  // The same parameter is judged differently by bank: ZERO is selected for b2 but not for b1,
  // which has no model.
  EXPECT_EQ(check("b1", P::Zero, kNaN), "unselected TOF instrument coefficient changed in a joint checkpoint");
  // The first failing coefficient decides: ZERO comes before ALPHA.
  auto values = request_values;
  // Two coefficients fail at once: 20 exceeds ZERO's upper bound of 10, and index 4 is an
  // unselected coefficient that changed. The message shows which was examined first.
  values[0] = 20.0;
  values[4] = 9.0;
  EXPECT_EQ(validate_checkpoint_coefficients(id("b2"), values, request_values, models).error().message(),
            "joint TOF geometry checkpoint instrument lies outside its bounds");
}

TEST(TofMultiBankGeometryCheckpoint, RestoredStates) {
  // A fresh start: the starting intensities (all 0 here: each takes the net
  // observed area over the reflection count) at the d-spacings of the
  // starting cell.
  auto input = request(true);
  for (auto& bank : input.banks) {
    for (auto& phase : bank.input.phases) {
      phase = value_of(phase.with_intensities(std::vector<double>(phase.reflection_count(), 0.0)));
    }
  }
  const auto fresh = value_of(restore_state(input, two_cycles(), nullptr));
  ASSERT_EQ(fresh.states.size(), 2u);
  for (std::size_t b = 0; b < 2; ++b) {
    // The single-bank initialisation serves as the reference. Whole phases are compared, so the
    // d-spacings restored from the starting cell must equal those of the request too.
    const auto expected = value_of(initialize_intensities(input.banks[b].input, two_cycles().lebail));
    EXPECT_EQ(fresh.states[b].phases, expected) << b;
    // Guards the comparison above: had both sides kept the zero intensities, they would still be
    // equal.
    EXPECT_GT(expected[0].integrated_intensity[0], 0.0);
    EXPECT_EQ(fresh.instruments[b], input.banks[b].input.instrument);
  }
  EXPECT_EQ(fresh.states[1].background, input.banks[1].input.background);
  // Restored cells follow the order of the request's lattice phases, so index 1 is the tetragonal
  // one.
  EXPECT_EQ(cell_parameters(fresh.cells[1]), cell_parameters(tetragonal_phase().cell));
  EXPECT_TRUE(fresh.history.empty());
  EXPECT_EQ(fresh.next_iteration, 1u);

  // From a checkpoint: its state and the iteration after its records.
  auto checkpoint = checkpoint_of(input, 2);
  // Moves the cubic cell away from the request's, so the checks below can tell a state taken from
  // the checkpoint from a fresh start.
  move_cell(checkpoint, input, 0, {4.01, 4.01, 4.01, 90.0, 90.0, 90.0});
  const auto resumed = value_of(restore_state(input, two_cycles(), &checkpoint));
  EXPECT_EQ(resumed.next_iteration, 3u);
  EXPECT_EQ(resumed.history, checkpoint.history);
  EXPECT_EQ(resumed.cells[0].a_angstrom, 4.01);
  EXPECT_EQ(resumed.states[0].phases, checkpoint.banks[0].phases);
  // The next iteration is one more than the completed count; at the largest 64-bit value that sum
  // would wrap round to 0, so restoring has to fail instead.
  checkpoint.completed_iterations = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(failure(restore_state(input, two_cycles(), &checkpoint)), "joint TOF geometry allocation overflow");
}

}  // namespace
}  // namespace velkarinth::workflows
