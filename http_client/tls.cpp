#include "http_client/tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/use_awaitable.hpp>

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

class TlsStream final : public Stream {
 public:
  TlsStream(std::unique_ptr<Stream> inner, net::ssl::context& ctx) : ssl_(AnyStream(std::move(inner)), ctx) {}

  net::ssl::stream<AnyStream>& ssl() noexcept { return ssl_; }

  executor_type get_executor() noexcept override { return ssl_.get_executor(); }

  void read_some(net::mutable_buffer buffer, IoHandler handler) override {
    // A peer that closes without a close_notify alert ends the stream like a clean close: the HTTP framing
    // (length, chunks) decides whether the data was complete.
    ssl_.async_read_some(buffer,
                         [handler = std::move(handler)](boost::system::error_code ec, std::size_t n) mutable {
                           if (ec == net::ssl::error::stream_truncated) {
                             ec = net::error::eof;
                           }
                           std::move(handler)(ec, n);
                         });
  }

  void write_some(ConstBuffers buffers, IoHandler handler) override {
    ssl_.async_write_some(buffers, std::move(handler));
  }

  std::size_t available() noexcept override {
    const int pending = SSL_pending(ssl_.native_handle());
    return static_cast<std::size_t>(pending > 0 ? pending : 0) + ssl_.next_layer().layer().available();
  }

  net::ip::tcp::socket& socket() noexcept override { return ssl_.next_layer().layer().socket(); }
  SSL* tls_handle() noexcept override { return ssl_.native_handle(); }

 private:
  net::ssl::stream<AnyStream> ssl_;
};

}  // namespace

struct TlsClient::Impl {
  explicit Impl(SSL_CTX* ctx) : context(ctx) {}
  net::ssl::context context;
  bool verify_hostnames = true;
  bool use_sni = true;
};

TlsClient::TlsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsClient::~TlsClient() = default;

boost::system::result<std::shared_ptr<const TlsClient>, SourcePtr> TlsClient::create(
    const TlsSettings& settings) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) {
    return text_error(take_openssl_error("cannot create the TLS context"));
  }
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
  if (settings.use_builtin_roots && SSL_CTX_set_default_verify_paths(ctx) != 1) {
    return text_error(take_openssl_error("cannot load the system's root certificates"));
  }
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  for (const auto& pem : settings.extra_roots_pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) {
      return text_error(take_openssl_error("cannot read a root certificate"));
    }
    int added = 0;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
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

net::awaitable<boost::system::result<std::unique_ptr<Stream>, SourcePtr>> TlsClient::handshake(
    std::unique_ptr<Stream> inner, std::string_view host) const {
  auto layer = std::make_unique<TlsStream>(std::move(inner), impl_->context);
  SSL* ssl = layer->ssl().native_handle();
  const bool ip = is_ip_literal(host);
  std::string name(host);
  if (ip && name.front() == '[') {
    name = name.substr(1, name.size() - 2);
  }
  if (impl_->use_sni && !ip) {
    // Server name indication carries a domain only (RFC 6066), never an address.
    SSL_set_tlsext_host_name(ssl, name.c_str());
  }
  if (impl_->verify_hostnames) {
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    const int ok = ip ? X509_VERIFY_PARAM_set1_ip_asc(param, name.c_str()) : SSL_set1_host(ssl, name.c_str());
    if (ok != 1) {
      co_return text_error(take_openssl_error("cannot set the expected host name"));
    }
  }
  auto [ec] =
      co_await layer->ssl().async_handshake(net::ssl::stream_base::client, net::as_tuple(net::use_awaitable));
  if (ec) {
    const long verify = SSL_get_verify_result(ssl);
    if (verify != X509_V_OK) {
      co_return text_error(std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify),
                           system_error(ec));
    }
    co_return system_error(ec);
  }
  co_return std::unique_ptr<Stream>(std::move(layer));
}

std::optional<TlsInfo> TlsClient::info(Stream& tls_layer) {
  SSL* ssl = tls_layer.tls_handle();
  if (ssl == nullptr) {
    return std::nullopt;
  }
  X509* cert = SSL_get1_peer_certificate(ssl);
  if (cert == nullptr) {
    return std::nullopt;
  }
  unsigned char* der = nullptr;
  const int size = i2d_X509(cert, &der);
  X509_free(cert);
  if (size <= 0) {
    return std::nullopt;
  }
  TlsInfo out{std::string(reinterpret_cast<const char*>(der), static_cast<std::size_t>(size))};
  OPENSSL_free(der);
  return out;
}

}  // namespace http_client
