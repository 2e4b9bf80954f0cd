/*
 * Keeps the anchor in an NSS database by running certutil and reading its listing, and finds the
 * Firefox profiles that have such a database. our_nicknames() lists the database through
 * parse_certutil_list() and keeps the names with this tool's prefix; add(), remove_all() and
 * contains() then compare or delete by those names. No listing is cached between calls, so the
 * database itself is the state. firefox_profiles() merges the folders that profiles.ini names with
 * those found on disk, and each result can serve as the folder of an nss_store().
 */
#include "tools/trust/nss_store.hpp"

#include <dirent.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <fstream>
#include <sstream>

#include "lib/sys/os_error.hpp"
#include "tools/trust/process.hpp"

namespace trust {

namespace {

// Strips '\r' too, so files with CRLF line ends parse alike; the '\n' is already gone after
// getline().
std::string trim(std::string_view text) {
  const std::size_t first = text.find_first_not_of(" \t\r");
  if (first == std::string_view::npos) {
    return {};
  }
  const std::size_t last = text.find_last_not_of(" \t\r");
  return std::string(text.substr(first, last - first + 1));
}

// Trust flags as certutil writes them: three comma-separated sets of letters ("C,,", "CT,C,C", ",,").
bool is_trust_flags(std::string_view text) {
  // Tells entries from certutil's header lines: "SSL,S/MIME,JAR/XPI" has two commas as well, but
  // its slashes rule it out. An entry without any trust (",,") passes.
  return std::count(text.begin(), text.end(), ',') == 2 && std::all_of(text.begin(), text.end(), [](char c) {
           return c == ',' || std::isalpha(static_cast<unsigned char>(c)) != 0;
         });
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0;
}

// Falls back to the path as given when it cannot be resolved, so the result can always be
// compared.
std::string canonical(const std::string& path) {
  char resolved[PATH_MAX];
  return realpath(path.c_str(), resolved) != nullptr ? std::string(resolved) : path;
}

class NssStore final : public Store {
 public:
  NssStore(std::string dir, std::string label, std::string certutil, bool create)
      : dir_(std::move(dir)), label_(std::move(label)), certutil_(std::move(certutil)), create_(create) {}

  std::string name() const override { return label_ + " " + dir_; }

  Result<void> add(const Anchor& anchor) override {
    if (create_ && !file_exists(dir_ + "/cert9.db")) {
      if (Result<void> made = create_database(); !made) {
        return made;
      }
    }
    Result<std::vector<std::string>> ours = our_nicknames();
    if (!ours) {
      return ours.error();
    }
    bool present = false;
    // Older anchors go before the new one is added, and a failed removal stops add() there. The
    // current nickname is skipped, not deleted and added again, so a repeated install leaves the
    // entry as it is.
    for (const std::string& nickname : *ours) {
      if (nickname == anchor.nickname) {
        present = true;
      } else if (Result<void> removed = remove(nickname); !removed) {
        return removed;
      }
    }
    if (present) {
      return ok();
    }
    return certutil({"-A", "-n", anchor.nickname, "-t", "C,,", "-i", anchor.path}, "certutil -A");
  }

  Result<void> remove_all() override {
    if (!file_exists(dir_ + "/cert9.db")) {
      return ok();
    }
    Result<std::vector<std::string>> ours = our_nicknames();
    if (!ours) {
      return ours.error();
    }
    for (const std::string& nickname : *ours) {
      if (Result<void> removed = remove(nickname); !removed) {
        return removed;
      }
    }
    return ok();
  }

  Result<bool> contains(const Anchor& anchor) override {
    if (!file_exists(dir_ + "/cert9.db")) {
      return false;
    }
    Result<std::vector<std::string>> ours = our_nicknames();
    if (!ours) {
      return ours.error();
    }
    // The nickname carries the start of the fingerprint, so an anchor from an earlier install does
    // not match.
    return std::find(ours->begin(), ours->end(), anchor.nickname) != ours->end();
  }

 private:
  // Leaves a non-zero exit status to the caller, since remove() reads it as an answer; certutil()
  // below turns it into a Failure. The "sql:" prefix selects the cert9.db format, the file that
  // the existence checks look for.
  Result<ProcessResult> run(std::vector<std::string> args) {
    args.insert(args.begin(), {certutil_, "-d", "sql:" + dir_});
    return run_program(args);
  }

  Result<void> certutil(std::vector<std::string> args, const std::string& what) {
    args.insert(args.begin(), {certutil_, "-d", "sql:" + dir_});
    return run_step(args, what);
  }

  Result<void> create_database() {
    std::string path;
    std::size_t start = 0;
    // Makes each missing parent in turn: for /home/u/.pki/nssdb it tries /home, /home/u,
    // /home/u/.pki and the whole path. Searching from start + 1 skips the leading slash, so
    // mkdir() never gets an empty path. Folders that exist keep their mode; new ones are open to
    // the user alone.
    while (start < dir_.size()) {
      std::size_t end = dir_.find('/', start + 1);
      if (end == std::string::npos) {
        end = dir_.size();
      }
      path = dir_.substr(0, end);
      if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        return Failure{"cannot create " + path + ": " + sys::os_error_text(errno)};
      }
      start = end;
    }
    return certutil({"-N", "--empty-password"}, "certutil -N");
  }

  Result<std::vector<std::string>> our_nicknames() {
    Result<ProcessResult> listed = run({"-L"});
    if (!listed) {
      return listed.error();
    }
    if (listed->exit_status != 0) {
      return describe_failure("certutil -L", *listed);
    }
    std::vector<std::string> ours;
    for (const auto& [nickname, flags] : parse_certutil_list(listed->output)) {
      // rfind() with position 0 tests for the prefix only. A nickname listed twice is kept once,
      // because remove() deletes everything under it.
      if (nickname.rfind(kNicknamePrefix, 0) == 0 &&
          std::find(ours.begin(), ours.end(), nickname) == ours.end()) {
        ours.push_back(nickname);
      }
    }
    return ours;
  }

  // Removes every certificate under `nickname` (a database may hold several under one nickname).
  Result<void> remove(const std::string& nickname) {
    // Each round deletes once and lists again; a listing that fails means the nickname is gone.
    // The bound keeps a database in which deletions have no effect from looping forever.
    for (int i = 0; i < 16; ++i) {
      Result<ProcessResult> listed = run({"-L", "-n", nickname});
      if (!listed) {
        return listed.error();
      }
      if (listed->exit_status != 0) {
        return ok();
      }
      if (Result<void> removed = certutil({"-D", "-n", nickname}, "certutil -D"); !removed) {
        return removed;
      }
    }
    return Failure{"certutil -D left \"" + nickname + "\" in " + dir_};
  }

  std::string dir_;
  std::string label_;
  std::string certutil_;
  bool create_;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> parse_certutil_list(const std::string& output) {
  std::vector<std::pair<std::string, std::string>> entries;
  std::istringstream lines(output);
  std::string line;
  while (std::getline(lines, line)) {
    const std::string trimmed = trim(line);
    // Nicknames may contain spaces, so the split is at the last blank: "tessamoor-trust anchor
    // 0A1B  C,," gives "tessamoor-trust anchor 0A1B" and "C,,".
    const std::size_t split = trimmed.find_last_of(" \t");
    if (split == std::string::npos) {
      continue;
    }
    const std::string flags = trimmed.substr(split + 1);
    const std::string nickname = trim(std::string_view(trimmed).substr(0, split));
    if (is_trust_flags(flags) && !nickname.empty()) {
      entries.emplace_back(nickname, flags);
    }
  }
  return entries;
}

std::vector<std::string> parse_profiles_ini(const std::string& text, const std::string& root) {
  std::vector<std::string> dirs;
  std::string path;
  bool relative = true;
  bool in_profile = false;
  // Path and IsRelative may come in either order, so a section is judged only when it ends: at the
  // next header, or after the loop for the last one. Resetting here keeps one section's values out
  // of the next.
  const auto finish = [&] {
    if (in_profile && !path.empty()) {
      dirs.push_back(relative ? root + "/" + path : path);
    }
    path.clear();
    relative = true;
  };
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line = trim(line);
    if (line.empty() || line[0] == ';' || line[0] == '#') {
      continue;
    }
    if (line.front() == '[') {
      finish();
      in_profile = line.rfind("[Profile", 0) == 0;
      continue;
    }
    const std::size_t eq = line.find('=');
    if (eq == std::string::npos) {
      continue;
    }
    const std::string key = trim(std::string_view(line).substr(0, eq));
    const std::string value = trim(std::string_view(line).substr(eq + 1));
    if (key == "Path") {
      path = value;
    } else if (key == "IsRelative") {
      relative = value != "0";
    }
  }
  finish();
  return dirs;
}

std::vector<std::string> firefox_profiles(const std::string& root) {
  std::vector<std::string> candidates;
  std::ifstream ini(root + "/profiles.ini");
  if (ini) {
    std::stringstream text;
    text << ini.rdbuf();
    candidates = parse_profiles_ini(text.str(), root);
  }
  // A folder that cannot be opened is skipped, so a missing Firefox or a missing Profiles folder
  // gives no error.
  for (const std::string& parent : {root, root + "/Profiles"}) {
    DIR* dir = opendir(parent.c_str());
    if (dir == nullptr) {
      continue;
    }
    std::vector<std::string> found;
    while (const dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") {
        found.push_back(parent + "/" + name);
      }
    }
    closedir(dir);
    // readdir() has no fixed order; sorting makes the result repeatable.
    std::sort(found.begin(), found.end());
    candidates.insert(candidates.end(), found.begin(), found.end());
  }
  std::vector<std::string> profiles;
  std::vector<std::string> seen;
  for (const std::string& candidate : candidates) {
    if (!file_exists(candidate + "/cert9.db")) {
      continue;
    }
    // Duplicates are found by resolved path, so a profile reached through a symlink counts once.
    // The first spelling is returned, and profiles.ini's candidates come first.
    const std::string real = canonical(candidate);
    if (std::find(seen.begin(), seen.end(), real) == seen.end()) {
      seen.push_back(real);
      profiles.push_back(candidate);
    }
  }
  return profiles;
}

std::unique_ptr<Store> nss_store(std::string dir, std::string label, std::string certutil, bool create) {
  return std::make_unique<NssStore>(std::move(dir), std::move(label), std::move(certutil), create);
}

}  // namespace trust
