/*
 * Transfers whole buffers over system calls that may move only part of them. Both writers run the
 * same loop and differ just in the call they pass to it; the reader works at explicit offsets and
 * so leaves the descriptor's own position alone.
 */
#include "base/fdio.h"

#include <cerrno>
#include <sys/socket.h>
#include <unistd.h>

namespace brindel::base {

namespace {

template <class WriteOnce>
Result<void> writeEvery(std::string_view data, std::string_view what, WriteOnce once) {
  // Empty data makes no system call and succeeds.
  while (!data.empty()) {
    ssize_t n = once(data);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(what, errno));
    }
    // write(2) returns 0 only for an empty buffer; treat it as a failure rather than spin.
    if (n == 0) return fail(errnoError(what, EIO));
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

}  // namespace

Result<void> writeAll(int fd, std::string_view data, std::string_view what) {
  return writeEvery(data, what, [fd](std::string_view d) { return ::write(fd, d.data(), d.size()); });
}

Result<void> sendAll(int fd, std::string_view data, std::string_view what) {
  return writeEvery(data, what, [fd](std::string_view d) { return ::send(fd, d.data(), d.size(), MSG_NOSIGNAL); });
}

Result<void> readFullAt(int fd, std::span<char> buf, int64_t offset, std::string_view what) {
  size_t got = 0;
  while (got < buf.size()) {
    // For 10 bytes at offset 100, a first read of 4 is followed by a request for 6 at offset 104.
    ssize_t n = ::pread(fd, buf.data() + got, buf.size() - got, offset + static_cast<int64_t>(got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(errnoError(what, errno));
    }
    if (n == 0) return fail(ErrorKind::IO, std::string(what) + ": short read");
    got += static_cast<size_t>(n);
  }
  return {};
}

}  // namespace brindel::base
