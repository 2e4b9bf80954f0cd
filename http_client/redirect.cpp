#include "http_client/redirect.hpp"

#include <string>
#include <string_view>

#include "http_client/client.hpp"
#include "http_client/engine.hpp"
#include "http_client/request.hpp"
#include "http_client/util.hpp"
#include "lib/text/utf8.hpp"

namespace http_client {

namespace {

// How a redirect status treats the request.
enum class StatusClass : unsigned char { NotRedirect, SeeOther, Repeat };

StatusClass classify(std::uint16_t status) noexcept {
  switch (status) {
    case 301:
    case 302:
    case 303:
      return StatusClass::SeeOther;
    case 307:
    case 308:
      return StatusClass::Repeat;
    default:
      return StatusClass::NotRedirect;
  }
}

// The host text, or none for a URL without a host.
std::optional<std::string_view> host_of(const url::Url& u) noexcept {
  if (u.host_kind() == url::HostKind::None) {
    return std::nullopt;
  }
  return u.host();
}

// The explicit port, else the default port of http and https.
std::optional<std::uint16_t> effective_port(const url::Url& u) noexcept {
  if (u.port()) {
    return u.port();
  }
  if (u.scheme() == "http") {
    return 80;
  }
  if (u.scheme() == "https") {
    return 443;
  }
  return std::nullopt;
}

// The "location" target resolved against the current URL, or none when the response is the result.
std::optional<url::Url> find_target(const HeaderMap& headers, const url::Url& current) {
  const std::string* location = headers.get("location");
  if (location == nullptr || !text::is_valid_utf8(*location)) {
    return std::nullopt;
  }
  auto target = current.join(*location);
  if (!target || !is_valid_request_uri(*target)) {
    return std::nullopt;
  }
  return std::move(*target);
}

// Whether two URLs share scheme, host and effective port: the same origin.
bool same_origin(const url::Url& a, const url::Url& b) noexcept {
  return a.scheme() == b.scheme() && host_of(a) == host_of(b) && effective_port(a) == effective_port(b);
}

// Sets "referer" as browsers do by default (strict-origin-when-cross-origin): on the same origin, the URL
// being left without user information and fragment; towards another origin, only the origin of the URL
// being left, since its path and query may carry tokens; from https to http, none at all, and a value an
// earlier hop set goes too (it would carry that hop's URL to another origin over plain HTTP).
void set_referer(HeaderMap& headers, const url::Url& current, const url::Url& target) {
  if (target.scheme() == "http" && current.scheme() == "https") {
    headers.remove("referer");
    return;
  }
  std::string referer = same_origin(current, target)
                            ? current.without_credentials().without_fragment().href()
                            : std::string(current.scheme()) + "://" + current.authority() + "/";
  if (!is_valid_header_value(referer)) {
    return;
  }
  headers.insert("referer", std::move(referer));
}

}  // namespace

Policy Policy::limited(std::size_t max) {
  Policy p;
  p.kind_ = Kind::Limit;
  p.max_ = max;
  return p;
}

Policy Policy::none() {
  Policy p;
  p.kind_ = Kind::None;
  return p;
}

Policy Policy::custom(CustomFn fn) {
  Policy p;
  p.kind_ = Kind::Custom;
  p.custom_ = std::move(fn);
  return p;
}

Policy::Decision Policy::decide(std::uint16_t status, const url::Url& next,
                                const std::vector<url::Url>& visited) const {
  switch (kind_) {
    case Kind::Limit:
      if (visited.size() >= max_) {
        return Decision::fail(too_many_redirects());
      }
      return Decision::follow();
    case Kind::None:
      return Decision::stop();
    case Kind::Custom:
      if (!custom_) {
        return Decision::stop();
      }
      return custom_(status, next, visited);
  }
  return Decision::stop();
}

void remove_sensitive_headers(HeaderMap& headers, const url::Url& next,
                              const std::vector<url::Url>& visited) {
  if (visited.empty()) {
    return;
  }
  const url::Url& previous = visited.back();
  if (host_of(next) == host_of(previous) && effective_port(next) == effective_port(previous)) {
    return;
  }
  for (const std::string_view name :
       {"authorization", "cookie", "cookie2", "proxy-authorization", "www-authenticate"}) {
    headers.remove(name);
  }
}

RedirectAction redirect_step(PendingRequest& pending, const ResponseHead& head) {
  const RedirectAction keep{};

  // The status decides what a followed request keeps of this one.
  switch (classify(head.status)) {
    case StatusClass::NotRedirect:
      return keep;
    case StatusClass::SeeOther:
      // The next request carries no body, so nothing may describe one.
      pending.body = ReplayBody{};
      for (const std::string_view name :
           {"transfer-encoding", "content-encoding", "content-type", "content-length"}) {
        pending.headers.remove(name);
      }
      if (pending.method != "GET" && pending.method != "HEAD") {
        pending.method = "GET";
      }
      break;
    case StatusClass::Repeat:
      // A streamed body is gone once sent; the same request cannot be made again.
      if (pending.body.state == ReplayBody::State::NotReplayable) {
        return keep;
      }
      break;
  }

  // The target: the location header resolved against the URL that answered; without a usable one, this
  // response is the answer.
  std::optional<url::Url> target = find_target(head.headers, pending.url);
  if (!target) {
    return keep;
  }

  // The referer for the next request, when the client sends one.
  const ClientRef& client = *pending.client;
  if (client.referer) {
    set_referer(pending.headers, pending.url, *target);
  }

  // The policy decides, and sees the URL being left as the last visited one.
  pending.visited.push_back(pending.url);
  Policy::Decision decision = client.redirect_policy.decide(head.status, *target, pending.visited);
  switch (decision.action) {
    case Policy::Decision::Action::Stop:
      // The policy keeps this response as the answer.
      return keep;
    case Policy::Decision::Action::Fail:
      // The policy refuses the redirect: the error names the URL that answered with it.
      return RedirectAction{RedirectAction::Kind::Fail, redirect(std::move(decision.error), pending.url)};
    case Policy::Decision::Action::Follow:
      break;
  }

  // Follow: only to http or https (https alone for an https-only client), without the credentials
  // meant for the host being left.
  const std::string_view scheme = target->scheme();
  if (scheme != "http" && scheme != "https") {
    return RedirectAction{RedirectAction::Kind::Fail, url_bad_scheme(std::move(*target))};
  }
  if (client.https_only && scheme != "https") {
    const SourcePtr refused = url_bad_scheme(*target).as_source();
    return RedirectAction{RedirectAction::Kind::Fail, redirect(refused, std::move(*target))};
  }
  pending.url = std::move(*target);
  remove_sensitive_headers(pending.headers, pending.url, pending.visited);
  // The proxy credentials of a plain-HTTP request are meant for the proxy that carries it. An https hop
  // travels through a tunnel, where every header reaches the origin server: they must not go along.
  if (pending.url.scheme() != "http") {
    pending.headers.remove("proxy-authorization");
  }
  return RedirectAction{RedirectAction::Kind::Follow, std::nullopt};
}

}  // namespace http_client
