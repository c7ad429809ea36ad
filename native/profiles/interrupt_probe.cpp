/*
 * Keeps each thread's probes as a linked stack through `outer_`, so a request consults just the
 * newest one.
 */
#include "profiles/interrupt_probe.hpp"

#include <utility>

namespace velkarinth::profiles {

namespace {

thread_local const InterruptProbe* innermost = nullptr;

bool flag_is_set(const void* flag) {
  return static_cast<const std::atomic<bool>*>(flag)->load(std::memory_order_acquire);
}

}  // namespace

InterruptProbe::InterruptProbe(Query query, const void* context)
    : outer_(innermost), query_(query), context_(context) {
  innermost = this;
}

// Restoring `outer_` keeps the stack intact only if probes end in reverse order, on the thread
// that made them.
InterruptProbe::~InterruptProbe() { innermost = outer_; }

bool InterruptProbe::requested() { return innermost != nullptr && innermost->query_(innermost->context_); }

FlagInterruptProbe::FlagInterruptProbe(std::shared_ptr<const std::atomic<bool>> flag) : flag_(std::move(flag)) {
  if (flag_) probe_.emplace(flag_is_set, flag_.get());
}

}  // namespace velkarinth::profiles
