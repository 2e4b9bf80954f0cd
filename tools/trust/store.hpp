// A place where a browser looks for trust anchors (an NSS database, the macOS login keychain, the system
// bundle), behind one interface so that install, uninstall and status treat them alike.
#pragma once

#include <string>

#include "tools/trust/result.hpp"

namespace trust {

// Every anchor of this tool is named so in the stores that name certificates (NSS nicknames); the current one
// adds the start of its fingerprint, so that an older one is told apart.
inline constexpr const char* kNicknamePrefix = "tessamoor-trust anchor ";
// Every anchor's subject starts its common name so.
inline constexpr const char* kAnchorNameMarker = "tessamoor local anchor";

// The anchor as the stores see it.
struct Anchor {
  std::string path;  // anchor.pem in the data folder
  std::string pem;
  std::string sha256_fingerprint;
  std::string sha1_hex;
  std::string nickname;
};

// The Anchor for anchor.pem at `path` holding `pem`; fails when it holds no certificate.
Result<Anchor> anchor_from(const std::string& path, const std::string& pem);

class Store {
 public:
  virtual ~Store() = default;
  // What the user is told, e.g. "NSS database /home/u/.pki/nssdb (Chromium)".
  virtual std::string name() const = 0;
  // Makes `anchor` trusted for TLS servers here, removing anchors of earlier installs first; changes nothing
  // when it is there already.
  virtual Result<void> add(const Anchor& anchor) = 0;
  // Removes every anchor of this tool, the current one and older ones; nothing when there is none.
  virtual Result<void> remove_all() = 0;
  // Whether `anchor` is here.
  virtual Result<bool> contains(const Anchor& anchor) = 0;
};

}  // namespace trust
