/*
 * Turns OpenSSL's error queue and memory BIOs into strings that own their text.
 */
#include "tools/trust/openssl_handles.hpp"

#include <openssl/err.h>

namespace trust {

Failure openssl_failure(const std::string& what) {
  std::string text = what;
  const char* sep = ": ";
  // Takes the oldest error first; zero means the queue is empty, so later failures start with none
  // of these reasons.
  while (unsigned long code = ERR_get_error()) {
    char buffer[256];
    ERR_error_string_n(code, buffer, sizeof buffer);
    text += sep;
    text += buffer;
    sep = "; ";
  }
  return Failure{text};
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long size = BIO_get_mem_data(bio, &data);
  return size > 0 ? std::string(data, static_cast<std::size_t>(size)) : std::string();
}

}  // namespace trust
