// Memory running out inside the engine's calculations: each call is run
// again and again with its k-th allocation failing (k = 1, 2, ... until a
// run makes fewer than k allocations), and every run must return a value or
// an error, never let std::bad_alloc escape nor crash (the sanitizer build
// runs this too), and leave the prepared phase, spectrum and multiphase
// model as they were: a calculation afterwards gives the same values, bit
// for bit. The program replaces the global operator new, so it is a program
// of its own.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_test_definitions.hpp"
#include "engine/prepared_structural_phase.hpp"
#include "engine/structural_multiphase.hpp"
#include "engine/structural_spectrum.hpp"

namespace {

// 0: no allocation fails; k > 0: the k-th allocation from now fails.
std::atomic<long> countdown{0};

void* allocate(std::size_t size) {
  long left = countdown.load(std::memory_order_relaxed);
  while (left > 0 && !countdown.compare_exchange_weak(left, left - 1)) {
  }
  if (left == 1) throw std::bad_alloc();
  void* block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) throw std::bad_alloc();
  return block;
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }

namespace velkarinth::engine {
namespace {

// What one run of a call ended with: "" for a value, else the error's message.
using Call = std::function<std::string()>;

template <class Result>
std::string outcome(const Result& result) {
  return result ? std::string() : result.error().message();
}

// Runs `call` with its k-th allocation failing, for every k the call reaches.
// Returns how many runs failed an allocation.
long fail_each_allocation(const std::string& name, const Call& call) {
  constexpr long kLimit = 20000;  // far above any call here (a few hundred)
  long k = 1;
  for (; k <= kLimit; ++k) {
    std::optional<std::string> ended;
    bool escaped = false;
    countdown = k;
    try {
      ended = call();
    } catch (const std::bad_alloc&) {
      escaped = true;
    }
    const bool fired = countdown.exchange(0) == 0;
    EXPECT_FALSE(escaped) << name << ": std::bad_alloc escaped at allocation " << k;
    if (!fired) {
      EXPECT_EQ(ended.value_or("escaped"), "") << name << " failed with no allocation failing";
      break;
    }
  }
  EXPECT_LT(k, kLimit) << name;
  return k - 1;
}

TEST(EngineAllocationFailure, EveryCallReturnsAndLeavesItsModelUnchanged) {
  const testing::TestPhase test_phase = testing::lead_sulfate(40.0);
  const auto phase = PreparedStructuralPhase::create(testing::definition_of(test_phase), {});
  ASSERT_TRUE(phase.has_value());
  const StructuralPhaseInput input = testing::phase_input_of(test_phase);
  std::vector<profiles::CwContributionsView> batches{test_phase.contributions.as_view(),
                                                     test_phase.contributions.as_view()};
  const StructuralSpectrumInput spectrum_input = testing::spectrum_input_of(test_phase, batches);
  auto spectrum = PreparedStructuralSpectrum::create(testing::definition_of(test_phase),
                                                     {testing::kCuKalpha1, testing::kCuKalpha2},
                                                     std::vector{2.0, 1.0}, testing::policy_of(1));
  ASSERT_TRUE(spectrum.has_value());
  auto multiphase_spectrum = PreparedStructuralSpectrum::create(testing::definition_of(test_phase),
                                                                {testing::kCuKalpha1, testing::kCuKalpha2},
                                                                std::vector{2.0, 1.0}, testing::policy_of(1));
  ASSERT_TRUE(multiphase_spectrum.has_value());
  const auto multiphase = PreparedStructuralMultiphase::create(
      {PreparedStructuralModel::monochromatic(*phase),
       PreparedStructuralModel::fixed_spectrum(std::move(*multiphase_spectrum))},
      testing::policy_of(1));
  ASSERT_TRUE(multiphase.has_value());
  std::vector<PreparedStructuralModelInputView> views{spectrum_input, spectrum_input};
  views[0].contributions = std::span(batches).first(1);

  const std::vector<double> phase_tangent(phase->structural_parameter_count(), 1.0);
  const std::vector<double> spectrum_tangent(spectrum->structural_parameter_count(), 1.0);
  const std::vector<double> weights(test_phase.grid.size(), 1.0);

  const auto phase_before = phase->calculate(input);
  const auto spectrum_before = spectrum->calculate(spectrum_input);
  const auto multiphase_before = multiphase->calculate(views);
  ASSERT_TRUE(phase_before && spectrum_before && multiphase_before);

  const std::vector<std::pair<std::string, Call>> calls{
      {"phase calculate", [&] { return outcome(phase->calculate(input)); }},
      {"phase linearize", [&] { return outcome(phase->linearize(input)); }},
      {"phase jvp", [&] { return outcome(phase->jvp(input, phase_tangent)); }},
      {"phase vjp", [&] { return outcome(phase->vjp(input, weights)); }},
      {"phase calculate in blocks", [&] { return outcome(phase->calculate_in_blocks(input)); }},
      {"phase linearize in blocks",
       [&] { return outcome(phase->linearize_selected_in_blocks(input, std::nullopt, nullptr)); }},
      {"phase jvp in blocks", [&] { return outcome(phase->jvp_in_blocks(input, phase_tangent)); }},
      {"phase vjp in blocks", [&] { return outcome(phase->vjp_in_blocks(input, weights)); }},
      {"spectrum calculate", [&] { return outcome(spectrum->calculate(spectrum_input)); }},
      {"spectrum linearize", [&] { return outcome(spectrum->linearize(spectrum_input)); }},
      {"spectrum jvp", [&] { return outcome(spectrum->jvp(spectrum_input, spectrum_tangent)); }},
      {"spectrum vjp", [&] { return outcome(spectrum->vjp(spectrum_input, weights)); }},
      {"spectrum linearize in blocks",
       [&] { return outcome(spectrum->linearize_selected_in_blocks(spectrum_input, std::nullopt, nullptr)); }},
      {"spectrum jvp in blocks", [&] { return outcome(spectrum->jvp_in_blocks(spectrum_input, spectrum_tangent)); }},
      {"spectrum vjp in blocks", [&] { return outcome(spectrum->vjp_in_blocks(spectrum_input, weights)); }},
      {"multiphase calculate", [&] { return outcome(multiphase->calculate(views)); }},
      {"multiphase linearize", [&] { return outcome(multiphase->linearize(views)); }},
      {"multiphase calculate without local rows",
       [&] { return outcome(multiphase->calculate(views, LocalRows::dropped)); }},
  };
  for (const auto& [name, call] : calls) EXPECT_GT(fail_each_allocation(name, call), 10) << name;

  const auto phase_after = phase->calculate(input);
  const auto spectrum_after = spectrum->calculate(spectrum_input);
  const auto multiphase_after = multiphase->calculate(views);
  ASSERT_TRUE(phase_after && spectrum_after && multiphase_after);
  EXPECT_EQ(phase_after->accumulation.values, phase_before->accumulation.values);
  EXPECT_EQ(spectrum_after->accumulation.values, spectrum_before->accumulation.values);
  EXPECT_EQ(multiphase_after->total, multiphase_before->total);
}

}  // namespace
}  // namespace velkarinth::engine
