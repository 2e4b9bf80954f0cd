// A URL parser and serializer following the WHATWG URL Standard (the parser browsers use).
//
// Url::parse runs the basic URL parser on an input with an optional base; the result is an absolute URL
// record whose components read back in their serialized forms. International domain names go through
// UTS #46 (ICU) with the standard's flags.
#pragma once

#include <boost/system/result.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace url {

enum class HostKind : unsigned char {
  None,    // no host at all (e.g. "mailto:x", "sc:/path")
  Empty,   // an empty host (e.g. "file:///p", "sc:///p")
  Domain,  // a domain (special schemes), after domain-to-ASCII
  IPv4,    // an IPv4 address
  IPv6,    // an IPv6 address (serialized in brackets)
  Opaque,  // an opaque host (non-special schemes)
};

// Why parsing failed. The display text of each is its name in the standard's validation error list
// where one applies (e.g. "invalid-URL-unit" is not a failure; "missing-scheme-non-relative-URL" is).
// Texts: "missing-scheme-non-relative-URL", "host-invalid", "port-invalid", "credentials-invalid" and
// "URL-invalid" (Other: an input or base over 512 MiB).
enum class ParseError : unsigned char {
  MissingSchemeNonRelativeUrl,
  InvalidHost,         // any host failure: forbidden code point, bad IPv4/IPv6, domain-to-ASCII failure
  InvalidPort,         // port out of range or not digits
  InvalidCredentials,  // reserved: the standard never fails on credentials
  Other,
};
std::string_view to_string(ParseError e) noexcept;
// Lets result<Url, ParseError>::value() report a failure: throws std::invalid_argument with the display text.
[[noreturn]] void throw_exception_from_error(const ParseError& e, const boost::source_location& loc);

class Url {
 public:
  // Parses `input` (any bytes; invalid UTF-8 sequences read as U+FFFD) against an optional base, which is
  // only read during the call. The result owns its text. A default-constructed Url is empty (href "").
  static boost::system::result<Url, ParseError> parse(std::string_view input, const Url* base = nullptr);

  // Resolves a reference against this URL (the same as parse(reference, this)).
  boost::system::result<Url, ParseError> join(std::string_view reference) const {
    return parse(reference, this);
  }

  // The whole serialization.
  const std::string& href() const noexcept { return href_; }

  // Scheme without the ":" ("https").
  std::string_view scheme() const noexcept;
  bool is_special() const noexcept;
  // Percent-encoded user name and password, empty when absent.
  std::string_view username() const noexcept;
  std::string_view password() const noexcept;
  bool has_credentials() const noexcept { return !username().empty() || !password().empty(); }
  // Whether the serialization holds "//" after the scheme (a host, possibly empty, is present).
  bool has_authority() const noexcept { return host_kind_ != HostKind::None; }
  // Serialized host: domain or opaque text, dotted IPv4, or "[v6]"; empty for None and Empty.
  std::string_view host() const noexcept;
  HostKind host_kind() const noexcept { return host_kind_; }
  // The explicit port, absent when none or when it equals the scheme's default (which the parser drops).
  std::optional<std::uint16_t> port() const noexcept { return port_; }
  // The explicit port, else the scheme's default port (http 80, https 443, ws 80, wss 443, ftp 21).
  std::optional<std::uint16_t> port_or_default() const noexcept;
  // The serialized path ("/a/b", or the opaque path).
  std::string_view path() const noexcept;
  bool has_opaque_path() const noexcept { return opaque_path_; }
  // Query without "?", absent when there is none (an empty query "?" is present and empty).
  std::optional<std::string_view> query() const noexcept;
  // Fragment without "#", absent when there is none.
  std::optional<std::string_view> fragment() const noexcept;

  // Path and query as sent in an origin-form request target: "/a/b?q" ("/" when the path is empty).
  std::string request_target() const;
  // "host" or "host:port" as written in a Host header (explicit port only).
  std::string authority() const;

  // Copies without parts, re-serialized.
  Url without_credentials() const;
  Url without_fragment() const;
  // Replace the user name / password with already percent-encoded text (empty removes them). Characters
  // that the userinfo set still encodes are encoded (so "@" becomes "%40"; "%" stays). Does nothing on a
  // URL that cannot carry credentials: no host, an empty host, or the file scheme.
  void set_credentials(std::string_view username, std::string_view password);
  // Replace the fragment (without "#"; encoded with the fragment set, "%" stays) or remove it (nullopt).
  void set_fragment(std::optional<std::string_view> fragment);

  // The WPT component getters, for the conformance tool: "https:", "", "host:port", "?q", "#f", ...
  std::string protocol() const;
  std::string host_with_port() const;  // WPT "host"
  std::string port_text() const;       // WPT "port": "" or digits
  std::string search() const;          // WPT "search": "" or "?q"
  std::string hash() const;            // WPT "hash": "" or "#f"

  friend bool operator==(const Url& a, const Url& b) noexcept { return a.href_ == b.href_; }

 private:
  // The serialization and the offsets of its components (the layout is described in url.cpp).
  std::string href_;
  std::uint32_t scheme_end_ = 0;  // index of ":" after the scheme
  std::uint32_t username_begin_ = 0;
  std::uint32_t username_end_ = 0;
  std::uint32_t password_begin_ = 0;
  std::uint32_t password_end_ = 0;
  std::uint32_t host_begin_ = 0;
  std::uint32_t host_end_ = 0;
  std::uint32_t authority_end_ = 0;  // end of host and port: where "/." or the path starts
  std::uint32_t path_begin_ = 0;
  std::uint32_t query_begin_ = 0;     // index of "?", or the end of the path when there is no query
  std::uint32_t fragment_begin_ = 0;  // index of "#", or href_.size() when there is no fragment
  bool has_query_ = false;
  bool has_fragment_ = false;
  bool opaque_path_ = false;
  unsigned char scheme_kind_ = 0;  // which special scheme, if any (see url.cpp)
  HostKind host_kind_ = HostKind::None;
  std::optional<std::uint16_t> port_;

  friend class Parser;
};

// Percent-decodes bytes ("%41" -> "A"); invalid escapes stay as written.
std::string percent_decode(std::string_view text);

}  // namespace url
