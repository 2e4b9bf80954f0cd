// Process entry: builds the runtime, runs the main task on the main thread and ends the process only on a
// fatal start-up or serving error (message on standard error, log flushed, exit status 101).
//
// The runtime is one io_context run by a pool of worker threads (one per hardware thread), which serves the
// connections, plus the pool for blocking work (lib/sys/blocking.hpp, started on first use). The main task
// runs on an io_context of its own, driven by the main thread: logging set-up, the port scan and the accept
// loop never leave it.
#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <csignal>
#include <cstdio>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "lib/log/log.hpp"
#include "lib/sys/os_error.hpp"
#include "src/server/server.hpp"

namespace {

constexpr int kFatalStatus = 101;

void report_fatal(const std::string& message) {
  std::fputs(message.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// The worker pool and its io_context. Stopping it ends every connection task where it waits.
class Workers {
 public:
  explicit Workers(unsigned count) : work_(context_.get_executor()) {
    threads_.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
      threads_.emplace_back([this] { context_.run(); });
    }
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { shutdown(); }

  boost::asio::any_io_executor executor() { return context_.get_executor(); }

  void shutdown() {
    work_.reset();
    context_.stop();
    for (auto& thread : threads_) {
      if (thread.joinable()) {
        thread.join();
      }
    }
  }

 private:
  boost::asio::io_context context_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

// The main task: installs logging, keeps its guard for the task's whole life and runs the service. It ends
// only on a fatal error, which it reports on standard error before releasing the guard (so the log is
// flushed after the message, within the guard's bounded waits).
boost::asio::awaitable<void> main_task(boost::asio::any_io_executor connections) {
  auto guard = logging::bootstrap_logging(logging::Level::Info);
  std::string message;
  try {
    message = (co_await portwick::server::run(std::move(connections))).message;
  } catch (const std::exception& e) {
    // Anything thrown out of serving is unexpected; it ends the process like a serving error.
    message = std::string("Serving failed: ") + e.what();
  }
  report_fatal(message);
  guard.reset();
}

std::string runtime_error_text(const std::exception& e) {
  if (const auto* system_error = dynamic_cast<const std::system_error*>(&e)) {
    return sys::os_error_text(system_error->code().value());
  }
  return e.what();
}

}  // namespace

int main() {
  // A peer or a log reader that goes away must surface as EPIPE on the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::optional<boost::asio::io_context> main_context;
  std::optional<Workers> workers;
  try {
    main_context.emplace(1);
    workers.emplace(std::max(1u, std::thread::hardware_concurrency()));
  } catch (const std::exception& e) {
    report_fatal("Failed building the Runtime: " + runtime_error_text(e));
    return kFatalStatus;
  }

  boost::asio::co_spawn(*main_context, main_task(workers->executor()), [](std::exception_ptr error) {
    // Only the logging set-up can throw out of the task (it runs before anything could catch).
    if (error) {
      try {
        std::rethrow_exception(error);
      } catch (const std::exception& e) {
        report_fatal(e.what());
      }
    }
  });
  // The main task never ends but by a fatal error; by then its state, the log guard included, is released.
  main_context->run();
  workers->shutdown();
  return kFatalStatus;
}
