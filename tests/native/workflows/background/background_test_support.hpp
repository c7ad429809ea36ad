// Values and result helpers shared by the background tests.
#pragma once

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <utility>

namespace velkarinth::workflows::background_test {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
inline constexpr double kInf = std::numeric_limits<double>::infinity();

// The message of a result's error, or "ok".
template <class Result>
std::string failure(const Result& result) {
  return result ? std::string("ok") : result.error().message();
}

// The value of a result that must succeed.
template <class Result>
auto value_of(Result result) {
  EXPECT_TRUE(result) << result.error().message();
  return std::move(*result);
}

}  // namespace velkarinth::workflows::background_test
