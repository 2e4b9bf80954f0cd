/*
 * Prepares URLs for logging by replacing the values of query parameters whose names suggest a
 * credential. loggable parses the text first and falls back to the raw text when that fails, so
 * both paths end in hide_query_secrets. That function works on plain text and leaves parameter
 * order, names and fragment as they were. Names are normalised only for the comparison.
 */
#include "lib/url/redact.hpp"

#include <algorithm>

#include "lib/text/ascii.hpp"
#include "lib/url/url.hpp"

namespace url {

namespace {

// The parameter name as it is compared: percent-decoded, "+" as a space, ASCII lower-cased, without the
// separators that spell the same name in different ways.
std::string comparable_name(std::string_view name) {
  std::string out;
  for (std::size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    // A "%" without two hex digits after it is kept as an ordinary character.
    if (c == '%' && i + 2 < name.size() && text::hex_value(name[i + 1]) >= 0 &&
        text::hex_value(name[i + 2]) >= 0) {
      c = static_cast<char>(text::hex_value(name[i + 1]) * 16 + text::hex_value(name[i + 2]));
      i += 2;
    } else if (c == '+') {
      c = ' ';
    }
    // Tested after decoding, so an encoded separator is dropped too: "X%2DApi_Key" becomes
    // "xapikey".
    if (c == '-' || c == '_' || c == '.' || c == ' ') {
      continue;
    }
    out.push_back(text::to_ascii_lower(c));
  }
  return out;
}

bool marks_credential(std::string_view name) {
  const std::string n = comparable_name(name);
  for (const std::string_view part :
       {"signature", "token", "secret", "passw", "credential", "apikey", "accesskey", "authorization"}) {
    if (n.find(part) != std::string::npos) {
      return true;
    }
  }
  // These short words count only at the end of a name, since they also begin unrelated ones:
  // "author" and "keyword" do not match, "sortkey" does.
  for (const std::string_view suffix : {"key", "sig", "auth", "pwd"}) {
    if (std::string_view(n).ends_with(suffix)) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::string hide_query_secrets(std::string_view text) {
  // A "?" in the fragment starts no query.
  const std::size_t fragment = std::min(text.find('#'), text.size());
  const std::size_t question = text.substr(0, fragment).find('?');
  if (question == std::string_view::npos) {
    return std::string(text);
  }
  const std::size_t query_end = fragment;
  std::string out(text.substr(0, question + 1));
  std::size_t at = question + 1;
  while (true) {
    // Capped at the fragment, so an "&" behind the "#" does not split a pair.
    const std::size_t amp = std::min(text.find('&', at), query_end);
    const std::string_view pair = text.substr(at, amp - at);
    const std::size_t equals = pair.find('=');
    // The first "=" ends the name, so a value holding further "=" is replaced whole. A pair with
    // no "=" or an empty value is copied unchanged.
    if (equals != std::string_view::npos && equals + 1 < pair.size() &&
        marks_credential(pair.substr(0, equals))) {
      out.append(pair.substr(0, equals + 1));
      // "/a?token=x&b=1#c" becomes "/a?token=REDACTED&b=1#c".
      out.append("REDACTED");
    } else {
      out.append(pair);
    }
    if (amp >= query_end) {
      break;
    }
    out.push_back('&');
    at = amp + 1;
  }
  out.append(text.substr(query_end));
  return out;
}

std::string loggable(std::string_view text) {
  auto parsed = Url::parse(text);
  if (!parsed) {
    return hide_query_secrets(text);
  }
  return hide_query_secrets(parsed->without_credentials().href());
}

}  // namespace url
