/*
 * Gates downloads on the parsed host alone, matching it against a fixed list and refusing by
 * default.
 */
#include "src/file/allow_list.hpp"

#include "lib/url/url.hpp"
#include "tessamoor/settings.hpp"

namespace portwick::file {

bool is_allowed_domain(std::string_view url) {
  const auto parsed = url::Url::parse(url);
  if (!parsed.has_value()) {
    return false;
  }
  // The hosts of other schemes are opaque names, compared as written.
  const url::HostKind kind = parsed->host_kind();
  if (kind != url::HostKind::Domain && kind != url::HostKind::Opaque) {
    return false;
  }
  const std::string_view host = parsed->host();
  for (const std::string_view domain : tessamoor::settings::allowed_domains) {
    if (host == domain) {
      return true;
    }
    // The strict size test keeps the index below from wrapping under zero; with "example.com"
    // listed, "a.example.com" has a dot before the suffix and passes, "badexample.com" does not.
    if (host.size() > domain.size() && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace portwick::file
