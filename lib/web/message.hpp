// The request and reply values that cross the HTTP server: a connection (HTTP/1.1 or HTTP/2) turns what it
// reads into a Request and writes the Response it is given. Both protocols produce the same values.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/verb.hpp>
#include <string>
#include <string_view>

namespace web {

namespace http = boost::beast::http;

struct Request {
  http::verb method = http::verb::unknown;
  std::string method_text;  // as received ("GET", "OPTIONS", or an unknown token)
  std::string target;       // the request target as received; for HTTP/2 the ":path"
  std::string path;         // the target's path, without query (exact route matching uses it)
  http::fields headers;     // names case-insensitive, several values per name kept, in arrival order
  std::string body;         // read in full (bounded) before the handler runs
  bool http2 = false;
  // The request's host: HTTP/2 ":authority" (else "host"), or for HTTP/1.x the "host" header or the
  // authority of an absolute-form target. Empty with has_host false when the request carries none.
  std::string host;
  bool has_host = false;
  int host_header_count = 0;  // how many "host" headers arrived (two or more is refused)
};

struct Response {
  unsigned status = 200;
  http::fields headers;
  std::string body;

  // A reply with "content-type: application/json".
  static Response json(unsigned status, std::string body);
  // A reply with "content-type: text/plain; charset=utf-8".
  static Response text(unsigned status, std::string body);
  // A reply with an empty body and no content type.
  static Response empty(unsigned status);
};

// The path of a request target, without query: "/a?b" gives "/a", "http://h/a?b" gives "/a" ("/" when the
// absolute form has no path); other forms ("*", authority form) are their own path.
std::string target_path(std::string_view target);

}  // namespace web
