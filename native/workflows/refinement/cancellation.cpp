#include "workflows/refinement/cancellation.hpp"

#include <atomic>
#include <mutex>
#include <utility>

#include "model/blank_text.hpp"

namespace velkarinth::workflows {

struct CancellationToken::State {
  std::mutex mutex;
  std::optional<std::string> reason;  // guarded by mutex
  // Set under the mutex after the reason is stored; read without it.
  std::atomic<bool> requested{false};
};

CancellationToken::CancellationToken() : state_(std::make_shared<State>()) {}

std::expected<bool, CancellationError> CancellationToken::request(std::string reason) const {
  if (model::is_blank(reason)) return std::unexpected(CancellationError::EmptyReason);
  const std::lock_guard lock(state_->mutex);
  if (state_->reason) return false;
  state_->reason = std::move(reason);
  state_->requested.store(true, std::memory_order_release);
  return true;
}

std::optional<std::string> CancellationToken::reason() const {
  const std::lock_guard lock(state_->mutex);
  return state_->reason;
}

bool CancellationToken::is_requested() const { return state_->requested.load(std::memory_order_acquire); }

std::shared_ptr<const std::atomic<bool>> CancellationToken::flag() const {
  return std::shared_ptr<const std::atomic<bool>>(state_, &state_->requested);
}

namespace {
// The innermost live scope of this thread. A pointer in static TLS
// (initial-exec): the module is loaded with dlopen, where a thread-local of
// the default model gets its block from malloc on the thread's first use
// (glibc ends the process when that fails), and one with a destructor
// registers it with an allocation too.
[[gnu::tls_model("initial-exec")]] thread_local const CancellationScope* innermost_scope = nullptr;
}  // namespace

CancellationScope::CancellationScope(CancellationToken token)
    : token_(std::move(token)), outer_(std::exchange(innermost_scope, this)) {}

CancellationScope::~CancellationScope() { innermost_scope = outer_; }

std::optional<CancellationToken> CancellationScope::current() {
  if (innermost_scope == nullptr) return std::nullopt;
  return innermost_scope->token_;
}

}  // namespace velkarinth::workflows
