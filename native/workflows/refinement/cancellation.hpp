// Cancellation of a running refinement from any thread: copies of a token
// share one state holding the first accepted reason (under a mutex) and a
// flag that the runtime's boundary check reads without the lock; a scope
// lends a token to the runtimes a thread creates without one.
#pragma once

#include <atomic>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "workflows/refinement/runtime_error.hpp"

namespace velkarinth::workflows {

class CancellationToken {
 public:
  // A new state: no reason, flag clear.
  CancellationToken();

  // A reason that is blank after trimming Unicode white space fails with
  // EmptyReason and changes nothing. Otherwise the first reason is stored
  // untrimmed and the flag set (true); a later reason is dropped (false).
  std::expected<bool, CancellationError> request(std::string reason) const;
  // A copy of the stored reason.
  std::optional<std::string> reason() const;
  // One atomic load; once true, reason() holds the first reason.
  bool is_requested() const;
  // The flag itself, sharing the state: what an execution context reads so
  // that the computations of a run stop inside their long loops
  // (ExecutionContext::with_stop_flag).
  std::shared_ptr<const std::atomic<bool>> flag() const;

  // Handles to the same state.
  friend bool operator==(const CancellationToken& a, const CancellationToken& b) { return a.state_ == b.state_; }

 private:
  struct State;
  std::shared_ptr<State> state_;
};

// While it lives, a runtime created on this thread without a token of its
// own checks the scope's token: work that builds its runtimes deep inside
// (the reference validations run several refinements each) is cancelled
// without a token in every signature. Scopes nest; the innermost wins.
class CancellationScope {
 public:
  explicit CancellationScope(CancellationToken token);
  ~CancellationScope();
  CancellationScope(const CancellationScope&) = delete;
  CancellationScope& operator=(const CancellationScope&) = delete;

  // The innermost live scope's token on this thread.
  static std::optional<CancellationToken> current();

 private:
  CancellationToken token_;
  const CancellationScope* outer_;  // the scope this one is nested in, if any
};

}  // namespace velkarinth::workflows
