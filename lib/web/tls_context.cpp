#include "lib/web/tls_context.hpp"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace web {

namespace {

// The protocols offered by ALPN, in the server's order of preference (wire form: length, then name).
constexpr unsigned char kProtocols[] = {2, 'h', '2', 8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

int select_protocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned int inlen, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kProtocols, sizeof kProtocols, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    // Nothing in common: the handshake goes on without ALPN and the connection speaks HTTP/1.1.
    return SSL_TLSEXT_ERR_NOACK;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

std::string failure(std::string what, const boost::system::error_code& ec) {
  return what + ": " + ec.message();
}

}  // namespace

boost::system::result<std::shared_ptr<boost::asio::ssl::context>, std::string> make_tls_server_context(
    std::string_view chain_pem, std::string_view key_pem) {
  namespace ssl = boost::asio::ssl;
  auto context = std::make_shared<ssl::context>(ssl::context::tls_server);
  SSL_CTX* native = context->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION) != 1) {
    return std::string("TLS versions refused");
  }
  SSL_CTX_set_options(native, SSL_OP_NO_COMPRESSION | SSL_OP_NO_RENEGOTIATION |
                                  SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_SINGLE_ECDH_USE);
  // TLS 1.2: ECDHE with AES-GCM or ChaCha20-Poly1305 only (TLS 1.3's own suites are all of that kind).
  if (SSL_CTX_set_cipher_list(native,
                              "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                              "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                              "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305") != 1 ||
      SSL_CTX_set1_groups_list(native, "X25519:P-256:P-384") != 1) {
    ERR_clear_error();
    return std::string("TLS cipher settings refused");
  }
  SSL_CTX_set_alpn_select_cb(native, &select_protocol, nullptr);
  // No TLS 1.3 session tickets: they leave in a write of their own after the handshake, and the first reply
  // written right after them waited for the peer's delayed acknowledgement (Nagle's rule; the socket keeps
  // the system's setting). wrk -t2 -c100 over TLS: p99 56-94 ms with tickets, 10-19 ms without. A new
  // connection on loopback then makes a full handshake, well under a millisecond.
  SSL_CTX_set_num_tickets(native, 0);

  boost::system::error_code ec;
  context->use_certificate_chain(boost::asio::buffer(chain_pem.data(), chain_pem.size()), ec);
  if (ec) {
    ERR_clear_error();
    return failure("certificate unusable", ec);
  }
  context->use_private_key(boost::asio::buffer(key_pem.data(), key_pem.size()), ssl::context::pem, ec);
  if (ec) {
    ERR_clear_error();
    return failure("private key unusable", ec);
  }
  if (SSL_CTX_check_private_key(native) != 1) {
    ERR_clear_error();
    return std::string("private key does not match the certificate");
  }
  return context;
}

bool alpn_chose_h2(const SSL* ssl) {
  const unsigned char* chosen = nullptr;
  unsigned int length = 0;
  SSL_get0_alpn_selected(ssl, &chosen, &length);
  return length == 2 && chosen[0] == 'h' && chosen[1] == '2';
}

}  // namespace web
