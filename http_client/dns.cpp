#include "http_client/dns.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>
#include <mutex>
#include <optional>

#include "lib/sys/blocking.hpp"
#include "lib/sys/os_error.hpp"

namespace http_client {

namespace net = boost::asio;
using LookupResult = boost::system::result<Addresses, SourcePtr>;

namespace {

LookupResult lookup(const std::string& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const int rc = ::getaddrinfo(name.c_str(), nullptr, &hints, &list);
  if (rc != 0) {
    const std::string cause = rc == EAI_SYSTEM ? sys::os_error_text(errno) : std::string(::gai_strerror(rc));
    return text_error("failed to lookup address information: " + cause);
  }
  Addresses out;
  for (const addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      net::ip::address_v4::bytes_type bytes;
      std::memcpy(bytes.data(), &sin->sin_addr, bytes.size());
      out.emplace_back(net::ip::address_v4(bytes));
    } else if (ai->ai_family == AF_INET6) {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      net::ip::address_v6::bytes_type bytes;
      std::memcpy(bytes.data(), &sin6->sin6_addr, bytes.size());
      out.emplace_back(net::ip::address_v6(bytes, sin6->sin6_scope_id));
    }
  }
  ::freeaddrinfo(list);
  if (out.empty()) {
    return text_error("failed to lookup address information: no address for the name");
  }
  return out;
}

// One lookup shared between the blocking worker and the waiting task: whichever of completion and
// cancellation comes first takes the handler.
template <class Handler>
struct LookupState {
  std::mutex mutex;
  std::optional<Handler> handler;

  std::optional<Handler> take() {
    std::lock_guard lock(mutex);
    std::optional<Handler> out = std::move(handler);
    handler.reset();
    return out;
  }
};

struct Initiation {
  template <class Handler>
  void operator()(Handler handler, std::string name) const {
    auto state = std::make_shared<LookupState<Handler>>();
    auto slot = net::get_associated_cancellation_slot(handler);
    auto executor = net::get_associated_executor(handler);
    state->handler.emplace(std::move(handler));
    if (slot.is_connected()) {
      slot.assign([state, executor](net::cancellation_type) {
        if (auto h = state->take()) {
          net::post(executor, [h = std::move(*h)]() mutable {
            net::get_associated_cancellation_slot(h).clear();
            std::move(h)(LookupResult(text_error("name resolution cancelled")));
          });
        }
      });
    }
    net::post(sys::blocking_pool(), [state, name = std::move(name)]() mutable {
      LookupResult result = lookup(name);
      if (auto h = state->take()) {
        // The queued completion is the caller's loop's work from here on. This thread must hold nothing of
        // that loop once it has queued it (a tracked executor released afterwards could outlive the loop's
        // context), and a lookup that lost to cancellation touches the caller's executor no more.
        const auto caller = net::get_associated_executor(*h);
        net::dispatch(caller, [h = std::move(*h), result = std::move(result)]() mutable {
          net::get_associated_cancellation_slot(h).clear();
          std::move(h)(std::move(result));
        });
      }
    });
  }
};

}  // namespace

net::awaitable<LookupResult> GaiResolver::resolve(std::string name) const {
  co_return co_await net::async_initiate<const net::use_awaitable_t<>, void(LookupResult)>(
      Initiation{}, net::use_awaitable, std::move(name));
}

net::awaitable<LookupResult> DnsResolverWithOverrides::resolve(std::string name) const {
  const auto it = overrides_.find(name);
  if (it != overrides_.end()) {
    co_return it->second;
  }
  co_return co_await inner_->resolve(std::move(name));
}

}  // namespace http_client
