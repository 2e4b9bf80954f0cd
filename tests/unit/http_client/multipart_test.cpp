// Multipart form bodies: header blocks, both length computations against the bytes the body really
// streams, the boundary generator, media type parsing and the media type table, and attaching a form to a
// request.
#include "http_client/multipart.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <deque>
#include <exception>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include "http_client/mime.hpp"
#include "http_client/request.hpp"

namespace {

using http_client::Body;
using http_client::BodyItem;
using http_client::BodyStream;
using http_client::Bytes;
using http_client::Form;
using http_client::Part;
using http_client::PartMetadata;
using http_client::PercentEncoding;
using http_client::SourcePtr;

constexpr std::string_view kDisposition = "Content-Disposition: form-data; ";

// A streamed value: the given chunks, then optionally an error, with an optional exact size. Every other
// item (the first, the third, ...) is also at hand without waiting, as a file's chunks are after a block
// read, so that a pull that tries ready_next() first meets both kinds of items.
class ChunkStream final : public BodyStream {
 public:
  ChunkStream(std::vector<std::string> chunks, SourcePtr error = nullptr,
              std::optional<std::uint64_t> exact = std::nullopt)
      : chunks_(chunks.begin(), chunks.end()), error_(std::move(error)), exact_(exact) {}

  boost::asio::awaitable<BodyItem> next() override { co_return take(); }
  std::optional<BodyItem> ready_next() override {
    if (pulled_ % 2 != 0) {
      ++pulled_;  // the next pull finds this one at hand
      return std::nullopt;
    }
    return take();
  }
  std::optional<std::uint64_t> exact_size() const override { return exact_; }

 private:
  BodyItem take() {
    ++pulled_;
    if (!chunks_.empty()) {
      std::string chunk = std::move(chunks_.front());
      chunks_.pop_front();
      return Bytes(std::move(chunk));
    }
    if (error_) {
      return boost::system::result<Bytes, SourcePtr>(boost::system::in_place_error,
                                                     std::exchange(error_, nullptr));
    }
    return std::nullopt;
  }

  std::deque<std::string> chunks_;
  SourcePtr error_;
  std::optional<std::uint64_t> exact_;
  std::size_t pulled_ = 0;
};

Body streamed(std::vector<std::string> chunks, SourcePtr error = nullptr,
              std::optional<std::uint64_t> exact = std::nullopt) {
  return Body::from_stream(std::make_unique<ChunkStream>(std::move(chunks), std::move(error), exact));
}

struct Drained {
  bool is_stream = false;
  std::vector<std::string> chunks;
  std::string bytes;
  SourcePtr error;
  int pulls_after_end = 0;  // items delivered by a pull after the end or an error
};

// How a stream is pulled: as the client does (an item at hand is taken without suspending), or by
// awaiting every item.
enum class Pull { ReadyFirst, AwaitOnly };

// Pulls a stream to its end.
Drained drain_stream(std::unique_ptr<BodyStream> stream, Pull pull = Pull::ReadyFirst) {
  Drained out;
  out.is_stream = true;
  boost::asio::io_context io;
  boost::asio::co_spawn(
      io,
      [&]() -> boost::asio::awaitable<void> {
        while (true) {
          std::optional<BodyItem> ready = pull == Pull::ReadyFirst ? stream->ready_next() : std::nullopt;
          BodyItem item;
          if (ready) {
            item = std::move(*ready);
          } else {
            item = co_await stream->next();
          }
          if (!item) {
            break;
          }
          if (!*item) {
            out.error = item->error();
            break;
          }
          out.chunks.emplace_back((**item).view());
          out.bytes += (**item).view();
        }
      },
      // Owned by this frame: io.run() returns once it ends, and a failure inside it fails the test.
      [](std::exception_ptr failure) {
        if (failure) {
          std::rethrow_exception(failure);
        }
      });
  io.run();
  return out;
}

Drained drain(Body body) {
  if (!body.is_stream()) {
    Drained out;
    out.bytes = std::string(body.bytes()->view());
    return out;
  }
  return drain_stream(body.take_stream());
}

Part file_part(Body value, std::string file_name, std::string_view mime) {
  auto part = Part(std::move(value)).file_name(std::move(file_name)).mime_str(mime);
  EXPECT_TRUE(part.has_value());
  return std::move(*part);
}

PartMetadata metadata(std::optional<std::string> file_name, std::optional<std::string> mime) {
  PartMetadata m;
  m.file_name = std::move(file_name);
  m.mime = std::move(mime);
  return m;
}

std::string text_part_wire(const std::string& boundary, std::string_view name_attr, std::string_view value) {
  return "--" + boundary + "\r\n" + std::string(kDisposition) + std::string(name_attr) + "\r\n\r\n" +
         std::string(value) + "\r\n";
}

// ---------------------------------------------------------------------------------------------------------
// Header blocks

struct HeaderCase {
  std::string name;
  std::optional<std::string> file_name;
  std::optional<std::string> mime;
  std::string expected;
};

TEST(EncodeHeaders, NamesFileNamesAndTypes) {
  const std::vector<HeaderCase> cases = {
      {"key", {}, {}, "name=\"key\""},
      {"file", "a.txt", "text/plain", "name=\"file\"; filename=\"a.txt\"\r\nContent-Type: text/plain"},
      {"x-amz-security-token", {}, {}, "name=\"x-amz-security-token\""},
      {"AWSAccessKeyId", {}, {}, "name=\"AWSAccessKeyId\""},
      {"a b", {}, {}, "name*=utf-8''a%20b"},
      {"a/b", {}, {}, "name*=utf-8''a%2Fb"},
      {"\xC3\xA9", {}, {}, "name*=utf-8''%C3%A9"},
      // Every byte of the escaped set, and the bytes just beside it that stay.
      {"\"#%<>?`{}", {}, {}, "name*=utf-8''%22%23%25%3C%3E%3F%60%7B%7D"},
      {std::string("\x00\x1f\x7f", 3), {}, {}, "name*=utf-8''%00%1F%7F"},
      {"!$&'()*+,;=:@[]^|~.", {}, {}, "name=\"!$&'()*+,;=:@[]^|~.\""},
      // Once one byte is escaped the whole name is written in the encoded form.
      {"key one", {}, {}, "name*=utf-8''key%20one"},
      {"", {}, {}, "name=\"\""},
      // File names: backslash, quote, CR and LF get a backslash; nothing is percent-encoded.
      {"file", "a\"b.txt", {}, "name=\"file\"; filename=\"a\\\"b.txt\""},
      {"file", "my file.txt", {}, "name=\"file\"; filename=\"my file.txt\""},
      {"file", "caf\xC3\xA9.txt", {}, "name=\"file\"; filename=\"caf\xC3\xA9.txt\""},
      {"file", "a\\b\r\nc", {}, "name=\"file\"; filename=\"a\\\\b\\\r\\\nc\""},
      {"file", "\\\"", {}, "name=\"file\"; filename=\"\\\\\\\"\""},
      {"file", "", {}, "name=\"file\"; filename=\"\""},
      {"f", {}, "image/png", "name=\"f\"\r\nContent-Type: image/png"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(
        http_client::encode_headers(PercentEncoding::PathSegment, c.name, metadata(c.file_name, c.mime)),
        std::string(kDisposition) + c.expected)
        << "name " << c.name;
  }
}

TEST(EncodeHeaders, LengthsOfTheUploadParts) {
  EXPECT_EQ(http_client::encode_headers(PercentEncoding::PathSegment, "key", {}).size(), 42u);
  EXPECT_EQ(http_client::encode_headers(PercentEncoding::PathSegment, "file", metadata("a.txt", "text/plain"))
                .size(),
            87u);
}

TEST(EncodeHeaders, ExtraHeadersFollowInMapOrder) {
  PartMetadata m = metadata("a.bin", "application/octet-stream");
  m.headers.append("x-one", "1");
  m.headers.append("x-two", "2");
  EXPECT_EQ(
      http_client::encode_headers(PercentEncoding::PathSegment, "f", m),
      std::string(kDisposition) +
          "name=\"f\"; filename=\"a.bin\"\r\nContent-Type: application/octet-stream\r\nx-one: 1\r\nx-two: 2");
}

// ---------------------------------------------------------------------------------------------------------
// Lengths and bodies

TEST(FormLength, TheUploadExampleWithAStreamedFile) {
  Form form;
  const std::string b = form.boundary();
  form.text("key", "uploads/a.txt");
  form.part("file", file_part(streamed({"he", "llo"}), "a.txt", "text/plain"));

  EXPECT_EQ(form.compute_length(), std::nullopt);
  EXPECT_EQ(form.compute_length_ex(), 369u);  // (67 + 42 + 13 + 10) + (67 + 87 + 10) + (67 + 6)
  const Drained d = drain(std::move(form).stream());
  EXPECT_EQ(d.error, nullptr);
  EXPECT_EQ(d.bytes.size(), 374u);
  EXPECT_EQ(d.bytes, text_part_wire(b, "name=\"key\"", "uploads/a.txt") + "--" + b + "\r\n" +
                         std::string(kDisposition) +
                         "name=\"file\"; filename=\"a.txt\"\r\nContent-Type: text/plain\r\n\r\nhello\r\n--" +
                         b + "--\r\n");
}

TEST(FormLength, TheUploadExampleWithWholeBytes) {
  Form key_only;
  key_only.text("key", "uploads/a.txt");
  EXPECT_EQ(key_only.compute_length(), 132u + 73u);

  Form file_only;
  file_only.part("file", file_part(Body(std::string("hello")), "a.txt", "text/plain"));
  EXPECT_EQ(file_only.compute_length(), 169u + 73u);
  EXPECT_EQ(file_only.compute_length_ex(), 169u + 73u);
  EXPECT_EQ(drain(std::move(file_only).stream()).bytes.size(), 169u + 73u);
}

// `unsized_bytes`: the value bytes of the parts without a value length; `exact`: whether every part has one.
struct LengthCase {
  std::string label;
  std::function<void(Form&)> build;
  std::uint64_t unsized_bytes;
  bool exact;
};

TEST(FormLength, StreamedBytesEqualTheComputedLength) {
  const std::vector<LengthCase> cases = {
      {"empty form", [](Form&) {}, 0, true},
      {"empty text value", [](Form& f) { f.text("key", ""); }, 0, true},
      {"repeated names", [](Form& f) { f.text("key", "a").text("key", "bb"); }, 0, true},
      {"encoded names", [](Form& f) { f.text("a b", "1").text("\xC3\xA9", "2").text("a/b", "3"); }, 0, true},
      {"escaped file name",
       [](Form& f) { f.part("file", file_part(Body(std::string("x")), "a\"b\\c\r\n.txt", "text/plain")); }, 0,
       true},
      {"all five fields and a streamed file",
       [](Form& f) {
         f.text("key", "k").text("AWSAccessKeyId", "id").text("x-amz-security-token", "t");
         f.text("policy", "eyJ9").text("signature", "c2ln");
         f.part("file", file_part(streamed({std::string(4096, 'a'), std::string(100, 'b')}), "a.bin",
                                  "application/octet-stream"));
       },
       4196, false},
      {"stream with an exact size",
       [](Form& f) {
         f.part("s", Part(streamed({"abc", "de"}, nullptr, 5)));
       },
       0, true},
      {"declared length", [](Form& f) { f.part("d", Part(streamed({"abcd"}), 4)); }, 0, true},
      {"empty stream", [](Form& f) { f.part("file", file_part(streamed({}), "e.txt", "text/plain")); }, 0,
       false},
      {"parameters in the type",
       [](Form& f) {
         f.part("p", file_part(Body(std::string("{}")), "p.json", "application/json; charset=utf-8"));
       },
       0, true},
  };
  for (const auto& c : cases) {
    Form form;
    c.build(form);
    const auto exact = form.compute_length();
    const std::uint64_t ex = form.compute_length_ex();
    const Drained d = drain(std::move(form).stream());
    EXPECT_EQ(d.error, nullptr) << c.label;
    EXPECT_EQ(d.bytes.size(), ex + c.unsized_bytes) << c.label;
    if (c.exact) {
      ASSERT_TRUE(exact.has_value()) << c.label;
      EXPECT_EQ(d.bytes.size(), *exact) << c.label;
    } else {
      EXPECT_FALSE(exact.has_value()) << c.label;
    }
  }
}

TEST(Form, EmptyFormHasLengthZeroAndAnEmptyWholeBody) {
  Form form;
  EXPECT_EQ(form.compute_length(), 0u);
  EXPECT_EQ(form.compute_length_ex(), 0u);
  Body body = std::move(form).stream();
  ASSERT_FALSE(body.is_stream());
  EXPECT_TRUE(body.bytes()->empty());
}

TEST(Form, EmptyValueStillSendsItsFraming) {
  Form form;
  const std::string b = form.boundary();
  form.text("key", "");
  const std::size_t h = 42;
  EXPECT_EQ(form.compute_length(), (67 + h + 10) + (67 + 6));
  EXPECT_EQ(drain(std::move(form).stream()).bytes,
            text_part_wire(b, "name=\"key\"", "") + "--" + b + "--\r\n");
}

TEST(Form, RepeatedNamesAreSentInTheOrderAdded) {
  Form form;
  const std::string b = form.boundary();
  form.text("key", "first").text("other", "x").text("key", "second");
  EXPECT_EQ(drain(std::move(form).stream()).bytes,
            text_part_wire(b, "name=\"key\"", "first") + text_part_wire(b, "name=\"other\"", "x") +
                text_part_wire(b, "name=\"key\"", "second") + "--" + b + "--\r\n");
}

TEST(Form, PartStreamChunks) {
  Form form;
  const std::string b = form.boundary();
  const Drained text = drain_stream(form.part_stream("key", Part::text("v")));
  EXPECT_EQ(text.chunks,
            (std::vector<std::string>{"--" + b + "\r\n", std::string(kDisposition) + "name=\"key\"\r\n\r\n",
                                      "v", "\r\n"}));
  const Drained empty = drain_stream(form.part_stream("key", Part::text("")));
  EXPECT_EQ(empty.chunks,
            (std::vector<std::string>{"--" + b + "\r\n", std::string(kDisposition) + "name=\"key\"\r\n\r\n",
                                      "\r\n"}));
  const Drained stream = drain_stream(form.part_stream("s", Part(streamed({"a", "b"}))));
  EXPECT_EQ(stream.chunks,
            (std::vector<std::string>{"--" + b + "\r\n", std::string(kDisposition) + "name=\"s\"\r\n\r\n",
                                      "a", "b", "\r\n"}));
}

TEST(Form, ItemsAtHandAndAwaitedItemsMakeTheSameBody) {
  const auto make = [](SourcePtr error) {
    Form form;
    form.text("key", "k");
    form.part("file", Part(streamed({"ab", "cd", "ef", "g"}, std::move(error))));
    form.part("empty", Part(streamed({})));
    form.text("last", "z");
    return form;
  };
  for (const bool failing : {false, true}) {
    Form first = make(failing ? http_client::text_error("disk gone") : nullptr);
    Form second = make(failing ? http_client::text_error("disk gone") : nullptr);
    const std::string b1 = first.boundary();
    const std::string b2 = second.boundary();
    const Drained ready = drain_stream(std::move(first).stream().take_stream(), Pull::ReadyFirst);
    const Drained awaited = drain_stream(std::move(second).stream().take_stream(), Pull::AwaitOnly);
    std::vector<std::string> ready_chunks = ready.chunks;
    for (std::string& chunk : ready_chunks) {
      for (std::size_t at = chunk.find(b1); at != std::string::npos; at = chunk.find(b1, at)) {
        chunk.replace(at, b1.size(), b2);
      }
    }
    EXPECT_EQ(ready_chunks, awaited.chunks) << failing;
    EXPECT_EQ(ready.error != nullptr, failing);
    EXPECT_EQ(awaited.error != nullptr, failing);
    const std::string file_part =
        "--" + b2 + "\r\n" + std::string(kDisposition) + "name=\"file\"\r\n\r\nabcdefg";
    const std::string expected = failing
                                     ? text_part_wire(b2, "name=\"key\"", "k") + file_part
                                     : text_part_wire(b2, "name=\"key\"", "k") + file_part + "\r\n" +
                                           text_part_wire(b2, "name=\"empty\"", "") +
                                           text_part_wire(b2, "name=\"last\"", "z") + "--" + b2 + "--\r\n";
    EXPECT_EQ(awaited.bytes, expected) << failing;
  }
}

TEST(Form, AStreamErrorEndsTheBodyAsABodyError) {
  Form form;
  const std::string b = form.boundary();
  form.text("key", "k");
  form.part("file", Part(streamed({"ab"}, http_client::text_error("disk gone"))));
  form.text("after", "never sent");
  const Drained d = drain(std::move(form).stream());
  ASSERT_NE(d.error, nullptr);
  const auto error = http_client::Error::from_source(d.error);
  ASSERT_TRUE(error.has_value());
  EXPECT_EQ(error->kind(), http_client::Kind::Body);
  EXPECT_EQ(error->to_string(), "request or response body error");
  ASSERT_NE(error->source(), nullptr);
  EXPECT_EQ(error->source()->display(), "disk gone");
  EXPECT_EQ(d.bytes, text_part_wire(b, "name=\"key\"", "k") + "--" + b + "\r\n" + std::string(kDisposition) +
                         "name=\"file\"\r\n\r\nab");
}

// ---------------------------------------------------------------------------------------------------------
// Boundaries and the generator

TEST(Boundary, ShapeAndSuccessiveFormsDiffer) {
  const std::regex shape("[0-9a-f]{16}-[0-9a-f]{16}-[0-9a-f]{16}-[0-9a-f]{16}");
  Form first;
  Form second;
  EXPECT_TRUE(std::regex_match(first.boundary(), shape)) << first.boundary();
  EXPECT_TRUE(std::regex_match(second.boundary(), shape)) << second.boundary();
  EXPECT_NE(first.boundary(), second.boundary());
}

// ---------------------------------------------------------------------------------------------------------
// Media types

TEST(MimeStr, AcceptsMediaTypes) {
  for (const std::string_view text :
       {"text/plain", "application/octet-stream", "text/plain; charset=utf-8", "text/plain;charset=utf-8",
        "multipart/form-data; boundary=\"a b\\\"c\"", "audio/AMR", "application/vnd.api+json", "text/plain;",
        "a/b; x=1 ; y=2"}) {
    auto part = Part::text("v").mime_str(text);
    ASSERT_TRUE(part.has_value()) << text;
    EXPECT_EQ(part->metadata().mime, std::string(text));
  }
}

TEST(MimeStr, RejectsOtherTextsWithABuilderError) {
  for (const std::string_view text :
       {"", "text", "text/", "/plain", "text plain", "text/plain ", " text/plain", "text /plain",
        "te\"xt/plain", "text/plain; charset", "text/plain; charset=", "text/plain; =x",
        "text/plain; a=\"open", "text/plain, text/html", "text/plain\r\nX: y"}) {
    auto part = Part::text("v").mime_str(text);
    ASSERT_FALSE(part.has_value()) << text;
    const http_client::Error& e = part.error();
    EXPECT_EQ(e.kind(), http_client::Kind::Builder) << text;
    EXPECT_EQ(e.to_string(), "builder error") << text;
    EXPECT_EQ(e.url(), nullptr);
    ASSERT_NE(e.source(), nullptr);
    EXPECT_FALSE(e.source()->display().empty());
  }
}

TEST(MimeTable, CommonExtensionsAndTheFallback) {
  EXPECT_EQ(http_client::mime::type_for_extension("png"), "image/png");
  EXPECT_EQ(http_client::mime::type_for_extension("PNG"), "image/png");
  EXPECT_EQ(http_client::mime::type_for_extension("txt"), "text/plain");
  EXPECT_EQ(http_client::mime::type_for_extension("pdf"), "application/pdf");
  EXPECT_EQ(http_client::mime::type_for_extension("no-such-extension"), std::nullopt);
  EXPECT_EQ(http_client::mime::type_for_extension(""), std::nullopt);
  EXPECT_EQ(http_client::mime::type_for_extension_or_default("no-such-extension"),
            "application/octet-stream");
  EXPECT_EQ(http_client::mime::type_for_extension_or_default("json"), "application/json");
}

// Every extension of the list the table was made from gives the first type listed for it (ignoring case),
// and every such type is one that Part::mime_str accepts.
TEST(MimeTable, MatchesTheListItWasGeneratedFrom) {
  std::ifstream in(TESSAMOOR_MIME_TYPES_FILE);
  ASSERT_TRUE(in) << TESSAMOOR_MIME_TYPES_FILE;
  std::map<std::string, std::string> first;
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    std::istringstream words(line);
    std::string type;
    std::string ext;
    words >> type;
    while (words >> ext) {
      for (char& c : ext) {
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      }
      first.emplace(ext, type);
    }
  }
  ASSERT_GT(first.size(), 1000u);
  for (const auto& [ext, type] : first) {
    if (ext == "%") {
      continue;  // not an extension a file name can end in before a "."-free tail; not in the table
    }
    EXPECT_EQ(http_client::mime::type_for_extension(ext), type) << ext;
    EXPECT_TRUE(http_client::mime::parse(type).has_value()) << type;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Attaching a form to a request

http_client::RequestBuilder post_builder() {
  http_client::Request request;
  request.method = "POST";
  request.url = url::Url::parse("http://upload.test/bucket").value();
  request.body = Body(std::string("an earlier body"));
  return http_client::RequestBuilder(nullptr, std::move(request));
}

TEST(Multipart, AddsTypeAndLengthAndReplacesTheBody) {
  auto builder = post_builder();
  builder.header("Content-Type", "text/plain");
  Form form;
  const std::string b = form.boundary();
  form.text("key", "v");
  const auto length = form.compute_length();
  http_client::multipart(builder, std::move(form));
  ASSERT_NE(builder.request(), nullptr);
  const auto& headers = builder.request()->headers;
  EXPECT_EQ(headers.get_all("content-type"),
            (std::vector<std::string_view>{"text/plain", "multipart/form-data; boundary=" + b}));
  EXPECT_EQ(headers.get_all("content-length"), (std::vector<std::string_view>{std::to_string(*length)}));
  ASSERT_TRUE(builder.request()->body.has_value());
  const Drained d = drain(std::move(*builder.request()->body));
  EXPECT_EQ(d.bytes, text_part_wire(b, "name=\"key\"", "v") + "--" + b + "--\r\n");
}

TEST(Multipart, NoLengthWhenAPartHasNone) {
  auto builder = post_builder();
  builder.header("Content-Length", std::uint64_t{400});
  Form form;
  form.part("file", Part(streamed({"abc"})));
  http_client::multipart(builder, std::move(form));
  ASSERT_NE(builder.request(), nullptr);
  EXPECT_EQ(builder.request()->headers.get_all("content-length"), (std::vector<std::string_view>{"400"}));
  EXPECT_TRUE(builder.request()->body->is_stream());
}

TEST(Multipart, EmptyFormDeclaresZero) {
  auto builder = post_builder();
  http_client::multipart(builder, Form());
  ASSERT_NE(builder.request(), nullptr);
  EXPECT_EQ(builder.request()->headers.get_all("content-length"), (std::vector<std::string_view>{"0"}));
  ASSERT_FALSE(builder.request()->body->is_stream());
  EXPECT_TRUE(builder.request()->body->bytes()->empty());
}

TEST(Multipart, ALatchedErrorIsKept) {
  auto builder = post_builder();
  builder.header("bad name", "x");
  ASSERT_TRUE(builder.error().has_value());
  const std::string before = builder.error()->to_string();
  Form form;
  form.text("key", "v");
  http_client::multipart(builder, std::move(form));
  EXPECT_EQ(builder.request(), nullptr);
  ASSERT_TRUE(builder.error().has_value());
  EXPECT_EQ(builder.error()->kind(), http_client::Kind::Builder);
  EXPECT_EQ(builder.error()->to_string(), before);
}

}  // namespace
