// Reads a response body from its connection after the head, as pieces of up to kBodyPieceSize bytes, and
// hands the connection back to the pool once the body was read to its end.
//
// Two reading modes: a body of known length (and no chunked coding) is read straight into the piece; any
// other body (chunked, or ended by the close) goes through Beast's parser. A body of known length on a
// connection that can wait for a count of bytes is read in pieces of at least kGatherBytes when they arrive
// within kGatherTime, so that a peer that sends small segments does not wake the reader, and the piece's
// consumer, once per segment. Piece buffers are recycled once no consumer holds a piece of them.
//
// For the writer into a file, which asks for pieces with next_piece(), a body of known length on a bare TCP
// connection to the origin is moved from the socket into pipes inside the kernel, piece by piece, gathered
// the same way; a pipe is taken again once its consumer has moved its piece on and let go of it.
#pragma once

#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <chrono>
#include <memory>
#include <optional>

#include "http_client/engine.hpp"
#include "http_client/pool.hpp"
#include "http_client/stream.hpp"

namespace http_client {

inline constexpr std::size_t kGatherBytes = 64 * 1024;
inline constexpr std::chrono::microseconds kGatherTime{2000};

using ResponseParser = boost::beast::http::response_parser<boost::beast::http::buffer_body>;

// The connection while a response body is read from it.
struct LiveConn {
  AnyStream stream;
  boost::beast::flat_buffer buffer;  // bytes read past the head
  bool is_proxy = false;
  std::optional<TlsInfo> tls_info;
  SocketSplice* splice = nullptr;  // see Conn::splice
  PoolKey key;
  std::weak_ptr<ConnectionPool> pool;  // where the connection goes back to; none: it is closed at the end
};

// How the body of a response is delimited.
enum class BodyFraming : unsigned char {
  Empty,  // no body (HEAD, 204, 304, or the parser is done with the head)
  Sized,  // content-length without chunked coding
  Parsed  // chunked, or read to the close
};

// The body reader over a parser that has read the head. A bodiless response (Empty, or Sized with length
// 0) leaves the connection at once. `keep_alive`: the connection may carry another request after this
// response. Errors of next(): "error reading a body from connection" (source: the stream's error), "end of
// file before message length reached"; bytes read before a failure come first, the error with the next call.
std::unique_ptr<EngineBody> read_response_body(LiveConn live, std::unique_ptr<ResponseParser> parser,
                                               BodyFraming framing, bool keep_alive);

}  // namespace http_client
