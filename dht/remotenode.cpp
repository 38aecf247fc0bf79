/*
 * Creates the record of a remote node and tracks its queries. startQuery numbers and records a
 * query; wasContactedRecently checks those records against two times.
 */
#include "dht/remotenode.h"

#include "dht/krpc.h"
#include "nettools/nettools.h"

namespace dht {

namespace {
constexpr auto kSearchRetryPeriod = std::chrono::seconds(15);
}

NodePtr makeRemoteNode(const kelvo::UDPAddr& address, std::string id, std::shared_ptr<DebugLogger> log) {
  auto n = std::make_shared<RemoteNode>();
  n->address = address;
  n->addressBinaryFormat = nettools::dottedPortToBinary(address.string());
  n->id = std::move(id);
  n->lastQueryId = makeTransactionId();
  n->log = std::move(log);
  return n;
}

std::string RemoteNode::startQuery(const std::string& name) {
  log->debugf("newQuery for {}, lastID {}", hex(id), lastQueryId);
  // After 255 comes 0, so an id is used again after 256 queries.
  lastQueryId = (lastQueryId + 1) % 256;
  std::string t = std::to_string(lastQueryId);
  log->debugf("... new id {}", lastQueryId);
  // The info hash starts empty, so wasContactedRecently can match this query only once it is
  // filled in.
  pendingQueries[t] = QueryType{name, ""};
  return t;
}

bool RemoteNode::wasContactedRecently(const std::string& ih, TimePoint now) const {
  if (pendingQueries.empty() && pastQueries.empty()) return false;
  // After 15 seconds without a response the node counts as not contacted, even with a matching
  // query pending.
  if (lastResponseTime != TimePoint{} && now - lastResponseTime > kSearchRetryPeriod) return false;
  for (const auto& [t, q] : pendingQueries) {
    if (q.ih == ih) return true;
  }
  if (lastSearchTime != TimePoint{} && now - lastSearchTime > kSearchRetryPeriod) return false;
  for (const auto& [t, q] : pastQueries) {
    if (q.ih == ih) return true;
  }
  return false;
}

}  // namespace dht
