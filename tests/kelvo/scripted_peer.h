// A scripted BitTorrent peer for the torrent suites: a blocking socket of the test's own that
// sends raw frames and reads the engine's answers, with the frame helpers it speaks in.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <optional>
#include <string>
#include <utility>

namespace scriptedpeer {

inline std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char(v >> (24 - 8 * i));
  return s;
}
inline std::string frame(uint8_t id, const std::string& payload = "") { return be32(uint32_t(payload.size() + 1)) + char(id) + payload; }
inline std::string req(uint8_t id, uint32_t index, uint32_t begin, uint32_t length) {
  return frame(id, be32(index) + be32(begin) + be32(length));
}

// A port no one listens on now (the system's choice).
inline int freePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A peer on a blocking socket of the test's own, from a loopback address of its choice.
class ScriptedPeer {
 public:
  ScriptedPeer(int port, const std::string& from = "127.0.0.1") {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{5, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &local.sin_addr);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(uint16_t(port));
    ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0;
  }
  ~ScriptedPeer() { ::close(fd_); }
  bool connected() const { return connected_; }
  bool send(const std::string& b) { return ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL) == ssize_t(b.size()); }
  // Exactly n bytes, or fewer at the end or the time-out.
  std::string read(size_t n) {
    std::string out;
    while (out.size() < n) {
      char buf[65536];
      ssize_t got = ::recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
      if (got <= 0) break;
      out.append(buf, size_t(got));
    }
    return out;
  }
  // Our 68 bytes; the answer's 68 bytes.
  std::string handshake(const std::array<uint8_t, 20>& infoHash, bool fast, bool extended = true, char idByte = 'p') {
    std::string hs("\x13" "BitTorrent protocol", 20);
    std::string reserved(8, '\0');
    if (extended) reserved[5] |= 0x10;
    if (fast) reserved[7] |= 0x04;
    hs += reserved;
    hs.append(reinterpret_cast<const char*>(infoHash.data()), 20);
    hs += "-TS0001-" + std::string(12, idByte);
    send(hs);
    return read(68);
  }
  // The next message that is not a keep-alive: its id and payload; none at the end.
  std::optional<std::pair<uint8_t, std::string>> next() {
    for (;;) {
      auto len = read(4);
      if (len.size() != 4) return std::nullopt;
      uint32_t n = (uint32_t(uint8_t(len[0])) << 24) | (uint32_t(uint8_t(len[1])) << 16) |
                   (uint32_t(uint8_t(len[2])) << 8) | uint8_t(len[3]);
      if (n == 0) continue;
      auto body = read(n);
      if (body.size() != n) return std::nullopt;
      return std::make_pair(uint8_t(body[0]), body.substr(1));
    }
  }
  // Messages until one of the id comes; none when the connection ends first.
  std::optional<std::string> until(uint8_t id) {
    for (;;) {
      auto m = next();
      if (!m) return std::nullopt;
      if (m->first == id) return m->second;
    }
  }
  // Whether something can be read within the limit.
  bool readable(std::chrono::milliseconds limit) {
    pollfd pfd{fd_, POLLIN, 0};
    return ::poll(&pfd, 1, int(limit.count())) == 1;
  }
  // Whether the other side closes within the socket's time-out (what comes first is read away).
  bool closedByPeer() {
    for (;;) {
      char buf[4096];
      ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
      if (got == 0) return true;
      if (got < 0) return errno == ECONNRESET;
    }
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace scriptedpeer
