// Reading what certutil lists and where Firefox keeps its profiles.
#include "tools/trust/nss_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

namespace trust {
namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;

TEST(CertutilList, ReadsNicknamesWithSpacesAndTheirFlags) {
  const std::string output =
      "\n"
      "Certificate Nickname                                         Trust Attributes\n"
      "                                                             SSL,S/MIME,JAR/XPI\n"
      "\n"
      "tessamoor-trust anchor 6E5AF268897E998D                      C,,  \n"
      "Corporate Root CA - G2                                       CT,C,C\n"
      "u,u,u                                                        ,,   \n";
  EXPECT_EQ(parse_certutil_list(output), (Entries{{"tessamoor-trust anchor 6E5AF268897E998D", "C,,"},
                                                  {"Corporate Root CA - G2", "CT,C,C"},
                                                  {"u,u,u", ",,"}}));
  EXPECT_EQ(parse_certutil_list(""), Entries{});
}

TEST(ProfilesIni, NamesRelativeAndAbsoluteProfiles) {
  const std::string ini =
      "[Install4F96D1932A9F858E]\n"
      "Default=abc.default-release\n"
      "\n"
      "[Profile1]\n"
      "Name=work\n"
      "IsRelative=0\n"
      "Path=/data/firefox/work\n"
      "\n"
      "[Profile0]\r\n"
      "Name=default-release\r\n"
      "IsRelative=1\r\n"
      "Path=abc.default-release\r\n"
      "Default=1\r\n"
      "\n"
      "[General]\n"
      "StartWithLastProfile=1\n"
      "Path=not-a-profile\n";
  EXPECT_EQ(
      parse_profiles_ini(ini, "/home/ada/.mozilla/firefox"),
      (std::vector<std::string>{"/data/firefox/work", "/home/ada/.mozilla/firefox/abc.default-release"}));
}

TEST(FirefoxProfiles, FindsEachDatabaseOnce) {
  char pattern[] = "/tmp/trust-firefox-XXXXXX";
  ASSERT_NE(mkdtemp(pattern), nullptr);
  const std::string root = pattern;
  const auto make_profile = [](const std::string& dir, bool with_db) {
    ASSERT_EQ(mkdir(dir.c_str(), 0700), 0) << dir;
    if (with_db) {
      std::ofstream(dir + "/cert9.db") << "";
    }
  };
  make_profile(root + "/listed.default", true);
  make_profile(root + "/never-started", false);
  make_profile(root + "/unlisted", true);
  make_profile(root + "/Profiles", false);
  make_profile(root + "/Profiles/mac.default", true);
  make_profile(root + "/elsewhere", false);
  make_profile(root + "/elsewhere/work", true);
  ASSERT_EQ(symlink((root + "/listed.default").c_str(), (root + "/same-as-listed").c_str()), 0);
  std::ofstream(root + "/profiles.ini") << "[Profile0]\nPath=listed.default\n[Profile1]\nPath=never-started\n"
                                        << "[Profile2]\nIsRelative=0\nPath=" << root << "/elsewhere/work\n";
  EXPECT_EQ(firefox_profiles(root),
            (std::vector<std::string>{root + "/listed.default", root + "/elsewhere/work", root + "/unlisted",
                                      root + "/Profiles/mac.default"}));
  EXPECT_TRUE(firefox_profiles(root + "/absent").empty());
  const std::string command = "rm -rf -- '" + root + "'";
  ASSERT_EQ(std::system(command.c_str()), 0);
}

}  // namespace
}  // namespace trust
