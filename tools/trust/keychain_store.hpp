// The macOS login keychain and its user trust settings, which Safari, Chrome and (from version 120, with its
// default "security.enterprise_roots.enabled") Firefox read: changed with /usr/bin/security. The anchor is
// trusted as a root for SSL only ("-r trustRoot -p ssl"); macOS asks the user to confirm each change of
// trust settings.
#pragma once

#include <memory>
#include <string>

#include "tools/trust/store.hpp"

namespace trust {

// The keychain file `keychain` (the login keychain: ~/Library/Keychains/login.keychain-db), reached with the
// security program at `security`.
std::unique_ptr<Store> keychain_store(std::string keychain, std::string security);

}  // namespace trust
