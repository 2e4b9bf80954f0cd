// urlparse: reads lines of "input" or "input<TAB>base" from standard input and writes, for each line in
// order, one JSON object with the URL's components (href, protocol, username, password, host, hostname,
// port, pathname, search, hash), or {"failure":true} when the base or the input does not parse.
//
// A line ends at a line feed; everything else, NUL and carriage return included, belongs to the line. The
// first tab separates the input from the base.
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <cstdio>
#include <iostream>
#include <string>
#include <string_view>

#include "lib/url/url.hpp"

namespace {

std::string describe(std::string_view line) {
  const auto tab = line.find('\t');
  const std::string_view input = line.substr(0, tab);
  std::optional<url::Url> base;
  if (tab != std::string_view::npos) {
    auto parsed = url::Url::parse(line.substr(tab + 1));
    if (!parsed) {
      return R"({"failure":true})";
    }
    base = std::move(*parsed);
  }
  const auto parsed = url::Url::parse(input, base ? &*base : nullptr);
  if (!parsed) {
    return R"({"failure":true})";
  }
  const url::Url& u = *parsed;
  boost::json::object o;
  o["href"] = u.href();
  o["protocol"] = u.protocol();
  o["username"] = u.username();
  o["password"] = u.password();
  o["host"] = u.host_with_port();
  o["hostname"] = u.host();
  o["port"] = u.port_text();
  o["pathname"] = u.path();
  o["search"] = u.search();
  o["hash"] = u.hash();
  return boost::json::serialize(o);
}

}  // namespace

int main() {
  std::ios::sync_with_stdio(false);
  std::string line;
  std::string out;
  while (std::getline(std::cin, line)) {
    out += describe(line);
    out += '\n';
    if (out.size() >= 1 << 16) {
      std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
      out.clear();
    }
  }
  std::cout.write(out.data(), static_cast<std::streamsize>(out.size()));
  std::cout.flush();
  return std::cout ? 0 : 1;
}
