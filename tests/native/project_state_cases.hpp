// The table-driven test of a project state's rules: changes made to copies of
// a valid state, each with the message of the first rule it breaks.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <string>

namespace velkarinth::project_fixtures {

// "valid", or the message of the first rule `state` breaks.
template <class State>
std::string validation_outcome(const State& state) {
  const auto valid = state.validate();
  return valid ? std::string("valid") : std::string(valid.error().message());
}

// A change to a valid state and its outcome's message (null: it stays valid).
template <class State>
struct StateCase {
  const char* what;
  std::function<void(State&)> change;
  const char* message;
};

// Each case's change made to a copy of `base`, and the outcome it expects.
template <class State>
void expect_state_cases(const State& base, std::initializer_list<StateCase<State>> cases) {
  for (const StateCase<State>& c : cases) {
    State state = base;
    c.change(state);
    EXPECT_EQ(validation_outcome(state), c.message ? c.message : "valid") << c.what;
  }
}

}  // namespace velkarinth::project_fixtures
