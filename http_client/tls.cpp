/*
 * Turns TLS settings into an OpenSSL context and runs client handshakes with it. Building a
 * context fixes what is common to its connections: protocol range, verification mode and extra
 * roots. Both handshake overloads only choose the layer under TLS, then meet in one coroutine that
 * sets trust, server name and expected host on the single connection before the handshake starts.
 * Failures come back as error values, with the text of OpenSSL's error queue where its setup calls
 * fail.
 */
#include "http_client/tls.hpp"

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/ssl/context.hpp>
#include <optional>
#include <utility>

#include "http_client/tls_stream.hpp"
#include "http_client/trust.hpp"

namespace http_client {

namespace net = boost::asio;

namespace {

int openssl_version(TlsVersion v) noexcept {
  switch (v) {
    case TlsVersion::Tls1_0:
      return TLS1_VERSION;
    case TlsVersion::Tls1_1:
      return TLS1_1_VERSION;
    case TlsVersion::Tls1_2:
      return TLS1_2_VERSION;
    case TlsVersion::Tls1_3:
      return TLS1_3_VERSION;
  }
  return 0;
}

// The text of the library's last error, emptying its queue.
std::string take_openssl_error(std::string_view what) {
  // ERR_get_error takes the oldest queued entry; the clearing below drops the rest, so a later
  // failure does not report them as its own.
  std::string text(what);
  const unsigned long code = ERR_get_error();
  if (code != 0) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += ": ";
    text += buffer;
  }
  ERR_clear_error();
  return text;
}

bool is_ip_literal(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    return true;
  }
  unsigned char bytes[4];
  return ::inet_pton(AF_INET, std::string(host).c_str(), bytes) == 1;
}

}  // namespace

// The context and the per-connection choices that run_handshake applies; build fills them in
// before the client is handed out as const.
struct TlsClient::Impl {
  explicit Impl(SSL_CTX* ctx) : context(ctx) {}
  net::ssl::context context;
  bool verify_hostnames = true;
  bool use_sni = true;
  bool system_trust = false;  // verifies against the shared store of system anchors
};

TlsClient::TlsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsClient::~TlsClient() = default;

boost::system::result<std::shared_ptr<const TlsClient>, SourcePtr> TlsClient::create(
    const TlsSettings& settings) {
  // Only settings equal to the defaults in every field share this context, built once under the
  // static's initialisation. Changing one field, such as use_sni, gives a newly built context on
  // each call.
  if (settings == TlsSettings{}) {
    static const auto shared = build(settings);
    return shared;
  }
  return build(settings);
}

boost::system::result<std::shared_ptr<const TlsClient>, SourcePtr> TlsClient::build(
    const TlsSettings& settings) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    return text_error(take_openssl_error("cannot create the TLS context"));
  }
  // Since the context is now owned, each early return below frees it.
  auto impl = std::make_unique<Impl>(ctx);  // owns ctx from here on
  impl->verify_hostnames = !settings.accept_invalid_hostnames;
  impl->use_sni = settings.use_sni;

  if (SSL_CTX_set_min_proto_version(ctx, openssl_version(settings.min_version)) != 1) {
    return text_error(take_openssl_error("cannot set the minimum TLS version"));
  }
  if (settings.max_version &&
      SSL_CTX_set_max_proto_version(ctx, openssl_version(*settings.max_version)) != 1) {
    return text_error(take_openssl_error("cannot set the maximum TLS version"));
  }
  SSL_CTX_set_verify(ctx, settings.accept_invalid_certs ? SSL_VERIFY_NONE : SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(ctx, SSL_MODE_RELEASE_BUFFERS);
  if (settings.use_builtin_roots && settings.extra_roots_pem.empty()) {
    // With verification off, the handshake does not wait for the system store.
    impl->system_trust = !settings.accept_invalid_certs;
    // The first transfer's client starts the load, which then runs while its connection is being set up;
    // a service that makes no transfer neither reads the anchors nor initialises OpenSSL (3.7 MiB resident).
    preload_system_trust();
  } else if (settings.use_builtin_roots && SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return text_error(take_openssl_error("cannot load the system's root certificates"));
  }
  // Extra roots go into the context's own store, beside the default paths when built-in roots are
  // on, or alone when they are off.
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& pem : settings.extra_roots_pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) {
      return text_error(take_openssl_error("cannot read a root certificate"));
    }
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      // The store takes its own reference, so the certificate is freed here whether or not adding
      // it worked.
      const int ok = X509_STORE_add_cert(store, cert);
      X509_free(cert);
      if (ok != 1) {
        BIO_free(bio);
        return text_error(take_openssl_error("cannot add a root certificate"));
      }
      ++added;
    }
    BIO_free(bio);
    // The loop ends on the PEM reader's "no start line" once the text is used up.
    ERR_clear_error();
    if (added == 0) {
      return text_error("cannot read a root certificate: no certificate in PEM text");
    }
  }
  return std::shared_ptr<const TlsClient>(new TlsClient(std::move(impl)));
}

net::awaitable<boost::system::result<TlsConnection, SourcePtr>> TlsClient::handshake(
    net::ip::tcp::socket socket, std::string_view host, bool with_info, bool nodelay) const {
  std::unique_ptr<TlsLayer> layer = tls_on_socket(std::move(socket), impl_->context.native_handle(), nodelay);
  if (!layer) {
    co_return text_error(take_openssl_error("cannot set up the TLS connection"));
  }
  co_return co_await run_handshake(std::move(layer), host, with_info);
}

net::awaitable<boost::system::result<TlsConnection, SourcePtr>> TlsClient::handshake(
    std::unique_ptr<Stream> inner, std::string_view host, bool with_info) const {
  co_return co_await run_handshake(tls_over_stream(std::move(inner), impl_->context), host, with_info);
}

// Reads both the client and the text behind host after suspending, so the caller must keep them
// alive until the coroutine finishes.
net::awaitable<boost::system::result<TlsConnection, SourcePtr>> TlsClient::run_handshake(
    std::unique_ptr<TlsLayer> layer, std::string_view host, bool with_info) const {
  // Left empty, this keeps the connection on its context's own store.
  TrustStore trust;
  if (impl_->system_trust) {
    auto store = co_await system_trust();
    if (!store) {
      co_return store.error();
    }
    trust = std::move(*store);
  }
  SSL* ssl = layer->native_handle();
  if (trust && SSL_set1_verify_cert_store(ssl, trust.get()) != 1) {
    co_return text_error(take_openssl_error("cannot set up the TLS connection"));
  }
  const bool ip = is_ip_literal(host);
  std::string name(host);
  // The address check below takes the bare form: "[::1]" becomes "::1". An empty host is never an
  // address, so front() is not reached for it.
  if (ip && name.front() == '[') {
    name = name.substr(1, name.size() - 2);
  }
  if (impl_->use_sni && !ip) {
    // Server name indication carries a domain only (RFC 6066), never an address.
    SSL_set_tlsext_host_name(ssl, name.c_str());
  }
  if (impl_->verify_hostnames) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    // An address is compared with the certificate's IP entries, a domain with its names. This must
    // be set before the handshake, during which the certificate is checked.
    const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) : SSL_set1_host(ssl, name.c_str());
    if (ok != 1) {
      co_return text_error(take_openssl_error("cannot set the expected host name"));
    }
  }
  const boost::system::error_code ec = co_await layer->handshake();
  if (ec) {
    // The recorded verification result names the reason for a rejected certificate; the
    // handshake's own error is kept as its source.
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      co_return text_error(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify),
                           system_error(ec));
    }
    co_return system_error(ec);
  }
  if (const boost::system::error_code failed = layer->handshake_done()) {
    co_return system_error(failed);
  }
  TlsConnection out;
  if (with_info) {
    // Read the certificate before the layer moves into the result.
    if (auto der = layer->peer_certificate_der()) {
      out.info = TlsInfo{std::move(*der)};
    }
  }
  out.stream = std::move(layer);
  co_return out;
}

}  // namespace http_client
