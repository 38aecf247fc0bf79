// Peer exchange with one peer: the lists of addresses added and dropped since the last
// message (PEXList), the torrent's ring of recently seen peers (RecentlySeen), and the
// exchange task (PEX) that sends the lists at once and then every interval.
//
// A PEXList is owned by its exchange task, a RecentlySeen by the torrent's loop. PEX's add
// and drop may be called from any task; they wait for the exchange task to take the
// address and return at once after its end.
#pragma once

#include <array>
#include <chrono>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "kelvo/chan.h"
#include "kelvo/netx.h"
#include "kelvo/tracker.h"

namespace kelvo::detail {
class PeerConn;
}

namespace kelvo::detail {

using namespace std::chrono_literals;

inline constexpr Duration kPEXInterval = 60s;
// The most added and the most dropped peers of one message after the first.
inline constexpr size_t kPEXMaxPerFlush = 50;
inline constexpr size_t kPEXRecentlySeen = 25;

class PEXList {
 public:
  PEXList() = default;
  // A list whose dropped peers are the given ones.
  static PEXList withRecentlySeen(const std::vector<CompactPeer>& peers);

  // Into added and out of dropped (an address without an IPv4 form is not listed).
  void add(const TCPAddr& a);
  // Into dropped and out of added.
  void drop(const TCPAddr& a);
  // The added and the dropped peers as 6-byte compact strings, each taken out of its set:
  // all of them the first time, at most 50 of each afterwards.
  std::pair<std::string, std::string> flush();

 private:
  using Key = std::array<uint8_t, 6>;
  std::set<Key> added_, dropped_;
  bool flushed_ = false;
};

// The last 25 distinct peers the torrent started, the oldest replaced first.
class RecentlySeen {
 public:
  void add(const TCPAddr& a);
  // In slot order.
  std::vector<CompactPeer> peers() const;
  size_t len() const { return length_; }

 private:
  std::array<std::array<uint8_t, 6>, kPEXRecentlySeen> peers_{};
  size_t offset_ = 0, length_ = 0;
};

class PEX {
 public:
  // conn must outlive the exchange task.
  PEX(PeerConn& conn, uint8_t extID, PEXList list, Duration interval = kPEXInterval)
      : conn_(conn), extID_(extID), pexList_(std::move(list)), interval_(interval) {}

  Awaitable<void> add(TCPAddr a) { co_await pexAddPeer_.send(a, &ended_); }
  Awaitable<void> drop(TCPAddr a) { co_await pexDropPeer_.send(a, &ended_); }
  // The exchange task: a first message at once, then one each interval.
  Awaitable<void> run();
  // Asks the task to end and waits for its end.
  Awaitable<void> close();
  Signal& done() { return ended_; }

 private:
  Awaitable<void> pexFlushPeers();

  PeerConn& conn_;
  uint8_t extID_;
  PEXList pexList_;
  Duration interval_;
  Chan<TCPAddr> pexAddPeer_, pexDropPeer_;
  Signal closing_, ended_;
};

}  // namespace kelvo::detail
