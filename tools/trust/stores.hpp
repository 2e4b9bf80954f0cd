// Which stores the anchor goes to on this machine. Linux: the user's NSS database ~/.pki/nssdb (Chromium;
// made when absent, for install only) and every Firefox profile's database under ~/.mozilla/firefox, both
// through certutil; and, only when asked for, Debian's system bundle. macOS: the login keychain, and the
// Firefox profiles' databases when a certutil is installed (Firefox 120 and later read the keychain by
// themselves).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tools/trust/store.hpp"

namespace trust {

enum class Purpose { install, uninstall, status };

struct StoreSet {
  std::vector<std::unique_ptr<Store>> stores;
  // Why a store was left out ("certutil not found ...").
  std::vector<std::string> notes;
  // False when a store that the anchor needs could not be reached (Linux without certutil).
  bool complete = true;
};

// The stores for `purpose` under `home`. The system bundle is in the set when `with_system` is set (install),
// or when this user's anchor file is there already (uninstall and status). Fails when `with_system` is asked
// for where there is no such step (macOS).
Result<StoreSet> find_stores(Purpose purpose, const std::string& home, bool with_system);

// The user's login name (what the system bundle's file is named after).
std::string current_user();

}  // namespace trust
