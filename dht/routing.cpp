/*
 * Keeps remote nodes in two indexes: a map by resolved address text, and a binary trie by id that
 * answers closest-node lookups. insert fills the map and, if the id has full length, the trie;
 * update adds the trie entry for an id learnt later, and kill removes a node from both. The
 * neighbourhood methods use a lookup of the own id to choose the boundary node, so setNodeId has
 * to come before them. cleanup decides by silence and pending queries which nodes to kill and
 * which to return for a ping.
 */
#include "dht/routing.h"

#include <charconv>

namespace dht {

using kelvo::IP;
using kelvo::UDPAddr;

kelvo::Result<UDPAddr> resolveLiteral(const std::string& proto, const std::string& text) {
  auto hp = kelvo::splitHostPort(text);
  if (!hp) return kelvo::fail(hp.error());
  const auto& [host, portText] = *hp;
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The whole text must be a decimal number up to 65535: "80x" stops before the end, and 65536
  // parses but is out of range.
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port > 65535) {
    return kelvo::fail(kelvo::errorf("address {}: invalid port", text));
  }
  std::optional<IP> ip;
  if (host.empty()) {
    ip = IP();
  } else {
    ip = IP::parse(host);
    if (!ip) return kelvo::fail(kelvo::errorf("address {}: no IP address (names are resolved before)", text));
  }
  if (!ip->empty()) {
    auto v4 = ip->to4();
    if (proto == "udp4") {
      if (!v4) return kelvo::fail(kelvo::errorf("address {}: no suitable address found", text));
      ip = v4;
    } else if (proto == "udp6" && v4) {
      return kelvo::fail(kelvo::errorf("address {}: no suitable address found", text));
    }
  }
  return UDPAddr{*ip, static_cast<uint16_t>(port)};
}

// Bit 10, for example, is in byte 1 under a shift of 5 (mask 0x20). Bits past the end read as 0,
// so a short id acts as if padded with zeros.
bool idBit(const std::string& id, size_t d) {
  size_t byte = d / 8;
  if (byte >= id.size()) return false;
  return (static_cast<uint8_t>(id[byte]) >> (7 - d % 8)) & 1;
}

int commonBits(const std::string& a, const std::string& b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; ++i) {
    // Kept as an 8-bit value so that countl_zero counts within one byte: 0xF0 against 0xF8 gives
    // 0x08 with 4 leading zeros, which in byte 2 makes 20 common bits.
    uint8_t x = static_cast<uint8_t>(a[i]) ^ static_cast<uint8_t>(b[i]);
    if (x) return static_cast<int>(i * 8 + std::countl_zero(x));
  }
  return static_cast<int>(n * 8);
}

namespace {
constexpr size_t kIdBits = kIdLen * 8;
constexpr size_t kMaxPending = 5;  // a node with more pending queries is not asked again
}  // namespace

// Walks down by the id bits and places the node as high as it can, so a leaf's depth says only how
// many bits were needed to tell it from other ids. The root stays an inner node: even the first
// record goes into a child.
void NTree::put(NodePtr node, size_t depth) {
  if (depth >= kIdBits) {
    value = std::move(node);
    return;
  }
  if (!value) {
    auto& child = idBit(node->id, depth) ? one : zero;
    if (child) return child->put(std::move(node), depth + 1);
    child = std::make_unique<NTree>();
    child->value = std::move(node);
    return;
  }
  if (value->id == node->id) {
    value = std::move(node);
    return;
  }
  // This node must stop being a leaf before branchOut runs, because branchOut can call put on it
  // again and a set value would start another split.
  NodePtr old = std::move(value);
  value.reset();
  branchOut(std::move(node), std::move(old), depth);
}

// Adds levels with one child while the two ids agree and splits at the first bit that differs. If
// a leaf at depth 1 meets an id that shares bits 0 to 2, levels 2 and 3 are created and the two
// records become leaves at depth 4.
void NTree::branchOut(NodePtr n1, NodePtr n2, size_t depth) {
  bool b1 = idBit(n1->id, depth), b2 = idBit(n2->id, depth);
  if (b1 == b2 && depth + 1 < kIdBits) {
    auto& child = b1 ? one : zero;
    child = std::make_unique<NTree>();
    return child->branchOut(std::move(n1), std::move(n2), depth + 1);
  }
  if (b1 == b2) {  // equal ids: cannot happen for a leaf of another id, kept for safety
    auto& child = b1 ? one : zero;
    child = std::make_unique<NTree>();
    child->value = std::move(n1);
    return;
  }
  put(std::move(n1), depth);
  put(std::move(n2), depth);
}

// Follows the id bits down to a leaf, then on the way back drops each inner node left without
// children. A node whose other child remains returns false, which ends the pruning.
bool NTree::cut(const std::string& id, size_t depth) {
  if (depth >= kIdBits || value) return true;
  bool bit = idBit(id, depth);
  auto& child = bit ? one : zero;
  auto& other = bit ? zero : one;
  if (!child) return !other;
  if (child->cut(id, depth + 1)) {
    child.reset();
    return !other;
  }
  return false;
}

RoutingTable::RoutingTable(ResolveFunc resolve, std::shared_ptr<DebugLogger> log, Counters& counters,
                           std::function<TimePoint()> clock)
    : resolve_(std::move(resolve)), log_(std::move(log)), counters_(counters), clock_(std::move(clock)) {
  // The other methods call resolve_ and clock_ without a test, and calling an empty std::function
  // throws, so both get a default here. The counters are held by reference and must outlive the
  // table.
  if (!resolve_) resolve_ = resolveLiteral;
  if (!clock_) clock_ = [] { return Clock::now(); };
}

kelvo::Result<RoutingTable::Found> RoutingTable::hostPortToNode(const std::string& hostPort,
                                                                const std::string& proto) const {
  if (hostPort.empty()) return kelvo::fail(kelvo::Error("programming error: hostPortToNode received a nil hostPort"));
  auto addr = resolve_(proto, hostPort);
  if (!addr) return kelvo::fail(addr.error());
  std::string text = addr->string();
  if (text.empty()) {
    return kelvo::fail(kelvo::Error("programming error: address resolution for hostPortToNode returned an empty string"));
  }
  auto it = addresses_.find(text);
  if (it == addresses_.end()) return Found{nullptr, text, false};
  if (!it->second) return kelvo::fail(kelvo::Error("programming error: hostPortToNode found nil node in address table"));
  return Found{it->second, text, true};
}

bool RoutingTable::isValidAddr(const std::string& text) {
  auto hp = kelvo::splitHostPort(text);
  return hp && !hp->first.empty() && !hp->second.empty();
}

void RoutingTable::putInTree(const NodePtr& node) {
  tree_.put(node, 0);
  ++counters_.totalNodes;
}

kelvo::Result<void> RoutingTable::insert(const NodePtr& node, const std::string& proto) {
  if (node->address.port == 0) return kelvo::fail(kelvo::Error("routingTable.insert() got a node with Port=0"));
  const auto& ip = node->address.ip;
  bool unspecified = ip.empty() || std::all_of(ip.bytes().begin(), ip.bytes().end(), [](uint8_t b) { return b == 0; });
  if (unspecified) return kelvo::fail(kelvo::Error("routingTable.insert() got a node with a non-specified IP address"));
  auto addr = resolve_(proto, node->address.string());
  if (!addr) return kelvo::fail(addr.error());
  std::string text = addr->string();
  if (!isValidAddr(text)) return kelvo::fail(kelvo::errorf("routingTable.insert received an invalid address {}", text));
  // A known address counts as success, but the record already there stays and the passed one is
  // not stored.
  if (addresses_.contains(text)) return {};
  addresses_[text] = node;
  // Without a full-length id the node is found by address only; lookups can return it once update
  // has put it into the trie.
  if (node->id.size() == kIdLen) putInTree(node);
  return {};
}

kelvo::Result<void> RoutingTable::update(const NodePtr& node, const std::string& proto) {
  auto addr = resolve_(proto, node->address.string());
  if (!addr) return kelvo::fail(addr.error());
  std::string text = addr->string();
  if (!isValidAddr(text)) return kelvo::fail(kelvo::errorf("routingTable.update received an invalid address {}", text));
  auto it = addresses_.find(text);
  if (it == addresses_.end()) return kelvo::fail(kelvo::errorf("node missing from the routing table: {}", text));
  if (node->id.size() == kIdLen) {
    putInTree(node);
    it->second->id = node->id;
  }
  return {};
}

kelvo::Result<NodePtr> RoutingTable::getOrCreateNode(const std::string& id, const std::string& hostPort,
                                                     const std::string& proto) {
  auto f = hostPortToNode(hostPort, proto);
  if (!f) return kelvo::fail(f.error());
  if (f->known) return f->node;
  auto addr = resolve_(proto, f->address);
  if (!addr) return kelvo::fail(addr.error());
  NodePtr n = makeRemoteNode(*addr, id, log_);
  if (auto ok = insert(n, proto); !ok) return kelvo::fail(ok.error());
  return n;
}

void RoutingTable::kill(const NodePtr& node, PeerStore& store) {
  auto it = addresses_.find(node->address.string());
  // Only this record's entry: a later record at the same address stays.
  if (it != addresses_.end() && it->second == node) addresses_.erase(it);
  // The trie is cut before the boundary is recomputed, since that step looks up the trie and could
  // otherwise pick this node again.
  if (!node->id.empty()) tree_.cut(node->id, 0);
  ++counters_.totalKilledNodes;
  if (boundaryNode_ && (boundaryNode_ == node || boundaryNode_->id == node->id)) resetNeighborhoodBoundary();
  store.killContact(node->addressBinaryFormat);
}

void RoutingTable::resetNeighborhoodBoundary() {
  proximity_ = 0;
  auto near = lookup(nodeId_);
  if (near.empty()) {
    // Nothing left near the own id: no boundary (never a record already forgotten).
    boundaryNode_.reset();
    return;
  }
  // Lookups give the closest first, so the last entry is the farthest of at most 8.
  boundaryNode_ = near.back();
  proximity_ = commonBits(boundaryNode_->id, nodeId_);
}

void RoutingTable::neighborhoodUpkeep(const NodePtr& node, const std::string& proto, PeerStore& store) {
  if (!boundaryNode_ || length() < kNodes) return addNewNeighbor(node, false, proto, store);
  int cmp = commonBits(node->id, nodeId_);
  // Once the neighbourhood is full, a node must share more leading bits with the own id than the
  // boundary does: with proximity 3 it needs at least 4.
  if (cmp == 0 || cmp <= proximity_) return;
  addNewNeighbor(node, true, proto, store);
}

void RoutingTable::addNewNeighbor(const NodePtr& node, bool displaceBoundary, const std::string& proto,
                                  PeerStore& store) {
  if (auto ok = insert(node, proto); !ok) {
    log_->debugf("addNewNeighbor error: {}", ok.error().message());
    return;
  }
  if (displaceBoundary && boundaryNode_ && boundaryNode_ != node) {
    // This copy is needed because kill takes its argument by reference and may change
    // boundaryNode_ midway; with the member itself passed, killContact would then get another
    // node's address or a null pointer.
    NodePtr b = boundaryNode_;
    kill(b, store);
    if (boundaryNode_ == b) resetNeighborhoodBoundary();
  } else {
    resetNeighborhoodBoundary();
  }
  log_->debugf("New neighbor added {} with proximity {}", node->address.string(), proximity_);
}

std::vector<NodePtr> RoutingTable::cleanup(std::chrono::nanoseconds p, PeerStore& store) {
  auto start = Clock::now();
  auto now = clock_();
  std::vector<NodePtr> ping;
  // The loop runs over a copy because kill erases from addresses_, which would invalidate the
  // iterator of a loop over the map itself.
  std::vector<std::pair<std::string, NodePtr>> all(addresses_.begin(), addresses_.end());
  for (const auto& [key, n] : all) {
    std::string printed = n->address.string();
    if (key != printed) {
      log_->debugf("cleanup: node address mismatches: {} != {}. Deleting node", key, printed);
      kill(n, store);
      continue;
    }
    if (n->address.ip.empty()) {
      log_->debugf("cleanup: found empty address for node {}. Deleting node", hex(n->id));
      kill(n, store);
      continue;
    }
    if (n->reachable) {
      if (n->pendingQueries.empty()) {
        ping.push_back(n);
        continue;
      }
      auto since = now - n->lastResponseTime;
      // With a period of 15 minutes, a reachable node with pending queries is dropped after more
      // than 31 minutes of silence, pinged from 7.5 minutes on, and left alone before that.
      if (since > 2 * p + p / 15) {
        log_->debugf("DHT: Old node seen {}s ago. Deleting",
                     std::chrono::duration_cast<std::chrono::seconds>(since).count());
        kill(n, store);
      } else if (since >= p / 2) {
        ping.push_back(n);
      }
      continue;
    }
    // A node not marked reachable is pinged again while it has at most 5 pending queries; with a
    // sixth it is deleted.
    if (n->pendingQueries.size() > kMaxPending) {
      log_->debugf("DHT: Node never replied to ping. Deleting. {}", printed);
      kill(n, store);
      continue;
    }
    ping.push_back(n);
  }
  log_->debugf("DHT: Routing table cleanup took {}us\n",
               std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start).count());
  return ping;
}

std::map<std::string, std::string> RoutingTable::reachableNodes() {
  std::map<std::string, std::string> out;
  for (const auto& [key, n] : addresses_) {
    if (!n->reachable || n->id.size() != kIdLen) continue;
    std::string a = n->address.string();
    if (a.empty()) {
      log_->debugf("reachableNodes: found empty address for node {}.", hex(n->id));
      continue;
    }
    out[a] = n->id;
  }
  counters_.setReachable(hex(nodeId_), static_cast<int64_t>(out.size()));
  return out;
}

bool RoutingTable::isOK(const RemoteNode& n, const std::string& ih) const {
  return !n.id.empty() && n.pendingQueries.size() <= kMaxPending && !n.wasContactedRecently(ih, clock_());
}

void RoutingTable::traverse(const NTree* t, const std::string& target, size_t depth, std::vector<NodePtr>& out,
                            bool filtered) const {
  if (!t) return;
  if (t->value) {
    // A leaf refused by the filter takes none of the 8 places, so the walk goes on to farther
    // nodes.
    if (!filtered || isOK(*t->value, target)) out.push_back(t->value);
    return;
  }
  if (depth >= target.size() * 8 || out.size() >= kNodes) return;
  // The side that has the target's bit goes first: all ids there are closer by XOR than those on
  // the other side, so the result comes out closest first without sorting.
  bool bit = idBit(target, depth);
  traverse(bit ? t->one.get() : t->zero.get(), target, depth + 1, out, filtered);
  if (out.size() < kNodes) traverse(bit ? t->zero.get() : t->one.get(), target, depth + 1, out, filtered);
}

std::vector<NodePtr> RoutingTable::lookup(const std::string& target) const {
  std::vector<NodePtr> out;
  if (target.empty()) return out;
  out.reserve(kNodes);
  traverse(&tree_, target, 0, out, false);
  return out;
}

std::vector<NodePtr> RoutingTable::lookupFiltered(const std::string& target) const {
  std::vector<NodePtr> out;
  if (target.empty()) return out;
  out.reserve(kNodes);
  traverse(&tree_, target, 0, out, true);
  return out;
}

}  // namespace dht
