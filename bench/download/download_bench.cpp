// One download run the way the service runs it: on an event loop run by one thread, with a second task, on
// a loop and thread of its own, asking the "/progress" handler for it every --poll-ms milliseconds (10 by
// default: 100 times a second). Log lines go to standard output. Exits 0 on success; otherwise prints the
// error's text on standard error and exits 1.
//
//   download_bench URL DESTINATION [--token TOKEN] [--poll-ms N]
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <exception>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "lib/log/log.hpp"
#include "lib/sys/blocking.hpp"
#include "src/actions/progress.hpp"
#include "src/file/download.hpp"
#include "src/model/app_state.hpp"

namespace net = boost::asio;

int main(int argc, char** argv) {
  if (argc < 3 || argc % 2 != 1) {
    std::cerr << "usage: download_bench URL DESTINATION [--token TOKEN] [--poll-ms N]\n";
    return 2;
  }
  const std::string url = argv[1];
  const std::string destination = argv[2];
  std::string token = "bench-token";
  int poll_ms = 10;
  for (int i = 3; i + 1 < argc; i += 2) {
    const std::string name = argv[i];
    if (name == "--token") {
      token = argv[i + 1];
    } else if (name == "--poll-ms") {
      poll_ms = std::stoi(argv[i + 1]);
    }
  }

  // Joined at the end of main, after the loop ran out of work.
  sys::BlockingPool blocking;
  auto guard = logging::install_logger(logging::Level::Info, 1);
  auto state = std::make_shared<portwick::model::AppState>();
  const std::string id = "bench";
  // The transfer's loop, run by this thread, and the loop that asks for its progress, run by another, as the
  // service runs a transfer and the connection that polls it.
  net::io_context io;
  net::io_context polling;
  std::atomic<bool> done = false;
  std::string error;
  bool ok = false;

  const portwick::model::Transfer transfer = *state->start(id, io.get_executor());
  net::co_spawn(
      io, portwick::file::download(transfer, url, destination, token),
      [&](std::exception_ptr failure, boost::system::result<void, portwick::file::TransferError> outcome) {
        ok = !failure && outcome.has_value();
        error = failure ? "exception" : outcome ? "" : outcome.error().text();
        done = true;
      });
  net::co_spawn(
      polling,
      [&]() -> net::awaitable<void> {
        net::steady_timer timer(co_await net::this_coro::executor);
        while (!done) {
          (void)portwick::actions::check_progress(state, {id});
          timer.expires_after(std::chrono::milliseconds(poll_ms));
          co_await timer.async_wait(net::use_awaitable);
        }
      },
      // A poller that fails ends the process rather than leaving the figures without their polls.
      [](std::exception_ptr failure) {
        if (failure) {
          std::rethrow_exception(failure);
        }
      });

  std::thread poller([&] { polling.run(); });
  io.run();
  poller.join();
  guard.reset();
  if (!ok) {
    std::cerr << error << "\n";
    return 1;
  }
  return 0;
}
