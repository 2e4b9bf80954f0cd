// The download: one file fetched from the maker's web domains with an HTTP GET that carries the caller's
// bearer token, streamed into a local file, with its progress recorded in the registry after every chunk.
//
// The body goes into a hidden temporary file beside the target, which is flushed to storage and replaces
// the target only once the last byte is written (the directory is flushed after the rename), so that the
// target is the old file or the complete new one even across a power cut; a download that fails or is
// cancelled removes its temporary file and leaves an existing target exactly as it was. Where the directory
// refuses the temporary file but the existing target can be written, the target is truncated and written
// in place instead, as a plain write (not atomic, and with no event of its own), and a failure then leaves
// what was written. Log events go to
// target "portwick::file"; URLs are logged without user name and password, and the token never reaches an
// event or an error text.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/system/result.hpp>
#include <string>

#include "src/file/transfer_error.hpp"
#include "src/model/transfer.hpp"

namespace http_client {
class ClientBuilder;
}

namespace portwick::file {

// Downloads `url` into the file `destination` (a leading "~" is expanded; missing directories are created
// first), sending "Authorization: Bearer " + `token`, with its own client of the default configuration, as
// `transfer` (which must outlive the call). Its progress is recorded: 0 with no total once the directories
// exist, then {bytes written, body length} after every chunk has been written.
//
// Fails with (text of the error; "logged" means an ERROR event of this download):
//   "Downloads are only allowed if they originate from vestrel" for a source outside the allowed domains
//   (logged; nothing else happens: no directory, no registry entry, no connection);
//   "Error creating directories: <error>" (logged);
//   the registry's error when a record is refused (logged);
//   the HTTP client's error when the request cannot be sent or the body fails ("error sending request for
//   url (...)", "error decoding response body", ...);
//   "Failed to download file. <code> <reason>" for a status outside 200..299 (logged);
//   "Failed to get content length" when the response does not announce its exact length;
//   "Error creating download file: <error>, <destination as given>" when the target cannot be written:
//   it exists and is not a regular file, cannot be opened for writing, its temporary file cannot be
//   created, or the finished file cannot be flushed or renamed over it (logged); "Path resolves into
//   /proc" (or /dev) as the error when the destination, or a link it leads through, lies in those trees
//   (checked before anything is opened); also, before the directory step and without touching the file
//   system, when the destination holds a NUL character (error "Path contains a NUL character");
//   the operating system's error when a write fails ("No space left on device (os error 28)").
// A destination that is a symbolic link is written through: the link's target is replaced. A replaced file
// keeps its permission bits; a new one gets 0666 less the umask.
//
// Cancellation (terminal, through the awaiting coroutine's cancellation slot): the download stops at the
// wait it is in (a write already handed to the file system is finished first), removes its temporary file,
// releases its client, stream and file, and logs and records nothing more. Like any coroutine of Asio whose
// cancellation was requested, it then ends with the operation_aborted exception.
//
// The body passes through with bounded memory whatever its size: the next chunk is read while the previous
// one is written, and writes go to the file one at a time, in stream order.
boost::asio::awaitable<boost::system::result<void, TransferError>> download(const model::Transfer& transfer,
                                                                            std::string url,
                                                                            std::string destination,
                                                                            std::string token);

// The same with a client built from `client_config` instead of the default configuration (tests reach
// servers on loopback under the maker's names through its resolver overrides, with a test root).
boost::asio::awaitable<boost::system::result<void, TransferError>> download(
    const model::Transfer& transfer, std::string url, std::string destination, std::string token,
    http_client::ClientBuilder client_config);

}  // namespace portwick::file
