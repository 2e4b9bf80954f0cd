// Process entry: builds the runtime, runs the main task on the main thread and ends the process only on a
// fatal start-up or serving error (message on standard error, log flushed, exit status 101), or on a
// terminating signal (SIGTERM, SIGINT, SIGHUP): the temporary files of the downloads in progress are removed,
// the log is flushed, and the process ends as the signal ends it by default.
//
// A first argument of exactly "--version" or "--help" prints its text and exits 0; otherwise the arguments
// are ignored and the service runs (a launcher that passes one of its own still gets the service).
//
// The runtime is one event loop per hardware thread (fewer under a low descriptor limit: loop_count), each
// run by a worker thread of its own: connections are served on the first loop and the transfers started
// asynchronously are dealt to all of them in turn (src/server/loops.hpp says why); each stays on its loop (a
// request answered at once then costs no hand-off between threads). Beside them runs the pool for blocking
// work (lib/sys/blocking.hpp), which main owns: it is joined after the loops have stopped and before they are
// destroyed. The main task runs on an io_context of its own, driven by the main thread: logging set-up, the
// port scan and the accept loop never leave it.
#include <signal.h>

#include <algorithm>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/system_error.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "lib/log/log.hpp"
#include "lib/sys/blocking.hpp"
#include "lib/sys/descriptors.hpp"
#include "lib/sys/os_error.hpp"
#include "src/file/temp_files.hpp"
#include "src/server/loops.hpp"
#include "src/server/server.hpp"
#include "tessamoor/settings.hpp"

namespace {

constexpr int kFatalStatus = 101;

void report_fatal(const std::string& message) {
  std::fputs(message.c_str(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

// The worker threads, each running an event loop of its own. A connection stays on the loop it is given.
// Stopping them ends every connection task where it waits.
class Workers {
 public:
  // Throws when an event loop's reactor or a thread cannot be created; the threads already started are
  // stopped and joined first.
  explicit Workers(unsigned count) {
    loops_.reserve(count);
    threads_.reserve(count);
    try {
      for (unsigned i = 0; i < count; ++i) {
        auto& loop = *loops_.emplace_back(std::make_unique<Loop>());
        // The reactor is otherwise created on first use, on a worker thread, where a failure could not be
        // reported: a timer needs it, so making one creates it here.
        boost::asio::steady_timer reactor_probe(loop.context);
        threads_.emplace_back([&loop] { loop.context.run(); });
      }
    } catch (...) {
      shutdown();
      throw;
    }
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { shutdown(); }

  std::vector<boost::asio::any_io_executor> executors() const {
    std::vector<boost::asio::any_io_executor> all;
    all.reserve(loops_.size());
    for (const auto& loop : loops_) {
      all.emplace_back(loop->context.get_executor());
    }
    return all;
  }

  void shutdown() {
    for (auto& loop : loops_) {
      loop->work.reset();
      loop->context.stop();
    }
    for (auto& thread : threads_) {
      if (thread.joinable()) {
        thread.join();
      }
    }
  }

 private:
  struct Loop {
    boost::asio::io_context context{1};
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work{context.get_executor()};
  };
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
};

// The main task: installs logging, keeps its guard in `log` for the task's whole life (the stop on a signal
// releases it from there) and runs the service. It ends only on a fatal error, which it reports on standard
// error before releasing the guard (so the log is flushed after the message, within the guard's bounded
// waits).
boost::asio::awaitable<void> main_task(std::shared_ptr<portwick::server::Loops> loops,
                                       std::shared_ptr<logging::WriterGuard>& log) {
  log = logging::bootstrap_logging(logging::Level::Info);
  std::string message;
  try {
    message = (co_await portwick::server::run(std::move(loops))).message;
  } catch (const std::exception& e) {
    // Anything thrown out of serving is unexpected; it ends the process like a serving error.
    message = std::string("Serving failed: ") + e.what();
  }
  report_fatal(message);
  log.reset();
}

std::string runtime_error_text(const std::exception& e) {
  if (const auto* system_error = dynamic_cast<const std::system_error*>(&e)) {
    return sys::os_error_text(system_error->code().value());
  }
  // Asio reports a reactor that cannot be created this way.
  if (const auto* system_error = dynamic_cast<const boost::system::system_error*>(&e)) {
    return sys::os_error_text(system_error->code());
  }
  return e.what();
}

bool is_ignored(int signal_number) {
  struct sigaction current {};
  return ::sigaction(signal_number, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Ends the process the way `signal_number` ends it by default (so the parent sees the signal, and a shell
// the status 128 + its number).
[[noreturn]] void end_by_signal(int signal_number) {
  std::signal(signal_number, SIG_DFL);
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, signal_number);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  std::raise(signal_number);
  std::_Exit(128 + signal_number);
}

// --- Command line
// -------------------------------------------------------------------------------------------

void print_help() {
  namespace settings = tessamoor::settings;
  std::string text = "tessamoor ";
  text += settings::version;
  text +=
      ": a local relay between the browser and the disk. Web pages of the allowed origins ask it to\n"
      "download files to disk, to upload files to a presigned form-POST endpoint, and to report progress.\n"
      "\n"
      "Usage: tessamoor            run the service in the foreground (log lines on standard output)\n"
      "       tessamoor --version  print the name and version\n"
      "       tessamoor --help     print this text\n"
      "\n"
      "It listens on ";
  text += settings::listen_address;
  text += ", on the first free port of " + std::to_string(settings::first_port) + "-" +
          std::to_string(settings::last_port) + ", and has no other settings.\nAllowed origins:\n";
  for (const auto origin : settings::allowed_origins) {
    text += "  ";
    text += origin;
    text += "\n";
  }
  text += "\nRead more: README.md and docs/api.md in the source tree, installed in share/doc/tessamoor.\n";
  std::fputs(text.c_str(), stdout);
}

// Prints what a first argument of "--version" or "--help" asks for; returns whether it was one of them.
bool print_requested_text(std::string_view argument) {
  if (argument == "--version") {
    std::printf("tessamoor %.*s\n", static_cast<int>(tessamoor::settings::version.size()),
                tessamoor::settings::version.data());
    return true;
  }
  if (argument == "--help") {
    print_help();
    return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && print_requested_text(argv[1])) {
    return EXIT_SUCCESS;
  }

  // A peer or a log reader that goes away must surface as EPIPE on the write, not end the process.
  std::signal(SIGPIPE, SIG_IGN);

  std::optional<boost::asio::io_context> main_context;
  std::optional<boost::asio::signal_set> stop_signals;
  std::optional<Workers> workers;
  // Declared after the loops, so that it is joined before they are destroyed.
  std::optional<sys::BlockingPool> blocking;
  try {
    main_context.emplace(1);
    // Watched on the main thread's loop, so the stop runs as an ordinary handler, not in a signal handler.
    // A signal ignored by whoever started the process (nohup, a background job) stays ignored.
    stop_signals.emplace(*main_context);
    for (const int signal_number : {SIGTERM, SIGINT, SIGHUP}) {
      if (!is_ignored(signal_number)) {
        stop_signals->add(signal_number);
      }
    }
    // The limit is raised before the loops are made, so that their count can follow what it allows.
    workers.emplace(
        portwick::server::loop_count(std::thread::hardware_concurrency(), sys::raise_descriptor_limit()));
    blocking.emplace();
  } catch (const std::exception& e) {
    report_fatal("Failed building the Runtime: " + runtime_error_text(e));
    return kFatalStatus;
  }

  std::shared_ptr<logging::WriterGuard> log;
  stop_signals->async_wait([&log](const boost::system::error_code& error, int signal_number) {
    if (error) {
      return;
    }
    portwick::file::remove_temp_files();
    log.reset();
    end_by_signal(signal_number);
  });

  boost::asio::co_spawn(
      *main_context, main_task(std::make_shared<portwick::server::Loops>(workers->executors()), log),
      [&stop_signals](std::exception_ptr error) {
        // Only the logging set-up can throw out of the task (it runs before anything could
        // catch).
        if (error) {
          try {
            std::rethrow_exception(error);
          } catch (const std::exception& e) {
            // The log writer's thread could not be started.
            report_fatal("Failed to set the global subscriber for logging: " + runtime_error_text(e));
          }
        }
        // The process ends now: the signals no longer keep the loop running.
        stop_signals->cancel();
      });
  // The main task never ends but by a fatal error; by then its state, the log guard included, is released.
  main_context->run();
  workers->shutdown();
  // Jobs still running may hand their results to the stopped loops: those outlive the pool.
  blocking->join();
  return kFatalStatus;
}
