// An ordered header map: names compared ASCII case-insensitively and stored in lower case (as written on
// the wire), several values per name, each value with a sensitive mark (credentials).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace http_client {

struct HeaderEntry {
  std::string name;  // lower case
  std::string value;
  bool sensitive = false;
};

class HeaderMap {
 public:
  // Appends a value; values already under the name stay. The caller checks name and value syntax.
  void append(std::string_view name, std::string value, bool sensitive = false);
  // Replaces every value of the name with this one (in the place of the first, else at the end).
  void insert(std::string_view name, std::string value, bool sensitive = false);
  // Removes every value of the name; answers whether any was there.
  bool remove(std::string_view name);

  bool contains(std::string_view name) const noexcept;
  // The first value of the name, or null.
  const std::string* get(std::string_view name) const noexcept;
  // Every value of the name, in order.
  std::vector<std::string_view> get_all(std::string_view name) const;

  const std::vector<HeaderEntry>& entries() const noexcept { return entries_; }
  std::size_t size() const noexcept { return entries_.size(); }
  bool empty() const noexcept { return entries_.empty(); }

 private:
  std::vector<HeaderEntry> entries_;
};

}  // namespace http_client
