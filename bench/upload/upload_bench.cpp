// Runs the upload in-process, as the service runs it, several times in a row and prints one line per run
// and the process's memory:
//   run <n> seconds=<s> ok=<0|1> error=<text>
//   rss_idle_kib=<before the first upload> rss_peak_kib=<highest resident size of the process>
// The log goes to /dev/null (the lines are still formatted and written).
//
//   upload_bench --path FILE --url URL [--body JSON] [--runs N]
#include <fcntl.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <map>
#include <string>

#include "lib/log/log.hpp"
#include "lib/sys/blocking.hpp"
#include "src/file/upload.hpp"
#include "src/model/app_state.hpp"

namespace {

long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line)) {
    if (line.rfind(prefix, 0) == 0) {
      return std::stol(line.substr(prefix.size()));
    }
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  std::map<std::string, std::string> args{{"--body", "{}"}, {"--runs", "1"}};
  for (int i = 1; i + 1 < argc; i += 2) {
    args[argv[i]] = argv[i + 1];
  }
  if (!args.count("--path") || !args.count("--url")) {
    std::cerr << "usage: upload_bench --path FILE --url URL [--body JSON] [--runs N]\n";
    return 2;
  }
  // Joined at the end of main, after the last run's loop ran out of work.
  sys::BlockingPool blocking;
  auto guard = logging::install_logger(logging::Level::Info, ::open("/dev/null", O_WRONLY | O_CLOEXEC));
  auto state = std::make_shared<portwick::model::AppState>();
  const int runs = std::stoi(args["--runs"]);
  std::cout << "rss_idle_kib=" << status_kib("VmRSS") << std::endl;
  for (int run = 1; run <= runs; ++run) {
    boost::asio::io_context io;
    std::string outcome = "no outcome";
    bool ok = false;
    const auto start = std::chrono::steady_clock::now();
    const portwick::model::Transfer transfer = *state->start("bench", io.get_executor());
    boost::asio::co_spawn(
        io, portwick::file::upload(transfer, args["--path"], args["--url"], args["--body"]),
        [&](std::exception_ptr error, boost::system::result<void, portwick::file::TransferError> r) {
          ok = !error && r.has_value();
          outcome = error ? "exception" : (r ? "" : r.error().text());
        });
    // One thread runs the transfer's loop, as the service runs each of its loops.
    io.run();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::cout << "run " << run << " seconds=" << took.count() << " ok=" << ok << " error=" << outcome
              << std::endl;
  }
  std::cout << "rss_peak_kib=" << status_kib("VmHWM") << std::endl;
  return 0;
}
