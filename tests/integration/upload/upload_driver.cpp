// Runs one upload in a process of its own, the way the request endpoint runs it inside the service, and
// reports it: the log lines go to standard output, and a JSON file gets the outcome and every distinct value
// that the registry entry of the identifier took while the upload ran (sampled every millisecond).
//
//   upload_driver --id ID --path PATH --url URL (--body TEXT | --body-file FILE) --result FILE
//                 [--seed BYTES,TOTAL]
//
// --seed records an entry under the identifier before the upload starts (a previous transfer's values).
// Result file: {"ok": bool, "error": text or null, "samples": [[bytes, total or null] or null, ...],
//               "final": [bytes, total or null] or null}; null stands for "no entry".
#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib/log/log.hpp"
#include "lib/sys/blocking.hpp"
#include "src/file/upload.hpp"

namespace {

namespace net = boost::asio;
using portwick::model::AppState;
using portwick::model::FileProgress;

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
  std::cerr
      << "usage: upload_driver --id ID --path PATH --url URL (--body TEXT | --body-file FILE) --result FILE"
         " [--seed BYTES,TOTAL]\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args;
  for (int i = 1; i + 1 < argc; i += 2) {
    args[argv[i]] = argv[i + 1];
  }
  if (argc % 2 != 1 || !args.count("--id") || !args.count("--path") || !args.count("--url") ||
      !args.count("--result") || (args.count("--body") == args.count("--body-file"))) {
    return usage();
  }
  std::string body = args.count("--body") ? args["--body"] : std::string();
  if (args.count("--body-file")) {
    std::ifstream in(args["--body-file"], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    body = text.str();
  }

  auto guard = logging::install_logger(logging::Level::Info, 1);
  auto state = std::make_shared<AppState>();
  const std::string id = args["--id"];
  if (args.count("--seed")) {
    const std::string seed = args["--seed"];
    const auto comma = seed.find(',');
    (void)state->set_progress(id, std::stoull(seed.substr(0, comma)), std::stoull(seed.substr(comma + 1)));
  }

  // Joined at the end of main, after the loop below ran out of work.
  sys::BlockingPool blocking;
  // The transfer's loop, run by this thread, and the loop that samples its entry, run by another, as the
  // service runs a transfer and the connection that polls it.
  net::io_context io;
  net::io_context polling;
  std::atomic<bool> done = false;
  boost::json::object result;
  boost::json::array samples;

  net::co_spawn(
      io, portwick::file::upload(state, id, args["--path"], args["--url"], std::move(body)),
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
        boost::json::value last = boost::json::string("not sampled");
        while (!done) {
          boost::json::value now = entry_json(*state, id);
          if (now != last) {
            samples.push_back(now);
            last = now;
          }
          timer.expires_after(std::chrono::milliseconds(1));
          co_await timer.async_wait(net::use_awaitable);
        }
      },
      net::detached);

  std::thread sampler([&] { polling.run(); });
  io.run();
  sampler.join();

  result["samples"] = std::move(samples);
  result["final"] = entry_json(*state, id);
  std::ofstream(args["--result"]) << boost::json::serialize(result) << "\n";
  guard.reset();
  return 0;
}
