// The process's limit of open file descriptors (RLIMIT_NOFILE).
#pragma once

#include <cstdint>

namespace sys {

// Raises the soft limit of open descriptors to the hard limit (on macOS to at most OPEN_MAX, above which
// setrlimit refuses the soft limit) and returns the soft limit in force afterwards: the old one when it
// cannot be raised, and the largest 64-bit value when there is none.
std::uint64_t raise_descriptor_limit();

}  // namespace sys
