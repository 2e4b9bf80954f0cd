// Runs one download in a process of its own, the way the request endpoint runs it inside the service (on an
// event loop run by one thread, the "/progress" handler on another), and reports it: the log lines go to
// standard output, and a JSON file gets the outcome, every distinct progress reply seen while the download
// ran, and the registry entry it left.
//
//   download_driver --id ID --url URL --path DESTINATION --result FILE [--token TOKEN]
//                   [--seed BYTES,TOTAL] [--poll-ms N]
//
// The progress replies are those of the "/progress" handler for the identifier, asked every N ms (default
// 1) once the identifier has an entry, and once more after the end. --seed records an entry before the
// download starts (a previous transfer's values). Result file: {"ok": bool, "error": text or null, "replies":
// [reply, ...], "polls": count,
//               "final": [bytes, total or null] or null, "spliced": count}; null stands for "no entry",
// and "spliced" counts the body bytes that went from the socket to the file inside the kernel.
#include <algorithm>
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "http_client/stream.hpp"
#include "lib/log/log.hpp"
#include "lib/sys/blocking.hpp"
#include "src/actions/progress.hpp"
#include "src/file/download.hpp"

namespace {

namespace net = boost::asio;
using portwick::model::AppState;

boost::json::value entry_json(const AppState& state, const std::string& id) {
  const auto entry = state.get_progress(id);
  if (!entry || !*entry) {
    return nullptr;
  }
  boost::json::array pair;
  pair.emplace_back((*entry)->bytes);
  if ((*entry)->total) {
    pair.emplace_back(*(*entry)->total);
  } else {
    pair.emplace_back(nullptr);
  }
  return pair;
}

int usage() {
  std::cerr << "usage: download_driver --id ID --url URL --path DESTINATION --result FILE [--token TOKEN]"
               " [--seed BYTES,TOTAL] [--poll-ms N]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) {
    args[argv[i]] = argv[i + 1];
  }
  if (argc % 2 != 1 || !args.count("--id") || !args.count("--url") || !args.count("--path") ||
      !args.count("--result")) {
    return usage();
  }
  const std::string id = args["--id"];
  const auto poll_every =
      std::chrono::milliseconds(args.count("--poll-ms") ? std::stoi(args["--poll-ms"]) : 1);

  auto guard = logging::install_logger(logging::Level::Info, 1);
  auto state = std::make_shared<AppState>();
  if (args.count("--seed")) {
    const std::string seed = args["--seed"];
    const auto comma = seed.find(',');
    (void)state->set_progress(id, std::stoull(seed.substr(0, comma)), std::stoull(seed.substr(comma + 1)));
  }

  // Joined at the end of main, after the loop below ran out of work.
  sys::BlockingPool blocking;
  // The transfer's loop, run by this thread, and the loop that asks for its progress, run by another, as the
  // service runs a transfer and the connection that polls it.
  net::io_context io;
  net::io_context polling;
  std::atomic<bool> done = false;
  boost::json::object result;
  boost::json::array replies;
  std::uint64_t polls = 0;

  net::co_spawn(
      io, portwick::file::download(state, id, args["--url"], args["--path"], args["--token"]),
      [&](std::exception_ptr error, boost::system::result<void, portwick::file::TransferError> outcome) {
        if (error) {
          result["ok"] = false;
          result["error"] = "exception";
        } else if (outcome) {
          result["ok"] = true;
          result["error"] = nullptr;
        } else {
          result["ok"] = false;
          result["error"] = outcome.error().text();
        }
        done = true;
      });
  net::co_spawn(
      polling,
      [&]() -> net::awaitable<void> {
        net::steady_timer timer(co_await net::this_coro::executor);
        std::string last;
        while (!done) {
          if (entry_json(*state, id) != nullptr) {
            const web::Response reply = portwick::actions::check_progress(state, {id});
            ++polls;
            if (reply.body != last) {
              replies.push_back(boost::json::parse(reply.body));
              last = reply.body;
            }
          }
          timer.expires_after(poll_every);
          co_await timer.async_wait(net::use_awaitable);
        }
      },
      net::detached);

  std::thread poller([&] { polling.run(); });
  io.run();
  poller.join();

  // The reply a poll after the end would get.
  if (entry_json(*state, id) != nullptr) {
    const web::Response reply = portwick::actions::check_progress(state, {id});
    if (replies.empty() || boost::json::parse(reply.body) != replies.back()) {
      replies.push_back(boost::json::parse(reply.body));
    }
  }
  result["replies"] = std::move(replies);
  result["polls"] = polls;
  result["final"] = entry_json(*state, id);
  // Body bytes that went from the socket into the file inside the kernel.
  result["spliced"] = http_client::spliced_bytes();
  std::ofstream(args["--result"]) << boost::json::serialize(result) << "\n";
  guard.reset();
  return 0;
}
