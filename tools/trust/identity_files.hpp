// The service's TLS identity in the user's data folder, as the service reads it:
//   anchor.pem       the self-signed anchor certificate (public; what the stores are given)
//   service.pem      the service's certificate followed by the intermediate's
//   service-key.pem  the service certificate's private key, PKCS#8, mode 0600
// Each file is replaced atomically (a temporary file in the folder, flushed, then renamed over the old one),
// the key before the certificates, so that the service never reads a torn file. Other files in the folder
// (the launchd agent's, for one) are left alone.
#pragma once

#include <optional>
#include <string>

#include "tools/trust/chain.hpp"
#include "tools/trust/result.hpp"

namespace trust {

struct IdentityPaths {
  std::string dir;
  std::string anchor;
  std::string service;
  std::string key;
};

// The paths under `dir`.
IdentityPaths paths_in(const std::string& dir);

// The paths under the user's data folder; fails when the home directory is unknown.
Result<IdentityPaths> identity_paths();

// Writes the chain's files, creating the folder (and missing parents) with mode 0700 when absent.
Result<void> write_identity(const IdentityPaths& paths, const Chain& chain);

// What the folder holds; a file that is absent (or not readable) is empty.
struct StoredIdentity {
  std::optional<std::string> anchor_pem;
  std::optional<std::string> service_pem;
  std::optional<std::string> key_pem;
  unsigned key_mode = 0;  // permission bits of service-key.pem
};
StoredIdentity read_identity(const IdentityPaths& paths);

// Removes the three files (and temporary files an interrupted write left), then the folder when it is empty.
// Absent files are no failure.
Result<void> remove_identity(const IdentityPaths& paths);

}  // namespace trust
