// Redirects: the redirect step on its own (status classes, "location" forms, "referer", credential
// headers, the policies and their errors), then the client following scripted loopback peers over HTTP and
// HTTPS (a self-signed certificate made here and trusted by the client).
#include "http_client/redirect.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_client/client.hpp"
#include "http_client/util.hpp"
#include "tests/support/certificates.hpp"
#include "tests/support/loop.hpp"
#include "tests/support/loopback_server.hpp"
#include "tests/unit/http_client/fetch.hpp"

namespace http_client {
namespace {

namespace net = boost::asio;
using namespace std::chrono_literals;
using Action = RedirectAction::Kind;
using BodyState = ReplayBody::State;

url::Url parse(std::string_view text) {
  return url::Url::parse(text).value();
}

// The shared state of a client of these settings (the step reads its policy and flags from there).
std::shared_ptr<const ClientRef> client_state(ClientBuilder builder = ClientBuilder()) {
  auto client = std::make_shared<const Client>(builder.use_system_proxies(false).build().value());
  return std::shared_ptr<const ClientRef>(client, &client->ref());
}

PendingRequest pending_for(std::shared_ptr<const ClientRef> client, std::string method, std::string_view url,
                           ReplayBody body = {}) {
  PendingRequest p;
  p.method = std::move(method);
  p.url = parse(url);
  p.body = std::move(body);
  p.client = std::move(client);
  return p;
}

ResponseHead head_of(std::uint16_t status, std::vector<std::string> locations) {
  ResponseHead head;
  head.status = status;
  for (auto& l : locations) {
    head.headers.append("location", std::move(l));
  }
  return head;
}

std::vector<std::string> values(const HeaderMap& headers, std::string_view name) {
  std::vector<std::string> out;
  for (const auto v : headers.get_all(name)) {
    out.emplace_back(v);
  }
  return out;
}

std::vector<std::string> hrefs(const std::vector<url::Url>& urls) {
  std::vector<std::string> out;
  for (const auto& u : urls) {
    out.push_back(u.href());
  }
  return out;
}

TEST(RedirectStep, StatusDecidesMethodBodyAndHeaders) {
  struct Case {
    std::uint16_t status;
    std::string method;
    BodyState body;
    Action action;
    std::string method_after;
    BodyState body_after;
    bool body_headers_kept;
  };
  const Case cases[] = {
      {200, "POST", BodyState::Bytes, Action::Keep, "POST", BodyState::Bytes, true},
      {201, "POST", BodyState::Bytes, Action::Keep, "POST", BodyState::Bytes, true},
      {300, "POST", BodyState::Bytes, Action::Keep, "POST", BodyState::Bytes, true},
      {304, "GET", BodyState::NoBody, Action::Keep, "GET", BodyState::NoBody, true},
      {305, "POST", BodyState::Bytes, Action::Keep, "POST", BodyState::Bytes, true},
      {306, "POST", BodyState::Bytes, Action::Keep, "POST", BodyState::Bytes, true},
      {301, "POST", BodyState::Bytes, Action::Follow, "GET", BodyState::NoBody, false},
      {302, "PUT", BodyState::Bytes, Action::Follow, "GET", BodyState::NoBody, false},
      {303, "POST", BodyState::Bytes, Action::Follow, "GET", BodyState::NoBody, false},
      {303, "HEAD", BodyState::NoBody, Action::Follow, "HEAD", BodyState::NoBody, false},
      {301, "GET", BodyState::NoBody, Action::Follow, "GET", BodyState::NoBody, false},
      // A streamed body is dropped by a 303 like any other.
      {303, "POST", BodyState::NotReplayable, Action::Follow, "GET", BodyState::NoBody, false},
      {307, "POST", BodyState::Bytes, Action::Follow, "POST", BodyState::Bytes, true},
      {308, "PUT", BodyState::Bytes, Action::Follow, "PUT", BodyState::Bytes, true},
      {308, "GET", BodyState::NoBody, Action::Follow, "GET", BodyState::NoBody, true},
      // A streamed body cannot be sent again: the 307 itself is the result.
      {307, "POST", BodyState::NotReplayable, Action::Keep, "POST", BodyState::NotReplayable, true},
      {308, "POST", BodyState::NotReplayable, Action::Keep, "POST", BodyState::NotReplayable, true},
  };
  const auto client = client_state();
  const std::vector<std::string> body_headers = {"transfer-encoding", "content-encoding", "content-type",
                                                 "content-length"};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + " " + c.method);
    ReplayBody body;
    body.state = c.body;
    if (c.body == BodyState::Bytes) {
      body.bytes = Bytes(std::string("a=1"));
    }
    PendingRequest p = pending_for(client, c.method, "http://a.test/form", body);
    for (const auto& name : body_headers) {
      p.headers.append(name, "x");
    }
    p.headers.append("authorization", "Bearer t", true);
    p.headers.append("x-keep", "1");

    const RedirectAction action = redirect_step(p, head_of(c.status, {"/next"}));
    EXPECT_EQ(action.kind, c.action);
    EXPECT_FALSE(action.error);
    EXPECT_EQ(p.method, c.method_after);
    EXPECT_EQ(p.body.state, c.body_after);
    // What a followed request sends: the same bytes, or nothing.
    EXPECT_EQ(p.body.replay().bytes()->view(), c.body_after == BodyState::Bytes ? "a=1" : "");
    for (const auto& name : body_headers) {
      EXPECT_EQ(p.headers.contains(name), c.body_headers_kept) << name;
    }
    EXPECT_EQ(values(p.headers, "authorization"), std::vector<std::string>{"Bearer t"});
    EXPECT_EQ(values(p.headers, "x-keep"), std::vector<std::string>{"1"});
    if (c.action == Action::Follow) {
      EXPECT_EQ(p.url.href(), "http://a.test/next");
      EXPECT_EQ(hrefs(p.visited), std::vector<std::string>{"http://a.test/form"});
    } else {
      EXPECT_EQ(p.url.href(), "http://a.test/form");
      EXPECT_TRUE(p.visited.empty());
    }
  }
}

TEST(RedirectStep, LocationForms) {
  struct Case {
    std::vector<std::string> locations;
    std::optional<std::string> target;  // none: the response is the result
  };
  const Case cases[] = {
      {{"/abs"}, "http://a.test/abs"},
      {{"next"}, "http://a.test/dir/next"},
      {{"../up?x=1"}, "http://a.test/up?x=1"},
      {{"?x=2"}, "http://a.test/dir/page?x=2"},
      {{"//b.test/p"}, "http://b.test/p"},
      {{"https://c.test:8443/x#f"}, "https://c.test:8443/x#f"},
      {{""}, "http://a.test/dir/page?q=1"},
      {{"/caf\xc3\xa9"}, "http://a.test/caf%C3%A9"},
      {{"/first", "/second"}, "http://a.test/first"},
      {{}, std::nullopt},
      {{"/caf\xe9"}, std::nullopt},  // not UTF-8
      {{"http://[::1"}, std::nullopt},
      {{"http://exa mple.test/"}, std::nullopt},
      {{"mailto:someone@a.test"}, std::nullopt},  // no host: not a request target
      {{"data:text/plain,hi"}, std::nullopt},
  };
  const auto client = client_state();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.locations.empty() ? "(none)" : c.locations.front());
    PendingRequest p = pending_for(client, "GET", "http://a.test/dir/page?q=1#top");
    const RedirectAction action = redirect_step(p, head_of(302, c.locations));
    if (c.target) {
      EXPECT_EQ(action.kind, Action::Follow);
      EXPECT_EQ(p.url.href(), *c.target);
      EXPECT_EQ(hrefs(p.visited), std::vector<std::string>{"http://a.test/dir/page?q=1#top"});
    } else {
      EXPECT_EQ(action.kind, Action::Keep);
      EXPECT_EQ(p.url.href(), "http://a.test/dir/page?q=1#top");
      EXPECT_TRUE(p.visited.empty());
      EXPECT_FALSE(p.headers.contains("referer"));
    }
  }
}

TEST(RedirectStep, Referer) {
  struct Case {
    bool send;
    std::string current;
    std::string location;
    std::optional<std::string> earlier;  // a "referer" already in the request
    std::vector<std::string> expected;
  };
  const Case cases[] = {
      // On the same origin: the URL left, without user information and fragment.
      {true, "https://u:pw@a.test/p?q#f", "/r", std::nullopt, {"https://a.test/p?q"}},
      {true, "http://a.test/p", "/q", "http://earlier.test/", {"http://a.test/p"}},
      {true,
       "https://a.test:8443/p?token=1",
       "https://a.test:8443/x",
       std::nullopt,
       {"https://a.test:8443/p?token=1"}},
      {true, "http://a.test/p?t=1", "http://a.test:80/x", std::nullopt, {"http://a.test/p?t=1"}},
      // Towards another origin (host, port or scheme): the origin alone, replacing an earlier value.
      {true, "https://u:pw@a.test/p?token=1#f", "https://b.test/", std::nullopt, {"https://a.test/"}},
      {true,
       "https://a.test:8443/p?token=1",
       "https://a.test/x",
       "https://a.test:8443/p?token=0",
       {"https://a.test:8443/"}},
      {true, "http://name@a.test/p?sig=2#f", "https://a.test/x", std::nullopt, {"http://a.test/"}},
      {true, "http://[::1]:8080/p?q", "http://127.0.0.1:8080/", std::nullopt, {"http://[::1]:8080/"}},
      // From https to http: no referer, and none that an earlier hop set.
      {true, "https://a.test/p", "http://b.test/", std::nullopt, {}},
      {true, "https://a.test/p", "http://a.test/", "https://earlier.test/path?token=1", {}},
      // Without the setting nothing is done.
      {false, "http://a.test/p", "/q", std::nullopt, {}},
      {false, "https://a.test/p", "/q", "https://earlier.test/", {"https://earlier.test/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.current + " -> " + c.location);
    PendingRequest p =
        pending_for(client_state(std::move(ClientBuilder().referer(c.send))), "GET", c.current);
    if (c.earlier) {
      p.headers.append("referer", *c.earlier);
    }
    ASSERT_EQ(redirect_step(p, head_of(302, {c.location})).kind, Action::Follow);
    EXPECT_EQ(values(p.headers, "referer"), c.expected);
  }
}

TEST(RedirectStep, SensitiveHeadersLeaveWithTheHostOrPort) {
  struct Case {
    std::string previous;
    std::string next;
    bool removed;
  };
  const Case cases[] = {
      {"http://a.test/x", "http://a.test/y?z", false},
      {"http://a.test/", "http://a.test:80/", false},
      {"http://a.test:443/", "https://a.test/", false},  // both effective ports are 443
      {"https://a.test:80/", "http://a.test/", false},   // both are 80
      {"http://A.TEST:8080/", "http://a.test:8080/", false},
      {"http://a.test/", "http://b.test/", true},
      {"http://a.test/", "http://sub.a.test/", true},
      {"http://a.test:8080/", "http://a.test:8081/", true},
      {"http://a.test/", "https://a.test/", true},  // 80 and 443
      {"https://a.test/", "http://a.test/", true},
      {"http://127.0.0.1/", "http://localhost/", true},
      {"http://[::1]:8080/", "http://127.0.0.1:8080/", true},
  };
  const std::vector<std::string> credentials = {"authorization", "cookie", "cookie2", "proxy-authorization",
                                                "www-authenticate"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.previous + " -> " + c.next);
    HeaderMap headers;
    for (const auto& name : credentials) {
      headers.append(name, "secret", true);
    }
    headers.append("Cookie", "second=1");
    headers.append("accept", "*/*");
    headers.append("x-other", "1");
    remove_sensitive_headers(headers, parse(c.next), {parse("http://first.test/"), parse(c.previous)});
    for (const auto& name : credentials) {
      EXPECT_EQ(headers.contains(name), !c.removed) << name;
    }
    EXPECT_TRUE(headers.contains("accept"));
    EXPECT_TRUE(headers.contains("x-other"));
  }
  // Nothing to compare with: nothing is removed.
  HeaderMap headers;
  headers.append("authorization", "secret", true);
  remove_sensitive_headers(headers, parse("http://b.test/"), {});
  EXPECT_TRUE(headers.contains("authorization"));
}

TEST(RedirectStep, ProxyCredentialsNeverFollowIntoATunnel) {
  // Same host and effective port, so the origin's own credentials stay; the proxy's must not travel
  // through the tunnel of the https hop to the origin server.
  PendingRequest p = pending_for(client_state(), "GET", "http://a.test:443/x");
  p.headers.append("authorization", "Bearer origin", true);
  p.headers.append("proxy-authorization", "Basic cHJveHk6c2VjcmV0", true);
  ASSERT_EQ(redirect_step(p, head_of(302, {"https://a.test/y"})).kind, Action::Follow);
  EXPECT_TRUE(p.headers.contains("authorization"));
  EXPECT_FALSE(p.headers.contains("proxy-authorization"));

  // A plain-HTTP hop on the same host keeps them: the same proxy carries it.
  PendingRequest q = pending_for(client_state(), "GET", "http://a.test/x");
  q.headers.append("proxy-authorization", "Basic cHJveHk6c2VjcmV0", true);
  ASSERT_EQ(redirect_step(q, head_of(302, {"/y"})).kind, Action::Follow);
  EXPECT_TRUE(q.headers.contains("proxy-authorization"));
}

TEST(RedirectStep, LimitPolicy) {
  struct Case {
    std::size_t max;
    std::size_t followed;
  };
  for (const Case c : {Case{0, 0}, Case{1, 0}, Case{2, 1}, Case{10, 9}}) {
    SCOPED_TRACE(c.max);
    PendingRequest p = pending_for(client_state(std::move(ClientBuilder().redirect(Policy::limited(c.max)))),
                                   "GET", "http://a.test/0");
    std::size_t followed = 0;
    RedirectAction action;
    for (int hop = 1; hop <= 20; ++hop) {
      action = redirect_step(p, head_of(302, {"/" + std::to_string(hop)}));
      if (action.kind != Action::Follow) {
        break;
      }
      ++followed;
    }
    EXPECT_EQ(followed, c.followed);
    ASSERT_EQ(action.kind, Action::Fail);
    const std::string last = "http://a.test/" + std::to_string(c.followed);
    EXPECT_EQ(action.error->to_string(), "error following redirect for url (" + last + ")");
    EXPECT_EQ(action.error->kind(), Kind::Redirect);
    ASSERT_TRUE(action.error->source());
    EXPECT_TRUE(is_too_many_redirects(*action.error->source()));
    EXPECT_EQ(p.visited.size(), c.followed + 1);
  }
}

TEST(RedirectStep, NoneAndCustomPolicies) {
  {
    PendingRequest p = pending_for(client_state(std::move(ClientBuilder().redirect(Policy::none()))), "GET",
                                   "http://a.test/start");
    EXPECT_EQ(redirect_step(p, head_of(302, {"/next"})).kind, Action::Keep);
    EXPECT_EQ(p.url.href(), "http://a.test/start");
  }
  struct Case {
    Policy::Decision decision;
    Action action;
    const char* source;
  };
  const Case cases[] = {
      {Policy::Decision::follow(), Action::Follow, nullptr},
      {Policy::Decision::stop(), Action::Keep, nullptr},
      {Policy::Decision::fail(text_error("blocked by policy")), Action::Fail, "blocked by policy"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> asked;
    const Policy policy =
        Policy::custom([&](std::uint16_t status, const url::Url& next, const std::vector<url::Url>& visited) {
          asked.push_back(std::to_string(status) + " " + next.href());
          for (const auto& u : visited) {
            asked.push_back(u.href());
          }
          return c.decision;
        });
    PendingRequest p =
        pending_for(client_state(std::move(ClientBuilder().redirect(policy))), "GET", "http://a.test/start");
    const RedirectAction action = redirect_step(p, head_of(308, {"http://b.test/next"}));
    EXPECT_EQ(asked, (std::vector<std::string>{"308 http://b.test/next", "http://a.test/start"}));
    EXPECT_EQ(action.kind, c.action);
    if (c.source != nullptr) {
      ASSERT_TRUE(action.error);
      EXPECT_EQ(action.error->to_string(), "error following redirect for url (http://a.test/start)");
      EXPECT_EQ(chain_text(action.error->source()), c.source);
    }
  }
}

TEST(RedirectStep, RefusedTargets) {
  struct Case {
    bool https_only;
    std::string location;
    std::optional<std::string> text;  // none: followed
    std::string chain;
  };
  const Case cases[] = {
      {false, "ftp://u:secret@files.test/x", "builder error for url (ftp://files.test/x)",
       "URL scheme is not allowed"},
      {true, "http://u:secret@b.test/p", "error following redirect for url (http://b.test/p)",
       "builder error for url (http://b.test/p): URL scheme is not allowed"},
      {true, "https://b.test/p", std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    PendingRequest p = pending_for(client_state(std::move(ClientBuilder().https_only(c.https_only))), "GET",
                                   "https://a.test/start");
    const RedirectAction action = redirect_step(p, head_of(302, {c.location}));
    if (!c.text) {
      EXPECT_EQ(action.kind, Action::Follow);
      continue;
    }
    ASSERT_EQ(action.kind, Action::Fail);
    // The target is named without the credentials it carried.
    EXPECT_EQ(action.error->to_string(), *c.text);
    EXPECT_EQ(chain_text(action.error->source()), c.chain);
    EXPECT_EQ(p.url.href(), "https://a.test/start");
  }
}

using clienttest::Chunks;
using clienttest::fetch;
using clienttest::Fetched;
using clienttest::plain_client;
using clienttest::run;
using test_support::HttpRequest;

// A scripted HTTP/1.1 peer on 127.0.0.1, over plain TCP or TLS: answers every request with the text its
// script gives and keeps the connection.
class Peer : public test_support::HttpPeer {
 public:
  Peer(net::io_context& io, std::function<std::string(const HttpRequest&)> script,
       const test_support::Identity* tls = nullptr)
      : HttpPeer(io, test_support::answer(std::move(script)), tls) {}
};

std::string redirect_reply(int status, std::string_view location) {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nlocation: " + std::string(location) +
         "\r\ncontent-length: 5\r\n\r\nmoved";
}

constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\ncontent-length: 2\r\n\r\nok";

TEST(ClientRedirect, NineFollowedTheTenthFails) {
  struct Case {
    int answer_at;  // the hop that answers 200
    bool ok;
  };
  for (const Case c : {Case{9, true}, Case{1000, false}}) {
    SCOPED_TRACE(c.answer_at);
    test_support::Loop loop;
    auto& io = loop.io;
    Peer peer(io, [&](const HttpRequest& e) {
      const int hop = std::stoi(e.target.substr(5));
      return hop < c.answer_at ? redirect_reply(302, "/hop/" + std::to_string(hop + 1)) : std::string(kOk);
    });
    const Fetched out = run(io, fetch(plain_client().get(peer.origin() + "/hop/0")));
    ASSERT_EQ(peer.requests.size(), 10u);
    EXPECT_EQ(peer.requests.back().target, "/hop/9");
    if (c.ok) {
      ASSERT_FALSE(out.error) << out.error->to_string();
      EXPECT_EQ(out.status, 200);
      EXPECT_EQ(out.body(), "ok");
      EXPECT_EQ(out.url, peer.origin() + "/hop/9");
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->to_string(), "error following redirect for url (" + peer.origin() + "/hop/9)");
      EXPECT_EQ(out.error->debug(),
                "Error { kind: Redirect, url: \"" + peer.origin() + "/hop/9\", source: TooManyRedirects }");
      EXPECT_EQ(out.error->source()->display(), "too many redirects");
    }
  }
}

TEST(ClientRedirect, CredentialsStayOnTheSameHostAndPort) {
  struct Case {
    std::string location;  // "{A}" is the first peer's port, "{B}" the second's
    bool at_second;        // which peer receives the redirected request
    std::string target;
    std::string host;
    bool credentials_kept;
  };
  const Case cases[] = {
      {"next?x=1", false, "/dir/next?x=1", "a.vestrel.test:{A}", true},
      {"../other/path", false, "/other/path", "a.vestrel.test:{A}", true},
      {"http://a.vestrel.test:{A}/again", false, "/again", "a.vestrel.test:{A}", true},
      {"http://b.vestrel.test:{A}/dir/next", false, "/dir/next", "b.vestrel.test:{A}", false},
      {"http://a.vestrel.test:{B}/dir/next", true, "/dir/next", "a.vestrel.test:{B}", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    test_support::Loop loop;
    auto& io = loop.io;
    std::string location;
    Peer first(io, [&](const HttpRequest& e) {
      return e.target == "/dir/start" ? redirect_reply(302, location) : std::string(kOk);
    });
    Peer second(io, [](const HttpRequest&) { return std::string(kOk); });
    const auto ports = [&](std::string text) {
      for (const auto& [mark, peer] : {std::pair{"{A}", &first}, std::pair{"{B}", &second}}) {
        const std::string port = peer->origin().substr(peer->origin().rfind(':') + 1);
        for (auto at = text.find(mark); at != std::string::npos; at = text.find(mark)) {
          text.replace(at, 3, port);
        }
      }
      return text;
    };
    location = ports(c.location);
    const Client client =
        plain_client(std::move(ClientBuilder()
                                   .resolve("a.vestrel.test", {net::ip::make_address("127.0.0.1")})
                                   .resolve("b.vestrel.test", {net::ip::make_address("127.0.0.1")})));
    const std::string start = ports("http://a.vestrel.test:{A}/dir/start");
    auto builder = client.get(start);
    builder.header("Authorization", "Bearer token-1").header("Cookie", "k=v");
    const Fetched out = run(io, fetch(std::move(builder)));
    ASSERT_FALSE(out.error) << out.error->to_string();
    EXPECT_EQ(out.status, 200);

    const Peer& receiver = c.at_second ? second : first;
    ASSERT_EQ(receiver.requests.size(), c.at_second ? 1u : 2u);
    const HttpRequest& followed = receiver.requests.back();
    EXPECT_EQ(followed.target, c.target);
    EXPECT_EQ(followed.header("host"), std::vector<std::string>{ports(c.host)});
    EXPECT_EQ(out.url, "http://" + ports(c.host) + c.target);
    // Another origin learns only where the request came from, not the path and query it left.
    const std::string referer = c.credentials_kept ? start : ports("http://a.vestrel.test:{A}/");
    EXPECT_EQ(followed.header("referer"), std::vector<std::string>{referer});
    EXPECT_EQ(followed.header("accept"), std::vector<std::string>{"*/*"});
    const auto expected_auth =
        c.credentials_kept ? std::vector<std::string>{"Bearer token-1"} : std::vector<std::string>{};
    const auto expected_cookie =
        c.credentials_kept ? std::vector<std::string>{"k=v"} : std::vector<std::string>{};
    EXPECT_EQ(followed.header("authorization"), expected_auth);
    EXPECT_EQ(followed.header("cookie"), expected_cookie);
  }
}

TEST(ClientRedirect, MethodAndBodyAfterRedirect) {
  struct Case {
    int status;
    bool streamed;
    std::uint16_t final_status;
    std::string second_line;  // the redirected request's method and target, empty when not sent
    std::string second_body;
    bool form_headers_kept;
  };
  const Case cases[] = {
      {303, false, 200, "GET /done", "", false},
      {302, false, 200, "GET /done", "", false},
      {307, false, 200, "POST /done", "a=1&b=2", true},
      {308, false, 200, "POST /done", "a=1&b=2", true},
      {307, true, 307, "", "", true},
      {303, true, 200, "GET /done", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.streamed ? " streamed" : " bytes"));
    test_support::Loop loop;
    auto& io = loop.io;
    Peer peer(io, [&](const HttpRequest& e) {
      return e.target == "/form" ? redirect_reply(c.status, "/done") : std::string(kOk);
    });
    auto builder = plain_client().post(peer.origin() + "/form");
    builder.header("Content-Type", "application/x-www-form-urlencoded");
    if (c.streamed) {
      builder.body(
          Body::from_stream(std::make_unique<Chunks>(std::vector<std::string>{"a=1", "&b=2"}, false, 7)));
    } else {
      builder.body(Body(std::string("a=1&b=2")));
    }
    const Fetched out = run(io, fetch(std::move(builder)));
    ASSERT_FALSE(out.error) << out.error->to_string();
    EXPECT_EQ(out.status, c.final_status);
    ASSERT_GE(peer.requests.size(), 1u);
    EXPECT_EQ(peer.requests[0].body, "a=1&b=2");
    if (c.second_line.empty()) {
      EXPECT_EQ(peer.requests.size(), 1u);
      EXPECT_EQ(out.url, peer.origin() + "/form");
      EXPECT_EQ(out.body(), "moved");
      continue;
    }
    ASSERT_EQ(peer.requests.size(), 2u);
    const HttpRequest& second = peer.requests[1];
    EXPECT_EQ(second.method + " " + second.target, c.second_line);
    EXPECT_EQ(second.body, c.second_body);
    EXPECT_EQ(!second.header("content-type").empty(), c.form_headers_kept) << second.head;
    EXPECT_EQ(!second.header("content-length").empty(), c.form_headers_kept) << second.head;
    EXPECT_TRUE(second.header("transfer-encoding").empty()) << second.head;
    EXPECT_EQ(out.url, peer.origin() + "/done");
  }
}

TEST(ClientRedirect, RefererAcrossSchemes) {
  const test_support::Identity certificate = test_support::self_signed();
  ASSERT_FALSE(certificate.certificate.empty());
  struct Case {
    bool from_tls;
    bool to_tls;
    std::string path;
    bool referer;
    bool credentials_kept;
  };
  const Case cases[] = {
      {true, false, "/landing", false, false},  // https to http: no referer
      {true, true, "/landing", true, true},
      {false, true, "/landing", true, false},  // another port
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.from_tls ? "https" : "http") + " -> " + (c.to_tls ? "https" : "http"));
    test_support::Loop loop;
    auto& io = loop.io;
    std::string location;
    const auto script = [&](const HttpRequest& e) {
      return e.target == "/start" ? redirect_reply(302, location) : std::string(kOk);
    };
    Peer tls(io, script, &certificate);
    Peer plain(io, script);
    Peer& from = c.from_tls ? tls : plain;
    Peer& to = c.to_tls ? tls : plain;
    location = to.origin() + c.path;
    const Client client =
        plain_client(std::move(ClientBuilder().add_root_certificate(certificate.certificate)));
    auto builder = client.get(from.origin() + "/start");
    builder.header("Authorization", "Bearer token-1");
    const Fetched out = run(io, fetch(std::move(builder)));
    ASSERT_FALSE(out.error) << out.error->to_string() << ": " << chain_text(out.error->source());
    EXPECT_EQ(out.status, 200);
    EXPECT_EQ(out.url, location);
    ASSERT_FALSE(to.requests.empty());
    const HttpRequest& followed = to.requests.back();
    EXPECT_EQ(followed.target, c.path);
    const std::string referer = &from == &to ? from.origin() + "/start" : from.origin() + "/";
    EXPECT_EQ(followed.header("referer"),
              c.referer ? std::vector<std::string>{referer} : std::vector<std::string>{});
    EXPECT_EQ(followed.header("authorization").size(), c.credentials_kept ? 1u : 0u);
  }
}

TEST(ClientRedirect, ProxyCredentialsAreNeverAddedAgain) {
  struct Case {
    std::string location;
    std::string second_line;
    bool kept;
  };
  const Case cases[] = {
      {"/next", "GET http://a.vestrel.test/next", true},
      {"http://b.vestrel.test/next", "GET http://b.vestrel.test/next", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.location);
    test_support::Loop loop;
    auto& io = loop.io;
    Peer proxy(io, [&](const HttpRequest& e) {
      return e.target == "http://a.vestrel.test/start" ? redirect_reply(302, c.location) : std::string(kOk);
    });
    const auto scheme = ProxyScheme::parse(parse("http://user:pw@" + proxy.origin().substr(7))).value();
    const Client client = plain_client(std::move(ClientBuilder().proxy(Proxy::http(scheme))));
    const Fetched out = run(io, fetch(client.get("http://a.vestrel.test/start")));
    ASSERT_FALSE(out.error) << out.error->to_string();
    ASSERT_EQ(proxy.requests.size(), 2u);
    EXPECT_EQ(proxy.requests[0].header("proxy-authorization"),
              std::vector<std::string>{"Basic dXNlcjpwdw=="});
    const HttpRequest& second = proxy.requests[1];
    EXPECT_EQ(second.method + " " + second.target, c.second_line);
    EXPECT_EQ(second.header("proxy-authorization").size(), c.kept ? 1u : 0u);
  }
}

}  // namespace
}  // namespace http_client
