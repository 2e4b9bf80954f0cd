// The hash of the maps keyed by a transfer identifier: transparent, so that a look-up by std::string_view
// makes no string.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

namespace portwick::model {

struct StringHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view key) const noexcept { return std::hash<std::string_view>{}(key); }
};

}  // namespace portwick::model
