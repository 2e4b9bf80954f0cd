// The redirect step: after every response that the engine delivers for a pending request, decides
// whether to keep it as the result, to follow it (the pending request's state becomes the next request),
// or to fail.
//
// Credentials never follow a redirect to another host or port (remove_sensitive_headers), and a redirect
// never adds any: proxy credentials are set only when a request is first sent.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "http_client/error.hpp"
#include "http_client/headers.hpp"
#include "http_client/pending.hpp"
#include "lib/url/url.hpp"

namespace http_client {

struct ResponseHead;

// The client's redirect policy.
class Policy {
 public:
  enum class Kind : unsigned char { Limit, None, Custom };
  // A policy's answer for one redirect.
  struct Decision {
    enum class Action : unsigned char { Follow, Stop, Fail };
    Action action = Action::Stop;
    SourcePtr error;  // with Fail: becomes the source of the Redirect error

    static Decision follow() { return {Action::Follow, nullptr}; }
    static Decision stop() { return {Action::Stop, nullptr}; }
    static Decision fail(SourcePtr error) { return {Action::Fail, std::move(error)}; }
  };
  // Given the status code, the URL to go to next and the URLs visited so far (the one that answered with
  // this redirect last). Called from the task that awaits the request.
  using CustomFn = std::function<Decision(std::uint16_t status, const url::Url& next,
                                          const std::vector<url::Url>& visited)>;

  // The default policy: a limit of 10.
  Policy() = default;
  // Follows while fewer than `max` URLs were visited: with 10, nine redirects in a row are followed and
  // the tenth fails with TooManyRedirects.
  static Policy limited(std::size_t max);
  // Never follows: a redirect response is the result.
  static Policy none();
  static Policy custom(CustomFn fn);

  Kind kind() const noexcept { return kind_; }
  std::size_t max() const noexcept { return max_; }
  const CustomFn& function() const noexcept { return custom_; }

  // The answer for a redirect with this status to `next`, after `visited` (which already holds the URL
  // that answered with it).
  Decision decide(std::uint16_t status, const url::Url& next, const std::vector<url::Url>& visited) const;

 private:
  Kind kind_ = Kind::Limit;
  std::size_t max_ = 10;
  CustomFn custom_;
};

// What the pending request does with a response.
struct RedirectAction {
  enum class Kind : unsigned char { Keep, Follow, Fail };
  Kind kind = Kind::Keep;
  std::optional<Error> error;  // with Fail
};

// The redirect step over the pending request's state and the response head; reads the client's policy,
// send-referer and HTTPS-only settings through pending.client (which must be set).
//
// Keep: the response is the result (not a redirect status; 307/308 with a streamed body; no usable
// "location"; the policy said stop). A 301, 302 or 303 has already dropped the body and its headers and
// turned the method into GET even then.
// Follow: `pending` now describes the next request (method, URL, headers, body replay state, visited list
// grown by the URL left); the caller sends it with pending.body.replay() and a copy of the headers, under
// the time limits already running.
// Fail: a Redirect error (the policy's error, TooManyRedirects for the limit, with the URL that answered
// with the redirect; or, in HTTPS-only mode, the bad-scheme Builder error of a target that is not https,
// with that target), or the bad-scheme Builder error with the target when it is neither http nor https.
RedirectAction redirect_step(PendingRequest& pending, const ResponseHead& head);

// Removes "authorization", "cookie", "cookie2", "proxy-authorization" and "www-authenticate" from
// `headers` when `next` is not on the host and effective port (explicit, else 80 for http and 443 for
// https) of the last URL of `visited`. Host texts are compared byte for byte. Does nothing when `visited`
// is empty.
void remove_sensitive_headers(HeaderMap& headers, const url::Url& next, const std::vector<url::Url>& visited);

}  // namespace http_client
