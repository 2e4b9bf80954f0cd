// Reading the files of the chain back: what a certificate says (subject, fingerprints, end of validity),
// whether a key belongs to a certificate, whether a text holds any private key, and whether a chain verifies
// for a name under a given anchor (with OpenSSL's own verifier, name constraints included).
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tools/trust/result.hpp"

namespace trust {

struct CertificateInfo {
  std::string subject;             // one line, RFC 2253 order ("CN=...,O=...")
  std::string sha256_fingerprint;  // upper-case hex, bytes joined by ':'
  std::string sha1_hex;            // upper-case hex without separators (how macOS's keychain names it)
  std::chrono::system_clock::time_point not_before;
  std::chrono::system_clock::time_point not_after;
};

// The certificates of a PEM text, in order. Fails when the text holds none, or a block that does not parse.
Result<std::vector<CertificateInfo>> read_certificates(const std::string& pem);

// The certificate blocks of a text, in order, each from "-----BEGIN CERTIFICATE-----" to its end line.
std::vector<std::string> split_certificates(const std::string& text);

// True when the PEM private key `key_pem` is the key of the first certificate in `cert_pem`.
bool key_matches(const std::string& cert_pem, const std::string& key_pem);

// True when `text` holds a private key in any PEM form (PKCS#8, encrypted PKCS#8, or a traditional one).
bool holds_private_key(const std::string& text);

// Whether every certificate of `pem` is an authority that may vouch for loopback names only: a CA whose
// critical name constraints permit the DNS name "localhost", addresses within 127.0.0.0/8 and ::1, and no
// other DNS name or address. False for an empty text. What install checks before it trusts a file it did
// not just make.
bool is_loopback_only_authority(const std::string& pem);

// What a verification of a chain for one name gives: OpenSSL's verify result (X509_V_OK when trusted).
struct Verification {
  int error = 0;
  std::string text;  // OpenSSL's description of `error`
};

// Verifies the first certificate of `chain_pem` (the server's, followed by intermediates) for `name` (a DNS
// name, or an IP address written as text) as a TLS server, with `anchor_pem` as the only trusted root, at
// time `at`. The answer carries X509_V_ERR_PERMITTED_VIOLATION when the name constraints refuse the name.
Verification verify_for(const std::string& anchor_pem, const std::string& chain_pem, const std::string& name,
                        std::chrono::system_clock::time_point at = std::chrono::system_clock::now());

}  // namespace trust
