// Drives one connection of the service for the server fuzz targets: the real service (the routes of the
// relay API over a fresh state, the allowed origins) serves the accepted end of a local socket pair while the
// other end plays the client.
#pragma once

#include <string>
#include <string_view>

namespace fuzz {

// Writes `input` to the connection, closes the client's sending side, and returns every byte the service
// wrote until it closed the connection. Runs on one thread; returns once the connection is over, with no
// work of it left behind. Aborts when the socket pair cannot be made or the connection does not end.
std::string exchange(std::string_view input);

// Whether `text` holds a whole "Bearer" credential word. Inputs that could carry a bearer credential are
// not served by the fuzz targets: with one, POST "/request" would start a real transfer (directories
// created, connections opened) with fuzzed paths and addresses.
bool mentions_bearer(std::string_view text);

}  // namespace fuzz
