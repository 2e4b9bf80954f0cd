// tessamoor-trust: makes the service's per-user TLS identity (a loopback-only anchor, an intermediate and the
// service's certificate) and installs or removes the anchor where the user's browsers look for it.
#include <iostream>
#include <string>
#include <vector>

#include "tools/trust/commands.hpp"

namespace {

constexpr const char* kHelp = R"(Usage: tessamoor-trust COMMAND [OPTIONS]

Makes the TLS identity of the tessamoor service and installs its trust anchor for this user's browsers,
so that web pages reach the service at https://127.0.0.1:PORT. The anchor can vouch only for localhost,
127.0.0.0/8 and ::1; its private key is destroyed as soon as it has signed.

Commands:
  install [--system] [--renew]
            Make the anchor and the service's certificate (kept while still good for 30 days; --renew
            makes a new one) and trust the anchor in this user's stores: the login keychain on macOS;
            Chromium's ~/.pki/nssdb and every Firefox profile on Linux (certutil, package libnss3-tools).
            --system (Linux) also adds it to the system's bundle for WebKitGTK, through sudo.
  uninstall Remove every anchor of this tool from those stores (the system bundle too when it is there)
            and the files from the data folder.
  status    Show the files, the certificates' subjects, fingerprints and expiry, and where the anchor is
            trusted. Exit status 0 when installed and valid, 1 otherwise.
  --help    Show this text.
)";

}  // namespace

// A command line that is not understood ends with 2 before any trust function runs. For install,
// uninstall and status, the trust function's return value becomes the exit status.
int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  // Checked before args[0] is read. A missing command prints the help to standard error with
  // status 2, while an explicit --help prints it to standard output with 0.
  if (args.empty()) {
    std::cerr << kHelp;
    return 2;
  }
  const std::string& command = args[0];
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kHelp;
    return 0;
  }
  if (command == "install") {
    trust::InstallOptions options;
    // The whole option list is checked before install() is called, so `install --renew --foo` ends
    // with 2 and changes nothing. Order does not matter, and repeating an option has no further
    // effect.
    for (std::size_t i = 1; i < args.size(); ++i) {
      if (args[i] == "--system") {
        options.system = true;
      } else if (args[i] == "--renew") {
        options.renew = true;
      } else {
        std::cerr << "tessamoor-trust: unknown option '" << args[i] << "' (see --help)\n";
        return 2;
      }
    }
    return trust::install(options, std::cout, std::cerr);
  }
  // Extra words are refused before the dispatch, so `uninstall --system` removes nothing. The test
  // names both commands, so that an unknown command with options still reaches the last message.
  if ((command == "uninstall" || command == "status") && args.size() > 1) {
    std::cerr << "tessamoor-trust: " << command << " takes no options (see --help)\n";
    return 2;
  }
  if (command == "uninstall") {
    return trust::uninstall(std::cout, std::cerr);
  }
  if (command == "status") {
    return trust::status(std::cout, std::cerr);
  }
  std::cerr << "tessamoor-trust: unknown command '" << command << "' (see --help)\n";
  return 2;
}
