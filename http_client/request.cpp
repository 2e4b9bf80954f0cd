/*
 * Builds one request step by step and hands it over for sending. URL credentials become a header
 * at construction; after that the setters change the request only while no error is held, so a
 * chain of calls needs no checks in between. Sending yields the held error or moves client and
 * request into execute_request, so a builder serves one send.
 */
#include "http_client/request.hpp"

#include "http_client/util.hpp"
#include "lib/text/utf8.hpp"

namespace http_client {

namespace net = boost::asio;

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
  if (!u.password().empty()) {
    std::string decoded = url::percent_decode(u.password());
    if (text::is_valid_utf8(decoded)) {
      password = std::move(decoded);
    }
  }
  if (username.empty() && !password) {
    return;
  }
  // Name and password are decoded copies by now, so clearing the URL leaves them intact.
  u.set_credentials("", "");
  std::optional<std::string_view> pass;
  if (password) {
    pass = *password;
  }
  request.headers.append("authorization", basic_auth_value(username, pass), true);
}

}  // namespace

RequestBuilder::RequestBuilder(std::shared_ptr<const ClientRef> client,
                               boost::system::result<Request, Error> request)
    : client_(std::move(client)), request_(std::move(request)) {
  if (request_) {
    take_url_credentials(*request_);
  }
}

// The first error wins: storing it replaces the request, so later calls find no request to change.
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
  // The temporary string lives until the call returns, and the explicit view selects the text
  // overload instead of this one again.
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
      // The error is a by-value parameter, so it lives in the coroutine frame even after the
      // builder is gone.
      co_return e;
    }(request_.error());
  }
  return execute_request(std::move(client_), std::move(*request_));
}

}  // namespace http_client
