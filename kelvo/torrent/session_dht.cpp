// The DHT feed of the session: the peers the node finds handed to every torrent of their info
// hash, and the torrents' requests for peers sent to the node one a second.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kelvo/torrent/session.h"

namespace kelvo {

namespace {

constexpr size_t kCompactPeerLen = 6;

}  // namespace

void Session::startDHTResults() {
  if (!dht_) return;
  dhtTicker_ = SessionTicker::start(clock(), std::chrono::seconds(1));
  const uint64_t task = tasks_.add("dht results");
  asio::co_spawn(
      asio::make_strand(executor()),
      [this, task]() -> Awaitable<void> {
        co_await processDHTResults();
        tasks_.done(task);
      },
      asio::detached);
}

Awaitable<void> Session::processDHTResults() {
  for (;;) {
    std::optional<SysTime> tick;
    std::optional<dht::PeersResult> res;
    Select sel;
    sel.signal(closing_);
    sel.recv(dhtTicker_->c, &tick);
    sel.recv(dht_->peersRequestResults, &res);
    const size_t i = co_await sel.wait();
    if (i == 0) {
      dhtTicker_->stop();
      co_return;
    }
    if (i == 1) {
      co_await handleDHTtick();
    } else if (res) {
      handleDHTResults(*res);
    }
  }
}

void Session::handleDHTResults(const dht::PeersResult& res) {
  for (const auto& [ih, peers] : res) {
    if (ih.size() != 20) continue;
    InfoHash key;
    std::copy(ih.begin(), ih.end(), key.bytes.begin());
    std::vector<TorrentRecordPtr> torrents;
    {
      std::shared_lock lk(mTorrents_);
      auto it = torrentsByInfoHash_.find(key);
      if (it == torrentsByInfoHash_.end()) continue;
      torrents = it->second;
    }
    std::vector<TCPAddr> addrs;
    addrs.reserve(peers.size());
    for (const auto& p : peers) {
      if (p.size() != kCompactPeerLen) continue;  // IPv6 contacts (18 bytes) among them
      if (auto one = detail::decodePeersCompact(p)) addrs.push_back(one->front());
    }
    if (addrs.empty()) continue;
    // Offered without waiting: a torrent whose one slot is taken drops this list.
    for (const auto& t : torrents) (void)t->addrsFromDHT_.trySend(addrs);
  }
}

Awaitable<void> Session::handleDHTtick() {
  TorrentRecordPtr t;
  {
    std::lock_guard lk(mPeerRequests_);
    // A torrent closed since it asked is passed over: its request would outlive it.
    while (!dhtPeerRequests_.empty() && (!t || t->closed())) {
      t = std::move(dhtPeerRequests_.front());
      dhtPeerRequests_.pop_front();
    }
  }
  if (!t || t->closed()) co_return;
  std::string ih(reinterpret_cast<const char*>(t->identity.infoHash.bytes.data()), t->identity.infoHash.bytes.size());
  co_await dht_->peersRequestPort(std::move(ih), true, t->port());
}

}  // namespace kelvo
