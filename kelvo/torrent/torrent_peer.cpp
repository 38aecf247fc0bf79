// Where a torrent's peers come from and how a finished handshake becomes a running peer:
// addresses given by hand and by the sources, the filters of banned and seed addresses, the
// start of a peer with our opening messages, a peer gone quiet, and the replay of the
// messages peers sent before the pieces were known.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include <charconv>

#include "base/text.h"
#include "kelvo/resolver.h"
#include "kelvo/torrent/session.h"
#include "kelvo/torrent/torrent.h"

namespace kelvo {

Error TorrentRecord::addPeerString(const std::string& hostport) {
  auto split = splitHostPort(hostport);
  if (!split) return split.error();
  const auto& [host, portText] = *split;
  uint32_t port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc{} || end != portText.data() + portText.size() || port > 65535) {
    return errorf("strconv.ParseUint: parsing {}: {}", brindel::base::quote(portText),
                  ec == std::errc::result_out_of_range || port > 65535 ? "value out of range" : "invalid syntax");
  }
  auto self = shared_from_this();
  if (auto ip = IP::parse(host)) {
    std::vector<TCPAddr> one{TCPAddr{*ip, uint16_t(port)}};
    asio::co_spawn(
        strand_,
        [self, one = std::move(one)]() mutable -> Awaitable<void> {
          co_await self->addrsByHand_.send(std::move(one), &self->closing_);
        },
        asio::detached);
    return {};
  }
  asio::co_spawn(
      asio::make_strand(session.executor()),
      [self, host = host, port]() -> Awaitable<void> { co_await self->resolveAndAddPeer(host, uint16_t(port)); },
      asio::detached);
  return {};
}

Awaitable<void> TorrentRecord::resolveAndAddPeer(std::string host, uint16_t port) {
  auto cancellable = brindel::base::withCancel(Context());
  Context ctx = cancellable.first;
  auto cancel = cancellable.second;
  // The torrent's close cancels the look-up; the watch ends with it.
  const Executor own = co_await asio::this_coro::executor;
  uint64_t watch = closing_.subscribe(own, [cancel] { cancel(); });
  const SessionConfig& c = session.config();
  auto ip = co_await detail::resolveIPv4(ctx, c.net.lookupIPAddr, c.dnsResolveTimeout, std::move(host));
  closing_.unsubscribe(watch);
  cancel();
  if (!ip) co_return;
  std::vector<TCPAddr> one(1);
  one[0].ip = *ip;
  one[0].port = port;
  co_await addrsByHand_.send(std::move(one), &closing_);
}

Awaitable<void> TorrentRecord::addFixedPeers() {
  for (const auto& hp : fixedPeers_) {
    if (Error e = addPeerString(hp)) log->error("cannot add fixed peer ", hp, ": ", e.message());
  }
  co_return;
}

void TorrentRecord::setNeedMorePeers(bool v) {
  for (auto& a : sources.announcers) a->needMorePeers(v);
  if (sources.dhtAnnouncer) sources.dhtAnnouncer->needMorePeers(v);
}

Awaitable<void> TorrentRecord::handleNewPeers(std::vector<TCPAddr> addrs, detail::AddrSource source) {
  log->debugf("received {} peers from {}", addrs.size(), detail::toString(source));
  setNeedMorePeers(false);
  const TorrentStatus st = status();
  const bool seedDial = session.config().seedDial;
  if (st == TorrentStatus::stopped || st == TorrentStatus::stopping || (state.completed && !seedDial)) co_return;
  addrs = filterBannedIPs(std::move(addrs));
  if (state.completed) addrs = filterSeeds(std::move(addrs));
  sources.addrList->push(addrs, source);
  co_await dialAddresses();
}

std::vector<TCPAddr> TorrentRecord::filterBannedIPs(std::vector<TCPAddr> addrs) const {
  std::erase_if(addrs, [this](const TCPAddr& a) { return peers.bannedIPs.contains(a.ip.string()); });
  return addrs;
}

std::vector<TCPAddr> TorrentRecord::filterSeeds(std::vector<TCPAddr> addrs) const {
  std::erase_if(addrs, [this](const TCPAddr& a) { return peers.seedIPs.contains(a.ip.string()); });
  return addrs;
}

Awaitable<void> TorrentRecord::startPeer(ConnPtr conn, detail::AddrSource source,
                                         std::set<std::shared_ptr<detail::Peer>>& set, const detail::PeerID& peerID,
                                         const detail::Extensions& extensions, detail::CryptoMethod cipher) {
  const TCPAddr addr = conn->remoteAddr();
  const auto peersNow = std::vector(peers.all.begin(), peers.all.end());
  for (const auto& other : peersNow) {
    if (other->pex) co_await other->pex->add(addr);
  }
  if (peers.ids.contains(peerID)) {
    log->debugf("peer with same id already connected. addr: {} id: {}", addr.string(),
                std::string_view(reinterpret_cast<const char*>(peerID.data()), peerID.size()));
    conn->close();
    peers.connectedIPs.erase(addr.ip.string());
    const auto peersNow2 = std::vector(peers.all.begin(), peers.all.end());
    for (const auto& other : peersNow2) {
      if (other->pex) co_await other->pex->drop(addr);
    }
    co_await dialAddresses();
    co_return;
  }
  peers.ids.insert(peerID);
  const SessionConfig& c = session.config();
  detail::PeerConfig pc;
  pc.pieceTimeout = c.pieceReadTimeout;
  pc.snubTimeout = c.requestTimeout;
  pc.maxQueuedRequests = c.maxRequestsIn;
  // The session's buckets outlive every peer: held without ownership.
  if (auto* b = session.bucketDownload()) pc.downloadBucket = std::shared_ptr<detail::Bucket>(std::shared_ptr<void>(), b);
  if (auto* b = session.bucketUpload()) pc.uploadBucket = std::shared_ptr<detail::Bucket>(std::shared_ptr<void>(), b);
  pc.pool = session.readerPool();
  pc.disk = &session.diskPool();
  pc.ticker = &session.ticker();
  pc.logHandler = logHandler;
  // Counted on the peer's writing task: the run's meter (its peers close before a stop
  // replaces it), the session's, and the torrent's counter (the record outlives its peers).
  pc.countUpload = [run = uploadSpeed_, all = session.metrics().speedUpload, self = this](uint32_t n) {
    run->mark(int64_t(n));
    all->mark(int64_t(n));
    self->state.bytesUploaded += int64_t(n);
  };
  auto p = detail::Peer::makeNew(session.executor(), std::move(conn), source, cipher, peerID, extensions, std::move(pc));
  peers.all.insert(p);
  set.insert(p);
  if (auto in = info()) {
    p->bitfield = detail::makeBitfield(in->numPieces);
    p->conn->setPieceCount(in->numPieces);
  }
  asio::co_spawn(
      asio::make_strand(session.executor()),
      [self = shared_from_this(), p]() -> Awaitable<void> {
        co_await p->run(self->messages_, self->pieceMessages_.queue(), self->snubbedPeers_,
                        self->disconnectedPeers_);
      },
      asio::detached);
  session.metrics().peers.fetch_add(1);
  co_await sendFirstMessage(p);
  peers.recentlySeen.add(addr);
}

Awaitable<void> TorrentRecord::sendFirstMessage(std::shared_ptr<detail::Peer> p) {
  const SessionConfig& c = session.config();
  auto in = info();
  if (p->fastEnabled) {
    if (pieces.bitfield && pieces.bitfield->len() > 0 && pieces.bitfield->all()) {
      co_await p->sendMessage(detail::HaveAllMessage{});
    } else if (!pieces.bitfield || pieces.bitfield->count() == 0) {
      co_await p->sendMessage(detail::HaveNoneMessage{});
    } else {
      co_await p->sendMessage(detail::BitfieldMessage(pieces.bitfield->bytes()));
    }
  } else if (pieces.bitfield) {
    co_await p->sendMessage(detail::BitfieldMessage(pieces.bitfield->bytes()));
  }
  if (p->extensionsEnabled) {
    const uint32_t metadataSize = in ? uint32_t(in->bytes.size()) : 0;
    std::string version = in && in->isPrivate ? c.privateExtensionHandshakeClientVersion : std::string(kClientVersion);
    detail::ExtensionMessage m;
    m.extendedMessageID = detail::kExtensionIDHandshake;
    m.payload = detail::makeExtensionHandshake(metadataSize, std::move(version), p->addr().ip, c.maxRequestsIn);
    co_await p->sendMessage(std::move(m));
  }
  if (p->dhtEnabled) co_await p->sendMessage(detail::PortMessage(c.dhtPort));
  if (p->fastEnabled && pieces.list) {
    std::vector<detail::Piece*> byIndex;
    byIndex.reserve(pieces.list->size());
    for (auto& pc : *pieces.list) byIndex.push_back(&pc);
    co_await p->generateAndSendAllowedFastMessages(c.allowedFastSet, uint32_t(pieces.list->size()), identity.infoHash.bytes,
                                                   byIndex);
  }
}

Awaitable<void> TorrentRecord::handlePeerSnubbed(std::shared_ptr<detail::Peer> p) {
  if (p->closed) co_return;
  if (auto downloads = downloadsOf(p); !downloads.empty()) {
    if (p->peerChoking) co_return;
    p->snubbed = true;
    for (const auto& pd : downloads) {
      eraseDownload(pieceDownloadersSnubbed_, pd);
      pieceDownloadersSnubbed_.emplace(p, pd);
      if (pieces.picker) {
        PeerViews& v = viewsOf(p);
        v.picker.snubbed = true;
        pieces.picker->handleSnubbed(&v.picker, pd->piece->index);
      }
    }
    co_await startPieceDownloaders();
    // Other peers may take the pieces up now; this one is asked again for what it owes, once
    // per time-out: a request it dropped, or a block it rejected after its last block (no
    // block came to bring the next requests), is asked of nobody else when it is the only one
    // with the piece.
    if (p->closed) co_return;
    for (const auto& pd : downloadsOf(p)) co_await pd->requestPendingAgain();
    co_await requestMore(p);
    p->resetSnubTimer();
    co_return;
  }
  if (auto it = infoDownloaders_.find(p); it != infoDownloaders_.end()) {
    p->snubbed = true;
    infoDownloadersSnubbed_[p] = it->second;
    co_await startInfoDownloaders();
  }
}

Awaitable<void> TorrentRecord::processQueuedMessages() {
  const auto peersNow = std::vector(peers.all.begin(), peers.all.end());
  for (const auto& p : peersNow) {
    auto held = std::exchange(p->messages, {});
    p->heldBitfieldBytes = 0;
    for (auto& m : held) {
      if (p->closed) break;
      // A named message, moved in: GCC 12 destroys a temporary handed by value to a coroutine
      // twice, which let go of the peer one reference too many.
      detail::PeerMessage one{p, std::move(m)};
      co_await handlePeerMessage(std::move(one));
    }
  }
}

}  // namespace kelvo
