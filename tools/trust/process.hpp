// Running the platform's certificate tools (certutil, security, update-ca-certificates, sudo): a program
// and its argument vector, never a shell string, with its output collected.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/trust/result.hpp"

namespace trust {

struct ProcessResult {
  int exit_status = -1;  // the exit status, or 128 + the signal that ended it
  std::string output;    // standard output and standard error together
};

// The full path of `name` found in PATH; none when it is not there (or not executable).
std::optional<std::string> find_program(const std::string& name);

// Runs argv[0] (a full path, or a name looked up in PATH) with argv and waits for it to end. Standard input
// is the caller's (sudo asks on the terminal). Fails only when the program cannot be started.
Result<ProcessResult> run_program(const std::vector<std::string>& argv);

// `what` with the program's output, for a step that failed ("certutil -A failed (status 255): ...").
Failure describe_failure(const std::string& what, const ProcessResult& result);

// Runs a step that must succeed: fails when the program cannot be started or ends with another status than
// 0 (then as describe_failure says it).
Result<void> run_step(const std::vector<std::string>& argv, const std::string& what);

}  // namespace trust
