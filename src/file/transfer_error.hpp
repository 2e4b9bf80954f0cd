// Why a transfer (a download, an upload, or the "/request" call that runs one) failed: the display text that
// the caller reports, made where the failure happened from the error of the part that failed.
#pragma once

#include <string>
#include <utility>

#include "http_client/error.hpp"
#include "src/file/io_error.hpp"
#include "src/model/registry.hpp"

namespace portwick::file {

class TransferError {
 public:
  // An empty text (lets boost::system::result read its error).
  TransferError() = default;
  TransferError(std::string text) : text_(std::move(text)) {}           // NOLINT(google-explicit-constructor)
  TransferError(const IoError& e) : text_(e.text) {}                    // NOLINT(google-explicit-constructor)
  TransferError(const model::RegistryError& e) : text_(e.text) {}       // NOLINT(google-explicit-constructor)
  TransferError(const http_client::Error& e) : text_(e.to_string()) {}  // NOLINT(google-explicit-constructor)

  const std::string& text() const noexcept { return text_; }

 private:
  std::string text_;
};

}  // namespace portwick::file
