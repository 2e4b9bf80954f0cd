// The outbound HTTP client: its configuration (ClientBuilder), the shared read-only state built from it
// (ClientRef: engine with its connection pool, default headers, redirect policy, time limits, proxies),
// and the cheap handle (Client) that makes requests.
//
// A Client is made per transfer and dropped with it; copies share one pool. Dropping the last copy
// closes every idle connection. The client writes no log events. A request and its response run on the
// caller's executor, which must be an event loop run by one thread: their tasks take turns there.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <boost/system/result.hpp>
#include <chrono>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "http_client/body.hpp"
#include "http_client/connect.hpp"
#include "http_client/dns.hpp"
#include "http_client/engine.hpp"
#include "http_client/error.hpp"
#include "http_client/headers.hpp"
#include "http_client/proxy.hpp"
#include "http_client/redirect.hpp"
#include "http_client/request.hpp"
#include "http_client/response.hpp"
#include "http_client/tls.hpp"

namespace http_client {

enum class HttpVersionPref : unsigned char { Http1Only, Http2Only, All };

struct Http2Tuning {
  std::optional<std::uint32_t> initial_stream_window;
  std::optional<std::uint32_t> initial_connection_window;
  std::optional<std::uint32_t> max_frame_size;
  bool adaptive_window = false;
  std::optional<Duration> keep_alive_interval;
  std::optional<Duration> keep_alive_timeout;
  bool keep_alive_while_idle = false;

  friend bool operator==(const Http2Tuning&, const Http2Tuning&) = default;
};

struct Http1Leniency {
  bool accept_http09 = false;
  bool title_case_headers = false;
  bool allow_obsolete_multiline_headers = false;
  bool ignore_invalid_headers = false;
  bool allow_spaces_after_header_name = false;

  friend bool operator==(const Http1Leniency&, const Http1Leniency&) = default;
};

// The client's shared, read-only state.
struct ClientRef {
  ClientRef(Connector connector, PoolSettings pool) : engine(std::move(connector), pool) {}

  Engine engine;
  HeaderMap default_headers;
  Policy redirect_policy;
  std::optional<Duration> total_timeout;
  std::optional<Duration> read_timeout;
  std::shared_ptr<const std::vector<Proxy>> proxies;
  bool referer = true;
  bool proxies_maybe_http_auth = false;
  bool https_only = false;
};

class Client;

// The configuration; every setting starts at the default the service runs with.
class ClientBuilder {
 public:
  ClientBuilder();

  ClientBuilder& default_headers(HeaderMap headers);
  ClientBuilder& redirect(Policy policy);
  ClientBuilder& referer(bool on);
  // Appends a proxy rule (matched before the system rule).
  ClientBuilder& proxy(Proxy rule);
  // Whether the system rule is appended (on by default).
  ClientBuilder& use_system_proxies(bool on);
  // Adds a trusted root (PEM text).
  ClientBuilder& add_root_certificate(std::string pem);
  ClientBuilder& tls_built_in_root_certs(bool on);
  ClientBuilder& danger_accept_invalid_certs(bool on);
  ClientBuilder& danger_accept_invalid_hostnames(bool on);
  ClientBuilder& tls_sni(bool on);
  ClientBuilder& min_tls_version(TlsVersion v);
  ClientBuilder& max_tls_version(TlsVersion v);
  ClientBuilder& tls_info(bool on);
  ClientBuilder& connect_timeout(Duration limit);
  // Total time limit of a request (response and body).
  ClientBuilder& timeout(Duration limit);
  // Limit on waiting for each piece of the response.
  ClientBuilder& read_timeout(Duration limit);
  ClientBuilder& pool_idle_timeout(std::optional<Duration> limit);
  ClientBuilder& pool_max_idle_per_host(std::size_t max);
  ClientBuilder& tcp_keepalive(std::optional<Duration> idle);
  ClientBuilder& tcp_nodelay(bool on);
  ClientBuilder& local_address(std::optional<boost::asio::ip::address> address);
  ClientBuilder& dns_resolver(DynResolver resolver);
  // Answers `host` with these addresses (the request's port applies) without asking the resolver.
  ClientBuilder& resolve(std::string host, Addresses addresses);
  ClientBuilder& https_only(bool on);
  ClientBuilder& http_version(HttpVersionPref pref);
  ClientBuilder& http2(Http2Tuning tuning);
  ClientBuilder& http1(Http1Leniency leniency);
  // Makes build() fail with this error.
  ClientBuilder& defer_error(Error e);

  // The client, or a Builder error: the deferred error; "invalid minimum TLS version for backend" or
  // "invalid maximum TLS version for backend" for TLS 1.3; the TLS library's error; an HTTP/2 preference
  // or tuning, or an HTTP/1 leniency, which this client's HTTP/1.1 engine does not offer.
  boost::system::result<Client, Error> build() const;

 private:
  HeaderMap headers_;
  Policy redirect_policy_;
  bool referer_ = true;
  std::vector<Proxy> proxies_;
  bool system_proxies_ = true;
  std::vector<std::string> root_certs_;
  bool builtin_roots_ = true;
  bool accept_invalid_certs_ = false;
  bool accept_invalid_hostnames_ = false;
  bool sni_ = true;
  std::optional<TlsVersion> min_tls_;
  std::optional<TlsVersion> max_tls_;
  bool tls_info_ = false;
  std::optional<Duration> connect_timeout_;
  std::optional<Duration> timeout_;
  std::optional<Duration> read_timeout_;
  PoolSettings pool_;
  std::optional<Duration> tcp_keepalive_;
  bool nodelay_ = true;
  std::optional<boost::asio::ip::address> local_address_;
  DynResolver resolver_;
  std::map<std::string, Addresses, std::less<>> overrides_;
  bool https_only_ = false;
  HttpVersionPref version_pref_ = HttpVersionPref::All;
  Http2Tuning http2_;
  Http1Leniency http1_;
  std::optional<Error> deferred_;
};

class Client {
 public:
  // The client of the default configuration. A build failure (in practice only the TLS library failing to
  // initialise) ends the calling task: it throws ClientInitError ("Client::new(): " and the error's text).
  static Client create();

  // A builder for a request of `method` (a token such as "GET") to the URL text. A text that does not
  // parse gives a builder holding a Builder error with the parser's error; a URL without a host, the
  // bad-scheme error with the URL.
  RequestBuilder request(std::string_view method, std::string_view url) const;
  RequestBuilder get(std::string_view url) const { return request("GET", url); }
  RequestBuilder post(std::string_view url) const { return request("POST", url); }

  const ClientRef& ref() const noexcept { return *ref_; }

 private:
  friend class ClientBuilder;
  explicit Client(std::shared_ptr<const ClientRef> ref) : ref_(std::move(ref)) {}
  std::shared_ptr<const ClientRef> ref_;
};

class ClientInitError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace http_client
