// A request and its builder.
//
// The builder holds either the request or the first error met while building it; every later operation
// leaves that error in place and sending delivers it. Sending gives an awaitable that yields the Response
// or an Error.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http_client/body.hpp"
#include "http_client/engine.hpp"
#include "http_client/error.hpp"
#include "http_client/headers.hpp"
#include "http_client/response.hpp"
#include "lib/url/url.hpp"

namespace http_client {

struct ClientRef;

struct Request {
  std::string method;
  url::Url url;
  HeaderMap headers;
  std::optional<Body> body;
  std::optional<std::chrono::steady_clock::duration> timeout;  // this request's total time limit
  Version version = Version::Http11;
};

class RequestBuilder {
 public:
  // Takes the request, or the error that building it met. Credentials in the URL (a user name or a
  // password after "scheme://") leave the URL and become a sensitive "authorization: Basic ..." header,
  // both parts percent-decoded; a user name that is not UTF-8 once decoded leaves the URL as it is, a
  // password that is not UTF-8 once decoded counts as absent.
  RequestBuilder(std::shared_ptr<const ClientRef> client, boost::system::result<Request, Error> request);

  // Appends a header; values already under the name stay. An invalid name or value latches a Builder error.
  RequestBuilder& header(std::string_view name, std::string_view value);
  // The same with the integer written in decimal.
  RequestBuilder& header(std::string_view name, std::uint64_t value);
  // Sets the body (whole bytes, or a stream).
  RequestBuilder& body(Body body);
  // This request's total time limit (response and body).
  RequestBuilder& timeout(std::chrono::steady_clock::duration limit);

  // The request being built, or null when the builder holds an error (for extensions of the builder).
  Request* request() noexcept { return request_ ? &*request_ : nullptr; }
  // The latched error, or none.
  std::optional<Error> error() const {
    if (request_) {
      return std::nullopt;
    }
    return request_.error();
  }
  // Latches `e` unless an error is already held.
  void fail(Error e);

  // Sends the request: the awaitable yields the response (its head read, its body not yet) or the error.
  // Consumes the builder's state; the awaitable owns everything it needs.
  boost::asio::awaitable<boost::system::result<Response, Error>> send();

 private:
  std::shared_ptr<const ClientRef> client_;
  boost::system::result<Request, Error> request_;
};

// Whether the URL has no host, or an empty one.
bool has_no_host(const url::Url& u) noexcept;
// Whether the URL can become an HTTP/1.1 request target and Host header.
bool is_valid_request_uri(const url::Url& u);

// Executes a request on a client: checks, default headers, proxy credentials, then the pending request
// (engine, redirect step, time limits). Errors as described for the client.
boost::asio::awaitable<boost::system::result<Response, Error>> execute_request(
    std::shared_ptr<const ClientRef> client, Request request);

}  // namespace http_client
