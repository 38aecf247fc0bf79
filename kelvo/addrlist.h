// A torrent's addresses of peers it heard of but has not dialled: trackers, the DHT, peer
// exchange and manual additions push them in, and the dialling step pops the one of
// highest BEP 40 priority. Addresses are held twice: by time (oldest first, for pushing
// the oldest out when the list is full) and by priority, one entry per address. Addresses
// of equal priority are kept side by side, ordered by the address itself: BEP 40's masks
// give many addresses one priority (every peer behind one IP, neighbours whose masked bytes
// agree, all real IPv6 peers), and dropping one of them for it could drop the only live
// seeder of a torrent.
//
// Touched only by its torrent's event loop: no lock. clientIP, the blocklist and the
// external addresses are the torrent's and the session's and must outlive the list.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <tuple>
#include <vector>

#include "kelvo/blocklist.h"
#include "kelvo/externalip.h"
#include "kelvo/logger.h"
#include "kelvo/netx.h"
#include "kelvo/peersource.h"

namespace kelvo::detail {

inline constexpr int kMaxPeerAddresses = 2000;

class AddrList {
 public:
  using Clock = std::chrono::steady_clock;

  // maxItems: MaxPeerAddresses; clientIP: the torrent's current idea of its external IP
  // (may be empty); blocklist: the session's when it applies to outgoing connections, else
  // none; externalIPs: the session's public addresses, or none.
  AddrList(int maxItems, uint16_t listenPort, const IP* clientIP, const Blocklist* blocklist,
           const ExternalIPs* externalIPs, std::shared_ptr<Logger> log = nullptr);

  // Adds addresses from one source, all with the time of the call (see the page's rules).
  void push(const std::vector<TCPAddr>& addrs, AddrSource source) { pushAt(addrs, source, Clock::now()); }
  void pushAt(const std::vector<TCPAddr>& addrs, AddrSource source, Clock::time_point now);
  // The address of highest priority and its source, taken out; none when empty.
  std::optional<std::pair<TCPAddr, AddrSource>> pop();
  int len() const { return int(peerByPriority_.size()); }
  int lenSource(AddrSource s) const;
  void reset();

 private:
  struct PeerAddr {
    TCPAddr addr;
    Clock::time_point timestamp;
    AddrSource source;
    uint32_t priority = 0;
    size_t index = 0;  // its slot in peerByTime_
  };
  // Priority first, then the address (its 16-byte form, so both forms of an IPv4 address
  // are one entry) and port.
  using Key = std::tuple<uint32_t, std::array<uint8_t, 16>, uint16_t>;
  static Key keyOf(const PeerAddr& p);
  bool skipped(const TCPAddr& a) const;
  void compact();
  void count(AddrSource s, int delta);

  std::vector<std::unique_ptr<PeerAddr>> peerByTime_;  // empty slots until the next push compacts
  std::map<Key, PeerAddr*> peerByPriority_;
  int maxItems_;
  uint16_t listenPort_;
  const IP* clientIP_;
  const Blocklist* blocklist_;
  const ExternalIPs* externalIPs_;
  std::map<AddrSource, int> countBySource_;
  std::shared_ptr<Logger> log_;
};

}  // namespace kelvo::detail
