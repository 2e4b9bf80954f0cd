/*
 * Checks how a path given by the user becomes a directory on disk: the tilde is replaced from HOME
 * or the user database, the parent and extension are split off as text, and the missing
 * directories are created. The pure functions are tested with tables of inputs. The creation tests
 * run the coroutine to its end, then compare its outcome, the captured log lines and the state of
 * a scratch directory. HOME and the current directory belong to the whole process, so a test that
 * changes one puts it back before the next test runs.
 */
#include "src/file/paths.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "lib/sys/blocking.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/loop.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using portwick::file::create_parent_dirs;
using portwick::file::expand_tilde;
using Outcome = boost::system::result<void, portwick::file::IoError>;

// Each call gets a loop of its own and blocks until the coroutine has finished, so a test can look
// at the log and the disk straight after it.
Outcome run(std::string path) {
  test_support::Loop loop;
  return loop.run(create_parent_dirs(std::move(path)));
}

using test_support::ScopedEnv;

// An empty string stands for a missing entry or a missing home field. The caller asserts that it
// is not empty, as the fallback could not be checked without it.
std::string user_database_home() {
  const passwd* entry = ::getpwuid(::getuid());
  return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

TEST(ExpandTilde, WithHomeSet) {
  const ScopedEnv home("HOME", "/Users/ann");
  // A tilde is replaced only at the very start, and only when it is the whole path or a slash
  // follows. So "~/" keeps its slash, while "~ann/x.zip" and "docs/~/x.zip" come back unchanged.
  const std::pair<const char*, const char*> cases[] = {
      {"~", "/Users/ann"},
      {"~/x.zip", "/Users/ann/x.zip"},
      {"~/", "/Users/ann/"},
      {"~/Downloads/a.zip", "/Users/ann/Downloads/a.zip"},
      {"~ann/x.zip", "~ann/x.zip"},
      {"~~/x.zip", "~~/x.zip"},
      {"docs/~/x.zip", "docs/~/x.zip"},
      {"/abs/~", "/abs/~"},
      {"", ""},
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(expand_tilde(input), expected) << input;
  }
}

// The value of HOME takes the place of the tilde and nothing is normalised: "/Users/ann/" and
// "/x.zip" give a double slash.
TEST(ExpandTilde, HomeWithTrailingSeparatorIsJoinedAsIs) {
  const ScopedEnv home("HOME", "/Users/ann/");
  EXPECT_EQ(expand_tilde("~/x.zip"), "/Users/ann//x.zip");
}

TEST(ExpandTilde, UnsetOrEmptyHomeFallsBackToUserDatabase) {
  const std::string database = user_database_home();
  ASSERT_FALSE(database.empty());
  {
    const ScopedEnv home("HOME", nullptr);
    EXPECT_EQ(expand_tilde("~/x.zip"), database + "/x.zip");
  }
  {
    const ScopedEnv home("HOME", "");
    EXPECT_EQ(expand_tilde("~"), database);
  }
}

// The byte 0xff never occurs in UTF-8. Unlike an unset or empty HOME, such a value does not lead
// to the user database: the tilde stays in the path.
TEST(ExpandTilde, HomeThatIsNotUtf8CountsAsNone) {
  const ScopedEnv home("HOME", "/Users/\xff");
  EXPECT_EQ(expand_tilde("~/x.zip"), "~/x.zip");
}

TEST(ExpandTildeDeathTest, NoHomeAnywhereLeavesThePath) {
  if (::getuid() != 0) {
    GTEST_SKIP() << "needs root to become a user id without a user database entry";
  }
  // The threadsafe style starts the test binary afresh for the child, so the changed user id and
  // the removed HOME never reach the other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports through its exit code: 0 when the path came back unchanged, 1 when it was
  // altered, 2 when the user id could not be changed.
  EXPECT_EXIT(
      {
        ::unsetenv("HOME");
        uid_t unknown = 54321;
        while (::getpwuid(unknown) != nullptr) {
          ++unknown;
        }
        if (::setuid(unknown) != 0) {
          std::_Exit(2);
        }
        std::_Exit(expand_tilde("~/x.zip") == "~/x.zip" ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST(PathRules, ParentAndExtension) {
  struct Case {
    const char* path;
    // An empty parent and no parent differ: "report.pdf" has the parent "", while "/" and "" have
    // none.
    std::optional<std::string_view> parent;
    bool extension;
  };
  // A dot counts as an extension even with nothing after it ("notes."), but not when it begins the
  // name (".profile") or the name is "..". Trailing slashes are ignored, so "a/b.zip//" is judged
  // as "a/b.zip".
  const Case cases[] = {
      {"report.pdf", "", true},
      {"notes.", "", true},
      {"a.b.c", "", true},
      {"...", "", true},
      {".profile", "", false},
      {"..", "", false},
      {"a/..", "a", false},
      {"archive", "", false},
      {"/Users/ann/new/notes.", "/Users/ann/new", true},
      {"/Users/ann/new/archive", "/Users/ann/new", false},
      {"dir.d/file", "dir.d", false},
      {"a/b/", "a", false},
      {"a/b.zip//", "a", true},
      {"a//b", "a", false},
      {"/a", "/", false},
      {"/a.zip", "/", true},
      {"/", std::nullopt, false},
      {"//", std::nullopt, false},
      {"", std::nullopt, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(portwick::file::parent_of(c.path), c.parent) << c.path;
    EXPECT_EQ(portwick::file::has_extension(c.path), c.extension) << c.path;
  }
}

class CreateParentDirs : public testing::Test {
 protected:
  std::vector<std::string> logged() { return log_.take(); }

  test_support::LogCapture log_;
  // Must stay above home_, which is initialised from it.
  const test_support::TempDir scratch_{"paths_test"};
  const std::string home_ = scratch_.string();
  // Unsets HOME for the whole fixture; a test that needs a home sets its own on top, which ends
  // before this one.
  ScopedEnv home_env_{"HOME", nullptr};
};

TEST_F(CreateParentDirs, ExistingParentCreatesNothing) {
  const ScopedEnv home("HOME", home_.c_str());
  fs::create_directory(home_ + "/Downloads");
  EXPECT_TRUE(run("~/Downloads/a.zip").has_value());
  EXPECT_THAT(logged(),
              testing::ElementsAre("INFO portwick::file: Expanded path: \"" + home_ + "/Downloads/a.zip\"",
                                   "INFO portwick::file: Already exists: " + home_ + "/Downloads"));
  EXPECT_TRUE(fs::is_empty(home_ + "/Downloads"));
}

TEST_F(CreateParentDirs, CreatesMissingParentAndAncestors) {
  const ScopedEnv home("HOME", home_.c_str());
  EXPECT_TRUE(run("~/new/deeper/a.zip").has_value());
  EXPECT_THAT(logged(),
              testing::ElementsAre("INFO portwick::file: Expanded path: \"" + home_ + "/new/deeper/a.zip\"",
                                   "INFO portwick::file: Creating directories: " + home_ + "/new/deeper"));
  EXPECT_TRUE(fs::is_directory(home_ + "/new/deeper"));
  EXPECT_TRUE(fs::is_empty(home_ + "/new/deeper"));
}

// With no extension the last component is taken for a directory, so "archive" itself is created
// and not just "new".
TEST_F(CreateParentDirs, PathWithoutExtensionIsCreatedItself) {
  const ScopedEnv home("HOME", home_.c_str());
  EXPECT_TRUE(run("~/new/archive").has_value());
  EXPECT_THAT(logged(),
              testing::Contains("INFO portwick::file: Creating directories: " + home_ + "/new/archive"));
  EXPECT_TRUE(fs::is_directory(home_ + "/new/archive"));
}

TEST_F(CreateParentDirs, EmptyExtensionCreatesOnlyTheParent) {
  const ScopedEnv home("HOME", home_.c_str());
  EXPECT_TRUE(run("~/new/notes.").has_value());
  EXPECT_THAT(logged(), testing::Contains("INFO portwick::file: Creating directories: " + home_ + "/new"));
  EXPECT_TRUE(fs::is_directory(home_ + "/new"));
  EXPECT_TRUE(fs::is_empty(home_ + "/new"));
}

TEST_F(CreateParentDirs, BareNameCreatesNothing) {
  const fs::path before = fs::current_path();
  // A relative path resolves against the current directory, so anything created by mistake would
  // show up in the scratch directory.
  fs::current_path(home_);
  const Outcome outcome = run("report.pdf");
  fs::current_path(before);
  EXPECT_TRUE(outcome.has_value());
  // The parent is "", so the log line ends after the colon and the call succeeds without creating
  // anything.
  EXPECT_THAT(logged(), testing::ElementsAre("INFO portwick::file: Expanded path: \"report.pdf\"",
                                             "INFO portwick::file: Creating directories: "));
  EXPECT_TRUE(fs::is_empty(home_));
}

TEST_F(CreateParentDirs, NoParentFails) {
  for (const char* path : {"", "/"}) {
    const Outcome outcome = run(path);
    ASSERT_TRUE(outcome.has_error()) << path;
    const std::string text = std::string("Failed getting the parent dir for: ") + path;
    EXPECT_EQ(outcome.error().text, text);
    // Exactly two lines are expected in each round, which relies on taking the log also emptying
    // it.
    EXPECT_THAT(logged(),
                testing::ElementsAre(std::string("INFO portwick::file: Expanded path: \"") + path + "\"",
                                     "ERROR portwick::file: msg=\"" + text + "\""));
  }
}

// The check asks whether the parent exists, not whether it is a directory, so success here does
// not promise that a file can be created below it.
TEST_F(CreateParentDirs, RegularFileAsParentCountsAsExisting) {
  const ScopedEnv home("HOME", home_.c_str());
  ASSERT_TRUE(std::ofstream(home_ + "/file.txt").good());
  EXPECT_TRUE(run("~/file.txt/a.zip").has_value());
  EXPECT_THAT(logged(), testing::Contains("INFO portwick::file: Already exists: " + home_ + "/file.txt"));
  EXPECT_TRUE(fs::is_regular_file(home_ + "/file.txt"));
}

TEST_F(CreateParentDirs, CreationFailureCarriesTheOsErrorText) {
  const ScopedEnv home("HOME", home_.c_str());
  ASSERT_TRUE(std::ofstream(home_ + "/file.txt").good());
  const Outcome outcome = run("~/file.txt/sub/a.zip");
  ASSERT_TRUE(outcome.has_error());
  EXPECT_EQ(outcome.error().text, "Not a directory (os error 20)");
  // The list is exact: this failure reaches the caller in the outcome and adds no ERROR line,
  // unlike a path without a parent.
  EXPECT_THAT(logged(),
              testing::ElementsAre(testing::StartsWith("INFO portwick::file: Expanded path: "),
                                   "INFO portwick::file: Creating directories: " + home_ + "/file.txt/sub"));
}

// Two transfers creating the same tree at once both succeed.
TEST_F(CreateParentDirs, ConcurrentCreationOfTheSameTree) {
  const ScopedEnv home("HOME", home_.c_str());
  sys::BlockingPool blocking;
  boost::asio::thread_pool pool(4);
  // One slot per coroutine, sized before any starts: each handler writes only its own element, so
  // the pool's threads need no lock.
  std::vector<std::optional<Outcome>> outcomes(8);
  for (std::size_t i = 0; i < outcomes.size(); ++i) {
    boost::asio::co_spawn(
        pool, create_parent_dirs("~/a/b/c/d/e/f/file" + std::to_string(i) + ".zip"),
        [&outcomes, i](std::exception_ptr, Outcome value) { outcomes[i] = std::move(value); });
  }
  // Waits until all eight coroutines have finished; the outcomes may be read only after that.
  pool.join();
  for (const auto& outcome : outcomes) {
    // The outer optional tells that the handler ran, the inner result that the creation succeeded.
    ASSERT_TRUE(outcome.has_value());
    EXPECT_TRUE(outcome->has_value()) << outcome->error().text;
  }
  EXPECT_TRUE(fs::is_directory(home_ + "/a/b/c/d/e/f"));
  logged();
}

}  // namespace
