// The value of a std::expected that a test's later steps need: an error
// fails the test with its message and aborts, since nothing after it could
// run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <expected>
#include <utility>

namespace velkarinth::test_support {

template <typename T, typename E>
T value_of(std::expected<T, E> result) {
  if (!result) {
    ADD_FAILURE() << result.error().message();
    std::abort();
  }
  return std::move(*result);
}

}  // namespace velkarinth::test_support
