// The routing table: every known remote node by its address text, the nodes whose id is
// known in a binary trie over the id bits (the 8 closest to any id by XOR distance), the
// neighbourhood of the own id (its farthest member is the boundary node), and the cleanup
// that forgets silent nodes. Belongs to the node's loop; nothing here is locked.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "kelvo/error.h"
#include "kelvo/netx.h"
#include "dht/counters.h"
#include "dht/peerstore.h"
#include "dht/remotenode.h"

namespace dht {

constexpr size_t kNodes = 8;  // K: the size of a lookup's answer and of the neighbourhood

// "ip:port" (an IP literal, IPv6 in brackets) as a UDP address of the protocol ("udp4" or
// "udp6"). Host names are resolved by the node before they reach the table.
using ResolveFunc = std::function<kelvo::Result<kelvo::UDPAddr>(const std::string& proto, const std::string& text)>;
kelvo::Result<kelvo::UDPAddr> resolveLiteral(const std::string& proto, const std::string& text);

// One node of the id trie: a leaf holds a value, an inner node children, never both.
struct NTree {
  std::unique_ptr<NTree> zero, one;
  NodePtr value;

  void put(NodePtr node, size_t depth);
  void branchOut(NodePtr n1, NodePtr n2, size_t depth);
  // True when this subtree may be dropped by its parent.
  bool cut(const std::string& id, size_t depth);
};

// Bit d of an id, most significant bit of each byte first.
bool idBit(const std::string& id, size_t d);
// Leading bits two ids share (160 for equal 20-byte ids).
int commonBits(const std::string& a, const std::string& b);

class RoutingTable {
 public:
  RoutingTable(ResolveFunc resolve, std::shared_ptr<DebugLogger> log, Counters& counters,
               std::function<TimePoint()> clock);

  void setNodeId(std::string id) { nodeId_ = std::move(id); }
  const std::string& nodeId() const { return nodeId_; }

  struct Found {
    NodePtr node;         // none when unknown
    std::string address;  // the resolved address text
    bool known = false;
  };
  kelvo::Result<Found> hostPortToNode(const std::string& hostPort, const std::string& proto) const;
  size_t length() const { return addresses_.size(); }
  static bool isValidAddr(const std::string& text);
  kelvo::Result<void> insert(const NodePtr& node, const std::string& proto);
  kelvo::Result<void> update(const NodePtr& node, const std::string& proto);
  // The known node of the address, or a new one with the id (possibly empty) put into the
  // table; the error of the insertion when it was refused.
  kelvo::Result<NodePtr> getOrCreateNode(const std::string& id, const std::string& hostPort,
                                         const std::string& proto);
  void kill(const NodePtr& node, PeerStore& store);
  void resetNeighborhoodBoundary();
  void neighborhoodUpkeep(const NodePtr& node, const std::string& proto, PeerStore& store);
  void addNewNeighbor(const NodePtr& node, bool displaceBoundary, const std::string& proto, PeerStore& store);
  // Forgets silent nodes; the nodes due for a ping.
  std::vector<NodePtr> cleanup(std::chrono::nanoseconds period, PeerStore& store);
  // Address text → id of every reachable node with a 20-byte id; publishes their count.
  std::map<std::string, std::string> reachableNodes();

  // Up to 8 nodes closest to the target, closest first; the filtered form only those that
  // may be asked about it now (an id, fewer than 6 pending queries, not asked lately).
  std::vector<NodePtr> lookup(const std::string& target) const;
  std::vector<NodePtr> lookupFiltered(const std::string& target) const;

  const NodePtr& boundaryNode() const { return boundaryNode_; }
  int proximity() const { return proximity_; }
  const std::unordered_map<std::string, NodePtr>& addresses() const { return addresses_; }
  const NTree& tree() const { return tree_; }
  TimePoint now() const { return clock_(); }

 private:
  bool isOK(const RemoteNode& n, const std::string& ih) const;
  void traverse(const NTree* t, const std::string& target, size_t depth, std::vector<NodePtr>& out,
                bool filtered) const;
  void putInTree(const NodePtr& node);

  NTree tree_;
  std::unordered_map<std::string, NodePtr> addresses_;
  std::string nodeId_;
  NodePtr boundaryNode_;
  int proximity_ = 0;
  ResolveFunc resolve_;
  std::shared_ptr<DebugLogger> log_;
  Counters& counters_;
  std::function<TimePoint()> clock_;
};

}  // namespace dht
