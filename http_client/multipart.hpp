// "multipart/form-data" request bodies (RFC 7578).
//
// A Form is an ordered list of named parts; each Part is a value (whole bytes or a stream of chunks) with an
// optional file name and media type. The form becomes a request body streamed chunk by chunk, and its
// length can be worked out in advance: exactly (compute_length, none as soon as one part has no value
// length) or leaving out the values that have none (compute_length_ex).
//
// Wire layout, B the boundary, every line ending in CR LF:
//   --B / header block / empty line / value / ... / --B--
// Forms and parts are owned by one task; nothing here is shared between threads (boundaries come from the
// calling thread's own generator, http_client/fast_random.hpp).
#pragma once

#include <boost/system/result.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_client/body.hpp"
#include "http_client/error.hpp"
#include "http_client/headers.hpp"

namespace http_client {

class RequestBuilder;

// A part's metadata. Extra headers are written in the map's order; nothing in the service sets them.
struct PartMetadata {
  std::optional<std::string> mime;
  std::optional<std::string> file_name;
  HeaderMap headers;
};

class Part {
 public:
  // A part with this value and declared length, and empty metadata.
  explicit Part(Body value, std::optional<std::uint64_t> declared_length = std::nullopt);
  // A part whose value is the whole bytes of the text (unchanged), no declared length, empty metadata.
  static Part text(std::string value);

  // Replaces the file name.
  Part& file_name(std::string name) &;
  Part&& file_name(std::string name) &&;
  // Parses `mime` as a media type; gives the part back with that type, or, when the text is not a media
  // type, drops the part and gives a Builder error ("builder error") whose source is the parser's error.
  boost::system::result<Part, Error> mime_str(std::string_view mime) &&;

  // The value length: the declared length, else the size of whole bytes, else the stream's exact size,
  // else none.
  std::optional<std::uint64_t> value_length() const;

  const PartMetadata& metadata() const noexcept { return metadata_; }
  PartMetadata& metadata() noexcept { return metadata_; }
  const Body& value() const noexcept { return value_; }
  // Gives up the value (the part keeps an empty body).
  Body take_value() noexcept { return std::move(value_); }

 private:
  Body value_;
  std::optional<std::uint64_t> declared_length_;
  PartMetadata metadata_;
};

// How part names are written in the Content-Disposition header. Every form uses path-segment encoding.
enum class PercentEncoding : unsigned char { PathSegment };

// The header block of one part, without the blank line that ends it:
//   Content-Disposition: form-data; name="n"[; filename="f"][\r\nContent-Type: m][\r\nName: value]...
// A name holding a byte that path-segment encoding escapes (controls, space, " # % / < > ? ` { }, bytes of
// 0x80 and above) is written name*=utf-8''<percent-encoded name>, without quotes. The file name is written
// with \ " CR LF preceded by a backslash, and is not percent-encoded.
std::string encode_headers(PercentEncoding encoding, std::string_view name, const PartMetadata& metadata);

class Form {
 public:
  using Field = std::pair<std::string, Part>;

  // An empty form with a fresh boundary: four draws of fast_random(), each as 16 lower-case hexadecimal
  // digits, joined by "-" (67 characters).
  Form();

  // Appends a text part (see Part::text); gives the form back.
  Form& text(std::string name, std::string value);
  // Appends the part; gives the form back. Names may repeat.
  Form& part(std::string name, Part part);

  const std::string& boundary() const noexcept { return boundary_; }
  PercentEncoding encoding() const noexcept { return encoding_; }
  const std::vector<Field>& fields() const noexcept { return fields_; }

  // The exact body length, or none when some part has no value length. 0 for an empty form.
  std::optional<std::uint64_t> compute_length() const;
  // The body length counting every boundary line, header block and value length, but no value bytes for a
  // part without a value length. 0 for an empty form.
  std::uint64_t compute_length_ex() const;

  // The chunk stream of one part with this form's boundary and encoding: the boundary line, the header
  // block with its blank line, the value's chunks (none for empty whole bytes), CR LF. An error of a
  // streamed value is passed on as a Body error carrying it, and ends the stream.
  std::unique_ptr<BodyStream> part_stream(std::string name, Part part) const;

  // Consumes the form: an empty whole-bytes body for a form without fields, otherwise a stream of the part
  // streams in order followed by "--B--\r\n". Nothing is read from the parts before the body is pulled;
  // an error of a part ends the body there.
  Body stream() &&;

 private:
  std::string boundary_;
  PercentEncoding encoding_ = PercentEncoding::PathSegment;
  std::vector<Field> fields_;
};

// Attaches a form to a request: appends "content-type: multipart/form-data; boundary=B" (values already set
// stay), appends "content-length" when Form::compute_length gives a value, then makes the form the body,
// replacing any body set before. A builder that holds an error keeps it and drops the form. Gives the
// builder back.
RequestBuilder& multipart(RequestBuilder& builder, Form form);

}  // namespace http_client
