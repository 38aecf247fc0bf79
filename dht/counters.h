// The node's statistics: named counters owned by each node (two nodes in one process keep
// their own) and the table "reachableNodes", published together as one JSON object.
// Counters are atomic and may be read from any thread; the table has its own lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace dht {

struct Counters {
  std::atomic<int64_t> totalNodesReached{0}, totalGetPeersDupes{0}, totalFindNodeDupes{0},
      totalSelfPromotions{0}, totalPeers{0}, totalSentPing{0}, totalSentGetPeers{0}, totalSentFindNode{0},
      totalRecvGetPeers{0}, totalRecvGetPeersReply{0}, totalRecvPingReply{0}, totalRecvFindNode{0},
      totalRecvFindNodeReply{0}, totalPacketsFromBlockedHosts{0}, totalDroppedPackets{0}, totalRecv{0},
      totalSent{0}, totalReadBytes{0}, totalWrittenBytes{0}, totalKilledNodes{0}, totalNodes{0};

  // "reachableNodes": node id in hexadecimal → its count of reachable nodes.
  void setReachable(const std::string& idHex, int64_t n);
  // Every counter by its published name, then "reachableNodes".
  std::string json() const;
  // One counter by its published name; -1 for an unknown name.
  int64_t get(const std::string& name) const;

 private:
  mutable std::mutex mu_;
  std::map<std::string, int64_t> reachable_;
};

}  // namespace dht
