#include "src/server/server.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <limits>
#include <memory>
#include <string_view>
#include <utility>

#include "lib/log/log.hpp"
#include "lib/sys/data_dir.hpp"
#include "lib/sys/descriptors.hpp"
#include "lib/sys/os_error.hpp"
#include "lib/sys/wake_signal.hpp"
#include "lib/web/connection.hpp"
#include "lib/web/cors.hpp"
#include "lib/web/service.hpp"
#include "src/model/app_state.hpp"
#include "src/server/port_scan.hpp"
#include "src/server/routes.hpp"
#include "src/server/tls_identity.hpp"
#include "tessamoor/settings.hpp"

namespace portwick::server {

namespace {

constexpr std::string_view kTarget = "portwick::server";
constexpr auto kAcceptBackoff = std::chrono::seconds(1);
// Request bodies buffered at once across all connections: 32 bodies of the largest size. Past it, a body
// gets 503 instead of more memory; each HTTP/2 stream can run at most its flow-control window (64 KiB, the
// protocol's default) ahead of that check, and what arrives after the refusal is discarded.
constexpr std::size_t kBodyBudget = 32 * web::max_body_size;

using boost::asio::as_tuple;
using boost::asio::awaitable;
using boost::asio::use_awaitable;

// Errors of one connection that is gone before it could be accepted; the next accept may succeed at once.
bool connection_level(const boost::system::error_code& ec) {
  return ec == boost::asio::error::connection_refused || ec == boost::asio::error::connection_aborted ||
         ec == boost::asio::error::connection_reset;
}

// How many connections may be open at once under a limit of open descriptors. A quarter of the
// descriptors, and at least 64, stays for everything that is not an accepted connection: each transfer's
// socket, file and temporary file, name resolution, the log, the event loop. Connections past the cap wait
// in the listen backlog (the kernel holds them) until one ends: refusing them would fail a page's poll at
// once, while the head and idle limits free a slot within seconds even when a crowd holds them all.
std::size_t connection_cap(std::uint64_t descriptor_limit) {
  constexpr std::uint64_t most = std::numeric_limits<std::int32_t>::max();
  const std::uint64_t reserve = std::max<std::uint64_t>(descriptor_limit / 4, 64);
  if (descriptor_limit <= reserve) {
    return 1;
  }
  return static_cast<std::size_t>(std::min(descriptor_limit - reserve, most));
}

// The count of open connections against the cap. The accept loop waits on `vacancy` (on its own executor)
// while the cap is reached; the connection that brings the count below it wakes the loop.
struct ConnectionSlots {
  ConnectionSlots(const boost::asio::any_io_executor& accept_executor, std::size_t cap)
      : vacancy(accept_executor), cap(cap) {}

  sys::WakeSignal vacancy;  // used on the accept loop's executor only
  std::atomic<std::size_t> open{0};
  const std::size_t cap;
};

void release_slot(const std::shared_ptr<ConnectionSlots>& slots) {
  if (slots->open.fetch_sub(1) == slots->cap) {
    boost::asio::post(slots->vacancy.get_executor(), [slots] { slots->vacancy.notify_one(); });
  }
}

// Writes a fault that nobody expected (a handler, a connection or the accept loop threw) as one ERROR event.
void log_fault(std::string_view text) {
  TLOG_ERROR(kTarget, std::string(text));
}

// Accepts connections until the process ends. Each connection gets its own coroutine on the connection loop;
// the loop goes back to accepting at once. A fault of one round is logged and the loop goes on after a pause.
awaitable<void> serve(boost::asio::ip::tcp::acceptor& acceptor, std::shared_ptr<Loops> loops,
                      std::shared_ptr<const web::Service> service, std::shared_ptr<TlsIdentity> identity,
                      std::size_t cap) {
  const auto executor = co_await boost::asio::this_coro::executor;
  boost::asio::steady_timer backoff(executor);
  auto slots = std::make_shared<ConnectionSlots>(executor, cap);
  const web::ConnectionOptions options{.report = &log_fault,
                                       .bodies = std::make_shared<web::BodyBudget>(kBodyBudget),
                                       .send_time_limit = std::nullopt,
                                       .tls = [identity]() { return identity->context(); }};
  for (;;) {
    std::exception_ptr fault;
    try {
      while (slots->open.load() >= slots->cap) {
        co_await slots->vacancy.async_wait(as_tuple(use_awaitable));
      }
      const auto& loop = loops->connections();
      auto [ec, socket] = co_await acceptor.async_accept(loop, as_tuple(use_awaitable));
      if (!ec) {
        ++slots->open;
        boost::asio::co_spawn(loop, web::serve_connection(std::move(socket), service, options),
                              [slots](std::exception_ptr failure) {
                                // serve_connection reports its own faults; this is what escaped it.
                                web::report_fault(&log_fault, "Connection", failure);
                                release_slot(slots);
                              });
        continue;
      }
      if (connection_level(ec)) {
        continue;
      }
      // Running out of descriptors and the like: retrying at once would spin, so pause.
      TLOG_ERROR(kTarget, "accept error: " + sys::os_error_text(ec));
    } catch (...) {
      fault = std::current_exception();
    }
    web::report_fault(&log_fault, "Accepting", fault);
    backoff.expires_after(kAcceptBackoff);
    co_await backoff.async_wait(as_tuple(use_awaitable));
  }
}

}  // namespace

awaitable<FatalError> run(std::shared_ptr<Loops> loops) {
  namespace settings = tessamoor::settings;
  const std::array<std::string_view, settings::allowed_origins.size()> origins = settings::allowed_origins;

  TLOG_INFO(kTarget, "Starting tessamoor");
  const std::size_t cap = connection_cap(sys::raise_descriptor_limit());

  auto state = std::make_shared<model::AppState>();
  state->set_transfer_loops([loops] { return loops->next_transfer(); });

  auto router = make_router(std::move(state));
  auto cors = web::CorsPolicy::create(origins);
  if (!cors) {
    co_return FatalError{cors.error()};
  }
  const auto service = std::make_shared<const web::Service>(std::move(router), std::move(*cors));

  auto bound = scan_ports(co_await boost::asio::this_coro::executor, settings::listen_address,
                          settings::first_port, settings::last_port);
  if (!bound) {
    auto message = exhausted_message(settings::first_port, settings::last_port, bound.error().failures);
    TLOG_ERROR(kTarget, message);
    co_return FatalError{std::move(message)};
  }

  const auto bind_address = bind_address_text(settings::listen_address, bound->port);
  TLOG_INFO(kTarget, "Configuration",
            {logging::Field::display("VERSION", settings::version),
             logging::Field::display("bind_address", bind_address),
             logging::Field::debug_list("allowed_origins", origins)});

  auto identity = std::make_shared<TlsIdentity>(sys::data_dir());

  co_await serve(bound->acceptor, std::move(loops), service, std::move(identity), cap);
  co_return FatalError{"Serving failed"};
}

}  // namespace portwick::server
