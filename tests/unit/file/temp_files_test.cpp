// The process-wide set of temporary files: removal on a stop, and what a download can still do after it.
// The stop is one-way for the whole process, so one test walks through the states in order.
#include "src/file/temp_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/support/temp_dir.hpp"

namespace portwick::file {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(TempFiles, StopRemovesWhatIsRegisteredAndRefusesLaterRenames) {
  const test_support::TempDir scratch("temp-files-test");
  const fs::path& dir = scratch.path();
  const int folder = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);

  // Before a stop: a renamed file replaces its destination, a removed one is gone, neither stays registered.
  write(dir / "done.bin", "old");
  write(dir / ".done.tmp", "new");
  track_temp_file(folder, ".done.tmp");
  ASSERT_EQ(rename_temp_file(folder, ".done.tmp", "done.bin"), 0);
  write(dir / ".failed.tmp", "part");
  track_temp_file(folder, ".failed.tmp");
  ASSERT_EQ(remove_temp_file(folder, ".failed.tmp"), 0);
  // A file of the same name made later by someone else is not the service's to remove.
  write(dir / ".done.tmp", "someone else's");
  // Files are named through their folder's descriptor: a folder moved meanwhile keeps them reachable.
  fs::create_directory(dir / "sub");
  write(dir / "sub" / ".m.tmp", "part of m");
  const int sub = ::open((dir / "sub").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(sub, 0);
  track_temp_file(sub, ".m.tmp");
  fs::rename(dir / "sub", dir / "moved");
  ASSERT_EQ(remove_temp_file(sub, ".m.tmp"), 0);
  EXPECT_TRUE(fs::is_empty(dir / "moved"));
  ::close(sub);

  write(dir / "a.bin", "old a");
  write(dir / ".a.tmp", "part of a");
  track_temp_file(folder, ".a.tmp");
  write(dir / "b.bin", "old b");
  write(dir / ".b.tmp", "part of b");
  track_temp_file(folder, ".b.tmp");
  // Another file open for writing keeps working after the stop: the download that owns it is not stopped.
  write(dir / ".c.tmp", "");
  const int fd = ::open((dir / ".c.tmp").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  track_temp_file(folder, ".c.tmp");

  EXPECT_EQ(remove_temp_files(), 3u);
  EXPECT_FALSE(fs::exists(dir / ".a.tmp"));
  EXPECT_FALSE(fs::exists(dir / ".b.tmp"));
  EXPECT_FALSE(fs::exists(dir / ".c.tmp"));
  EXPECT_EQ(read(dir / "done.bin"), "new");
  EXPECT_EQ(read(dir / ".done.tmp"), "someone else's");
  EXPECT_EQ(::write(fd, "x", 1), 1);
  ::close(fd);

  // After it: a new temporary file is removed at once and nothing replaces a destination.
  write(dir / ".late.tmp", "late");
  track_temp_file(folder, ".late.tmp");
  EXPECT_FALSE(fs::exists(dir / ".late.tmp"));
  write(dir / ".d.tmp", "new a");
  errno = 0;
  EXPECT_EQ(rename_temp_file(folder, ".d.tmp", "a.bin"), -1);
  EXPECT_EQ(errno, ECANCELED);
  EXPECT_EQ(read(dir / "a.bin"), "old a");
  EXPECT_EQ(remove_temp_files(), 0u);
  ::close(folder);
}

}  // namespace
}  // namespace portwick::file
