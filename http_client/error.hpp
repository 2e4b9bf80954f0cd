// The client's error value: the stage at which a request failed (its kind), the URL concerned when there is
// one, and the underlying cause as a chain of source errors.
//
// Display text names the stage and the URL only ("error sending request for url (https://host/p)"); the
// cause is reached by walking source(). Values are immutable and cheap to copy (one shared record), and may
// be moved between threads and shared read-only.
#pragma once

#include <boost/assert/source_location.hpp>
#include <boost/system/error_code.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "lib/url/url.hpp"

namespace http_client {

// One link of a source chain: any error with a display text, a debug form and an optional source of its
// own. Implementations are immutable; they are shared through SourcePtr.
class SourceError {
 public:
  virtual ~SourceError() = default;
  // The error's own text, without its sources.
  virtual std::string display() const = 0;
  // A structural rendering for diagnostics ("TimedOut", "\"some text\"", "Error { kind: Request, ... }").
  virtual std::string debug() const = 0;
  // The next link, or null.
  virtual std::shared_ptr<const SourceError> source() const { return nullptr; }
};
using SourcePtr = std::shared_ptr<const SourceError>;

// The stage of a request at which an error arose.
enum class Kind : unsigned char { Builder, Request, Redirect, Status, Body, Decode, Upgrade };

// Source errors of the client itself, without fields.
// "operation timed out" (debug "TimedOut").
SourcePtr timed_out();
// "URL scheme is not allowed" (debug "BadScheme").
SourcePtr bad_scheme();
// "too many redirects" (debug "TooManyRedirects"): the redirect limit was reached.
SourcePtr too_many_redirects();
// A plain text error; its debug form is the text quoted.
SourcePtr text_error(std::string text);
// A plain text error that wraps a source of its own.
SourcePtr text_error(std::string text, SourcePtr source);
// An error of the operating system or of a platform library (Asio, OpenSSL), shown as sys::os_error_text
// shows it ("Connection refused (os error 111)").
SourcePtr system_error(boost::system::error_code ec);
// What failed, as text, with the system error as its source ("error reading response", say).
SourcePtr io_error(std::string what, boost::system::error_code ec);
// An error of the URL parser; shown by its name.
SourcePtr url_parse_error(url::ParseError e);

// Whether a source is the TimedOut, the BadScheme or the TooManyRedirects marker.
bool is_timed_out(const SourceError& e) noexcept;
bool is_bad_scheme(const SourceError& e) noexcept;
bool is_too_many_redirects(const SourceError& e) noexcept;

class Error {
 public:
  // An error of `kind` with an optional source and no URL. Kind::Status must be made with status().
  explicit Error(Kind kind, SourcePtr source = nullptr);
  // A Request error without source or URL (lets boost::system::result<T, Error> read its error).
  Error();
  // A Status error for an HTTP status code.
  static Error status(std::uint16_t code, std::optional<url::Url> url = std::nullopt);

  // The same error with its URL set, replacing any URL it had.
  Error with_url(url::Url url) const;

  Kind kind() const noexcept;
  // The status code of a Status error, else none.
  std::optional<std::uint16_t> status_code() const noexcept;
  // The URL, or null.
  const url::Url* url() const noexcept;
  // The source, or null.
  SourcePtr source() const noexcept;

  // "error sending request for url (http://host/)"; the URL is written without user name or password.
  std::string to_string() const;
  // "Error { kind: Request, url: \"http://host/\", source: TimedOut }" (url and source only when present;
  // the URL without user name or password).
  std::string debug() const;

  // This error as a link of another error's source chain (shares the record).
  SourcePtr as_source() const;
  // The Error behind a source link made by as_source(), or none for any other source.
  static std::optional<Error> from_source(const SourcePtr& source);

  bool is_timeout() const noexcept;  // some link of the chain is TimedOut
  bool is_builder() const noexcept { return kind() == Kind::Builder; }

  class Record;

 private:
  explicit Error(std::shared_ptr<const Record> record) : record_(std::move(record)) {}
  std::shared_ptr<const Record> record_;
};

// The debug name of a kind ("Builder", ...; a Status error's debug name is written by Error::debug).
std::string_view debug_name(Kind kind) noexcept;

// Constructors for the situations that carry a URL.
Error url_bad_scheme(url::Url url);              // Builder, source BadScheme, the URL
Error url_invalid_uri(url::Url url);             // Builder, source "Parsed Url is not a valid Uri", the URL
Error redirect(SourcePtr source, url::Url url);  // Redirect, the source and the URL
Error builder(SourcePtr source);                 // Builder without URL
Error request(SourcePtr source);                 // Request without URL
Error body(SourcePtr source);                    // Body without URL
Error decode(SourcePtr source);                  // Decode without URL

// The chain's links in order, starting with `first`, written as display texts joined by ": " (for
// diagnostics; the client never shows this on its own).
std::string chain_text(const SourcePtr& first);

// Thrown by boost::system::result<T, Error>::value() on an error (errors are values in this code base;
// value() is only for callers that have checked, or for tests).
class ErrorException : public std::exception {
 public:
  explicit ErrorException(Error e) : error_(std::move(e)), text_(error_.to_string()) {}
  const char* what() const noexcept override { return text_.c_str(); }
  const Error& error() const noexcept { return error_; }

 private:
  Error error_;
  std::string text_;
};
[[noreturn]] void throw_exception_from_error(const Error& e, const boost::source_location& loc);

}  // namespace http_client
