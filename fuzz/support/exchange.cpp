/*
 * Serves fuzz input through a web connection over a Unix socket pair, on one single-threaded Asio
 * context kept between calls. Three coroutines share it: the service on one end, a writer and a
 * reader on the other. Each sets its own flag on ending, and the flags are checked once the
 * context has run out of work. Setup errors and escaped exceptions abort the process.
 */
#include "fuzz/support/exchange.hpp"

#include <sys/socket.h>

#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <string_view>

#include "lib/web/connection.hpp"
#include "lib/web/cors.hpp"
#include "lib/web/service.hpp"
#include "src/model/app_state.hpp"
#include "src/server/routes.hpp"
#include "tessamoor/settings.hpp"

namespace fuzz {

namespace {

namespace asio = boost::asio;
using local_socket = asio::local::stream_protocol::socket;

// Errors come back as the first tuple element instead of being thrown, so an end of file or a
// broken pipe does not reach the completion handlers as an exception.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

[[noreturn]] void die(const char* what) {
  std::fprintf(stderr, "exchange: %s\n", what);
  std::abort();
}

// Built anew for each exchange with its own AppState, so what is kept there does not carry over to
// the next input.
std::shared_ptr<const web::Service> make_service() {
  namespace settings = tessamoor::settings;
  const std::array<std::string_view, settings::allowed_origins.size()> origins = settings::allowed_origins;
  auto cors = web::CorsPolicy::create(origins);
  if (!cors) {
    die("the allowed origins do not make a CORS policy");
  }
  auto router = portwick::server::make_router(std::make_shared<portwick::model::AppState>());
  return std::make_shared<const web::Service>(std::move(router), std::move(*cors));
}

asio::awaitable<void> send_all(local_socket& client, std::string_view input) {
  // A service that stops reading early makes the write fail; what it answered is still read below.
  co_await asio::async_write(client, asio::buffer(input.data(), input.size()), use_tuple);
  boost::system::error_code ignored;
  client.shutdown(local_socket::shutdown_send, ignored);
}

asio::awaitable<void> receive_all(local_socket& client, std::string& output) {
  std::array<char, 16 * 1024> chunk{};
  for (;;) {
    auto [ec, n] = co_await client.async_read_some(asio::buffer(chunk), use_tuple);
    output.append(chunk.data(), n);
    // End of file is an error here too, and is what normally ends the loop.
    if (ec) {
      co_return;
    }
  }
}

}  // namespace

std::string exchange(std::string_view input) {
  // One context for the whole run: each exchange runs it until no work is left.
  static asio::io_context context(1);

  std::array<int, 2> fds{};
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds.data()) != 0) {
    die("socketpair failed");
  }
  // The connection only needs a stream socket's reads, writes, shutdown and close, which a local socket
  // gives under the TCP socket type as well.
  asio::ip::tcp::socket server(context);
  local_socket client(context);
  boost::system::error_code ec;
  server.assign(asio::ip::tcp::v4(), fds[0], ec);
  if (!ec) {
    client.assign(asio::local::stream_protocol(), fds[1], ec);
  }
  if (ec) {
    die("cannot adopt the socket pair");
  }

  bool served = false;
  asio::co_spawn(context, web::serve_connection(std::move(server), make_service()),
                 [&served](std::exception_ptr failure) {
                   if (failure) {
                     die("the connection threw");
                   }
                   served = true;
                 });
  std::string output;
  bool sent = false;
  bool received = false;
  // Writer and reader run side by side, because sending everything first could stall once the
  // socket buffers are full. They refer to locals of this function, which outlive them since run()
  // finishes before the return.
  asio::co_spawn(context, send_all(client, input), [&sent](std::exception_ptr failure) {
    if (failure) {
      die("the client's writer threw");
    }
    sent = true;
  });
  asio::co_spawn(context, receive_all(client, output), [&received](std::exception_ptr failure) {
    if (failure) {
      die("the client's reader threw");
    }
    received = true;
  });
  // run() leaves the context stopped when its work is gone; without the restart, the second
  // exchange would leave run() at once and abort on its unset flags.
  context.restart();
  context.run();
  if (!served || !sent || !received) {
    die("the connection stopped without ending");
  }
  return output;
}

bool mentions_bearer(std::string_view text) {
  return text.find("Bearer") != std::string_view::npos;
}

}  // namespace fuzz
