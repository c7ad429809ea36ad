// The value of a std::expected in the fixtures that the benchmarks share with
// the tests (no GoogleTest there): an error is printed to stderr after the
// fixture's context, and the program aborts.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <expected>
#include <string>
#include <utility>

namespace velkarinth::test_support {

template <typename T, typename E>
T value_or_abort(std::expected<T, E>&& result, const char* context) {
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", context, std::string(result.error().message()).c_str());
    std::abort();
  }
  return std::move(*result);
}

}  // namespace velkarinth::test_support
