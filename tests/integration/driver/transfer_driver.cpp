#include "tests/integration/driver/transfer_driver.hpp"

#include <atomic>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>
#include <exception>
#include <fstream>
#include <thread>
#include <utility>

#include "lib/sys/blocking.hpp"

namespace transfer_driver {

namespace net = boost::asio;

std::optional<Args> read_args(int argc, char** argv, std::initializer_list<const char*> required) {
  if (argc % 2 != 1) {
    return std::nullopt;
  }
  Args args;
  for (int i = 1; i + 1 < argc; i += 2) {
    args[argv[i]] = argv[i + 1];
  }
  for (const char* name : required) {
    if (!args.count(name)) {
      return std::nullopt;
    }
  }
  return args;
}

boost::json::value entry_json(const portwick::model::AppState& state, const std::string& id) {
  const auto entry = state.registry.get(id);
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

void seed(portwick::model::AppState& state, const std::string& id, const Args& args) {
  const auto given = args.find("--seed");
  if (given == args.end()) {
    return;
  }
  const std::string& seed = given->second;
  const auto comma = seed.find(',');
  (void)state.registry.set(id, std::stoull(seed.substr(0, comma)), std::stoull(seed.substr(comma + 1)));
}

boost::json::object run(const std::shared_ptr<portwick::model::AppState>& state, const std::string& id,
                        const Work& work, const std::function<void()>& look,
                        std::chrono::milliseconds every) {
  net::io_context io;
  net::io_context looking;
  // Joined before the loops go, as the service does.
  sys::BlockingPool blocking;
  std::atomic<bool> done = false;
  boost::json::object result;

  const portwick::model::Transfer transfer = *state->start(id, io.get_executor());
  net::co_spawn(io, work(transfer), [&](const std::exception_ptr& error, const Outcome& outcome) {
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
  std::exception_ptr look_failure;
  net::co_spawn(
      looking,
      [&]() -> net::awaitable<void> {
        net::steady_timer timer(co_await net::this_coro::executor);
        while (!done) {
          look();
          timer.expires_after(every);
          co_await timer.async_wait(net::use_awaitable);
        }
      },
      [&](const std::exception_ptr& failure) { look_failure = failure; });

  std::thread looker([&] { looking.run(); });
  io.run();
  looker.join();
  if (look_failure) {
    std::rethrow_exception(look_failure);
  }
  return result;
}

void write_result(const std::string& path, const boost::json::object& result) {
  std::ofstream(path) << boost::json::serialize(result) << "\n";
}

}  // namespace transfer_driver
