#include "http_client/redirect.hpp"

#include "http_client/engine.hpp"

namespace http_client {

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

RedirectAction redirect_step(PendingRequest& pending, const ResponseHead& head) {
  // Redirects are not followed yet: every response is the result.
  (void)pending;
  (void)head;
  return RedirectAction{};
}

}  // namespace http_client
