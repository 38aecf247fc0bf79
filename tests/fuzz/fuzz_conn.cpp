// libFuzzer target: the server's own reading of a connection, before any sign-in: request
// heads, bodies by length and chunked, Expect: 100-continue, pipelined requests behind one
// another and bodies a handler leaves unread. The input is what a client sends on one
// connection (one end of a socketpair served by a real Server); its side is then closed and
// every answer read to the end. The handler's path picks what it does with the body:
//   /read/<n>   reads the body n bytes at a time (1 when n is missing or 0)
//   /all        reads at most 4 KiB of it at once
//   /stream     answers in chunks before reading the body
//   /throw      throws before answering
//   anything else answers without reading.
// The server answers each request in order, each answer opening with "HTTP/1.1 ".
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "http/server.h"
#include "http/writer.h"

using namespace brindel;

namespace {

void handle(http::ResponseWriter& w, http::Request& r) {
  std::string_view p = r.path;
  if (p == "/throw") throw std::runtime_error("handler crashed");
  if (p == "/stream") {
    w.header().set("Content-Type", "text/plain");
    w.writeHeader(200);
    for (int i = 0; i < 3; ++i) {
      if (!w.write(std::string(1000, 'x'))) return;
      if (!w.flush()) return;
    }
    char buf[512];
    while (true) {
      auto n = r.read(buf, sizeof buf);
      if (!n || *n == 0) return;
    }
  }
  int64_t got = 0;
  bool failed = false;
  if (p == "/all") {
    auto all = r.readAll(4096);
    if (all) got = int64_t(all->size());
    else failed = true;
  } else if (p.starts_with("/read")) {
    size_t step = 1;
    if (p.size() > 6) std::from_chars(p.data() + 6, p.data() + p.size(), step);
    if (step == 0 || step > 65536) step = 1;
    std::string buf(step, '\0');
    while (true) {
      auto n = r.read(buf.data(), step);
      if (!n) {
        failed = true;
        break;
      }
      if (*n > step) std::abort();
      if (*n == 0) break;
      got += int64_t(*n);
    }
  }
  // A body read whole is as long as its head said.
  if (!failed && r.contentLength >= 0 && (p == "/all" || p.starts_with("/read")) && got != r.contentLength &&
      r.contentLength <= 4096)
    std::abort();
  w.header().set("Content-Type", "text/plain");
  w.writeHeader(failed ? 400 : 200);
  (void)w.write(std::to_string(got));
}

struct Served {
  http::IoRuntime io{1};
  http::Server srv{io, handle, [] {
                     http::ServerOptions o;
                     o.maxHeaderBytes = 8192;
                     return o;
                   }()};
};

// Sends the input and reads the answers at once (neither side may fill its buffer while
// the other waits), then closes the sending side and reads to the end.
std::string exchange(const http::Server& srv, int fd, std::string_view in) {
  std::string out;
  bool sentAll = in.empty();
  if (sentAll) ::shutdown(fd, SHUT_WR);
  char buf[65536];
  while (true) {
    pollfd p{fd, short(POLLIN | (sentAll ? 0 : POLLOUT)), 0};
    int ready = ::poll(&p, 1, 60000);
    if (ready < 0 && errno == EINTR) continue;  // libFuzzer's timer
    if (ready <= 0) {
      std::fprintf(stderr, "the server stopped answering: %zu bytes unsent, %zu read, %zu connections, %zu requests\n",
                   in.size(), out.size(), srv.openConnections(), srv.activeRequests());
      std::abort();
    }
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) break;
      if (n < 0 && errno != EAGAIN && errno != EINTR) break;  // cut by the server
      if (n > 0) out.append(buf, size_t(n));
    }
    if (!sentAll && (p.revents & POLLOUT)) {
      ssize_t n = ::send(fd, in.data(), in.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n < 0 && errno != EAGAIN && errno != EINTR) {
        sentAll = true;
      } else if (n > 0) {
        in.remove_prefix(size_t(n));
      }
      if (in.empty()) sentAll = true;
      if (sentAll) ::shutdown(fd, SHUT_WR);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto* served = new Served;  // lives for the whole run
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) std::abort();
  if (!served->srv.serveConnected(sv[0])) std::abort();
  std::string out = exchange(served->srv, sv[1], std::string_view(reinterpret_cast<const char*>(data), size));
  ::close(sv[1]);
  if (!out.empty() && !out.starts_with("HTTP/1.1 ")) std::abort();
  return 0;
}
