/*
 * Collects the client's settings and turns them into a working client. The setters just store
 * values; checks wait until build(), which assembles the proxy list, resolver, TCP and TLS
 * settings into a connector and puts it, with the pool settings, into one ClientRef. A Client and
 * the RequestBuilders it makes share that ClientRef as const, so later changes to the builder do
 * not reach them. request() reports a bad method or URL through the RequestBuilder it returns, not
 * by throwing.
 */
#include "http_client/client.hpp"

#include "http_client/util.hpp"

namespace http_client {

ClientBuilder::ClientBuilder() {
  headers_.append("accept", "*/*");
}

ClientBuilder& ClientBuilder::default_headers(HeaderMap headers) {
  // Replaces the whole map, including the accept header that the constructor put there; a caller
  // who still wants it must add it again.
  headers_ = std::move(headers);
  return *this;
}
ClientBuilder& ClientBuilder::redirect(Policy policy) {
  redirect_policy_ = std::move(policy);
  return *this;
}
ClientBuilder& ClientBuilder::referer(bool on) {
  referer_ = on;
  return *this;
}
ClientBuilder& ClientBuilder::proxy(Proxy rule) {
  proxies_.push_back(std::move(rule));
  return *this;
}
ClientBuilder& ClientBuilder::use_system_proxies(bool on) {
  system_proxies_ = on;
  return *this;
}
ClientBuilder& ClientBuilder::add_root_certificate(std::string pem) {
  root_certs_.push_back(std::move(pem));
  return *this;
}
ClientBuilder& ClientBuilder::tls_built_in_root_certs(bool on) {
  builtin_roots_ = on;
  return *this;
}
ClientBuilder& ClientBuilder::danger_accept_invalid_certs(bool on) {
  accept_invalid_certs_ = on;
  return *this;
}
ClientBuilder& ClientBuilder::danger_accept_invalid_hostnames(bool on) {
  accept_invalid_hostnames_ = on;
  return *this;
}
ClientBuilder& ClientBuilder::tls_sni(bool on) {
  sni_ = on;
  return *this;
}
ClientBuilder& ClientBuilder::min_tls_version(TlsVersion v) {
  min_tls_ = v;
  return *this;
}
ClientBuilder& ClientBuilder::max_tls_version(TlsVersion v) {
  max_tls_ = v;
  return *this;
}
ClientBuilder& ClientBuilder::tls_info(bool on) {
  tls_info_ = on;
  return *this;
}
ClientBuilder& ClientBuilder::connect_timeout(Duration limit) {
  connect_timeout_ = limit;
  return *this;
}
ClientBuilder& ClientBuilder::timeout(Duration limit) {
  timeout_ = limit;
  return *this;
}
ClientBuilder& ClientBuilder::read_timeout(Duration limit) {
  read_timeout_ = limit;
  return *this;
}
ClientBuilder& ClientBuilder::pool_idle_timeout(std::optional<Duration> limit) {
  pool_.idle_timeout = limit;
  return *this;
}
ClientBuilder& ClientBuilder::pool_max_idle_per_host(std::size_t max) {
  pool_.max_idle_per_host = max;
  return *this;
}
ClientBuilder& ClientBuilder::tcp_keepalive(std::optional<Duration> idle) {
  tcp_keepalive_ = idle;
  return *this;
}
ClientBuilder& ClientBuilder::tcp_nodelay(bool on) {
  nodelay_ = on;
  return *this;
}
ClientBuilder& ClientBuilder::local_address(std::optional<boost::asio::ip::address> address) {
  local_address_ = address;
  return *this;
}
ClientBuilder& ClientBuilder::dns_resolver(DynResolver resolver) {
  resolver_ = std::move(resolver);
  return *this;
}
ClientBuilder& ClientBuilder::resolve(std::string host, Addresses addresses) {
  // A second call for the same host replaces its earlier addresses.
  overrides_.insert_or_assign(std::move(host), std::move(addresses));
  return *this;
}
ClientBuilder& ClientBuilder::https_only(bool on) {
  https_only_ = on;
  return *this;
}
ClientBuilder& ClientBuilder::http_version(HttpVersionPref pref) {
  version_pref_ = pref;
  return *this;
}
ClientBuilder& ClientBuilder::http2(Http2Tuning tuning) {
  http2_ = tuning;
  return *this;
}
ClientBuilder& ClientBuilder::http1(Http1Leniency leniency) {
  http1_ = leniency;
  return *this;
}
ClientBuilder& ClientBuilder::defer_error(Error e) {
  // The first error stays and later ones are dropped, so build() reports the earliest cause.
  if (!deferred_) {
    deferred_ = std::move(e);
  }
  return *this;
}

// Works on copies: the builder keeps its settings and can build several clients, each with a
// ClientRef and engine of its own.
boost::system::result<Client, Error> ClientBuilder::build() const {
  // 1. A deferred error wins.
  if (deferred_) {
    return *deferred_;
  }
  // A tuning field that differs from its default counts as asking for the feature: adaptive_window
  // = true alone fails the build. Http1Only and All both pass.
  if (version_pref_ == HttpVersionPref::Http2Only || !(http2_ == Http2Tuning{}) ||
      !(http1_ == Http1Leniency{})) {
    return builder(text_error("option not supported by this client's HTTP/1.1 engine"));
  }

  // 2-3. The proxy list, the system rule last; frozen and shared with the connector.
  std::vector<Proxy> proxies = proxies_;
  if (system_proxies_) {
    // The last place makes it a fallback, as the connector takes the first rule that matches.
    proxies.push_back(Proxy::system());
  }
  auto shared_proxies = std::make_shared<const std::vector<Proxy>>(std::move(proxies));

  // 4-5. The resolver and the TCP settings.
  DynResolver resolver = resolver_ ? resolver_ : std::make_shared<const GaiResolver>();
  if (!overrides_.empty()) {
    // The overrides wrap whichever resolver was chosen, a custom one as well.
    resolver = std::make_shared<const DnsResolverWithOverrides>(std::move(resolver), overrides_);
  }
  TcpSettings tcp;
  tcp.resolver = std::move(resolver);
  tcp.local_address = local_address_;
  tcp.nodelay = nodelay_;
  tcp.keepalive = tcp_keepalive_;

  // 6. TLS settings: TLS 1.0 and no upper bound unless set; TLS 1.3 cannot be a bound here.
  TlsSettings tls;
  tls.accept_invalid_hostnames = accept_invalid_hostnames_;
  tls.accept_invalid_certs = accept_invalid_certs_;
  tls.use_sni = sni_;
  tls.use_builtin_roots = builtin_roots_;
  tls.extra_roots_pem = root_certs_;
  // An unset bound leaves the default of TlsSettings in place.
  if (min_tls_) {
    if (*min_tls_ == TlsVersion::Tls1_3) {
      return builder(text_error("invalid minimum TLS version for backend"));
    }
    tls.min_version = *min_tls_;
  }
  if (max_tls_) {
    if (*max_tls_ == TlsVersion::Tls1_3) {
      return builder(text_error("invalid maximum TLS version for backend"));
    }
    tls.max_version = *max_tls_;
  }

  // 7. The user agent for tunnel requests.
  std::optional<std::string> user_agent;
  // The connector writes CONNECT requests itself, apart from the request's own headers, so it
  // needs a copy of this default.
  if (const std::string* ua = headers_.get("user-agent")) {
    user_agent = *ua;
  }

  // 8-9. The connector.
  auto connector =
      Connector::new_default_tls(std::move(tcp), tls, shared_proxies, std::move(user_agent), tls_info_);
  if (!connector) {
    return connector.error();
  }
  connector->set_connect_timeout(connect_timeout_);

  // 10-12. The engine with its pool, and the shared state.
  auto ref = std::make_shared<ClientRef>(std::move(*connector), pool_);
  ref->default_headers = headers_;
  ref->redirect_policy = redirect_policy_;
  ref->total_timeout = timeout_;
  ref->read_timeout = read_timeout_;
  // The same frozen list that the connector holds, which is why the pointer was copied to it above
  // and not moved.
  ref->proxies = shared_proxies;
  ref->referer = referer_;
  ref->https_only = https_only_;
  // Worked out once here; one rule that may carry credentials is enough to set the flag.
  for (const auto& rule : *shared_proxies) {
    if (rule.maybe_has_http_auth()) {
      ref->proxies_maybe_http_auth = true;
      break;
    }
  }
  return Client(std::move(ref));
}

Client Client::create() {
  auto client = ClientBuilder().build();
  if (!client) {
    // There is no result to return a failure in, so the message carries the error's text and its
    // chain of sources.
    throw ClientInitError("Client::new(): " + client.error().to_string() + ": " +
                          chain_text(client.error().source()));
  }
  return std::move(*client);
}

RequestBuilder Client::request(std::string_view method, std::string_view url_text) const {
  // Method names and header names share the HTTP token grammar, so one check serves both; a text
  // such as "GE T" is refused.
  if (!is_valid_header_name(method)) {
    return RequestBuilder(ref_, builder(text_error("invalid HTTP method")));
  }
  auto parsed = url::Url::parse(url_text);
  if (!parsed) {
    return RequestBuilder(ref_, builder(url_parse_error(parsed.error())));
  }
  // A text can parse as a URL and still name no server to connect to, as "mailto:x" does, so this
  // needs a test of its own.
  if (has_no_host(*parsed)) {
    return RequestBuilder(ref_, url_bad_scheme(std::move(*parsed)));
  }
  Request request;
  request.method = std::string(method);
  request.url = std::move(*parsed);
  return RequestBuilder(ref_, std::move(request));
}

}  // namespace http_client
