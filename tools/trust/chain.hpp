// Making the user's trust chain: a self-signed anchor, an intermediate it signs, and a server certificate the
// intermediate signs. Both authorities carry critical name constraints that permit only the DNS name
// "localhost", the addresses 127.0.0.0/8 and ::1/128, so nothing under them can vouch for any other site.
// Every key is P-256 ECDSA with SHA-256 signatures: the one curve that every browser engine and platform
// verifier accepts for both authorities and servers.
//
// The authorities' private keys never leave this unit: the anchor's key is freed (its scalar cleared) as soon
// as it has signed the intermediate, the intermediate's as soon as it has signed the server certificate. A
// new server certificate therefore needs a new chain.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "tools/trust/result.hpp"

namespace trust {

// How long the chain is valid. Apple's platforms refuse a server certificate valid for more than 825 days
// (from notBefore to notAfter); the certificate starts a day in the past so that a clock a little behind
// still accepts it, and the whole span stays 5 days under that bound. The authorities end with it.
inline constexpr std::chrono::hours kBackdate{24};
inline constexpr std::chrono::hours kValidity{820 * 24};

// What a chain is made for.
struct ChainRequest {
  // Who and where, named in every subject so that two machines' anchors are told apart ("user@host").
  std::string owner;
  // The server certificate's names; the service's own are those of service_names().
  std::vector<std::string> dns_names;
  std::vector<std::string> ip_addresses;
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// The chain as PEM texts. Only server_key_pem is secret; no authority's key is in here.
struct Chain {
  std::string anchor_pem;
  std::string intermediate_pem;
  std::string server_pem;
  std::string server_key_pem;  // PKCS#8
};

// A request for the service's names: "localhost", 127.0.0.1 and ::1.
ChainRequest service_names(std::string owner);

// Makes a new chain with fresh keys and random 128-bit serials. Fails (with OpenSSL's reason) only when
// OpenSSL cannot make a key or a certificate, or a name in the request is not a valid address or name.
Result<Chain> make_chain(const ChainRequest& request);

// "user@host" for the current user and machine.
std::string current_owner();

}  // namespace trust
