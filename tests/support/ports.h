// Ports of the calling thread's network namespace for tests: a loopback port that nothing
// listens on, and a listener that holds a port while it lives.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

namespace brindel::testsupport {

// A loopback port free a moment ago: the kernel's choice for a bind to port 0, closed again.
// Nothing listens on it until someone binds it (a connection there is refused at once).
inline uint16_t freePort() {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(s);
  return ntohs(a.sin_port);
}

// A TCP listener on every interface of the calling thread's namespace that holds a port;
// fd is -1 when the port could not be bound.
struct HeldPort {
  int fd = -1;
  explicit HeldPort(int port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  HeldPort(const HeldPort&) = delete;
  HeldPort& operator=(const HeldPort&) = delete;
  ~HeldPort() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace brindel::testsupport
