// The server side's TLS settings, made once per certificate: TLS 1.2 and 1.3 only, forward-secret AEAD
// cipher suites, no compression, no renegotiation, and ALPN choosing "h2" over "http/1.1" (a client that
// offers neither, or no ALPN at all, gets HTTP/1.1).
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <boost/system/result.hpp>
#include <memory>
#include <string>
#include <string_view>

namespace web {

// A server context serving `chain_pem` (the certificate, then the authorities that issued it) with
// `key_pem` (the certificate's private key, PEM). The error says what was wrong with them.
boost::system::result<std::shared_ptr<boost::asio::ssl::context>, std::string> make_tls_server_context(
    std::string_view chain_pem, std::string_view key_pem);

// Whether the handshake of `ssl` chose HTTP/2 by ALPN.
bool alpn_chose_h2(const SSL* ssl);

}  // namespace web
