/*
 * Pins the validation of everything a time-of-flight Le Bail extraction starts from: phases, the
 * combined input, the options and the error type that carries their messages. Phases are checked
 * when built and again when an input takes them, because their fields stay public and can be
 * changed in between. The input looks at observations first, then at the phases and their
 * identifiers, then at whether the instrument can place the reflections; a refinable background is
 * added in a later step and checked against the grid. Messages are compared literally, so their
 * wording is part of what is fixed here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "profiles/tof_profile_parameters.hpp"
#include "tof_lebail_test_support.hpp"

namespace velkarinth::workflows {
namespace {

using namespace tof_lebail_test;

constexpr const char* kNameOrReflection = "TOF Le Bail phases require a name and at least one reflection";
constexpr const char* kArrayLength = "TOF phase reflection arrays must have equal length";
constexpr const char* kReflectionIds = "TOF reflection IDs must be non-empty and unique within a phase";
constexpr const char* kPositive = "TOF d-spacings and scale must be positive; intensities must be nonnegative";

// One row of the phase table. The reflection arrays are kept apart so that their lengths can
// disagree on purpose.
struct PhaseCase {
  const char* label;
  std::string name;
  std::vector<std::string> ids;
  // Only a count, since the triples are created as zeros. Accepted rows therefore also show that a
  // (0, 0, 0) index is no reason for refusal.
  std::size_t hkl_count;
  std::vector<double> d;
  std::vector<double> intensities;
  double scale;
  const char* message;  // nullptr: accepted
};

TEST(TofLeBailPhase, RulesInOrder) {
  constexpr double kNan = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  // The first row breaks two rules, a blank name and two index triples for one ID, and must report
  // the name. The other refused rows break one rule each. A name of spaces is refused while an ID
  // of one space is accepted, so names and IDs are tested differently. Minus zero passes because
  // it does not compare below zero, and NaN needs its own finiteness test because it compares
  // false with any bound.
  const std::vector<PhaseCase> cases = {
      {"blank name wins over lengths", "   ", {"a"}, 2, {1.0}, {1.0}, 1.0, kNameOrReflection},
      {"no reflection", "p", {}, 0, {}, {}, 1.0, kNameOrReflection},
      {"hkl length", "p", {"a", "b"}, 1, {1.0, 2.0}, {1.0, 1.0}, 1.0, kArrayLength},
      {"intensity length", "p", {"a"}, 1, {1.0}, {}, 1.0, kArrayLength},
      {"space ID accepted", "p", {" "}, 1, {1.0}, {1.0}, 1.0, nullptr},
      {"empty ID", "p", {""}, 1, {1.0}, {1.0}, 1.0, kReflectionIds},
      {"repeated ID", "p", {"a", "a"}, 2, {1.0, 2.0}, {1.0, 1.0}, 1.0, kReflectionIds},
      {"minus zero intensity", "p", {"a"}, 1, {1.0}, {-0.0}, 1.0, nullptr},
      {"tiny negative intensity", "p", {"a"}, 1, {1.0}, {-1e-300}, 1.0, kPositive},
      {"NaN intensity", "p", {"a"}, 1, {1.0}, {kNan}, 1.0, kPositive},
      {"zero d", "p", {"a"}, 1, {0.0}, {1.0}, 1.0, kPositive},
      {"infinite d", "p", {"a"}, 1, {kInf}, {1.0}, 1.0, kPositive},
      {"zero scale", "p", {"a"}, 1, {1.0}, {1.0}, +0.0, kPositive},
      {"NaN scale", "p", {"a"}, 1, {1.0}, {1.0}, kNan, kPositive},
  };
  for (const auto& c : cases) {
    const auto built = TofLeBailPhase::create(id("p"), c.name, c.ids, std::vector<std::array<std::int32_t, 3>>(c.hkl_count),
                                              c.d, c.intensities, c.scale);
    if (c.message == nullptr) {
      EXPECT_TRUE(built) << c.label << ": " << built.error().message();
    } else {
      // Fatal, because error() may not be called on a result that holds a value.
      ASSERT_FALSE(built) << c.label;
      EXPECT_EQ(built.error().kind(), TofLeBailError::Kind::InvalidInput) << c.label;
      EXPECT_EQ(built.error().message(), c.message) << c.label;
    }
  }
}

TEST(TofLeBailPhase, ReplacementChecksTheLengthFirst) {
  const TofLeBailPhase p = phase("p", {1.5, 2.0}, {3.0, 4.0});
  // Wrong in length and in sign at once; the length is reported. The NaN d-spacing below is built
  // the same way.
  const auto short_intensities = p.with_intensities({-1.0});
  ASSERT_FALSE(short_intensities);
  EXPECT_EQ(short_intensities.error().message(), "TOF reflection intensity length mismatch");
  const auto short_d = p.with_d_spacings({std::numeric_limits<double>::quiet_NaN()});
  ASSERT_FALSE(short_d);
  EXPECT_EQ(short_d.error().message(), "TOF reflection d-spacing length mismatch");
  // With the right length, the replacement passes through the same value rules as construction.
  EXPECT_EQ(p.with_intensities({1.0, -1.0}).error().message(), kPositive);

  const auto replaced = value_of(p.with_intensities({5.0, 6.0}));
  EXPECT_EQ(replaced.integrated_intensity, (std::vector<double>{5.0, 6.0}));
  // A replacement changes one array and carries the other over.
  EXPECT_EQ(replaced.d_spacing_angstrom, p.d_spacing_angstrom);
  EXPECT_EQ(value_of(p.with_d_spacings({1.6, 2.1})).d_spacing_angstrom, (std::vector<double>{1.6, 2.1}));
}

TEST(TofLeBailPhase, ReflectionIntensitiesPairIdentifiersWithValues) {
  TofLeBailPhase first = phase("a", {1.5, 2.0}, {3.0, 4.0});
  first.integrated_intensity.pop_back();  // a field changed after construction: pairs up to the shorter list
  const TofLeBailPhase second = phase("b", {1.2}, {7.0});
  const auto records = reflection_intensities({first, second});
  // Records follow the order of the phases, then of the reflections. Reflection r1 of phase a
  // disappears because its intensity was removed, and r0 occurs twice, so a record is identified
  // by phase and reflection ID together.
  const std::vector<TofReflectionIntensity> expected = {{"a", "r0", 3.0}, {"b", "r0", 7.0}};
  EXPECT_EQ(records, expected);
}

TEST(TofLeBailInput, ValidationOrder) {
  const auto grid = small_grid();
  const auto instrument = small_instrument();
  const auto observed = value_of(model::TofPatternRecord::create(grid, std::vector<double>(grid.size(), 1.0)));
  const auto unobserved = value_of(model::TofPatternRecord::create(grid));
  TofLeBailPhase invalid = phase("p", {1.5}, {1.0});
  // A phase cannot be built with an empty name, so the name is cleared afterwards. The input has
  // to run the phase rules again to notice it.
  invalid.name = "";

  // Missing observations win over invalid phases.
  EXPECT_EQ(TofLeBailInput::create(unobserved, instrument, {invalid}).error().message(),
            "observed_y is required for TOF Le Bail extraction");
  EXPECT_EQ(TofLeBailInput::create(observed, instrument, {}).error().message(),
            "TOF Le Bail input requires at least one phase");
  // The same phase as in the first check, now with observations present, so its own error comes
  // through.
  EXPECT_EQ(TofLeBailInput::create(observed, instrument, {invalid}).error().message(), kNameOrReflection);
  // The same ID in two phases is refused; the same reflection ID in two phases is not.
  EXPECT_EQ(TofLeBailInput::create(observed, instrument, {phase("p", {1.5}, {1.0}), phase("p", {2.0}, {1.0})})
                .error()
                .message(),
            "TOF Le Bail phase IDs must be unique");
  // Reflection IDs need to be unique within a phase only; both phases here hold an r0.
  EXPECT_TRUE(TofLeBailInput::create(observed, instrument, {phase("p", {1.5}, {1.0}), phase("q", {1.5}, {1.0})}));

  // A d-spacing the phase accepts but the instrument cannot place: the
  // instrument's own error.
  auto no_width = small_instrument().values();
  no_width[8] = 0.0;  // sigma0: no Gaussian variance left
  const auto flat = value_of(profiles::TofInstrument::from_values(no_width));
  const auto peakless = TofLeBailInput::create(observed, flat, {phase("p", {1.5}, {1.0})});
  ASSERT_FALSE(peakless);
  EXPECT_EQ(peakless.error().kind(), TofLeBailError::Kind::Tof);
  // The expected text is fetched from the profile code for the same instrument and d = 1.5, so the
  // check follows any rewording there and still proves that the message is passed on unchanged.
  EXPECT_EQ(peakless.error().message(),
            profiles::TofProfileParameters::from_instrument(flat, 1.5).error().message());

  // The background is checked last, against the grid.
  auto input = value_of(TofLeBailInput::create(observed, instrument, {phase("p", {1.5}, {1.0})}));
  const auto narrow = value_of(TofChebyshevBackground::create("b", {1.0}, {1000.0, 2000.0}));
  // Works on a temporary copy, so that input is still intact for the accepted background, where it
  // is moved from and must not be used again.
  EXPECT_EQ(TofLeBailInput(input).with_refinable_background(narrow).error().message(),
            "TOF grid extends outside the Chebyshev background domain");
  const auto wide = value_of(TofChebyshevBackground::create("b", {1.0, 2.0}, {1000.0, 3000.0}));
  const auto with_background = value_of(std::move(input).with_refinable_background(wide));
  EXPECT_EQ(with_background.background, wide);
}

TEST(TofLeBailOptions, Rules) {
  EXPECT_TRUE(TofLeBailOptions::create(1, true, policy(1), 1.0, 1.0, 1.0, 1.0, 1.0));
  // The closest double above 1, about 2.2e-16 away. Damping may be exactly 1 but nothing larger.
  const double above_one = std::nextafter(1.0, 2.0);
  const double inf = std::numeric_limits<double>::infinity();
  // Columns follow the arguments of create: cycles, damping, floor, minimum calculated, support
  // and tail. A row spoils one value and leaves the others at 1, a set accepted above, so the
  // refusal can be traced to that value.
  const std::vector<std::array<double, 6>> refused = {
      {0.0, 1.0, 1.0, 1.0, 1.0, 1.0},         // cycles 0
      {1.0, above_one, 1.0, 1.0, 1.0, 1.0},   // damping above 1
      {1.0, 0.0, 1.0, 1.0, 1.0, 1.0},         // damping 0
      {1.0, 1.0, 0.0, 1.0, 1.0, 1.0},         // floor
      {1.0, 1.0, 1.0, -1.0, 1.0, 1.0},        // minimum calculated
      {1.0, 1.0, 1.0, 1.0, inf, 1.0},         // support
      {1.0, 1.0, 1.0, 1.0, 1.0, std::nan("")}  // tail
  };
  for (const auto& v : refused) {
    // The table holds doubles, so the cycle count is cast back to an integer; 0 and 1 survive this
    // exactly.
    const auto built =
        TofLeBailOptions::create(static_cast<std::uint64_t>(v[0]), false, policy(1), v[1], v[2], v[3], v[4], v[5]);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().message(), "invalid TOF Le Bail options");
  }
  auto built = value_of(TofLeBailOptions::create(3, false, policy(1), 0.5, 1.0, 1.0, 1.0, 1.0));
  // One argument sets both uncertainty flags at construction, though they are separate fields
  // afterwards.
  EXPECT_FALSE(built.use_uncertainty);
  EXPECT_FALSE(built.redistribution_use_uncertainty);
  built.cycles = 0;  // public fields are checked again
  EXPECT_EQ(built.validate().error().message(), "invalid TOF Le Bail options");
}

TEST(TofLeBailError, WrappedMessagesAreUnchanged) {
  // Wrapping adds no prefix, so a caller sees the same text whether the error came directly or
  // through this type.
  const auto runtime = TofLeBailError::runtime(RuntimeError::resume_rejected());
  EXPECT_EQ(runtime.message(), "refinement counters cannot be resumed in this state");
  const auto execution = TofLeBailError::execution(execution::ExecutionPolicyError::invalid_threads());
  EXPECT_EQ(execution.message(), "threads must be automatic or a positive integer");
  // Kinds that wrap no other error supply a text of their own.
  EXPECT_EQ(TofLeBailError::of_kind(TofLeBailError::Kind::AllocationOverflow).message(),
            "TOF Le Bail allocation overflow");
}

}  // namespace
}  // namespace velkarinth::workflows
