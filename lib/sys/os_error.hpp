// Texts of operating-system errors as the service shows them in log lines and replies:
// the system's description, then " (os error N)", e.g. "Address already in use (os error 98)".
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace sys {

// The text for an errno value.
std::string os_error_text(int errnum);

// The text for an error code: errors of the system (or generic) category get the form above; errors of any
// other category (Asio's misc or netdb errors, OpenSSL's) show their category's message alone.
std::string os_error_text(const boost::system::error_code& ec);

}  // namespace sys
