// Writing a whole buffer to a file descriptor, and reading a whole range of one.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"

namespace brindel::base {

// Writes every byte of data to fd: a short write goes on with the rest and an interrupted
// one (EINTR) is tried again. A blocking descriptor is assumed (EAGAIN is an error). The
// error names what was being done ("write /x/y: No space left on device"); what was
// written before it stays written.
Result<void> writeAll(int fd, std::string_view data, std::string_view what = "write");

// writeAll for a socket, sending with MSG_NOSIGNAL: a peer that has gone is the error
// EPIPE, never a SIGPIPE that would end the process.
Result<void> sendAll(int fd, std::string_view data, std::string_view what = "send");

// Fills the buffer from fd at the offset (pread): a short read goes on with the rest and an
// interrupted one is tried again; the end of the file before the buffer is full is the error
// "<what>: short read".
Result<void> readFullAt(int fd, std::span<char> buf, int64_t offset, std::string_view what = "read");

}  // namespace brindel::base
