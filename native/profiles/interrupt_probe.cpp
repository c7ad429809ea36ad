#include "profiles/interrupt_probe.hpp"

namespace velkarinth::profiles {

namespace {

thread_local const InterruptProbe* innermost = nullptr;

}  // namespace

InterruptProbe::InterruptProbe(Query query, const void* context)
    : outer_(innermost), query_(query), context_(context) {
  innermost = this;
}

InterruptProbe::~InterruptProbe() { innermost = outer_; }

bool InterruptProbe::requested() { return innermost != nullptr && innermost->query_(innermost->context_); }

}  // namespace velkarinth::profiles
