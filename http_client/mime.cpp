#include "http_client/mime.hpp"

#include <algorithm>
#include <cstddef>

#include "lib/text/ascii.hpp"

namespace http_client::mime {

namespace {

struct Entry {
  std::string_view extension;
  std::string_view type;
};

// In the order of the mime.types file.
constexpr Entry kEntries[] = {
#include "mime_table.inc"
};

struct Indexed {
  std::string key;  // lower case
  std::string_view type;
};

// The entries sorted by lower-case extension, keeping for each extension only the first entry of the file.
const std::vector<Indexed>& sorted_index() {
  static const std::vector<Indexed> index = [] {
    std::vector<Indexed> v;
    v.reserve(std::size(kEntries));
    for (const Entry& e : kEntries) {
      v.push_back({text::to_ascii_lower(e.extension), e.type});
    }
    // Stable, so that among equal keys the file's first entry stays first and unique() keeps it.
    std::stable_sort(v.begin(), v.end(), [](const Indexed& a, const Indexed& b) { return a.key < b.key; });
    v.erase(
        std::unique(v.begin(), v.end(), [](const Indexed& a, const Indexed& b) { return a.key == b.key; }),
        v.end());
    return v;
  }();
  return index;
}

// Characters allowed inside a quoted string besides the quoted pair: tab, space, visible characters other
// than the double quote and the backslash, and bytes of 0x80 and above.
bool is_qdtext(char c) noexcept {
  const auto b = static_cast<unsigned char>(c);
  return c == '\t' || c == ' ' || b == 0x21 || (b >= 0x23 && b <= 0x5b) || (b >= 0x5d && b <= 0x7e) ||
         b >= 0x80;
}

bool is_quoted_pair_char(char c) noexcept {
  const auto b = static_cast<unsigned char>(c);
  return c == '\t' || c == ' ' || (b >= 0x21 && b <= 0x7e) || b >= 0x80;
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const noexcept { return pos_ == text_.size(); }
  char peek() const noexcept { return text_[pos_]; }
  void advance() noexcept { ++pos_; }

  std::string_view token() {
    const std::size_t begin = pos_;
    while (!at_end() && text::is_tchar(peek())) {
      ++pos_;
    }
    return text_.substr(begin, pos_ - begin);
  }

  // Skips spaces and tabs; answers whether any were there.
  bool skip_ows() {
    const std::size_t begin = pos_;
    while (!at_end() && text::is_ows(peek())) {
      ++pos_;
    }
    return pos_ != begin;
  }

  // A quoted string starting at the opening quote, returned with its quotes; none when unterminated or
  // holding a character that a quoted string cannot hold.
  std::optional<std::string_view> quoted_string() {
    const std::size_t begin = pos_;
    ++pos_;
    while (!at_end()) {
      const char c = peek();
      if (c == '"') {
        ++pos_;
        return text_.substr(begin, pos_ - begin);
      }
      if (c == '\\') {
        ++pos_;
        if (at_end() || !is_quoted_pair_char(peek())) {
          return std::nullopt;
        }
        ++pos_;
        continue;
      }
      if (!is_qdtext(c)) {
        return std::nullopt;
      }
      ++pos_;
    }
    return std::nullopt;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string_view> type_for_extension(std::string_view extension) {
  const std::string key = text::to_ascii_lower(extension);
  const auto& index = sorted_index();
  const auto it = std::lower_bound(index.begin(), index.end(), key,
                                   [](const Indexed& e, const std::string& k) { return e.key < k; });
  if (it == index.end() || it->key != key) {
    return std::nullopt;
  }
  return it->type;
}

std::string_view type_for_extension_or_default(std::string_view extension) {
  return type_for_extension(extension).value_or(kOctetStream);
}

boost::system::result<MediaType, MediaTypeError> parse(std::string_view text) {
  MediaType m;
  m.text = std::string(text);
  Scanner s(text);
  const std::string_view type = s.token();
  if (type.empty()) {
    return MediaTypeError{"a media type must start with a type name"};
  }
  if (s.at_end() || s.peek() != '/') {
    return MediaTypeError{"a media type needs \"/\" after its type"};
  }
  s.advance();
  const std::string_view subtype = s.token();
  if (subtype.empty()) {
    return MediaTypeError{"a media type needs a subtype after \"/\""};
  }
  m.type = std::string(type);
  m.subtype = std::string(subtype);
  while (!s.at_end()) {
    s.skip_ows();
    if (s.at_end()) {
      return MediaTypeError{"a media type must not end in white space"};
    }
    if (s.peek() != ';') {
      return MediaTypeError{"unexpected character in a media type; parameters start with \";\""};
    }
    s.advance();
    if (s.skip_ows() && s.at_end()) {
      return MediaTypeError{"a media type must not end in white space"};
    }
    // An empty parameter ("text/plain;") is allowed.
    if (s.at_end() || s.peek() == ';') {
      continue;
    }
    const std::string_view name = s.token();
    if (name.empty()) {
      return MediaTypeError{"a media type parameter needs a name"};
    }
    if (s.at_end() || s.peek() != '=') {
      return MediaTypeError{"a media type parameter needs \"=\" after its name"};
    }
    s.advance();
    std::string_view value;
    if (!s.at_end() && s.peek() == '"') {
      const auto quoted = s.quoted_string();
      if (!quoted) {
        return MediaTypeError{
            "a quoted media type parameter value is not closed or holds an invalid character"};
      }
      value = *quoted;
    } else {
      value = s.token();
      if (value.empty()) {
        return MediaTypeError{"a media type parameter needs a value"};
      }
    }
    m.parameters.emplace_back(std::string(name), std::string(value));
  }
  return m;
}

}  // namespace http_client::mime
