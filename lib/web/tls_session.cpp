#include "lib/web/tls_session.hpp"

#include <boost/asio/ssl/stream_base.hpp>
#include <memory>

#include "lib/web/http1_session.ipp"
#include "lib/web/http2_session.hpp"
#include "lib/web/tls_context.hpp"

namespace web {

template boost::asio::awaitable<void> serve_http1(TlsSocket& socket, boost::beast::flat_buffer& buffer,
                                                  const Service& service, const FaultReport& report,
                                                  BodyBudget* bodies, session::Watch& watch);

boost::asio::awaitable<void> serve_tls(boost::asio::ip::tcp::socket& socket,
                                       boost::beast::flat_buffer& received, const Service& service,
                                       const TlsContextSource& tls, const FaultReport& report,
                                       BodyBudget* bodies, session::Watch& watch) {
  if (!tls) {
    co_return;
  }
  const std::shared_ptr<boost::asio::ssl::context> context = co_await tls();
  if (!context) {
    co_return;
  }
  TlsSocket stream(socket, *context);
  auto [ec, used] = co_await stream.stream().async_handshake(boost::asio::ssl::stream_base::server,
                                                             received.data(), session::use_tuple);
  if (ec) {
    co_return;
  }
  // The engine took every byte given to it; what followed the handshake in them waits inside the stream.
  received.consume(received.size());
  if (alpn_chose_h2(stream.stream().native_handle())) {
    co_return co_await serve_http2(socket, service, {}, report, bodies, watch, &stream);
  }
  co_return co_await serve_http1(stream, received, service, report, bodies, watch);
}

}  // namespace web
