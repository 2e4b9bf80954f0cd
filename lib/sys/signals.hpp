// Signals of the calling thread whose handling differs between Linux and macOS.
#pragma once

namespace sys {

// Takes away `signo` when it is pending for the calling thread (where it is blocked), without waiting when
// it is not: a write that failed with EPIPE on a thread that blocks SIGPIPE leaves that signal pending.
// Linux: sigtimedwait(2) with a zero timeout. macOS has no sigtimedwait: sigpending(2), then sigwait(2)
// only when the signal is there, so that it returns at once.
void discard_pending_signal(int signo) noexcept;

}  // namespace sys
