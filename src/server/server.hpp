// The server start: builds the shared state, the router and its cross-origin policy, binds the first free
// port of the service's range on 127.0.0.1 and serves connections there for the life of the process.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>

#include "src/server/loops.hpp"

namespace portwick::server {

// Why the service cannot go on: the text reported on standard error before the process ends.
struct FatalError {
  std::string message;
};

// Runs on the caller's executor (the main task): logs "Starting tessamoor", raises the soft limit of open
// descriptors to the hard one, builds the state, router and policy, scans the ports, logs "Configuration",
// then accepts connections for ever; each accepted connection is served by its own coroutine on the loop of
// `loops` that serves connections, and transfers started asynchronously run on the loops in turn. Open
// connections are capped below the descriptor limit (a quarter of it, at least 64, stays for transfers):
// past the cap, new connections wait in the listen backlog. Returns only with a fatal error: an allowed
// origin that is not a valid header value, every port of the range taken (the message is also logged at
// ERROR), or the accept loop failing.
boost::asio::awaitable<FatalError> run(std::shared_ptr<Loops> loops);

}  // namespace portwick::server
