// Fuzz target for the URL parser. The data is "input" or "input\0base" (split at the first NUL byte).
//
// For every URL that parses (the base and the result):
// - its serialization parses, with no base, to the same serialization and the same components;
// - the accessors put back together give the serialization, byte for byte;
// - the serialization is printable ASCII;
// - the edited copies (without credentials, without fragment, with new credentials) read back the same way.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/url/url.hpp"

namespace {

[[noreturn]] void fail(const char* what, const url::Url& u) {
  std::fprintf(stderr, "url_fuzz: %s\n  href: %s\n", what, u.href().c_str());
  std::abort();
}

std::string assemble(const url::Url& u) {
  std::string text(u.scheme());
  text += ':';
  if (u.has_authority()) {
    text += "//";
    if (u.has_credentials()) {
      text += u.username();
      if (!u.password().empty()) {
        text += ':';
        text += u.password();
      }
      text += '@';
    }
    text += u.host();
    if (u.port()) {
      text += ':';
      text += std::to_string(*u.port());
    }
  } else if (!u.has_opaque_path() && u.path().substr(0, 2) == "//") {
    text += "/.";
  }
  text += u.path();
  if (const auto q = u.query()) {
    text += '?';
    text += *q;
  }
  if (const auto f = u.fragment()) {
    text += '#';
    text += *f;
  }
  return text;
}

// Checks one URL and its serialization's reparse.
void check(const url::Url& u) {
  for (const char c : u.href()) {
    if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E) {
      fail("serialization is not printable ASCII", u);
    }
  }
  if (assemble(u) != u.href()) {
    fail("accessors do not add up to the serialization", u);
  }
  const auto again = url::Url::parse(u.href());
  if (!again) {
    fail("serialization does not parse", u);
  }
  if (again->href() != u.href()) {
    fail("serialization is not stable", u);
  }
  if (again->host_kind() != u.host_kind() || again->port() != u.port() || again->path() != u.path() ||
      again->query() != u.query() || again->fragment() != u.fragment() || again->username() != u.username() ||
      again->password() != u.password() || again->has_opaque_path() != u.has_opaque_path()) {
    fail("reparse gives other components", u);
  }
  const auto joined = u.join(u.href());
  if (!joined || joined->href() != u.href()) {
    fail("joining an absolute URL changes it", u);
  }
}

void check_edit(const url::Url& edited) {
  if (assemble(edited) != edited.href()) {
    fail("edited URL: accessors do not add up", edited);
  }
  const auto again = url::Url::parse(edited.href());
  if (!again || again->href() != edited.href()) {
    fail("edited URL does not read back", edited);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto nul = all.find('\0');
  const std::string_view input = all.substr(0, nul);

  std::optional<url::Url> base;
  if (nul != std::string_view::npos) {
    auto parsed = url::Url::parse(all.substr(nul + 1));
    if (parsed) {
      check(*parsed);
      base = std::move(*parsed);
    }
  }
  const auto parsed = url::Url::parse(input, base ? &*base : nullptr);
  if (!parsed) {
    return 0;
  }
  const url::Url& u = *parsed;
  check(u);
  check_edit(u.without_credentials());
  check_edit(u.without_fragment());
  url::Url with_credentials = u;
  with_credentials.set_credentials("us er", "p@ss:");
  check_edit(with_credentials);
  url::Url with_fragment = u;
  with_fragment.set_fragment(input.substr(0, 8));
  check_edit(with_fragment);
  return 0;
}
