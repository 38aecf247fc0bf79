// Who a request comes from: the client address read through trusted proxies, whether it
// belongs to the local network, a short key of its network, and the chain layer that
// takes the TLS mark from a trusted proxy and refuses clients outside the local
// network when the server accepts only those.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "http/server.h"

namespace brindel::http {

// The trusted reverse proxies: entries matched as exact text, and those that read as
// CIDR networks ("10.0.0.0/8", "::1/128") matched as networks.
class TrustedProxies {
 public:
  void set(std::vector<std::string> entries);
  std::vector<std::string> entries() const;
  bool trusted(std::string_view host) const;

  struct Net {
    unsigned char addr[16];
    int bits;  // prefix length in the 16-byte (IPv4-mapped) form
  };

 private:
  struct List {
    std::vector<std::string> raw;
    std::vector<Net> nets;
  };
  // Every request asks, on every thread: it reads the current list through one pointer,
  // with no lock and no count to write. A list set is never changed, and the lists it
  // replaced are kept until the end (a settings change makes one of a few entries).
  std::mutex mu_;  // guards lists_ (set)
  std::vector<std::unique_ptr<const List>> lists_;
  std::atomic<const List*> cur_{nullptr};  // nullptr: no entries
};

// This machine's global IPv6 /64 networks, which count as local: read from its interfaces at
// most once a minute. The server's runtime keeps one for its servers; the process's serves
// the callers with no server in hand.
class OwnNetworks {
 public:
  // The networks' first 8 bytes.
  std::vector<std::array<unsigned char, 8>> get();
  // For tests: replaces what the interfaces say ("2001:db8:1:2::" style prefixes).
  void setForTest(std::vector<std::string> prefixes);

 private:
  std::mutex mu_;
  std::chrono::steady_clock::time_point made_{};
  bool valid_ = false;
  bool fixed_ = false;
  std::vector<std::array<unsigned char, 8>> nets_;
};
OwnNetworks& processOwnNetworks();

// The host part of the connection's remote address, or all of it when it has no port.
std::string peerHost(const Request& r);
// The client's address: the peer, or through X-Forwarded-For from a trusted peer the
// right-most entry that is not a trusted proxy.
std::string clientIP(const Request& r, const TrustedProxies& tp);
// Private, loop-back and link-local ranges, and IPv6 addresses in one of this machine's
// global /64 networks (own's). Text that is not an address is not local.
bool isLocal(std::string_view addr, OwnNetworks& own = processOwnNetworks());
// isLocal(clientIP(r, tp), own), worked out once per request and kept on it
// (Request::localClient).
bool clientLocal(const Request& r, const TrustedProxies& tp, OwnNetworks& own);
// An address of the Internet: a global unicast address (an IPv4 address inside IPv6 read as
// IPv4) outside 100.64.0.0/10, the shared space of carrier-grade NAT, that isLocal does not
// count. The one test of every fetch that must never reach this machine or its network.
// Text that is not an address is not one.
bool internetAddress(std::string_view addr);
// 12 hexadecimal characters naming the address's /24 (IPv4) or /48 (IPv6) network;
// empty text for a local or unreadable address.
std::string netKey(std::string_view addr, OwnNetworks& own = processOwnNetworks());
// The client and every address named by X-Forwarded-For, X-Real-IP and Forwarded are local.
bool localRequest(const Request& r, const TrustedProxies& tp, OwnNetworks& own = processOwnNetworks());

// For tests: replaces the process's own IPv6 /64 networks ("2001:db8:1:2::" style prefixes).
void setOwnNetworksForTest(std::vector<std::string> prefixes);

// The state of the request-origin layer.
struct OriginPolicy {
  TrustedProxies proxies;
  // The machine's networks that count as local: the server's runtime's; the process's when
  // none is handed.
  std::shared_ptr<OwnNetworks> own{std::shared_ptr<void>(), &processOwnNetworks()};
  std::atomic<bool> localOnly{false};
  // The plain-HTTP warning, at most once an hour.
  std::mutex warnMu;
  base::MonoTime lastWarn{};
  bool warned = false;
  base::Clock* clock = nullptr;  // the real clock when none
};

// The chain layer: X-Forwarded-Proto only from trusted peers ("https" marks the request
// as TLS); with localOnly a client outside the local network gets 403; otherwise a
// plain-HTTP request from the Internet gives the hourly warning.
Handler proxyHeaders(Handler next, OriginPolicy& policy);

extern const std::string_view kLocalOnlyRefusal;

}  // namespace brindel::http
