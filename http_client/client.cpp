/*
 * Builds a client from collected settings and carries a request from URL text to final response.
 * build() checks the settings, creates the connector and fills one ClientRef, which copies of the
 * Client and their requests then share. request() checks method and URL and puts a failure into
 * the RequestBuilder it returns. execute_request() refuses unsuitable URLs, adds default headers
 * and proxy credentials and fixes the total deadline; run_pending() then sends, resends and
 * follows redirects until a response is kept or an error ends it.
 */
#include "http_client/client.hpp"

#include "http_client/deadline.hpp"
#include "http_client/pending.hpp"
#include "http_client/util.hpp"

namespace http_client {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

bool has_no_host(const url::Url& u) noexcept {
  return u.host_kind() == url::HostKind::None || u.host_kind() == url::HostKind::Empty;
}

}  // namespace

// Whether the URL can be written as an HTTP/1.1 request target and Host header: a host, and only visible
// ASCII in the serialization, within the length a request line allows.
bool is_valid_request_uri(const url::Url& u) {
  // The length covers the whole serialization, scheme and fragment included: 65534 bytes pass,
  // 65535 do not.
  if (has_no_host(u) || u.href().size() > 65534) {
    return false;
  }
  for (const char c : u.href()) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b >= 0x7f) {
      return false;
    }
  }
  return true;
}

namespace {

// The first pass sends first_body; later passes take theirs from pending.body.replay(), because
// sending moves the body away. Errors from sending and the kept response carry pending.url as it
// stands at that pass.
net::awaitable<boost::system::result<Response, Error>> run_pending(
    PendingRequest pending, Body first_body, std::optional<detail::TimePoint> total_deadline,
    std::optional<Duration> read_limit) {
  // Fixed once before the loop, so a resend and the redirect hops share it: with a 30 s limit, a
  // hop that takes 20 s leaves 10 s for the next.
  const std::optional<detail::TimePoint> read_deadline =
      read_limit ? std::optional<detail::TimePoint>(Clock::now() + *read_limit) : std::nullopt;
  Body body = std::move(first_body);
  // The reference stays valid across suspensions because pending, held in this coroutine's frame,
  // owns a share of the client.
  const Engine& engine = pending.client->engine;
  bool resent = false;
  while (true) {
    EngineRequest next{pending.method, pending.url, pending.headers, std::move(body)};
    auto outcome = co_await detail::with_deadline(engine.send(std::move(next)),
                                                  detail::earliest(total_deadline, read_deadline));
    if (!outcome) {
      co_return request(timed_out()).with_url(pending.url);
    }
    if (!*outcome) {
      // A connection from the pool that its peer had closed: once more on a new one, when the body can be
      // sent again.
      if (!resent && Engine::closed_while_idle(*outcome->error()) &&
          pending.body.state != ReplayBody::State::NotReplayable) {
        resent = true;
        body = pending.body.replay();
        continue;
      }
      co_return request(outcome->error()).with_url(pending.url);
    }
    // A response restores the allowance, so each hop may resend once. Without this, a second stale
    // connection later in a redirect chain would end the request.
    resent = false;
    EngineResponse response = std::move(**outcome);
    const RedirectAction action = redirect_step(pending, response.head);
    switch (action.kind) {
      case RedirectAction::Kind::Keep:
        // The total limit passes on as a point in time, so reading the body counts against what is
        // left of it; the read limit passes on as a duration.
        co_return Response(std::move(response.head), std::move(response.body), pending.url, total_deadline,
                           read_limit);
      case RedirectAction::Kind::Fail:
        co_return *action.error;
      case RedirectAction::Kind::Follow:
        body = pending.body.replay();
        break;
    }
  }
}

}  // namespace

ClientBuilder::ClientBuilder() {
  headers_.append("accept", "*/*");
}

ClientBuilder& ClientBuilder::default_headers(HeaderMap headers) {
  // Replaces the whole map, so the accept entry from the constructor is gone unless the new
  // headers bring their own.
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
  // A second call for the same host replaces its addresses rather than adding to them.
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
  // The first error is kept and later ones are dropped, so build() reports the earliest cause.
  if (!deferred_) {
    deferred_ = std::move(e);
  }
  return *this;
}

// Copies the settings rather than moving them, so the builder can build again; each client gets an
// engine and pool of its own.
boost::system::result<Client, Error> ClientBuilder::build() const {
  // 1. A deferred error wins.
  if (deferred_) {
    return *deferred_;
  }
  // HttpVersionPref::All and Http1Only both pass. The tunings are compared with default-made
  // values, so changing one field, say title_case_headers, is enough to fail, while handing in an
  // untouched struct is not.
  if (version_pref_ == HttpVersionPref::Http2Only || !(http2_ == Http2Tuning{}) ||
      !(http1_ == Http1Leniency{})) {
    return builder(text_error("option not supported by this client's HTTP/1.1 engine"));
  }

  // 2-3. The proxy list, the system rule last; frozen and shared with the connector.
  std::vector<Proxy> proxies = proxies_;
  if (system_proxies_) {
    proxies.push_back(Proxy::system());
  }
  auto shared_proxies = std::make_shared<const std::vector<Proxy>>(std::move(proxies));

  // 4-5. The resolver and the TCP settings.
  DynResolver resolver = resolver_ ? resolver_ : std::make_shared<const GaiResolver>();
  if (!overrides_.empty()) {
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
  if (const std::string* ua = headers_.get("user-agent")) {
    user_agent = *ua;
  }

  // 8-9. The connector.
  auto connector =
      Connector::new_default_tls(std::move(tcp), tls, shared_proxies, std::move(user_agent), tls_info_);
  if (!connector) {
    return connector.error();
  }
  // Has to come before the connector is moved into the ClientRef below; after that this variable
  // no longer holds the one in use.
  connector->set_connect_timeout(connect_timeout_);

  // 10-12. The engine with its pool, and the shared state.
  auto ref = std::make_shared<ClientRef>(std::move(*connector), pool_);
  ref->default_headers = headers_;
  ref->redirect_policy = redirect_policy_;
  ref->total_timeout = timeout_;
  ref->read_timeout = read_timeout_;
  ref->proxies = shared_proxies;
  ref->referer = referer_;
  ref->https_only = https_only_;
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
  // A fresh builder has no deferred error, refused option or TLS bound, so only creating the
  // connector can fail here.
  if (!client) {
    throw ClientInitError("Client::new(): " + client.error().to_string() + ": " +
                          chain_text(client.error().source()));
  }
  return std::move(*client);
}

RequestBuilder Client::request(std::string_view method, std::string_view url_text) const {
  // HTTP gives methods and header names the same token grammar, so one check serves both. The
  // method's case is kept: "get" is stored as "get".
  if (!is_valid_header_name(method)) {
    return RequestBuilder(ref_, builder(text_error("invalid HTTP method")));
  }
  auto parsed = url::Url::parse(url_text);
  if (!parsed) {
    return RequestBuilder(ref_, builder(url_parse_error(parsed.error())));
  }
  if (has_no_host(*parsed)) {
    return RequestBuilder(ref_, url_bad_scheme(std::move(*parsed)));
  }
  Request request;
  request.method = std::string(method);
  request.url = std::move(*parsed);
  return RequestBuilder(ref_, std::move(request));
}

// Takes the client by value: the coroutine frame then owns a share, and ref below stays valid even
// if the caller drops its Client while this is suspended.
net::awaitable<boost::system::result<Response, Error>> execute_request(
    std::shared_ptr<const ClientRef> client, Request request) {
  const ClientRef& ref = *client;
  // 1-2. Only http and https, and only https in HTTPS-only mode.
  const std::string_view scheme = request.url.scheme();
  if ((scheme != "http" && scheme != "https") || (ref.https_only && scheme != "https")) {
    co_return url_bad_scheme(std::move(request.url));
  }
  // 3. Default headers the request does not set itself.
  for (const auto& h : ref.default_headers.entries()) {
    // The request's own value wins: the default accept is added only when the request has no
    // accept header. The sensitive mark travels with the value.
    if (!request.headers.contains(h.name)) {
      request.headers.append(h.name, h.value, h.sensitive);
    }
  }
  // 4. The request target.
  if (!is_valid_request_uri(request.url)) {
    co_return url_invalid_uri(std::move(request.url));
  }
  // 5. Body and replay copy.
  Body body = request.body ? std::move(*request.body) : Body();
  ReplayBody replay;
  // Moving the content out leaves request.body engaged, so this still tells a missing body from
  // one that is present but empty.
  if (!request.body) {
    replay.state = ReplayBody::State::NoBody;
  } else if (body.is_stream()) {
    replay.state = ReplayBody::State::NotReplayable;
  } else {
    replay.state = ReplayBody::State::Bytes;
    replay.bytes = *body.bytes();
  }
  // 6. Proxy credentials for plain-HTTP targets go to the proxy that carries the request, and only there.
  if (ref.proxies_maybe_http_auth && scheme == "http" && !request.headers.contains("proxy-authorization")) {
    const ProxyTarget target = ProxyTarget::of(request.url);
    // The first matching rule decides and ends the search, even when it excludes the target or has
    // no credentials: if rule 1 matches but excludes the host, credentials of rule 2 are not used.
    for (const auto& rule : *ref.proxies) {
      if (!rule.is_match(target)) {
        continue;
      }
      if (!rule.excludes(target)) {
        if (auto auth = rule.http_basic_auth(target)) {
          request.headers.append("proxy-authorization", std::move(*auth), true);
        }
      }
      break;
    }
  }
  // 7-10. The pending request with its time limits.
  std::optional<detail::TimePoint> total_deadline;
  // The request's own limit replaces the client's, even a shorter one: 60 s on the request beats
  // 30 s on the client. The clock starts here, once for all hops. A zero limit still counts as
  // set, since only its presence is tested.
  if (const auto limit = request.timeout ? request.timeout : ref.total_timeout) {
    total_deadline = Clock::now() + *limit;
  }
  PendingRequest pending;
  pending.method = std::move(request.method);
  pending.url = std::move(request.url);
  pending.headers = std::move(request.headers);
  pending.body = std::move(replay);
  pending.client = client;
  co_return co_await run_pending(std::move(pending), std::move(body), total_deadline, ref.read_timeout);
}

}  // namespace http_client
