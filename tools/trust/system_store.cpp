/*
 * Keeps one anchor file per user name in the system's certificate folder and has the bundle
 * rebuilt after each change. Looking needs no root, so add() and remove_all() check first and ask
 * for it, through as_root(), only when there is something to change. The file's path, fixed when
 * the store is made, is the only state held.
 */
#include "tools/trust/system_store.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <vector>

#include "tools/trust/process.hpp"

namespace trust {

namespace {

// A file that is missing or cannot be read gives an empty string, which contains() then finds
// unequal to the anchor's PEM text.
std::string read_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SystemStore final : public Store {
 public:
  explicit SystemStore(std::string user)
      : path_(std::string(kSystemAnchorDir) + "/" + system_anchor_name(user)) {}

  std::string name() const override { return "system bundle (" + path_ + ")"; }

  Result<void> add(const Anchor& anchor) override {
    Result<bool> present = contains(anchor);
    if (present && *present) {
      return ok();
    }
    // An anchor of an earlier install has the same path and is overwritten, so no removal step is
    // needed. Mode 0644 lets every user read the certificate.
    if (Result<void> copied = as_root({"install", "-m", "0644", "--", anchor.path, path_}, "install");
        !copied) {
      return copied;
    }
    return as_root({"update-ca-certificates"}, "update-ca-certificates");
  }

  Result<void> remove_all() override {
    struct stat st {};
    // lstat() also sees a symlink whose target is gone, so that is removed too;
    // system_anchor_present() tests the same way.
    if (lstat(path_.c_str(), &st) != 0) {
      return ok();
    }
    if (Result<void> removed = as_root({"rm", "-f", "--", path_}, "rm"); !removed) {
      return removed;
    }
    // The bundle holds its own copy of the certificate, so deleting the file takes effect only
    // with this rebuild.
    return as_root({"update-ca-certificates"}, "update-ca-certificates");
  }

  Result<bool> contains(const Anchor& anchor) override { return read_text(path_) == anchor.pem; }

 private:
  // Runs a command as root: directly when the tool is root, else through sudo (which asks on the terminal).
  static Result<void> as_root(std::vector<std::string> argv, const std::string& what) {
    // The effective user id counts, since it decides what the process may write. Otherwise the
    // command becomes {"sudo", "rm", "-f", ...}, still an argument vector.
    if (geteuid() != 0) {
      if (!find_program("sudo")) {
        return Failure{what + ": this step needs root, and sudo was not found"};
      }
      argv.insert(argv.begin(), "sudo");
    }
    return run_step(argv, what);
  }

  std::string path_;
};

}  // namespace

std::string system_anchor_name(const std::string& user) {
  std::string name = "tessamoor-";
  for (const char c : user) {
    // Replacing '/' keeps the name inside the folder: "a/b" gives "tessamoor-a_b.crt". The test is
    // per byte, so a two-byte UTF-8 letter becomes "__".
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '.' || c == '_' || c == '-';
    name += plain ? c : '_';
  }
  // update-ca-certificates picks up only files ending in .crt.
  return name + ".crt";
}

std::unique_ptr<Store> system_store(std::string user) {
  return std::make_unique<SystemStore>(std::move(user));
}

bool system_anchor_present(const std::string& user) {
  struct stat st {};
  return lstat((std::string(kSystemAnchorDir) + "/" + system_anchor_name(user)).c_str(), &st) == 0;
}

}  // namespace trust
