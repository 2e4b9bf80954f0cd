// The upload: one local file sent to a storage endpoint in a single multipart/form-data POST authorised by
// presigned fields (the fields of an S3 browser-based POST upload), with the progress of the file's bytes
// recorded in the registry as they go out.
//
// The form holds the presigned fields found in the caller's `body` text, always in this order: "key",
// "AWSAccessKeyId", "x-amz-security-token", "policy", "signature"; then the part "file" with the file name
// and its media type. The request declares its exact length. Log events go to target "portwick::file";
// the presigned fields never reach the log.
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/file/transfer_error.hpp"
#include "src/model/transfer.hpp"

namespace portwick::file {

// Uploads the file at `path` (a leading "~" is expanded) to the form-POST endpoint `url`, with the presigned
// fields read from `body` (a JSON object; comments and trailing commas are accepted, a repeated key keeps its
// last value, keys other than the five presigned names are ignored), as `transfer` (which must outlive the
// call). Its progress is recorded: 0 of the file size once the file is open and sized, then after every
// chunk of at most 4096 bytes handed to the request.
//
// Fails with (text of the error):
//   "Error opening upload file: <reason>, <path as given>" (logged; registry untouched), the reason being
//   the OS error, "Path contains a NUL character" (refused before the file system is touched), or
//   "Not a regular file (<kind>)" for a directory, named pipe, device or socket (never opened, never waited
//   for);
//   the error of sizing the open file (registry untouched);
//   the registry's error when the start cannot be recorded (logged);
//   the JSON reader's error when `body` is not an object (logged as "Failed to parse json request");
//   the HTTP client's error when the request cannot be sent or its body fails or ends short ("builder
//   error", "error sending request for url (...)", ...);
//   "Failed to upload file. Status: <code> <reason>" for an answer outside 200..299.
// Cancellable at every wait; the file, the body stream and the client are released on return.
boost::asio::awaitable<boost::system::result<void, TransferError>> upload(const model::Transfer& transfer,
                                                                          std::string path, std::string url,
                                                                          std::string body);

// --- The pure steps of the upload, exposed for tests ---------------------------------------------------

// The file part's file name: the last component of the path as given (trailing "/" ignored), or "unknown"
// for the empty path, the root, and a path ending in "..".
std::string upload_file_name(std::string_view path);

// The file part's media type: the first type the media type table lists for the file name's extension, or
// "application/octet-stream" when it has no extension or the table has no entry.
std::string upload_mime_type(std::string_view file_name);

}  // namespace portwick::file
