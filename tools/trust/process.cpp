/*
 * Finds programs in PATH and runs them without a shell, collecting what they print. run_program()
 * sends both output streams into one pipe, reads it to the end and then reaps the child; a
 * non-zero exit is still a result there. run_step() builds on it and makes such an exit a Failure,
 * worded by describe_failure().
 */
#include "tools/trust/process.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>

#include "lib/sys/descriptors.hpp"
#include "lib/sys/os_error.hpp"

extern char** environ;

namespace trust {

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  // The `<=` lets an empty last entry take its turn and end the loop. Empty entries are skipped,
  // so the current folder is not searched on their account.
  while (start <= dirs.size()) {
    std::size_t end = dirs.find(':', start);
    if (end == std::string::npos) {
      end = dirs.size();
    }
    const std::string dir = dirs.substr(start, end - start);
    if (!dir.empty()) {
      const std::string candidate = dir + "/" + name;
      struct stat st {};
      // Folders can pass the X_OK test as well, hence the check for a regular file.
      if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0) {
        return candidate;
      }
    }
    start = end + 1;
  }
  return std::nullopt;
}

Result<ProcessResult> run_program(const std::vector<std::string>& argv) {
  if (argv.empty()) {
    return Failure{"no program to run"};
  }
  int pipe_fds[2];
  if (sys::open_pipe(pipe_fds) != 0) {
    return Failure{fmt::format("cannot run {}: {}", argv[0], sys::os_error_text(errno))};
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) {
    args.push_back(const_cast<char*>(a.c_str()));
  }
  args.push_back(nullptr);
  pid_t pid = 0;
  // Returns the error number instead of setting errno, so the message below is made from
  // `spawned`.
  const int spawned = posix_spawnp(&pid, argv[0].c_str(), &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading, or read() would never see end of file.
  close(pipe_fds[1]);
  if (spawned != 0) {
    close(pipe_fds[0]);
    return Failure{fmt::format("cannot run {}: {}", argv[0], sys::os_error_text(spawned))};
  }
  ProcessResult result;
  std::array<char, 4096> buffer{};
  // Reads on past the size limit, because a child blocked on a full pipe would never exit and
  // waitpid() would hang. The limit is tested before appending, so the text can exceed 1 MiB by up
  // to 4095 bytes.
  for (;;) {
    const ssize_t n = read(pipe_fds[0], buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n <= 0) {
      break;
    }
    // What these tools print is short; a runaway one is cut, not collected without bound.
    if (result.output.size() < (1u << 20)) {
      result.output.append(buffer.data(), static_cast<std::size_t>(n));
    }
  }
  close(pipe_fds[0]);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      return Failure{fmt::format("cannot wait for {}: {}", argv[0], sys::os_error_text(errno))};
    }
  }
  // A program ended by SIGTERM (15) gives 143.
  result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

Failure describe_failure(const std::string& what, const ProcessResult& result) {
  std::string output = result.output;
  while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) {
    output.pop_back();
  }
  if (output.empty()) {
    return Failure{fmt::format("{} failed (status {})", what, result.exit_status)};
  }
  return Failure{fmt::format("{} failed (status {}): {}", what, result.exit_status, output)};
}

Result<void> run_step(const std::vector<std::string>& argv, const std::string& what) {
  Result<ProcessResult> result = run_program(argv);
  if (!result) {
    return result.error();
  }
  if (result->exit_status != 0) {
    return describe_failure(what, *result);
  }
  return ok();
}

}  // namespace trust
