// Where downloads may come from: the maker's own web domains (tessamoor::settings::allowed_domains).
#pragma once

#include <string_view>

namespace portwick::file {

// Whether `url`, parsed as an absolute URL, has a domain host that is one of the allowed domains or a
// subdomain of one at any depth (the host ends with "." and the domain). Compares the host as the URL parser
// normalises it, byte for byte. False for anything that does not parse, for an IP address host, and for an
// absent or empty host. Scheme, credentials, port, path, query and fragment play no part.
bool is_allowed_domain(std::string_view url);

}  // namespace portwick::file
