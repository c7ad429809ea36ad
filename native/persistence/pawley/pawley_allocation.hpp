// The Pawley documents' counterpart of guard_allocation: their entry points
// report a failed allocation as PawleyError::allocation_failed().
#pragma once

#include <expected>
#include <new>

#include "workflows/pawley/pawley_error.hpp"

namespace velkarinth::persistence::pawley {

// Runs `body`, which returns a std::expected with a workflows::PawleyError.
template <class Body>
auto guard_pawley_allocation(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return std::unexpected(workflows::PawleyError::allocation_failed());
  }
}

}  // namespace velkarinth::persistence::pawley
