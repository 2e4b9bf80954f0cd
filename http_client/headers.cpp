/*
 * Keeps all headers in one vector in the order they were added and finds them by linear search,
 * ignoring ASCII case. append() stores the name in lower case, insert() falls back on it when the
 * name is new, and contains() asks get().
 */
#include "http_client/headers.hpp"

#include <algorithm>

#include "lib/text/ascii.hpp"

namespace http_client {

void HeaderMap::append(std::string_view name, std::string value, bool sensitive) {
  entries_.push_back(HeaderEntry{text::to_ascii_lower(name), std::move(value), sensitive});
}

void HeaderMap::insert(std::string_view name, std::string value, bool sensitive) {
  auto first = std::find_if(entries_.begin(), entries_.end(),
                            [&](const HeaderEntry& e) { return text::iequals(e.name, name); });
  if (first == entries_.end()) {
    append(name, std::move(value), sensitive);
    return;
  }
  // The first entry is overwritten in place and keeps its position; the erase starts behind it.
  // From a:1, b:2, a:3, insert("a", "9") leaves a:9, b:2.
  first->value = std::move(value);
  first->sensitive = sensitive;
  entries_.erase(std::remove_if(std::next(first), entries_.end(),
                                [&](const HeaderEntry& e) { return text::iequals(e.name, name); }),
                 entries_.end());
}

bool HeaderMap::remove(std::string_view name) {
  const auto before = entries_.size();
  entries_.erase(std::remove_if(entries_.begin(), entries_.end(),
                                [&](const HeaderEntry& e) { return text::iequals(e.name, name); }),
                 entries_.end());
  return entries_.size() != before;
}

bool HeaderMap::contains(std::string_view name) const noexcept {
  return get(name) != nullptr;
}

const std::string* HeaderMap::get(std::string_view name) const noexcept {
  for (const auto& e : entries_) {
    if (text::iequals(e.name, name)) {
      return &e.value;
    }
  }
  return nullptr;
}

// The views point into the stored values, so they must not be used after the map changes or is
// gone.
std::vector<std::string_view> HeaderMap::get_all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& e : entries_) {
    if (text::iequals(e.name, name)) {
      out.push_back(e.value);
    }
  }
  return out;
}

}  // namespace http_client
