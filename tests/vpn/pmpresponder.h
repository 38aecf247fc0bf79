// A NAT-PMP responder of the test's own on 10.66.0.1:5351 inside wireguard-go's namespace
// "vpn" (see wgpeer.h): it answers mapping requests as told (ports, lifetime, result code, or
// silence), each after a short datagram the client must skip, and counts and keeps them.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "vpn/forward.h"
#include "vpn/wgpeer.h"

namespace brindel::vpn::vpntest {

// Answers mapping requests on 10.66.0.1:5351 inside "vpn" as told.
struct Responder {
  std::mutex mu;
  uint16_t udp = 51413, tcp = 51413, code = 0;
  uint32_t life = 60;
  bool silent = false;
  // Answers a request that suggests a port with this one instead (0: with udp and tcp).
  uint16_t moved = 0;
  // The internal and suggested ports of each request.
  std::vector<std::pair<uint16_t, uint16_t>> seen;
  std::atomic<int> asked{0};
  std::atomic<bool> stop{false};
  std::thread th;

  void start(WireguardGo& peer) {
    th = peer.lan.thread(WireguardGo::kVpn, [this] {
      int s = socket(AF_INET, SOCK_DGRAM, 0);
      sockaddr_in sa{};
      sa.sin_family = AF_INET;
      sa.sin_port = htons(kPmpPort);
      inet_pton(AF_INET, "10.66.0.1", &sa.sin_addr);
      if (bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
      while (!stop) {
        pollfd p{s, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        uint8_t req[64];
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(s, req, sizeof req, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 12) continue;
        ++asked;
        std::lock_guard lk(mu);
        const uint16_t suggested = uint16_t(req[6] << 8 | req[7]);
        seen.emplace_back(uint16_t(req[4] << 8 | req[5]), suggested);
        if (silent) continue;
        const uint16_t port = suggested != 0 && moved != 0 ? moved : req[1] == 1 ? udp : tcp;
        // A short datagram first, which the client must skip.
        const uint8_t junk[4] = {0, uint8_t(req[1] + 128), 0, 0};
        sendto(s, junk, sizeof junk, 0, reinterpret_cast<sockaddr*>(&from), len);
        const uint8_t ans[16] = {0, uint8_t(req[1] + 128), uint8_t(code >> 8), uint8_t(code), 0, 0, 0, 1, req[4], req[5],
                                 uint8_t(port >> 8), uint8_t(port), uint8_t(life >> 24), uint8_t(life >> 16),
                                 uint8_t(life >> 8), uint8_t(life)};
        sendto(s, ans, sizeof ans, 0, reinterpret_cast<sockaddr*>(&from), len);
      }
      close(s);
    });
  }
  ~Responder() {
    stop = true;
    if (th.joinable()) th.join();
  }
};

}  // namespace brindel::vpn::vpntest
