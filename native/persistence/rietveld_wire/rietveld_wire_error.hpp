// The one form of every content rejection of stored Rietveld analyses: an
// InvalidProject error whose text is a prefix naming the object followed by
// the inner error's message unchanged.
#pragma once

#include <string>
#include <string_view>

#include "persistence/persistence_error.hpp"

namespace velkarinth::persistence::rietveld_wire {

// `prefix` ends in ": " (or is empty); `error` is any error with a message.
// A failed allocation that the error reports stays one, with that text.
template <class Error>
PersistenceError invalid_with(std::string_view prefix, const Error& error) {
  std::string text(prefix);
  text += error.message();
  return PersistenceError::invalid_project(std::move(text), error);
}

}  // namespace velkarinth::persistence::rietveld_wire
