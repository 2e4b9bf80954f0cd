// The state of a request in flight, shared by the request execution and the redirect step.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_client/body.hpp"
#include "http_client/headers.hpp"
#include "lib/url/url.hpp"

namespace http_client {

struct ClientRef;

// The replay copy of a request body.
struct ReplayBody {
  enum class State : unsigned char { NoBody, NotReplayable, Bytes };
  State state = State::NoBody;
  Bytes bytes;  // with State::Bytes (shared with the body that was sent)

  // The body of a repeated request: the bytes, or an empty body.
  Body replay() const { return state == State::Bytes ? Body(bytes) : Body(); }
};

struct PendingRequest {
  std::string method;
  url::Url url;  // the current URL
  HeaderMap headers;
  ReplayBody body;
  std::vector<url::Url> visited;  // every URL a followed redirect left, in order
  std::shared_ptr<const ClientRef> client;
};

}  // namespace http_client
