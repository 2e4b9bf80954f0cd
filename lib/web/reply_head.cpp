#include "lib/web/reply_head.hpp"

#include <algorithm>
#include <array>
#include <boost/beast/core/string.hpp>
#include <cstdio>
#include <ctime>

#include "lib/text/http_status.hpp"

namespace web {

const std::string& http_date() {
  static constexpr std::array<std::string_view, 7> days = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::array<std::string_view, 12> months = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Cached per thread, so no lock is needed and the text is formatted again only when the second
  // changes. A later call on the same thread may overwrite the returned string.
  thread_local std::time_t formatted_at = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now == formatted_at) {
    return text;
  }
  std::tm utc{};
  gmtime_r(&now, &utc);
  std::array<char, 32> buffer{};
  const int n = std::snprintf(buffer.data(), buffer.size(), "%s, %02d %s %04d %02d:%02d:%02d GMT",
                              days[static_cast<std::size_t>(utc.tm_wday)].data(), utc.tm_mday,
                              months[static_cast<std::size_t>(utc.tm_mon)].data(), utc.tm_year + 1900,
                              utc.tm_hour, utc.tm_min, utc.tm_sec);
  // The usual result, such as "Sun, 06 Nov 1994 08:49:37 GMT", is 29 characters and fits the
  // buffer. A negative snprintf result becomes an empty text.
  text.assign(buffer.data(), static_cast<std::size_t>(std::max(n, 0)));
  formatted_at = now;
  return text;
}

bool status_without_content(unsigned status) {
  return status < 200 || status == 204;
}

bool is_connection_field(std::string_view name) {
  namespace beast = boost::beast;
  return beast::iequals(name, "content-length") || beast::iequals(name, "date") ||
         beast::iequals(name, "connection") || beast::iequals(name, "transfer-encoding") ||
         beast::iequals(name, "keep-alive");
}

std::string http1_head(const Response& reply, ConnectionField connection) {
  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(reply.status);
  head += ' ';
  head += text::reason_phrase(reply.status);
  head += "\r\n";
  for (const auto& field : reply.headers) {
    if (is_connection_field(field.name_string())) {
      continue;
    }
    head += field.name_string();
    head += ": ";
    head += field.value();
    head += "\r\n";
  }
  if (!status_without_content(reply.status)) {
    head += "content-length: ";
    head += std::to_string(reply.body.size());
    head += "\r\n";
  }
  if (connection == ConnectionField::close) {
    head += "connection: close\r\n";
  } else if (connection == ConnectionField::keep_alive) {
    head += "connection: keep-alive\r\n";
  }
  head += "date: ";
  head += http_date();
  head += "\r\n\r\n";
  return head;
}

}  // namespace web
