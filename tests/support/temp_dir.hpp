// A scratch folder for one test: a fresh directory under the system's temporary folder, removed with all it
// holds when the object goes.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <string_view>

namespace test_support {

class TempDir {
 public:
  // The directory's name starts with `prefix`; a directory that cannot be made fails the test.
  explicit TempDir(std::string_view prefix = "tessamoor-test");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string string() const { return path_.string(); }
  std::filesystem::path operator/(std::string_view name) const { return path_ / name; }

  // The names in `dir` (hidden ones included); without an argument, in this directory.
  std::set<std::string> names(const std::filesystem::path& dir) const;
  std::set<std::string> names() const { return names(path_); }

 private:
  std::filesystem::path path_;
};

}  // namespace test_support
