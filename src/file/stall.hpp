// How long a transfer may move no byte before its connection counts as gone silent, and the TCP keep-alive
// of the transfers' outbound connections.
#pragma once

#include <chrono>

namespace portwick::file {

// A download that receives no byte, or an upload none of whose bytes is taken, for this long has lost its
// path. TCP retransmits after an outage at 0.2, 0.6, 1.4, ... 25.4 s and next at about 51 s: a path that
// comes back within some 25 s resumes by itself before this limit. An upload's last pieces wait in a send
// buffer of up to 4 MiB, which drains at 1 Mbit/s in about 34 s: such a slow but live link stays under it.
inline constexpr std::chrono::milliseconds kStallLimit{45'000};

// Idle time before the first keep-alive probe: a dead path is found, and a NAT keeps its mapping, while a
// connection waits with nothing to send.
inline constexpr std::chrono::seconds kKeepAliveIdle{15};

// The stall limit in force: kStallLimit, or a shorter one that the tests set through the environment
// variable TESSAMOOR_TEST_STALL_LIMIT_MS (milliseconds, read once) so that a stall need not last 45 s. A
// value that is not a positive number, or is longer, leaves kStallLimit.
std::chrono::milliseconds stall_limit() noexcept;

}  // namespace portwick::file
