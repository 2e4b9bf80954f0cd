// The redirect step: after every response that the engine delivers for a pending request, decides
// whether to keep it as the result, to follow it (the pending request's state becomes the next request),
// or to fail.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <vector>

#include "http_client/error.hpp"
#include "http_client/pending.hpp"
#include "lib/url/url.hpp"

namespace http_client {

struct ResponseHead;

// The client's redirect policy.
class Policy {
 public:
  enum class Kind : unsigned char { Limit, None, Custom };
  struct Decision {
    enum class Action : unsigned char { Follow, Stop, Fail };
    Action action = Action::Stop;
    SourcePtr error;  // with Fail
  };
  using CustomFn = std::function<Decision(std::uint16_t status, const url::Url& next,
                                          const std::vector<url::Url>& visited)>;

  // The default policy: a limit of 10.
  Policy() = default;
  static Policy limited(std::size_t max);
  static Policy none();
  static Policy custom(CustomFn fn);

  Kind kind() const noexcept { return kind_; }
  std::size_t max() const noexcept { return max_; }
  const CustomFn& function() const noexcept { return custom_; }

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

// The redirect step over the pending request's state and the response head. Follow leaves the next
// request in `pending` (method, url, headers, body replay state, visited list); the pending request then
// sends it with the replayable bytes, or an empty body.
RedirectAction redirect_step(PendingRequest& pending, const ResponseHead& head);

}  // namespace http_client
