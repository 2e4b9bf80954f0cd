// The system's trust anchors, as one certificate store that every TLS connection of the process verifies
// against: OpenSSL's default verify paths (the file named by SSL_CERT_FILE, else the system bundle; the
// directories named by SSL_CERT_DIR, else the system directory).
//
// Reading a bundle of a few hundred certificates costs tens of milliseconds, so it is never done on the
// thread that asks: the store is loaded on the blocking pool, once, and loaded again when the bundle file or
// a directory changed (device, inode, size, modification or status-change time), which is looked at on the
// blocking pool at most once every kTrustRecheck.
#pragma once

#include <openssl/ossl_typ.h>

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <memory>

#include "http_client/error.hpp"

namespace http_client {

inline constexpr std::chrono::seconds kTrustRecheck{3};

using TrustStore = std::shared_ptr<X509_STORE>;

// Starts the first load on the blocking pool unless it has started already; returns at once.
void preload_system_trust();

// The current store. The first call waits (on the blocking pool, not on the caller's thread) for the first
// load; later calls answer at once with the store at hand, starting a look for changes when one is due (a
// changed bundle is used from the next call after it was loaded). Fails only when OpenSSL cannot make a store
// (out of memory): "cannot load the system's root certificates".
boost::asio::awaitable<boost::system::result<TrustStore, SourcePtr>> system_trust();

// How many times the store was loaded in this process (for tests and benchmarks).
unsigned system_trust_loads() noexcept;

}  // namespace http_client
