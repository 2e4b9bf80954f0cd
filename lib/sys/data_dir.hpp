// Where the service keeps what belongs to the user and must survive a restart (its TLS identity): the
// user's own data folder. macOS: "~/Library/Application Support/tessamoor"; elsewhere the XDG base
// directory rule: "$XDG_DATA_HOME/tessamoor" when that variable holds an absolute path, else
// "~/.local/share/tessamoor". Looked up afresh on every call; none when the home directory is unknown.
#pragma once

#include <optional>
#include <string>

namespace sys {

std::optional<std::string> data_dir();

}  // namespace sys
