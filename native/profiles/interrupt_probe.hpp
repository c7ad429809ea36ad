// InterruptProbe: a thread's question "has this work been cancelled?", which
// the long accumulations ask between reflections. A caller that can answer
// it (a refinement that holds a cancellation token) installs one for a
// scope; without one the answer is no. Asking reads the caller's state
// only, so results of work that is not interrupted are unchanged.
#pragma once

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

}  // namespace velkarinth::profiles
