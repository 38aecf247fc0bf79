// Blocking I/O on one connection from a handler's thread, and the small helpers the
// server's files share. Internal to src/http.
#pragma once

#include <sys/uio.h>

#include <cstdint>
#include <optional>
#include <string>

#include <boost/asio/ip/tcp.hpp>
#include <openssl/types.h>

#include "base/clock.h"
#include "base/error.h"

namespace brindel::http::srvio {

using base::Result;
using Tcp = boost::asio::ip::tcp;

// Waits until fd is ready for events; false on timeout.
Result<bool> waitFD(int fd, short events, std::optional<base::MonoTime> deadline);

// The text of OpenSSL's last error ("connection closed" when there is none); clears it.
std::string sslErrorText();

// "127.0.0.1:54321", "[::1]:54321"; IPv4-mapped addresses are written as IPv4.
std::string endpointText(const Tcp::endpoint& ep);

// The Date header's text for now, formatted once a second per thread.
const std::string& dateNow();

// Blocking reads and writes of one connection from a handler's thread, over the plain
// socket or its TLS session: the socket is non-blocking, and a call waits in poll for
// what it needs, up to its deadline. Used by one thread at a time.
class ConnIO {
 public:
  ConnIO(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}

  // The TLS session holds decrypted bytes not read yet.
  bool pending() const;

  // Up to n bytes; 0 when the peer ended its side.
  Result<size_t> readSome(char* p, size_t n, std::optional<base::MonoTime> deadline);
  // Writes all of the pieces (the array is changed as they go out). With more, the kernel
  // is told that more bytes follow at once (MSG_MORE), so that the pieces go out in the
  // same segments as the next write's first bytes (an answer's head before its file).
  Result<void> writeAll(iovec* iov, int cnt, std::optional<base::MonoTime> deadline, bool more = false);
  // len bytes of the file fd from off, straight from the file; Unsupported over TLS or
  // for files sendfile cannot read.
  Result<void> sendFile(int fd, int64_t off, int64_t len, std::optional<base::MonoTime> deadline);

 private:
  Result<void> tlsWrite(const char* p, size_t n, std::optional<base::MonoTime> deadline);
  Result<void> tlsWriteAll(iovec* iov, int cnt, std::optional<base::MonoTime> deadline);

  int fd_;
  SSL* ssl_;
};

}  // namespace brindel::http::srvio
