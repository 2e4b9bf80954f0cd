/*
 * Checks which hosts a request may name, and which of several sources for that name counts. Each
 * table row is turned into a web::Request by request_for, which fills in the headers and then lets
 * record_host settle the host; host_allowed judges the result. Further tests look at the fields
 * record_host leaves behind and at the refusal reply. An absolute target outranks the Host header,
 * and with HTTP/2 a given authority must agree with it.
 */
#include "lib/web/host_check.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

struct HostCase {
  const char* name;
  bool http2;
  std::string target;
  std::vector<std::string> host_headers;
  // No value means that the header was not sent, which is allowed. An empty string means that it
  // was sent empty, which is refused.
  std::optional<std::string> authority;  // HTTP/2 ":authority"
  bool allowed;
};

web::Request request_for(const HostCase& c) {
  web::Request request;
  request.http2 = c.http2;
  request.target = c.target;
  for (const std::string& host : c.host_headers) {
    // Inserting keeps earlier entries, so a row with two hosts yields a request with two Host
    // headers.
    request.headers.insert("host", host);
  }
  // Comes last because record_host reads the target and the headers set above.
  web::record_host(request, c.authority ? std::optional<std::string_view>(*c.authority) : std::nullopt);
  return request;
}

TEST(HostCheck, Table) {
  // A port is judged by its digits, one to five of them, and not by its value: 99999 passes while
  // 123456 and an empty port fail. Names are compared without regard to case, also between Host
  // and authority.
  const std::vector<HostCase> cases = {
      {"ipv4 with port", false, "/echo", {"127.0.0.1:63368"}, {}, true},
      {"ipv4 without port", false, "/echo", {"127.0.0.1"}, {}, true},
      {"localhost", false, "/echo", {"localhost"}, {}, true},
      {"localhost in capitals", false, "/echo", {"LocalHost:1"}, {}, true},
      {"ipv6 with port", false, "/echo", {"[::1]:65535"}, {}, true},
      {"ipv6 without port", false, "/echo", {"[::1]"}, {}, true},
      {"five-digit port only", false, "/echo", {"localhost:99999"}, {}, true},
      {"six-digit port", false, "/echo", {"localhost:123456"}, {}, false},
      {"colon without digits", false, "/echo", {"localhost:"}, {}, false},
      {"port not numeric", false, "/echo", {"localhost:http"}, {}, false},
      {"two ports", false, "/echo", {"127.0.0.1:80:80"}, {}, false},
      {"trailing dot", false, "/echo", {"localhost."}, {}, false},
      {"trailing dot with port", false, "/echo", {"localhost.:80"}, {}, false},
      {"empty", false, "/echo", {""}, {}, false},
      {"only a port", false, "/echo", {":80"}, {}, false},
      {"other name", false, "/echo", {"evil.example:63368"}, {}, false},
      {"rebinding-style subdomain", false, "/echo", {"localhost.evil.example"}, {}, false},
      {"other loopback address", false, "/echo", {"127.0.0.2"}, {}, false},
      {"ipv6 without brackets", false, "/echo", {"::1"}, {}, false},
      {"user info", false, "/echo", {"user@localhost"}, {}, false},
      {"two host headers", false, "/echo", {"localhost", "localhost"}, {}, false},
      {"no host at all", false, "/echo", {}, {}, true},
      {"absolute form decides", false, "http://localhost:63368/echo", {"evil.example"}, {}, true},
      {"absolute form refused", false, "http://evil.example/echo", {"localhost"}, {}, false},
      {"absolute form without host header", false, "http://[::1]:8/x?y", {}, {}, true},
      {"h2 authority", true, "/echo", {}, "localhost:63368", true},
      {"h2 authority refused", true, "/echo", {}, "evil.example", false},
      {"h2 host without authority", true, "/echo", {"127.0.0.1:1"}, {}, true},
      {"h2 host differs from authority", true, "/echo", {"evil.example"}, "localhost", false},
      {"h2 host same as authority", true, "/echo", {"LOCALHOST:5"}, "localhost:5", true},
      {"h2 nothing", true, "/echo", {}, {}, true},
      {"h2 empty authority", true, "/echo", {}, "", false},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(web::host_allowed(request_for(c)), c.allowed);
  }
}

TEST(HostCheck, RecordsTheHostItUsed) {
  web::Request absolute = request_for({"", false, "http://localhost:8/a", {"other"}, {}, true});
  EXPECT_TRUE(absolute.has_host);
  EXPECT_EQ(absolute.host, "localhost:8");
  // The Host header is still counted although the absolute target supplied the host.
  EXPECT_EQ(absolute.host_header_count, 1);

  web::Request none = request_for({"", false, "/a", {}, {}, true});
  EXPECT_FALSE(none.has_host);
  EXPECT_EQ(none.host_header_count, 0);

  web::Request h2 = request_for({"", true, "/a", {"x", "y"}, "z", false});
  // The authority is recorded even when the Host headers disagree; refusing such a request is left
  // to host_allowed.
  EXPECT_EQ(h2.host, "z");
  EXPECT_EQ(h2.host_header_count, 2);
}

TEST(HostCheck, RefusalIsJson) {
  const web::Response reply = web::host_refusal();
  EXPECT_EQ(reply.status, 403u);
  EXPECT_EQ(reply.body, R"({"error":"Host not allowed"})");
  EXPECT_EQ(reply.headers["content-type"], "application/json");
}

}  // namespace
