// guard_allocation: the one place where an entry point of persistence turns
// a failed allocation into its error value, the Io error ENOMEM, so that no
// std::bad_alloc leaves the area.
#pragma once

#include <cerrno>
#include <expected>
#include <new>

#include "io/bounded_file.hpp"
#include "persistence/persistence_error.hpp"

namespace velkarinth::persistence {

// Runs `body`, which returns a std::expected with a PersistenceError.
template <class Body>
auto guard_allocation(Body&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    return std::unexpected(PersistenceError(io::OsError::from_errno(ENOMEM)));
  }
}

}  // namespace velkarinth::persistence
