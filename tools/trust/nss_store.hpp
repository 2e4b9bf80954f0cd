// NSS certificate databases (cert9.db): the one Chromium reads on Linux (~/.pki/nssdb) and each Firefox
// profile's, changed with NSS's certutil. The anchor goes in with the trust flags "C,," (a trusted issuer of
// TLS server certificates, nothing else) under a nickname of this tool.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "tools/trust/store.hpp"

namespace trust {

// The nicknames and trust flags that `certutil -L` lists, in order (its header lines left out).
std::vector<std::pair<std::string, std::string>> parse_certutil_list(const std::string& output);

// The profile folders that a Firefox profiles.ini names ("Path=", relative to `root` unless "IsRelative=0").
std::vector<std::string> parse_profiles_ini(const std::string& text, const std::string& root);

// The Firefox profile folders under `root` (~/.mozilla/firefox, or Firefox's folder in Application Support on
// macOS) that hold a certificate database: those profiles.ini names, and any folder directly under `root` or
// `root`/Profiles that holds cert9.db. Each folder once.
std::vector<std::string> firefox_profiles(const std::string& root);

// The database in `dir`, reached with the certutil at `certutil`. When `create` is set, add() first makes an
// empty database with no password if there is none (as Chromium itself would).
std::unique_ptr<Store> nss_store(std::string dir, std::string label, std::string certutil, bool create);

}  // namespace trust
