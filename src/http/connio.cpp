/*
 * Moves bytes over a non-blocking socket while making the calling thread wait for them. Each
 * transfer loop tries the system or OpenSSL call first, goes to waitFD only when that call would
 * block, and then tries again. With a TLS session set, reads and writes go through OpenSSL, where
 * either direction may need the socket readable or writable. The deadline is a fixed moment passed
 * down unchanged, so the waits of one call share it. The address and date helpers at the end touch
 * no connection.
 */
#include "http/connio.h"

#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <cerrno>
#include <chrono>

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "http/headers.h"

namespace brindel::http::srvio {

namespace asio = boost::asio;
using base::Error;
using base::ErrorKind;
using base::fail;

namespace {
// Gives poll its wait: -1 for no limit, 0 when the deadline has come. The cast cuts off part
// milliseconds, so one is added back: 2.7 ms left becomes 2, then 3, and poll does not return just
// short of the deadline. Less than 1 ms left counts as passed.
int pollTimeout(std::optional<base::MonoTime> deadline) {
  if (!deadline) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
  if (left.count() <= 0) return 0;
  return int(std::min<int64_t>(left.count() + 1, 1 << 30));
}

Error timeoutError() { return Error(ErrorKind::Deadline, "i/o timeout"); }
}  // namespace

Result<bool> waitFD(int fd, short events, std::optional<base::MonoTime> deadline) {
  for (;;) {
    int to = pollTimeout(deadline);
    // A passed deadline gives false without looking at fd, even if it is ready.
    if (to == 0) return false;
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, to);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(base::errnoError("poll", errno));
    }
    if (n == 0) {
      // The cap in pollTimeout can end a poll before a distant deadline, so the clock decides here
      // whether to go on waiting.
      if (deadline && std::chrono::steady_clock::now() >= *deadline) return false;
      continue;
    }
    // Error and hang-up conditions end the poll too and count as ready; the caller's next read or
    // write reports them.
    return true;
  }
}

std::string sslErrorText() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "connection closed";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

bool ConnIO::pending() const { return ssl_ && SSL_pending(ssl_) > 0; }

Result<size_t> ConnIO::readSome(char* p, size_t n, std::optional<base::MonoTime> deadline) {
  for (;;) {
    short want = POLLIN;
    if (ssl_) {
      // SSL_get_error also looks at the thread's error queue, so an entry left by earlier work
      // could turn a plain want-read into a failure.
      ERR_clear_error();
      int k = SSL_read(ssl_, p, int(std::min<size_t>(n, 1 << 30)));
      if (k > 0) return size_t(k);
      int e = SSL_get_error(ssl_, k);
      if (e == SSL_ERROR_ZERO_RETURN) return size_t(0);
      // TLS may have to send protocol data before it can read on; waiting for POLLIN then could
      // last until the deadline.
      if (e == SSL_ERROR_WANT_WRITE) want = POLLOUT;
      else if (e != SSL_ERROR_WANT_READ) {
        if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return size_t(0);
        return fail(ErrorKind::IO, "tls read: " + sslErrorText());
      }
    } else {
      ssize_t k = ::recv(fd_, p, n, 0);
      if (k >= 0) return size_t(k);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(base::errnoError("read", errno));
    }
    auto ready = waitFD(fd_, want, deadline);
    if (!ready) return fail(ready.error());
    if (!*ready) return fail(timeoutError());
  }
}

Result<void> ConnIO::writeAll(iovec* iov, int cnt, std::optional<base::MonoTime> deadline, bool more) {
  if (ssl_) return tlsWriteAll(iov, cnt, deadline);
  while (cnt > 0) {
    msghdr m{};
    m.msg_iov = iov;
    m.msg_iovlen = size_t(cnt);
    ssize_t k = ::sendmsg(fd_, &m, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (k < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(base::errnoError("write", errno));
      auto ready = waitFD(fd_, POLLOUT, deadline);
      if (!ready) return fail(ready.error());
      if (!*ready) return fail(timeoutError());
      continue;
    }
    size_t left = size_t(k);
    // Skips the pieces that went out whole and trims the one cut short. With pieces of 100 and 50
    // bytes and k = 120, the first is dropped, left becomes 20, and the second restarts 20 bytes
    // in with 30 to go. Empty pieces are skipped as well.
    while (cnt > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --cnt;
    }
    if (cnt > 0) {
      iov->iov_base = static_cast<char*>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return {};
}

Result<void> ConnIO::sendFile(int fd, int64_t off, int64_t len, std::optional<base::MonoTime> deadline) {
  if (ssl_) return fail(ErrorKind::Unsupported, "sendfile over TLS");
  while (len > 0) {
    // sendfile advances this copy, while off and len are moved together by k below.
    off_t o = off;
    ssize_t k = ::sendfile(fd_, fd, &o, size_t(std::min<int64_t>(len, 1 << 30)));
    if (k < 0) {
      if (errno == EINTR) continue;
      if (errno == EINVAL || errno == ENOSYS) return fail(ErrorKind::Unsupported, "sendfile");
      if (errno != EAGAIN && errno != EWOULDBLOCK) return fail(base::errnoError("sendfile", errno));
      auto ready = waitFD(fd_, POLLOUT, deadline);
      if (!ready) return fail(ready.error());
      if (!*ready) return fail(timeoutError());
      continue;
    }
    // The file ended although len bytes were promised; looping on would never finish.
    if (k == 0) return fail(ErrorKind::IO, "sendfile: file shorter than expected");
    off += k;
    len -= k;
  }
  return {};
}

Result<void> ConnIO::tlsWrite(const char* p, size_t n, std::optional<base::MonoTime> deadline) {
  while (n > 0) {
    ERR_clear_error();
    int k = SSL_write(ssl_, p, int(std::min<size_t>(n, 1 << 30)));
    if (k > 0) {
      p += k;
      n -= size_t(k);
      continue;
    }
    int e = SSL_get_error(ssl_, k);
    short want;
    if (e == SSL_ERROR_WANT_WRITE) want = POLLOUT;
    else if (e == SSL_ERROR_WANT_READ) want = POLLIN;
    else return fail(ErrorKind::IO, "tls write: " + sslErrorText());
    // p and n have not moved, so the retry passes the same buffer and length, as OpenSSL expects
    // after a want result.
    auto ready = waitFD(fd_, want, deadline);
    if (!ready) return fail(ready.error());
    if (!*ready) return fail(timeoutError());
  }
  return {};
}

Result<void> ConnIO::tlsWriteAll(iovec* iov, int cnt, std::optional<base::MonoTime> deadline) {
  size_t total = 0;
  for (int i = 0; i < cnt; ++i) total += iov[i].iov_len;
  if (cnt > 1 && total <= 64 * 1024) {
    // Small pieces go out as one record rather than one each.
    thread_local std::string joined;
    // Keeps its capacity between calls on a thread, and stays unchanged until tlsWrite returns
    // because its retries need the same bytes.
    joined.clear();
    for (int i = 0; i < cnt; ++i) joined.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    return tlsWrite(joined.data(), joined.size(), deadline);
  }
  for (int i = 0; i < cnt; ++i)
    if (auto r = tlsWrite(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len, deadline); !r) return r;
  return {};
}

std::string endpointText(const Tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return fmt::format("{}:{}", asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string(), ep.port());
    return fmt::format("[{}]:{}", v6.to_string(), ep.port());
  }
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

const std::string& dateNow() {
  thread_local int64_t lastSec = -1;
  thread_local std::string text;
  auto now = std::chrono::system_clock::now();
  int64_t s = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  // Starting from -1 makes the first call format, and testing for inequality also catches a clock
  // set back. The returned reference is to text that a later call on the same thread may rewrite.
  if (s != lastSec) {
    lastSec = s;
    text = formatHTTPDate(now);
  }
  return text;
}


}  // namespace brindel::http::srvio
