// The head of a reply as the connection writes it, for both protocols: which header fields the connection
// owns, the cached "date" value and the HTTP/1.1 status line and header block.
#pragma once

#include <string>
#include <string_view>

#include "lib/web/message.hpp"

namespace web {

// What the "connection" field of an HTTP/1.1 reply says: nothing (HTTP/1.1 keeps the connection open by
// default), "keep-alive" (an HTTP/1.0 peer asked for it) or "close".
enum class ConnectionField { omitted, keep_alive, close };

// Whether an HTTP/1.1 reply goes out with its body, or with its head alone (the reply to HEAD).
enum class ReplyBody { included, omitted };

// The current time as an HTTP date ("Sun, 06 Nov 1994 08:49:37 GMT"), formatted at most once a second per
// thread. The reference stays valid on the calling thread until its next call.
const std::string& http_date();

// Whether a reply with this status carries no content and no "content-length" (1xx, 204).
bool status_without_content(unsigned status);

// Whether a header field is one the connection writes itself ("content-length", "date", "connection",
// "transfer-encoding", "keep-alive"); such fields of a handler's reply are dropped. Case-insensitive.
bool is_connection_field(std::string_view name);

// The status line and header fields of an HTTP/1.1 reply, ending with the empty line: the reply's own
// fields in order (connection fields dropped), "content-length" of its body unless the status carries no
// content (also for a reply to HEAD, which then omits the body), the "connection" field, then "date".
std::string http1_head(const Response& reply, ConnectionField connection);

}  // namespace web
