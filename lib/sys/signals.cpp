#include "lib/sys/signals.hpp"

#include <signal.h>

#include <ctime>

namespace sys {

void discard_pending_signal(int signo) noexcept {
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, signo);
#if defined(__APPLE__)
  sigset_t pending;
  sigemptyset(&pending);
  if (::sigpending(&pending) == 0 && sigismember(&pending, signo) == 1) {
    int taken = 0;
    (void)::sigwait(&only, &taken);
  }
#else
  const timespec zero{0, 0};
  (void)::sigtimedwait(&only, nullptr, &zero);
#endif
}

}  // namespace sys
