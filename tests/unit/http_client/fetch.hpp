// What the client's tests share: a client without the machine's proxies, one request carried out with what
// came back collected, a context run until a task is done, and a request body over fixed chunks.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "http_client/client.hpp"
#include "tests/support/loop.hpp"

namespace clienttest {

// A client without the machine's proxy settings.
http_client::Client plain_client(http_client::ClientBuilder b = http_client::ClientBuilder());

// What the client made of one request.
struct Fetched {
  std::optional<http_client::Error> error;
  std::uint16_t status = 0;
  std::optional<std::uint64_t> length;
  std::vector<std::string> pieces;
  std::optional<http_client::Error> body_error;
  std::string url;
  std::set<const void*> buffers;  // the distinct buffers the pieces came in

  std::string body() const;
};

// Sends the request and reads its whole body, piece by piece, stopping at the first body error.
boost::asio::awaitable<Fetched> fetch(http_client::RequestBuilder builder);

// The shared loop's runs, under the names the client's tests use.
using test_support::run;
using test_support::run_until;
using test_support::settle;

// A body stream over fixed chunks, optionally failing at the end.
class Chunks final : public http_client::BodyStream {
 public:
  Chunks(std::vector<http_client::Bytes> chunks, bool fail, std::optional<std::uint64_t> size)
      : chunks_(std::move(chunks)), fail_(fail), size_(size) {}
  Chunks(const std::vector<std::string>& chunks, bool fail, std::optional<std::uint64_t> size)
      : Chunks(std::vector<http_client::Bytes>(chunks.begin(), chunks.end()), fail, size) {}
  boost::asio::awaitable<http_client::BodyItem> next() override;
  std::optional<std::uint64_t> exact_size() const override { return size_; }

 private:
  std::vector<http_client::Bytes> chunks_;
  std::size_t at_ = 0;
  bool fail_;
  std::optional<std::uint64_t> size_;
};

}  // namespace clienttest
