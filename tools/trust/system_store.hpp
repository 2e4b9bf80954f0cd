// Debian's system bundle (/etc/ssl/certs/ca-certificates.crt), which WebKitGTK reads and nothing per user
// can extend: the anchor copied to /usr/local/share/ca-certificates/tessamoor-<user>.crt and the bundle
// rebuilt with update-ca-certificates. Every program of the machine that uses the bundle then trusts the
// anchor (still only for loopback names). Needs root: through sudo when the tool does not run as root.
#pragma once

#include <memory>
#include <string>

#include "tools/trust/store.hpp"

namespace trust {

inline constexpr const char* kSystemAnchorDir = "/usr/local/share/ca-certificates";

// The file name for `user` ("tessamoor-" and the name, any byte outside [A-Za-z0-9._-] as '_', ".crt").
std::string system_anchor_name(const std::string& user);

std::unique_ptr<Store> system_store(std::string user);

// Whether this user's anchor file is in the system folder (uninstall then removes it).
bool system_anchor_present(const std::string& user);

}  // namespace trust
