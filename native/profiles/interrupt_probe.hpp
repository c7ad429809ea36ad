// InterruptProbe: a thread's question "has this work been cancelled?", which
// the long accumulations ask between reflections. A caller that can answer
// it (a refinement that holds a cancellation token) installs one for a
// scope; without one the answer is no. Asking reads the caller's state
// only, so results of work that is not interrupted are unchanged.
#pragma once

#include <atomic>
#include <memory>
#include <optional>

namespace velkarinth::profiles {

class InterruptProbe {
 public:
  using Query = bool (*)(const void* context);

  // Installs `query(context)` on this thread until destruction; probes nest.
  InterruptProbe(Query query, const void* context);
  ~InterruptProbe();
  InterruptProbe(const InterruptProbe&) = delete;
  InterruptProbe& operator=(const InterruptProbe&) = delete;

  // The innermost probe's answer on this thread, false without one.
  static bool requested();

 private:
  const InterruptProbe* outer_;
  Query query_;
  const void* context_;
};

// A probe that answers with a flag another thread sets (a cancellation
// token's, CancellationToken::flag), installed until destruction and keeping
// the flag alive; a null flag installs none, leaving any outer probe to
// answer.
class FlagInterruptProbe {
 public:
  explicit FlagInterruptProbe(std::shared_ptr<const std::atomic<bool>> flag);
  FlagInterruptProbe(const FlagInterruptProbe&) = delete;
  FlagInterruptProbe& operator=(const FlagInterruptProbe&) = delete;

 private:
  std::shared_ptr<const std::atomic<bool>> flag_;
  std::optional<InterruptProbe> probe_;  // after the flag: removed before it goes
};

}  // namespace velkarinth::profiles
