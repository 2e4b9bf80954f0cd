// What the download and upload drivers share: their command line, the registry entry written as JSON, and
// running one transfer the way the request endpoint runs it inside the service (on an event loop run by one
// thread), with its progress looked at meanwhile from a loop run by another thread (as a connection that
// polls "/progress" would).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "src/file/transfer_error.hpp"
#include "src/model/app_state.hpp"

namespace transfer_driver {

using Args = std::map<std::string, std::string>;

// The "--name value" pairs of the command line; none when an argument lacks its value or one of
// `required` is missing.
std::optional<Args> read_args(int argc, char** argv, std::initializer_list<const char*> required);

// The entry of `id` as [bytes, total or null], or null when there is none.
boost::json::value entry_json(const portwick::model::AppState& state, const std::string& id);

// Records the entry "--seed BYTES,TOTAL" of `args` (a previous transfer's values) under `id`, when given.
void seed(portwick::model::AppState& state, const std::string& id, const Args& args);

using Outcome = boost::system::result<void, portwick::file::TransferError>;
using Work = std::function<boost::asio::awaitable<Outcome>(const portwick::model::Transfer&)>;

// Starts the transfer `id` in its call on a loop run by this thread and runs `work` as it until it ends,
// while `look` is called every `every` on a loop run by a second thread; that loop ends with the transfer
// and is awaited (a failure inside `look` is thrown here). Returns the members "ok" (bool) and "error"
// (the failure's text, "exception" for an exception, or null).
boost::json::object run(const std::shared_ptr<portwick::model::AppState>& state, const std::string& id,
                        const Work& work, const std::function<void()>& look, std::chrono::milliseconds every);

// Writes `result` as one line of JSON to the file `path`.
void write_result(const std::string& path, const boost::json::object& result);

}  // namespace transfer_driver
