// One remote node as the loop knows it: its address and compact contact, its id once learnt,
// its transaction numbers and its pending and answered queries. Records belong to the node's
// loop (through the routing table); nothing here is locked.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "kelvo/netx.h"
#include "dht/logger.h"

namespace dht {

using Clock = std::chrono::steady_clock;
using TimePoint = Clock::time_point;

// One query sent to a remote node: its name and the info hash or target it was about.
struct QueryType {
  std::string type;
  std::string ih;
};

struct RemoteNode {
  kelvo::UDPAddr address;
  std::string addressBinaryFormat;  // 6 bytes (IPv4) or 18 (IPv6)
  std::string id;                   // empty until learnt
  int lastQueryId = 0;              // 0 to 255
  std::map<std::string, QueryType> pendingQueries;  // by transaction id text
  std::map<std::string, QueryType> pastQueries;
  bool reachable = false;
  TimePoint lastResponseTime{};  // zero while it never answered
  TimePoint lastSearchTime{};    // zero while never asked get_peers or find_node
  std::shared_ptr<DebugLogger> log;

  // The transaction id text of a new query of that name, recorded as pending (replacing a
  // query pending under the same id).
  std::string startQuery(const std::string& name);
  // Whether this node was asked about the info hash lately (15 seconds).
  bool wasContactedRecently(const std::string& ih, TimePoint now) const;
};

using NodePtr = std::shared_ptr<RemoteNode>;

NodePtr makeRemoteNode(const kelvo::UDPAddr& address, std::string id, std::shared_ptr<DebugLogger> log);

}  // namespace dht
