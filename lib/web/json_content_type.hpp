// Whether a request's content type names JSON, as the JSON body extractor requires it.
#pragma once

#include <string_view>

namespace web {

// Whether a "content-type" value names JSON: "application/json" or "application/<name>+json", type and
// subtype compared without regard to letter case, followed by any well-formed parameters.
bool is_json_content_type(std::string_view value);

}  // namespace web
