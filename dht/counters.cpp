/*
 * Ties the atomic counters to the names they are published under and keeps a lock-guarded map of
 * node id to count beside them. json() and get() both walk the table kNames, so a counter left out
 * of it would be missing from the object and unknown to get(). Only the map needs the mutex.
 */
#include "dht/counters.h"

#include <utility>

#include <nlohmann/json.hpp>

namespace dht {

namespace {

using Member = std::atomic<int64_t> Counters::*;

// The published names, in the order the object lists them.
constexpr std::pair<const char*, Member> kNames[] = {
    {"totalNodesReached", &Counters::totalNodesReached},
    {"totalGetPeersDupes", &Counters::totalGetPeersDupes},
    {"totalFindNodeDupes", &Counters::totalFindNodeDupes},
    {"totalSelfPromotions", &Counters::totalSelfPromotions},
    {"totalPeers", &Counters::totalPeers},
    {"totalSentPing", &Counters::totalSentPing},
    {"totalSentGetPeers", &Counters::totalSentGetPeers},
    {"totalSentFindNode", &Counters::totalSentFindNode},
    {"totalRecvGetPeers", &Counters::totalRecvGetPeers},
    {"totalRecvGetPeersReply", &Counters::totalRecvGetPeersReply},
    {"totalRecvPingReply", &Counters::totalRecvPingReply},
    {"totalRecvFindNode", &Counters::totalRecvFindNode},
    {"totalRecvFindNodeReply", &Counters::totalRecvFindNodeReply},
    {"totalPacketsFromBlockedHosts", &Counters::totalPacketsFromBlockedHosts},
    {"totalDroppedPackets", &Counters::totalDroppedPackets},
    {"totalRecv", &Counters::totalRecv},
    {"totalSent", &Counters::totalSent},
    {"totalReadBytes", &Counters::totalReadBytes},
    {"totalWrittenBytes", &Counters::totalWrittenBytes},
    {"totalKilledNodes", &Counters::totalKilledNodes},
    {"totalNodes", &Counters::totalNodes},
};

}  // namespace

void Counters::setReachable(const std::string& idHex, int64_t n) {
  std::lock_guard lk(mu_);
  reachable_[idHex] = n;
}

// The counters are loaded one after another with no common lock, so the result is not a snapshot
// of one instant. The ordered JSON type keeps insertion order, which makes kNames decide the
// layout.
std::string Counters::json() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  for (const auto& [name, m] : kNames) j[name] = (this->*m).load();
  nlohmann::ordered_json r = nlohmann::ordered_json::object();
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, n] : reachable_) r[id] = n;
  }
  j["reachableNodes"] = std::move(r);
  return j.dump();
}

// "reachableNodes" is not in kNames, so asking for it gives -1 too.
int64_t Counters::get(const std::string& name) const {
  for (const auto& [n, m] : kNames) {
    if (name == n) return (this->*m).load();
  }
  return -1;
}

}  // namespace dht
