#include "tests/unit/http_client/fetch.hpp"

namespace clienttest {

namespace net = boost::asio;

http_client::Client plain_client(http_client::ClientBuilder b) {
  return b.use_system_proxies(false).build().value();
}

std::string Fetched::body() const {
  std::string out;
  for (const auto& p : pieces) {
    out += p;
  }
  return out;
}

net::awaitable<Fetched> fetch(http_client::RequestBuilder builder) {
  Fetched out;
  auto response = co_await builder.send();
  if (!response) {
    out.error = response.error();
    co_return out;
  }
  out.status = response->status();
  out.length = response->content_length();
  out.url = response->url().href();
  http_client::BytesStream stream = std::move(*response).bytes_stream();
  while (auto item = co_await stream.next()) {
    if (!*item) {
      out.body_error = item->error();
      break;
    }
    out.pieces.emplace_back((*item)->view());
    out.buffers.insert((*item)->owner().get());
  }
  co_return out;
}

net::awaitable<http_client::BodyItem> Chunks::next() {
  if (at_ < chunks_.size()) {
    co_return http_client::BodyItem(chunks_[at_++]);
  }
  if (fail_) {
    co_return http_client::BodyItem(http_client::text_error("disk on fire"));
  }
  co_return std::nullopt;
}

}  // namespace clienttest
