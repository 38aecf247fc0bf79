// Ports of the calling thread's network namespace for tests: a loopback port that nothing
// listens on, a block of ports of the test process's own, and a listener that holds a port
// while it lives.
#pragma once

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <stdexcept>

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

// The first of kPortBlock ports that no other test process uses while this one lives: for
// code that takes a fixed range of ports (a torrent session's peer ports), which the kernel's
// port 0 cannot give. The blocks lie below the kernel's ephemeral ports (32768 and up), so
// neither freePort nor a connection's own end falls in one; a block is claimed by a lock on
// a file of /tmp/brindel-ports that the kernel lets go when the process ends, so programs
// run side by side (ctest -j) never share one. Throws when every block is taken.
inline constexpr int kPortBlock = 500;
inline uint16_t ownPortBlock() {
  static const uint16_t first = [] {
    constexpr int kLow = 10000, kBlocks = (32500 - kLow) / kPortBlock;
    (void)::mkdir("/tmp/brindel-ports", 01777);
    (void)::chmod("/tmp/brindel-ports", 01777);
    const int start = int(::getpid()) % kBlocks;  // processes started together look at different blocks first
    for (int i = 0; i < kBlocks; ++i) {
      const int port = kLow + ((start + i) % kBlocks) * kPortBlock;
      char path[64];
      std::snprintf(path, sizeof path, "/tmp/brindel-ports/%d.lock", port);
      const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) continue;
      if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return uint16_t(port);  // held until the process ends
      ::close(fd);
    }
    throw std::runtime_error("no block of test ports is free");
  }();
  return first;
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
