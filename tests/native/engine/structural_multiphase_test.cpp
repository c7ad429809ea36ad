/*
 * Tests the engine that runs several structural models together: the counts and grids it refuses,
 * the total it forms and the results it returns for each model. The Mixture fixture supplies a
 * monochromatic model at index 0 and a two-wavelength spectrum at index 1, with inputs in the same
 * order. The references are the same models run on their own and their sum made by hand. The last
 * test nests models, wavelengths and reflections in one pool and compares the result with a serial
 * engine.
 */
#include "engine/structural_multiphase.hpp"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "engine_test_definitions.hpp"

namespace velkarinth::engine {
namespace {

using testing::kCuKalpha1;
using testing::kCuKalpha2;
using Kind = StructuralMultiphaseError::Kind;

// Compares the stored bytes, so +0 and −0 differ, unlike with ==. The sizes are compared first,
// which keeps memcmp from reading past the shorter vector.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

// Lead sulfate cut to its first three sites (Pb, S, O).
testing::TestPhase three_site_phase() {
  auto phase = testing::lead_sulfate(40.0);
  // The per-site arrays are cut together, since a phase with site arrays of different length is
  // refused. Three sites leave 6 + 5 · 3 + 1 = 22 parameters; the reflections stay those of the
  // full phase.
  phase.xyz.resize(3);
  phase.occupancy.resize(3);
  phase.u_iso.resize(3);
  phase.u_aniso.resize(3);
  phase.species.resize(3);
  return phase;
}

// A monochromatic 3-site phase and a Kα1/Kα2 lead sulfate spectrum on one
// grid, every object on the given policy's pool.
struct Mixture {
  // Members are initialised in the order of declaration, so the two phases have to stand before
  // the batches that view their contributions. The batches and what inputs() returns refer to this
  // object's data: a copied Mixture would still view the original, and the inputs are good only
  // while it lives.
  testing::TestPhase small = three_site_phase();
  testing::TestPhase lead = testing::lead_sulfate(40.0);
  std::vector<profiles::CwContributionsView> small_batches{small.contributions.as_view()};
  std::vector<profiles::CwContributionsView> lead_batches{lead.contributions.as_view(), lead.contributions.as_view()};

  PreparedStructuralModel monochromatic(const execution::ExecutionPolicy& policy) const {
    return PreparedStructuralModel::monochromatic(
        *PreparedStructuralPhase::create(testing::definition_of(small), policy.context()));
  }
  PreparedStructuralModel spectrum(const execution::ExecutionPolicy& policy) const {
    return PreparedStructuralModel::fixed_spectrum(*PreparedStructuralSpectrum::create(
        testing::definition_of(lead), {kCuKalpha1, kCuKalpha2}, std::vector{2.0, 1.0}, policy));
  }
  // The order of the models sets their index: 0 is the monochromatic phase, 1 the spectrum.
  // inputs() has to follow it.
  PreparedStructuralMultiphase engine(const execution::ExecutionPolicy& policy) const {
    return *PreparedStructuralMultiphase::create({monochromatic(policy), spectrum(policy)}, policy);
  }
  std::vector<PreparedStructuralModelInputView> inputs() const {
    return {testing::spectrum_input_of(small, small_batches), testing::spectrum_input_of(lead, lead_batches)};
  }
};

TEST(StructuralMultiphase, ConstructionAndParameterCounts) {
  const auto empty = PreparedStructuralMultiphase::create({}, testing::policy_of(1));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "at least one structural phase is required");

  const Mixture mixture;
  const auto engine = mixture.engine(testing::policy_of(1));
  EXPECT_EQ(engine.phase_count(), 2u);
  EXPECT_EQ(engine.structural_parameter_counts(), (std::vector<std::size_t>{22, 32}));
  EXPECT_TRUE(engine.models()[0].is_monochromatic());
  EXPECT_EQ(engine.models()[1].component_count(), 2u);
}

TEST(StructuralMultiphase, CountChecksBeforeAnyModelRuns) {
  const Mixture mixture;
  const auto engine = mixture.engine(testing::policy_of(1));
  const auto inputs = mixture.inputs();
  const std::vector<PreparedStructuralModelInputView> one{inputs[0]};
  std::vector<PreparedStructuralModelInputView> three = inputs;
  three.push_back(inputs[0]);
  const char* inputs_message = "dynamic phase inputs must match the prepared phase count";
  const char* tangents_message = "structural tangents must match the prepared phase count";
  const std::vector<double> weights(mixture.lead.grid.size(), 1.0);
  EXPECT_EQ(engine.calculate(one).error().message(), inputs_message);
  EXPECT_EQ(engine.linearize(one).error().message(), inputs_message);
  EXPECT_EQ(engine.vjp(one, weights).error().message(), inputs_message);

  const std::vector<double> t22(22, 0.0);
  const std::vector<double> t32(32, 0.0);
  const std::vector<std::span<const double>> two_tangents{t22, t32};
  const std::vector<std::span<const double>> three_tangents{t22, t32, t32};
  // Both counts are wrong here and the tangents' message comes back, so the tangents are counted
  // before the inputs. With the tangents right, the next line gets the inputs' message.
  EXPECT_EQ(engine.jvp(three, three_tangents).error().message(), tangents_message);
  EXPECT_EQ(engine.jvp(three, two_tangents).error().message(), inputs_message);
  const std::vector<std::optional<std::span<const bool>>> one_selection{std::nullopt};
  const std::vector<std::optional<std::span<const bool>>> two_selections{std::nullopt, std::nullopt};
  EXPECT_EQ(engine.linearize_selected(inputs, one_selection, nullptr).error().message(), tangents_message);
  EXPECT_EQ(engine.linearize_selected(three, two_selections, nullptr).error().message(), inputs_message);

  StructuralMultiphaseRequest request;
  request.x_deg = mixture.lead.grid;
  request.conditions.instrument = mixture.lead.instrument;
  // One input for two models, and that one has no contribution batch, which the monochromatic
  // model would refuse. The count message shows that this check comes before the model's.
  request.model_inputs.resize(1);
  EXPECT_EQ(engine.calculate_request(std::move(request)).error().message(), inputs_message);
}

TEST(StructuralMultiphase, BatchCountsAndGrids) {
  const Mixture mixture;
  const auto engine = mixture.engine(testing::policy_of(1));
  auto inputs = mixture.inputs();

  const char* mono_message = "a monochromatic phase requires exactly one contribution batch";
  inputs[0].contributions = mixture.lead_batches;  // two batches
  EXPECT_EQ(engine.calculate(inputs).error().message(), mono_message);
  inputs[0].contributions = {};
  EXPECT_EQ(engine.linearize(inputs).error().message(), mono_message);
  inputs = mixture.inputs();
  inputs[1].contributions = mixture.small_batches;  // one batch for two components
  const auto spectral = engine.calculate(inputs);
  ASSERT_FALSE(spectral);
  EXPECT_EQ(spectral.error().kind(), Kind::StructuralSpectrum);
  EXPECT_EQ(spectral.error().message(), "sample-physics contributions must match the wavelength component count");

  // A shorter grid: no sum, but per-model derivatives are fine.
  inputs = mixture.inputs();
  // calculate() adds the patterns sample by sample and needs one grid; linearize() returns each
  // model's result apart, so 100 samples fewer in one model do no harm there.
  const std::vector<double> shorter(mixture.lead.grid.begin(), mixture.lead.grid.end() - 100);
  inputs[1].x_deg = shorter;
  EXPECT_EQ(engine.calculate(inputs).error().message(), "structural phases must share one sample grid");
  const auto dense = engine.linearize(inputs);
  ASSERT_TRUE(dense);
  EXPECT_EQ((*dense)[0].pattern.accumulation.sample_count, mixture.small.grid.size());
  EXPECT_EQ((*dense)[1].pattern.accumulation.sample_count, shorter.size());

  // The same number of samples at other positions is refused as well.
  std::vector<double> shifted = mixture.lead.grid;
  // With equal lengths the positions decide. The error now names the two models by index.
  for (double& x : shifted) x += 0.005;
  inputs[1].x_deg = shifted;
  const auto moved = engine.calculate(inputs);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind(), Kind::SampleGridDiffers);
  EXPECT_EQ(moved.error().message(), "model 1 grid differs from model 0 grid");
  // Bit for bit: a grid starting at −0 is not one starting at +0.
  const std::vector<double> from_zero = testing::grid_values(0.0, 60.0, 0.025);
  std::vector<double> from_negative_zero = from_zero;
  // -0.0 == 0.0 is true, so only a comparison of the bits can tell these grids apart. Once both
  // models take the grid from +0, the call succeeds, which shows that the sign alone was refused.
  from_negative_zero[0] = -0.0;
  inputs[0].x_deg = from_zero;
  inputs[1].x_deg = from_negative_zero;
  EXPECT_EQ(engine.calculate(inputs).error().message(), "model 1 grid differs from model 0 grid");
  inputs[1].x_deg = from_zero;
  EXPECT_TRUE(engine.calculate(inputs));
}

TEST(StructuralMultiphase, TotalIsTheSumOfItsModels) {
  const Mixture mixture;
  const auto policy = testing::policy_of(1);
  const auto engine = mixture.engine(policy);
  auto inputs = mixture.inputs();
  const auto result = engine.calculate(inputs);
  ASSERT_TRUE(result);
  const auto alone_small = engine.models()[0].calculate(inputs[0]);
  const auto alone_lead = engine.models()[1].calculate(inputs[1]);
  ASSERT_TRUE(alone_small && alone_lead);
  ASSERT_EQ(result->phases.size(), 2u);
  EXPECT_EQ(result->phases[0].accumulation.values, alone_small->accumulation.values);
  EXPECT_EQ(result->phases[1].accumulation.values, alone_lead->accumulation.values);
  EXPECT_EQ(result->phases[1].two_theta_deg.size(), 2 * mixture.lead.hkl.size());
  std::vector<double> sum(mixture.lead.grid.size());
  for (std::size_t i = 0; i < sum.size(); ++i) {
    // One addition per sample rounds once, in whichever order the two models are taken, so the
    // total can be compared exactly.
    sum[i] = alone_small->accumulation.values[i] + alone_lead->accumulation.values[i];
  }
  EXPECT_EQ(result->total, sum);

  // The call's wavelength moves only the monochromatic model.
  for (auto& input : inputs) input.conditions.instrument.wavelength_angstrom = 1.52;
  const auto moved = engine.calculate(inputs);
  ASSERT_TRUE(moved);
  EXPECT_NE(moved->phases[0].accumulation.values, result->phases[0].accumulation.values);
  EXPECT_EQ(moved->phases[1].accumulation.values, result->phases[1].accumulation.values);

  // The owned request gives the same total and hands its grid back.
  StructuralMultiphaseRequest request;
  request.x_deg = mixture.lead.grid;
  request.conditions.instrument = mixture.lead.instrument;
  request.conditions.support_fwhm = mixture.lead.support_fwhm;
  request.model_inputs.resize(2);
  // The request owns its contributions: one batch for the monochromatic model, one per wavelength
  // for the spectrum. Neutral ones have to give what the fixture's batches gave, or the totals
  // below would differ.
  request.model_inputs[0].contributions.push_back(profiles::OwnedCwContributions::neutral(mixture.small.hkl.size()));
  for (int k = 0; k < 2; ++k) {
    request.model_inputs[1].contributions.push_back(profiles::OwnedCwContributions::neutral(mixture.lead.hkl.size()));
  }
  // Taken before the move. The same address afterwards shows that the grid's storage went through
  // the call without being copied.
  const double* grid_data = request.x_deg.data();
  const auto requested = engine.calculate_request(std::move(request));
  ASSERT_TRUE(requested);
  EXPECT_EQ(requested->x_deg.data(), grid_data);
  EXPECT_EQ(requested->x_deg, mixture.lead.grid);
  EXPECT_EQ(requested->result.total, result->total);
}

TEST(StructuralMultiphase, PerModelDerivatives) {
  const Mixture mixture;
  const auto engine = mixture.engine(testing::policy_of(1));
  const auto inputs = mixture.inputs();
  std::vector<double> t22(22, 0.0);
  std::vector<double> t32(32, 0.0);
  // The first tangent moves only the scale of model 0, the second only the cell length a of model
  // 1, so each result can be checked by itself.
  t22.back() = 1.0;
  t32[0] = 0.01;
  const std::vector<std::span<const double>> tangents{t22, t32};
  const auto jvp = engine.jvp(inputs, tangents);
  ASSERT_TRUE(jvp);
  const auto own = engine.models()[1].jvp(inputs[1], t32);
  ASSERT_TRUE(own);
  EXPECT_EQ((*jvp)[1].pattern_tangent, own->pattern_tangent);
  // Along its scale alone a model's tangent is its pattern over its scale.
  const double scale = mixture.small.scale;
  const auto& values = (*jvp)[0].pattern.accumulation.values;
  for (std::size_t i = 0; i < values.size(); i += 97) {
    // The pattern is proportional to the scale, so its derivative is value / scale up to rounding.
    // The 1e-300 keeps the tolerance above zero where the pattern is zero.
    EXPECT_NEAR((*jvp)[0].pattern_tangent[i], values[i] / scale, 1e-12 * std::abs(values[i] / scale) + 1e-300);
  }

  // A plain array, since std::vector<bool> can't be viewed as a span. The flag at index 21, the
  // last of 22, is the scale.
  const bool only_scale[22] = {false, false, false, false, false, false, false, false, false, false, false,
                               false, false, false, false, false, false, false, false, false, false, true};
  const std::vector<std::optional<std::span<const bool>>> selections{std::span<const bool>(only_scale), std::nullopt};
  const auto dense = engine.linearize_selected(inputs, selections, nullptr);
  ASSERT_TRUE(dense);
  // The selection does not shrink the layout: with one row chosen the count is still the full 22.
  EXPECT_EQ((*dense)[0].parameter_count, 22u);
  EXPECT_EQ((*dense)[1].parameter_count, 32u);

  const std::vector<double> weights(mixture.lead.grid.size(), 1.0);
  const auto vjp = engine.vjp(inputs, weights);
  ASSERT_TRUE(vjp);
  EXPECT_EQ((*vjp)[0].gradient.size(), 22u);
  EXPECT_EQ((*vjp)[1].gradient, engine.models()[1].vjp(inputs[1], weights)->gradient);
}

// Multiphase over spectra over components over reflections, all in one pool.
TEST(StructuralMultiphase, NestedMapsGiveTheSameBitsForEveryWorkerCount) {
  const Mixture mixture;
  const auto shared = testing::policy_of(4);
  // All three models and the engine share one policy with four workers, while the serial engine
  // and its models each get a one-worker policy of their own.
  const auto pooled = *PreparedStructuralMultiphase::create(
      {mixture.monochromatic(shared), mixture.spectrum(shared), mixture.spectrum(shared)}, shared);
  const auto serial3 = *PreparedStructuralMultiphase::create(
      {mixture.monochromatic(testing::policy_of(1)), mixture.spectrum(testing::policy_of(1)),
       mixture.spectrum(testing::policy_of(1))},
      testing::policy_of(1));
  auto inputs = mixture.inputs();
  inputs.push_back(inputs[1]);
  const auto a = serial3.calculate(inputs);
  const auto b = pooled.calculate(inputs);
  ASSERT_TRUE(a && b);
  // Sums taken in order of completion could round differently from run to run; equal bits show
  // that the order of addition doesn't depend on the workers.
  EXPECT_TRUE(same_bits(a->total, b->total));
  const auto da = serial3.linearize(inputs);
  const auto db = pooled.linearize(inputs);
  ASSERT_TRUE(da && db);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_TRUE(same_bits((*da)[i].jacobian, (*db)[i].jacobian)) << "model " << i;
    EXPECT_TRUE(same_bits((*da)[i].pattern.accumulation.global_jacobian->values,
                          (*db)[i].pattern.accumulation.global_jacobian->values));
  }
}

}  // namespace
}  // namespace velkarinth::engine
