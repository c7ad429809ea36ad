/*
 * Runs the same accumulation with and without a profile memo and demands equal bits, then asks the
 * memo itself what it still holds. A Case carries the inputs: accumulate() turns them into a
 * result, optionally through a memo, and key() gives the part that profiles are looked up by.
 * keeps() does that lookup, so it has to follow the accumulation whose effect it checks. The tests
 * take this through changed inputs, interrupted runs, copies and moves, and two threads on one
 * memo.
 */
#include "profiles/tof_profile_memo.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <memory>
#include <cstring>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "profiles/tof_accumulation.hpp"

namespace velkarinth::profiles::memo_test {
namespace {

// A bank near POWGEN's with every coefficient non-zero.
TofInstrument::Coefficients coefficients() {
  return {4.4, 2000.0, -1.5, 0.8, 0.9, 0.5, 0.02, 0.01, 2.0, 1.5, 4.0, 0.6, 1.6, 0.3, 0.2};
}

// Both ends are included, so n must be at least 2: the step divides by n - 1. From 1500 to 6000
// with 1500 points it is 4500/1499, about 3.002.
std::vector<double> uniform_grid(double from, double to, std::size_t n) {
  std::vector<double> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = from + (to - from) * static_cast<double>(i) / static_cast<double>(n - 1);
  return out;
}

// One accumulation's inputs.
struct Case {
  std::string name;
  std::vector<double> grid;
  std::vector<double> d;
  std::vector<double> intensity;
  TofInstrument::Coefficients instrument;
  double support = 6.0;
  double tail_log = 14.0;

  // The intensities are no part of the key, so two cases that differ only there look up the same
  // profiles.
  TofProfileKey key() const {
    return {.grid = grid, .d_spacings = d, .support_fwhm = support, .tail_log = tail_log, .instrument = instrument};
  }
  // A null memo gives the reference result that the runs through a memo are compared with.
  Accumulation accumulate(const execution::ExecutionContext& context, TofProfileMemo* memo) const {
    const auto view = GridView::create(grid);
    EXPECT_TRUE(view);
    auto out = accumulate_tof_batch_with_context(*view, d, intensity, support, tail_log,
                                                 *TofInstrument::from_values(instrument), context, memo);
    EXPECT_TRUE(out) << name << ": " << (out ? "" : out.error().message());
    return *out;
  }
};

Case base_case() {
  // More than 15 reflections, so that several workers share them.
  Case c{.name = "base", .grid = uniform_grid(1500.0, 6000.0, 1500), .d = {}, .intensity = {},
         .instrument = coefficients()};
  for (int k = 0; k < 20; ++k) {
    c.d.push_back(0.8 + 0.1 * k);
    c.intensity.push_back(10.0 + std::sin(k));
  }
  return c;
}

// Comparing bytes is stricter than ==: 0.0 and -0.0 differ, while a NaN matches a NaN of the same
// bits. The sizes are compared first, because memcmp reads a.size() values from both.
bool same_bits(std::span<const double> a, std::span<const double> b) {
  return a.size() == b.size() && std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0;
}

void expect_same(const Accumulation& a, const Accumulation& b, const std::string& what) {
  EXPECT_TRUE(same_bits(a.values, b.values)) << what;
  EXPECT_TRUE(same_bits(a.local_jacobian, b.local_jacobian)) << what;
  EXPECT_TRUE(same_bits(a.global_jacobian->values, b.global_jacobian->values)) << what;
  EXPECT_EQ(a.support_starts, b.support_starts) << what;
  EXPECT_EQ(a.support_offsets, b.support_offsets) << what;
}

// The last offset serves as the total row count that find() is asked for; the offsets must not be
// empty.
std::size_t rows_of(const Accumulation& a) { return a.support_offsets.back(); }

bool keeps(TofProfileMemo& memo, const Case& c, std::size_t rows) {
  const TofProfileMemo::Use use(&memo);
  return !use.find(c.key(), rows).empty();
}

// A sequence of accumulations through one memo: other intensities reuse the
// kept profiles, a change of one bit in any input of the key evaluates them
// again; every result is the memo-less one, for every worker count.
TEST(TofProfileMemo, AccumulationsThroughAMemoKeepEveryBit) {
  const Case base = base_case();
  std::vector<Case> sequence{base};
  Case other_intensities = base;
  other_intensities.name = "other intensities";
  for (double& v : other_intensities.intensity) v *= 1.7;
  sequence.push_back(other_intensities);
  // Base follows every changed case, so each change is met in both directions. With 20 changes the
  // sequence has 2 + 2·20 = 42 cases.
  const auto changed = [&](std::string name, auto change) {
    Case c = base;
    c.name = std::move(name);
    change(c);
    sequence.push_back(c);
    sequence.push_back(base);
  };
  // nextafter moves the value to the neighbouring double, the smallest change a key comparison can
  // be asked to notice.
  changed("one d-spacing", [](Case& c) { c.d[12] = std::nextafter(c.d[12], 3.0); });
  for (std::size_t k = 0; k < 15; ++k) {
    changed("instrument coefficient " + std::to_string(k),
            [k](Case& c) { c.instrument[k] = std::nextafter(c.instrument[k], 1e9); });
  }
  changed("support", [](Case& c) { c.support = std::nextafter(c.support, 7.0); });
  changed("tail", [](Case& c) { c.tail_log = std::nextafter(c.tail_log, 15.0); });
  changed("one grid point", [](Case& c) { c.grid[700] = std::nextafter(c.grid[700], 1e9); });
  changed("a shorter grid", [](Case& c) { c.grid.pop_back(); });

  for (const std::size_t workers : {1u, 2u, 8u}) {
    const auto context = *execution::ExecutionContext::create(workers);
    TofProfileMemo memo;
    const Case* previous = nullptr;
    for (const Case& c : sequence) {
      const std::string what = c.name + ", " + std::to_string(workers) + " workers";
      const Accumulation plain = c.accumulate(context, nullptr);
      expect_same(c.accumulate(context, &memo), plain, what);
      EXPECT_TRUE(keeps(memo, c, rows_of(plain))) << what;
      // The second case shares base's key, so what base left is rightly still held then. For the
      // later cases the previous key must be gone: the memo keeps the profiles of one key at a
      // time.
      if (previous != nullptr && &c != &sequence[1] && c.name != previous->name) {
        EXPECT_FALSE(keeps(memo, *previous, rows_of(plain))) << what;
      }
      previous = &c;
    }
  }
}

// An accumulation that stops part way keeps nothing of its own and costs
// the memo nothing of what it held, on one worker or several; a copy starts
// empty and a memo moved from keeps nothing, and accumulations through
// either stay right.
TEST(TofProfileMemo, NothingPartialOrCopiedIsKept) {
  const Case base = base_case();
  const execution::ExecutionContext serial;
  const Accumulation plain = base.accumulate(serial, nullptr);
  Case shifted = base;
  for (double& d : shifted.d) d *= 1.001;
  const Accumulation shifted_plain = shifted.accumulate(serial, nullptr);

  for (const std::size_t workers : {1u, 4u}) {
    const std::string what = std::to_string(workers) + " workers";
    auto flag = std::make_shared<std::atomic<bool>>(false);
    const auto context = execution::ExecutionContext::create(workers)->with_stop_flag(flag);
    TofProfileMemo memo;
    (void)base.accumulate(context, &memo);
    ASSERT_TRUE(keeps(memo, base, rows_of(plain))) << what;
    flag->store(true);
    // Called directly, since Case::accumulate expects success and here the error is the wanted
    // result.
    const auto view = GridView::create(shifted.grid);
    const auto stopped =
        accumulate_tof_batch_with_context(*view, shifted.d, shifted.intensity, shifted.support, shifted.tail_log,
                                          *TofInstrument::from_values(shifted.instrument), context, &memo);
    ASSERT_FALSE(stopped) << what;
    EXPECT_EQ(stopped.error().kind(), TofError::Kind::Interrupted) << what;
    EXPECT_TRUE(keeps(memo, base, rows_of(plain))) << what;
    EXPECT_FALSE(keeps(memo, shifted, rows_of(shifted_plain))) << what;
    flag->store(false);
    // Base has to come first, while its profiles are still held; the shifted run after it replaces
    // them, as the last two checks show.
    expect_same(base.accumulate(context, &memo), plain, "the kept profiles after the stop, " + what);
    expect_same(shifted.accumulate(context, &memo), shifted_plain, "after the stop, " + what);
    EXPECT_TRUE(keeps(memo, shifted, rows_of(shifted_plain))) << what;
    EXPECT_FALSE(keeps(memo, base, rows_of(plain))) << what;
  }

  TofProfileMemo memo;
  (void)base.accumulate(serial, &memo);
  TofProfileMemo copy(memo);
  EXPECT_FALSE(keeps(copy, base, rows_of(plain)));
  expect_same(base.accumulate(serial, &copy), plain, "copy");

  TofProfileMemo moved(std::move(memo));
  EXPECT_TRUE(keeps(moved, base, rows_of(plain)));
  // The moved-from memo is used once more on purpose: the result must be right, and the check
  // after it shows that even a completed accumulation leaves nothing in it.
  expect_same(base.accumulate(serial, &memo), plain, "moved from");
  EXPECT_FALSE(keeps(memo, base, rows_of(plain)));
}

// Two threads accumulating different inputs through one memo take turns
// with it and get the memo-less results.
TEST(TofProfileMemo, ThreadsTakeTurns) {
  const Case first = base_case();
  Case second = first;
  // A different coefficient gives a different key, so neither thread can use the profiles the
  // other left.
  second.instrument[1] = 2100.0;
  const execution::ExecutionContext serial;
  const Accumulation expected[] = {first.accumulate(serial, nullptr), second.accumulate(serial, nullptr)};
  TofProfileMemo memo;
  // Each thread writes only its own element, and both are read after join(), so plain bools need
  // no lock.
  bool all_same[2] = {true, true};
  const auto work = [&](int which) {
    const Case& c = which == 0 ? first : second;
    for (int k = 0; k < 6; ++k) {
      const Accumulation got = c.accumulate(serial, &memo);
      all_same[which] = all_same[which] && same_bits(got.values, expected[which].values) &&
                        same_bits(got.local_jacobian, expected[which].local_jacobian);
    }
  };
  std::thread other(work, 1);
  work(0);
  other.join();
  EXPECT_TRUE(all_same[0]);
  EXPECT_TRUE(all_same[1]);
}

}  // namespace
}  // namespace velkarinth::profiles::memo_test
