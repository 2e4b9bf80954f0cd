// The three commands of tessamoor-trust. Each writes what it does to `out`, what failed to `err`, and
// returns the process's exit status: 0 when everything asked for was done (status: installed and valid),
// 1 otherwise.
#pragma once

#include <chrono>
#include <ostream>
#include <string>
#include <vector>

#include "tools/trust/identity_files.hpp"

namespace trust {

// A new chain is made when there is none, when the one there is damaged, does not verify, or expires within
// this span, and when asked for (--renew).
inline constexpr std::chrono::hours kRenewBefore{30 * 24};

struct InstallOptions {
  bool system = false;  // also Debian's system bundle (root, through sudo)
  bool renew = false;   // a new chain even when the one there is still good
};

int install(const InstallOptions& options, std::ostream& out, std::ostream& err);
int uninstall(std::ostream& out, std::ostream& err);
int status(std::ostream& out, std::ostream& err);

// What is wrong with the identity in the folder at time `at`: nothing when every file is there, the key is
// the service certificate's and the chain verifies under the anchor for localhost, 127.0.0.1 and ::1.
std::vector<std::string> identity_problems(const StoredIdentity& stored,
                                           std::chrono::system_clock::time_point at);

}  // namespace trust
