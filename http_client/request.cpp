/*
 * Turns a built request into a response or an error. The builder keeps a result that is either the
 * request or the first error, so its setters can be chained unchecked and sending delivers
 * whichever it holds. Execution then checks the URL, fills in default and proxy headers, and fixes
 * the deadlines before a loop hands the request to the engine. That loop repeats for redirects and
 * for a pooled connection that had gone stale, drawing on a replay copy of the body made before
 * the first send.
 */
#include "http_client/request.hpp"

#include "http_client/client.hpp"
#include "http_client/deadline.hpp"
#include "http_client/pending.hpp"
#include "http_client/util.hpp"
#include "lib/text/utf8.hpp"

namespace http_client {

namespace net = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// Moves user name and password out of the URL into an "authorization" header.
void take_url_credentials(Request& request) {
  url::Url& u = request.url;
  if (!u.has_authority()) {
    return;
  }
  const std::string username = url::percent_decode(u.username());
  if (!text::is_valid_utf8(username)) {
    return;
  }
  std::optional<std::string> password;
  // An empty password counts as none, so "user:@host" is treated like "user@host".
  if (!u.password().empty()) {
    std::string decoded = url::percent_decode(u.password());
    if (text::is_valid_utf8(decoded)) {
      password = std::move(decoded);
    }
  }
  if (username.empty() && !password) {
    return;
  }
  // Reached only once a header is certain to follow; the earlier returns leave the URL untouched.
  u.set_credentials("", "");
  // A view into `password`, which therefore has to stay alive until the header value is built.
  std::optional<std::string_view> pass;
  if (password) {
    pass = *password;
  }
  request.headers.append("authorization", basic_auth_value(username, pass), true);
}

}  // namespace

bool has_no_host(const url::Url& u) noexcept {
  return u.host_kind() == url::HostKind::None || u.host_kind() == url::HostKind::Empty;
}

// Whether the URL can be written as an HTTP/1.1 request target and Host header: a host, and only visible
// ASCII in the serialization, within the length a request line allows.
bool is_valid_request_uri(const url::Url& u) {
  // A serialization of 65534 bytes still passes, one of 65535 does not.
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

net::awaitable<boost::system::result<Response, Error>> run_pending(
    PendingRequest pending, Body first_body, std::optional<detail::TimePoint> total_deadline,
    std::optional<Duration> read_limit) {
  // Fixed once, before the loop, so redirects and resends share it: with a read limit of 30 s, a
  // redirect answered after 20 s leaves 10 s for the next response head.
  const std::optional<detail::TimePoint> read_deadline =
      read_limit ? std::optional<detail::TimePoint>(Clock::now() + *read_limit) : std::nullopt;
  Body body = std::move(first_body);
  const Engine& engine = pending.client->engine;
  bool resent = false;
  while (true) {
    // The body is moved out here, so a further pass must first refill `body` from the replay copy.
    // Method, URL and headers are read from `pending` again on each pass.
    EngineRequest next{pending.method, pending.url, pending.headers, std::move(body)};
    auto outcome = co_await detail::with_deadline(engine.send(std::move(next)),
                                                  detail::earliest(total_deadline, read_deadline));
    // Two layers: an empty outer value means a deadline passed, while the inner result carries the
    // engine's own error.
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
    // An answer arrived, so the next hop of a redirect gets its own single resend.
    resent = false;
    EngineResponse response = std::move(**outcome);
    const RedirectAction action = redirect_step(pending, response.head);
    switch (action.kind) {
      case RedirectAction::Kind::Keep:
        // The total deadline goes along as a point in time, so time spent on the head counts
        // against the body; the read limit goes as a duration, which the body starts afresh.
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

RequestBuilder::RequestBuilder(std::shared_ptr<const ClientRef> client,
                               boost::system::result<Request, Error> request)
    : client_(std::move(client)), request_(std::move(request)) {
  if (request_) {
    take_url_credentials(*request_);
  }
}

// The first error wins: once the request has been replaced, later calls change nothing.
void RequestBuilder::fail(Error e) {
  if (request_) {
    request_ = std::move(e);
  }
}

RequestBuilder& RequestBuilder::header(std::string_view name, std::string_view value) {
  if (!request_) {
    return *this;
  }
  if (!is_valid_header_name(name)) {
    fail(builder(text_error("invalid HTTP header name")));
    return *this;
  }
  if (!is_valid_header_value(value)) {
    fail(builder(text_error("failed to parse header value")));
    return *this;
  }
  request_->headers.append(name, std::string(value));
  return *this;
}

RequestBuilder& RequestBuilder::header(std::string_view name, std::uint64_t value) {
  // The temporary string lives until the call returns, and the text overload copies the value.
  return header(name, std::string_view(std::to_string(value)));
}

RequestBuilder& RequestBuilder::body(Body body) {
  if (request_) {
    request_->body = std::move(body);
  }
  return *this;
}

RequestBuilder& RequestBuilder::timeout(std::chrono::steady_clock::duration limit) {
  if (request_) {
    request_->timeout = limit;
  }
  return *this;
}

net::awaitable<boost::system::result<Response, Error>> RequestBuilder::send() {
  if (!request_) {
    // The error is delivered when the awaitable is awaited.
    return [](Error e) -> net::awaitable<boost::system::result<Response, Error>> {
      // The error is a parameter, not a capture: parameters live in the coroutine frame, whereas
      // the closure is gone before the awaitable first runs.
      co_return e;
    }(request_.error());
  }
  return execute_request(std::move(client_), std::move(*request_));
}

net::awaitable<boost::system::result<Response, Error>> execute_request(
    std::shared_ptr<const ClientRef> client, Request request) {
  // Stays valid across suspensions because `client`, taken by value, is held in the coroutine
  // frame.
  const ClientRef& ref = *client;
  // 1-2. Only http and https, and only https in HTTPS-only mode.
  const std::string_view scheme = request.url.scheme();
  if ((scheme != "http" && scheme != "https") || (ref.https_only && scheme != "https")) {
    co_return url_bad_scheme(std::move(request.url));
  }
  // 3. Default headers the request does not set itself.
  for (const auto& h : ref.default_headers.entries()) {
    // Credentials taken from the URL are already in the headers here, so they win over a default
    // "authorization".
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
  // Moving the body out leaves the optional engaged, so this still tells whether a body was set.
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
    for (const auto& rule : *ref.proxies) {
      if (!rule.is_match(target)) {
        continue;
      }
      if (!rule.excludes(target)) {
        if (auto auth = rule.http_basic_auth(target)) {
          request.headers.append("proxy-authorization", std::move(*auth), true);
        }
      }
      // The first matching rule decides, even when it excludes the target or has no credentials;
      // later rules are not consulted.
      break;
    }
  }
  // 7-10. The pending request with its time limits.
  std::optional<detail::TimePoint> total_deadline;
  // The request's own limit replaces the client's, even a longer one, and the clock starts when
  // the awaitable runs, not when the builder was given the limit.
  if (const auto limit = request.timeout ? request.timeout : ref.total_timeout) {
    total_deadline = Clock::now() + *limit;
  }
  PendingRequest pending;
  pending.method = std::move(request.method);
  // `scheme` is a view taken from this URL, so it must not be read after the move.
  pending.url = std::move(request.url);
  pending.headers = std::move(request.headers);
  pending.body = std::move(replay);
  pending.client = client;
  co_return co_await run_pending(std::move(pending), std::move(body), total_deadline, ref.read_timeout);
}

}  // namespace http_client
