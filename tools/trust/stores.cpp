/*
 * Decides which stores a command works on, and hands them over as one StoreSet. The platform and
 * the presence of certutil settle the user's own stores; the system bundle is added last, by a
 * rule that depends on the purpose. A store left out for lack of certutil leaves a note instead of
 * an error, so the others can still be handled.
 */
#include "tools/trust/stores.hpp"

#include <pwd.h>
#include <unistd.h>

#include "tools/trust/keychain_store.hpp"
#include "tools/trust/nss_store.hpp"
#include "tools/trust/process.hpp"
#include "tools/trust/system_store.hpp"

namespace trust {

namespace {

constexpr const char* kNoCertutil =
    "certutil not found (Debian: apt install libnss3-tools; macOS: brew install nss): the NSS databases were "
    "left alone";

void add_firefox_profiles(StoreSet& set, const std::string& root, const std::string& certutil) {
  // `create` is false because firefox_profiles() returns only folders that already have a
  // database.
  for (std::string& dir : firefox_profiles(root)) {
    set.stores.push_back(nss_store(std::move(dir), "Firefox profile", certutil, false));
  }
}

}  // namespace

std::string current_user() {
  // Asks for the real user id and not $USER, so the name does not vary with the environment; an id
  // without a passwd entry gives the number as text.
  if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_name != nullptr) {
    return entry->pw_name;
  }
  return std::to_string(getuid());
}

Result<StoreSet> find_stores(Purpose purpose, const std::string& home, bool with_system) {
  StoreSet set;
  const std::optional<std::string> certutil = find_program("certutil");
#if defined(__APPLE__)
  if (with_system) {
    return Failure{"--system is a step for Linux only: on macOS the login keychain serves every browser"};
  }
  set.stores.push_back(keychain_store(home + "/Library/Keychains/login.keychain-db", "/usr/bin/security"));
  if (certutil) {
    add_firefox_profiles(set, home + "/Library/Application Support/Firefox", *certutil);
  } else {
    // `complete` stays true here, as the keychain is already in the set.
    set.notes.push_back(std::string(kNoCertutil) + " (Firefox 120 and later read the login keychain)");
  }
  (void)purpose;
#else
  if (certutil) {
    set.stores.push_back(
        nss_store(home + "/.pki/nssdb", "NSS database (Chromium)", *certutil, purpose == Purpose::install));
    add_firefox_profiles(set, home + "/.mozilla/firefox", *certutil);
  } else {
    set.notes.push_back(kNoCertutil);
    set.complete = false;
  }
  const std::string user = current_user();
  // Install follows the option alone. Uninstall and status ignore `with_system` and go by the
  // file, so a copy added earlier is found without asking for --system again.
  if (purpose == Purpose::install ? with_system : system_anchor_present(user)) {
    set.stores.push_back(system_store(user));
  }
#endif
  return set;
}

}  // namespace trust
