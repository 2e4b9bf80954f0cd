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
#include <boost/json/string.hpp>
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "lib/log/log.hpp"
#include "src/file/upload.hpp"
#include "tests/integration/driver/transfer_driver.hpp"

int main(int argc, char** argv) {
  std::optional<transfer_driver::Args> given =
      transfer_driver::read_args(argc, argv, {"--id", "--path", "--url", "--result"});
  if (!given || given->count("--body") == given->count("--body-file")) {
    std::cerr
        << "usage: upload_driver --id ID --path PATH --url URL (--body TEXT | --body-file FILE) --result FILE"
           " [--seed BYTES,TOTAL]\n";
    return 2;
  }
  transfer_driver::Args& args = *given;
  std::string body = args.count("--body") ? args["--body"] : std::string();
  if (args.count("--body-file")) {
    std::ifstream in(args["--body-file"], std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    body = text.str();
  }

  auto guard = logging::install_logger(logging::Level::Info, 1);
  auto state = std::make_shared<portwick::model::AppState>();
  const std::string id = args["--id"];
  transfer_driver::seed(*state, id, args);

  boost::json::array samples;
  boost::json::value last = boost::json::string("not sampled");
  const auto sample = [&] {
    boost::json::value now = transfer_driver::entry_json(*state, id);
    if (now != last) {
      samples.push_back(now);
      last = now;
    }
  };
  const auto work = [&](const portwick::model::Transfer& transfer) {
    return portwick::file::upload(transfer, args["--path"], args["--url"], std::move(body));
  };
  boost::json::object result = transfer_driver::run(state, id, work, sample, std::chrono::milliseconds(1));
  result["samples"] = std::move(samples);
  result["final"] = transfer_driver::entry_json(*state, id);
  transfer_driver::write_result(args["--result"], result);
  guard.reset();
  return 0;
}
