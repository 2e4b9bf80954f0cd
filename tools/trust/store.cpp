/*
 * Builds the Anchor that the stores share from the first certificate in the PEM text.
 */
#include "tools/trust/store.hpp"

#include "tools/trust/certificate.hpp"

namespace trust {

Result<Anchor> anchor_from(const std::string& path, const std::string& pem) {
  Result<std::vector<CertificateInfo>> certs = read_certificates(pem);
  if (!certs) {
    return Failure{path + ": " + certs.error().text};
  }
  Anchor anchor;
  anchor.path = path;
  anchor.pem = pem;
  anchor.sha256_fingerprint = certs->front().sha256_fingerprint;
  anchor.sha1_hex = certs->front().sha1_hex;
  std::string short_print;
  // With colons between the byte pairs, 23 characters hold 8 bytes (16 digits and 7 colons), so
  // the nickname ends in 16 digits.
  for (const char c : anchor.sha256_fingerprint.substr(0, 23)) {
    if (c != ':') {
      short_print += c;
    }
  }
  anchor.nickname = kNicknamePrefix + short_print;
  return anchor;
}

}  // namespace trust
