// The body of an upload's file part: the file read ahead in large blocks on the pool for blocking work and
// handed to the request in small chunks, each counted into the upload's progress.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "http_client/body.hpp"
#include "src/model/transfer.hpp"

namespace portwick::file {

// The body stream of the file part. Takes ownership of the open file descriptor `fd`. Each pull hands out
// the next chunk of at most 4096 bytes of the file (the file is read ahead in larger blocks on the blocking
// pool), after adding its length to the uploaded count (at most `file_size`) and recording
// {uploaded, file_size} with `progress`; every 500th chunk logs "Uploading". A refused registry update logs
// "Error setting progress: <text>" and ends the stream with that text as its error; a read error logs
// "Error setting progress: <OS error>" and ends the stream without an error. `uploaded`, when given,
// follows the count (the stream is its only writer).
std::unique_ptr<http_client::BodyStream> make_progress_stream(
    int fd, model::Recorder progress, std::uint64_t file_size,
    std::shared_ptr<std::atomic<std::uint64_t>> uploaded = nullptr);

}  // namespace portwick::file
