// The data folder's files as the service reads them: written with their modes, read back, judged, and
// removed without touching what else the folder holds.
#include "tools/trust/identity_files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "tools/trust/commands.hpp"

namespace trust {
namespace {

class IdentityFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/trust-files-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    root_ = pattern;
    dir_ = root_ + "/share/tessamoor";
  }
  void TearDown() override {
    const std::string command = "rm -rf -- '" + root_ + "'";
    ASSERT_EQ(std::system(command.c_str()), 0);
  }
  static unsigned mode_of(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
  }
  static bool exists(const std::string& path) {
    struct stat st {};
    return lstat(path.c_str(), &st) == 0;
  }
  static const Chain& chain() {
    static const Chain made = *make_chain(service_names("ada@lovelace-mac"));
    return made;
  }

  std::string root_;
  std::string dir_;
};

TEST_F(IdentityFiles, WritesTheFilesWithTheirModes) {
  const IdentityPaths paths = paths_in(dir_);
  ASSERT_TRUE(write_identity(paths, chain()).has_value());
  EXPECT_EQ(mode_of(dir_), 0700u);
  EXPECT_EQ(mode_of(root_ + "/share"), 0700u);
  EXPECT_EQ(mode_of(paths.key), 0600u);
  EXPECT_EQ(mode_of(paths.anchor), 0644u);
  EXPECT_EQ(mode_of(paths.service), 0644u);

  const StoredIdentity stored = read_identity(paths);
  EXPECT_EQ(stored.anchor_pem, chain().anchor_pem);
  EXPECT_EQ(stored.service_pem, chain().server_pem + chain().intermediate_pem);
  EXPECT_EQ(stored.key_pem, chain().server_key_pem);
  EXPECT_EQ(stored.key_mode, 0600u);
  EXPECT_TRUE(identity_problems(stored, std::chrono::system_clock::now()).empty());
}

TEST_F(IdentityFiles, ReplacesAnExistingIdentityWhole) {
  const IdentityPaths paths = paths_in(dir_);
  ASSERT_TRUE(write_identity(paths, chain()).has_value());
  const Chain next = *make_chain(service_names("ada@lovelace-mac"));
  ASSERT_TRUE(write_identity(paths, next).has_value());
  const StoredIdentity stored = read_identity(paths);
  EXPECT_EQ(stored.key_pem, next.server_key_pem);
  EXPECT_EQ(stored.anchor_pem, next.anchor_pem);
  EXPECT_TRUE(identity_problems(stored, std::chrono::system_clock::now()).empty());
}

TEST_F(IdentityFiles, TellsWhatIsWrong) {
  const IdentityPaths paths = paths_in(dir_);
  ASSERT_TRUE(write_identity(paths, chain()).has_value());
  const auto now = std::chrono::system_clock::now();
  const Chain other = *make_chain(service_names("ada@lovelace-mac"));
  struct Case {
    const char* what;
    void (*spoil)(StoredIdentity&, const Chain&);
  };
  const Case cases[] = {
      {"no key", [](StoredIdentity& s, const Chain&) { s.key_pem.reset(); }},
      {"another chain's key", [](StoredIdentity& s, const Chain& o) { s.key_pem = o.server_key_pem; }},
      {"another chain's anchor", [](StoredIdentity& s, const Chain& o) { s.anchor_pem = o.anchor_pem; }},
      {"no intermediate",
       [](StoredIdentity& s, const Chain& o) {
         s.service_pem = s.service_pem->substr(0, s.service_pem->find("-----END CERTIFICATE-----") + 26);
       }},
      {"a key others may read", [](StoredIdentity& s, const Chain&) { s.key_mode = 0644; }},
      {"a key in a certificate file", [](StoredIdentity& s, const Chain&) { *s.anchor_pem += *s.key_pem; }},
  };
  for (const Case& c : cases) {
    StoredIdentity stored = read_identity(paths);
    c.spoil(stored, other);
    EXPECT_FALSE(identity_problems(stored, now).empty()) << c.what;
  }
  EXPECT_FALSE(identity_problems(read_identity(paths), now + std::chrono::hours(821 * 24)).empty());
}

TEST_F(IdentityFiles, RemovesItsOwnFilesAndLeavesOthers) {
  const IdentityPaths paths = paths_in(dir_);
  ASSERT_TRUE(write_identity(paths, chain()).has_value());
  ASSERT_EQ(mkdir((dir_ + "/launchd").c_str(), 0755), 0);
  std::ofstream(dir_ + "/.service-key.pem.new-abc123") << "left by an interrupted write";
  ASSERT_TRUE(remove_identity(paths).has_value());
  for (const std::string* path : {&paths.anchor, &paths.service, &paths.key}) {
    EXPECT_FALSE(exists(*path)) << *path;
  }
  EXPECT_FALSE(exists(dir_ + "/.service-key.pem.new-abc123"));
  EXPECT_TRUE(exists(dir_ + "/launchd"));

  ASSERT_EQ(rmdir((dir_ + "/launchd").c_str()), 0);
  ASSERT_TRUE(remove_identity(paths).has_value());
  EXPECT_FALSE(exists(dir_));
  EXPECT_TRUE(remove_identity(paths).has_value());
}

}  // namespace
}  // namespace trust
