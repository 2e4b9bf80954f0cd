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
#include <boost/json/parse.hpp>
#include <chrono>
#include <iostream>
#include <string>

#include "http_client/stream.hpp"
#include "lib/log/log.hpp"
#include "src/actions/progress.hpp"
#include "src/file/download.hpp"
#include "tests/integration/driver/transfer_driver.hpp"

int main(int argc, char** argv) {
  std::optional<transfer_driver::Args> given =
      transfer_driver::read_args(argc, argv, {"--id", "--url", "--path", "--result"});
  if (!given) {
    std::cerr << "usage: download_driver --id ID --url URL --path DESTINATION --result FILE [--token TOKEN]"
                 " [--seed BYTES,TOTAL] [--poll-ms N]\n";
    return 2;
  }
  transfer_driver::Args& args = *given;
  const std::string id = args["--id"];
  const auto poll_every =
      std::chrono::milliseconds(args.count("--poll-ms") ? std::stoi(args["--poll-ms"]) : 1);

  auto guard = logging::install_logger(logging::Level::Info, 1);
  auto state = std::make_shared<portwick::model::AppState>();
  transfer_driver::seed(*state, id, args);

  boost::json::array replies;
  std::uint64_t polls = 0;
  std::string last;
  const auto poll = [&] {
    if (transfer_driver::entry_json(*state, id) != nullptr) {
      const web::Response reply = portwick::actions::check_progress(state, {id});
      ++polls;
      if (reply.body != last) {
        replies.push_back(boost::json::parse(reply.body));
        last = reply.body;
      }
    }
  };
  const auto work = [&](const portwick::model::Transfer& transfer) {
    return portwick::file::download(transfer, args["--url"], args["--path"], args["--token"]);
  };
  boost::json::object result = transfer_driver::run(state, id, work, poll, poll_every);

  // The reply a poll after the end would get.
  if (transfer_driver::entry_json(*state, id) != nullptr) {
    const web::Response reply = portwick::actions::check_progress(state, {id});
    if (replies.empty() || boost::json::parse(reply.body) != replies.back()) {
      replies.push_back(boost::json::parse(reply.body));
    }
  }
  result["replies"] = std::move(replies);
  result["polls"] = polls;
  result["final"] = transfer_driver::entry_json(*state, id);
  // Body bytes that went from the socket into the file inside the kernel.
  result["spliced"] = http_client::spliced_bytes();
  transfer_driver::write_result(args["--result"], result);
  guard.reset();
  return 0;
}
