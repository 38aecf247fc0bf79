// The start of a torrent's run and the workers it launches (allocator, verifier, acceptor,
// announcers), and the starts of downloads: metadata fetches, piece downloads from peers
// and runs of pieces from web seeds.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <set>

#include "kelvo/filestorage.h"
#include "kelvo/torrent/session.h"
#include "kelvo/torrent/torrent.h"

namespace kelvo {

Awaitable<void> TorrentRecord::internalError(std::string what) {
  session.reportInternalError(*this, what);
  co_await stop(Error("internal error: " + what));
}

Awaitable<void> TorrentRecord::start() {
  // Running or stopping: a start during a stop is dropped, and the stop ends in Stopped.
  if (runEnd_) co_return;
  log->info("starting torrent");
  runEnd_ = std::make_shared<Chan<Error>>(1);
  runPort_ = std::make_shared<Chan<int>>(1);
  state.error = Error{};
  downloadSpeed_ = session.ticker().makeMeter();
  uploadSpeed_ = session.ticker().makeMeter();
  if (!info()) {
    co_await addFixedPeers();
    co_await startAcceptor();
    startAnnouncers();
    co_await startInfoDownloaders();
    co_return;
  }
  // The pieces are made anew by every run: it allocates first, and the acceptor, the
  // announcers and the downloads start once allocation (and a verification) is done.
  co_await startAllocator();
}

Awaitable<void> TorrentRecord::startAllocator() {
  if (pieces.allocator) {
    co_await internalError("allocator exists");
    co_return;
  }
  auto in = info();
  pieces.allocator = std::make_shared<detail::Allocator>();
  detail::StoragePtr parts;
  if (auto fs = detail::makeFileStorage(session.partsDir(identity.id), mode_t(session.config().filePermissions))) {
    parts = std::move(*fs);
  }
  std::optional<std::vector<bool>> flags;
  {
    std::shared_lock lk(mWanted);
    if (wanted_) {
      std::set<std::string_view> want(wanted_->begin(), wanted_->end());
      flags.emplace();
      for (const auto& f : in->files) flags->push_back(!f.padding && want.contains(f.path));
    }
  }
  auto self = shared_from_this();
  asio::co_spawn(
      session.diskPool().executor(),
      [self, a = pieces.allocator, in, parts, flags = std::move(flags)]() -> Awaitable<void> {
        co_await a->run(in, self->storage, parts, flags, self->allocationProgress_, self->allocationDone_);
      },
      asio::detached);
}

Awaitable<void> TorrentRecord::startVerifier(std::optional<detail::Bitfield> known) {
  if (pieces.verifier) {
    co_await internalError("verifier exists");
    co_return;
  }
  if (!pieces.list || pieces.list->empty()) {
    co_await internalError("zero length pieces");
    co_return;
  }
  pieces.verifier = std::make_shared<detail::Verifier>();
  auto self = shared_from_this();
  asio::co_spawn(
      session.diskPool().executor(),
      [self, v = pieces.verifier, list = pieces.list, known = std::move(known)]() mutable -> Awaitable<void> {
        co_await v->run(*list, self->verificationProgress_, self->verificationDone_, std::move(known));
      },
      asio::detached);
}

Awaitable<void> TorrentRecord::startAcceptor() {
  const SessionConfig& c = session.config();
  if (c.sharedPort) {
    if (!accepting.load() && session.sharedListenerOpen()) {
      accepting.store(true);
      runPort_->trySend(port());
    }
    co_return;
  }
  if (acceptor_) co_return;
  // Host read as an IP address (none when it is not one); "0.0.0.0" means every address.
  std::string ip;
  if (auto a = IP::parse(c.host)) ip = a->string();
  auto l = c.net.listenTCP(ip, uint16_t(port()));
  if (!l) {
    log->warningf("cannot listen port {}: {}", port(), l.error().message());
    co_return;
  }
  auto listener = std::move(*l);
  log->info("Listening peers on tcp://", listener->addr().string());
  port_.store(listener->addr().port);
  runPort_->trySend(port());
  acceptor_ = std::make_shared<detail::Acceptor>(std::move(listener), incomingConns_, log);
  asio::co_spawn(strand_, [self = shared_from_this(), a = acceptor_]() -> Awaitable<void> { co_await a->run(); },
                 asio::detached);
}

void TorrentRecord::startAnnouncers() {
  if (sources.announcers.empty()) {
    for (const auto& t : sources.trackers) startNewAnnouncer(t);
  }
  const SessionConfig& c = session.config();
  auto in = info();
  if (!sources.dhtAnnouncer && c.dhtEnabled && !(in && in->isPrivate)) {
    sources.dhtAnnouncer = DHTAnnouncer::makeNew(session.executor());
    std::weak_ptr<TorrentRecord> w = weak_from_this();
    sources.dhtAnnouncer->run(
        [w] {
          if (auto t = w.lock()) t->announceDHT();
        },
        c.dhtAnnounceInterval, c.dhtMinAnnounceInterval, log);
  }
}

void TorrentRecord::startNewAnnouncer(detail::TrackerPtr trk) {
  const SessionConfig& c = session.config();
  std::weak_ptr<TorrentRecord> w = weak_from_this();
  auto a = PeriodicalAnnouncer::makeNew(
      session.executor(), std::move(trk), c.trackerNumWant, c.trackerMinAnnounceInterval,
      [w] {
        auto t = w.lock();
        return t ? t->announcerFields() : detail::AnnounceTorrent{};
      },
      completion(),
      [w](std::vector<TCPAddr> addrs) {
        auto t = w.lock();
        if (!t || addrs.empty()) return;
        // The announcer's strand must not wait for the loop: the hand-over is a task.
        asio::co_spawn(
            t->strand_,
            [t, addrs = std::move(addrs)]() mutable -> Awaitable<void> {
              co_await t->addrsFromTrackers_.send(std::move(addrs), &t->closing_);
            },
            asio::detached);
      },
      log, random);
  sources.announcers.push_back(a);
  a->run();
}

void TorrentRecord::handleNewTrackers(std::vector<detail::TrackerPtr> trackers) {
  const TorrentStatus st = status();
  for (auto& t : trackers) {
    sources.trackers.push_back(t);
    if (st != TorrentStatus::stopped && st != TorrentStatus::stopping) startNewAnnouncer(t);
  }
  publishTrackers();
}

// ---- downloads ----

int TorrentRecord::requestCount(const detail::Peer& p) const {
  int64_t reqq = p.extensionHandshake ? p.extensionHandshake->requestQueue : 0;
  const SessionConfig& c = session.config();
  return detail::requestQueueLength(reqq, c.defaultRequestsOut, c.maxRequestsOut);
}

std::vector<TorrentRecord::PieceDownloaderPtr> TorrentRecord::downloadsOf(const std::shared_ptr<detail::Peer>& p) const {
  std::vector<PieceDownloaderPtr> out;
  auto [b, e] = pieceDownloaders_.equal_range(p);
  for (auto it = b; it != e; ++it) out.push_back(it->second);
  return out;
}

TorrentRecord::PieceDownloaderPtr TorrentRecord::downloadOf(const std::shared_ptr<detail::Peer>& p,
                                                            uint32_t index) const {
  auto [b, e] = pieceDownloaders_.equal_range(p);
  for (auto it = b; it != e; ++it)
    if (it->second->piece->index == index) return it->second;
  return nullptr;
}

void TorrentRecord::eraseDownload(PieceDownloads& m, const PieceDownloaderPtr& pd) {
  std::erase_if(m, [&](const auto& e) { return e.second == pd; });
}

bool TorrentRecord::takesAnotherPiece(const std::shared_ptr<detail::Peer>& p) const {
  size_t pending = 0;
  auto [b, e] = pieceDownloaders_.equal_range(p);
  for (auto it = b; it != e; ++it) {
    if (!it->second->remaining().empty()) return false;
    pending += it->second->pending().size();
  }
  const int want = requestCount(*p);
  return int(pending) + requestBatch(want) <= want;
}

int TorrentRecord::requestBatch(int want) { return std::clamp(want / 8, 1, 8); }

Awaitable<void> TorrentRecord::requestMore(std::shared_ptr<detail::Peer> p) {
  if (p->closed) co_return;
  const int want = requestCount(*p);
  auto downloads = downloadsOf(p);
  int pending = 0;
  for (const auto& d : downloads) pending += int(d->pending().size());
  // Requests go out a few at a time, once that many have come in: one request per block
  // received cost a wake of the peer's writer and a send for every 16 KiB.
  if (pending > 0 && want - pending < requestBatch(want)) co_return;
  for (const auto& d : downloads) {
    if (pending >= want) break;
    if (!d->allowedFast && p->peerChoking) continue;
    const int before = int(d->pending().size());
    co_await d->requestBlocks(before + want - pending);
    pending += int(d->pending().size()) - before;
  }
  if (takesAnotherPiece(p)) co_await startPieceDownloaderFor(p);
}

int TorrentRecord::metadataRequestCount(const detail::Peer& p) const {
  return std::min(requestCount(p), kMetadataRequestsOut);
}

int TorrentRecord::webseedActiveDownloads() const {
  int n = 0;
  for (const auto& s : sources.webseeds) n += s->downloading() ? 1 : 0;
  return n;
}

TorrentRecord::PeerViews& TorrentRecord::viewsOf(const std::shared_ptr<detail::Peer>& p) {
  auto& v = peers.views[p.get()];
  if (!v) v = std::make_unique<PeerViews>(*p);
  return *v;
}

Awaitable<void> TorrentRecord::startInfoDownloaders() {
  if (info()) co_return;
  // Snubbed fetches stay registered (their peer may still answer) but free their slot; they
  // count against a bound of twice the slots, so silent peers cannot pile fetches up.
  const int limit = session.config().parallelMetadataDownloads;
  while (int(infoDownloaders_.size() - infoDownloadersSnubbed_.size()) < limit &&
         int(infoDownloaders_.size()) < 2 * limit) {
    auto [p, d] = nextInfoDownload();
    if (!d) break;
    infoDownloaders_[p] = d;
    co_await d->requestBlocks(metadataRequestCount(*p));
    p->resetSnubTimer();
  }
}

Awaitable<void> TorrentRecord::startPieceDownloaders() {
  if (status() != TorrentStatus::downloading) co_return;
  const auto sourcesNow = std::vector(sources.webseeds);
  for (const auto& src : sourcesNow) {
    if (src->downloading() || src->disabled) continue;
    if (!co_await startPieceDownloaderForWebseed(src)) break;
  }
  const auto peersNow = std::vector(peers.all.begin(), peers.all.end());
  for (const auto& p : peersNow) {
    if (!p->downloading || takesAnotherPiece(p)) co_await startPieceDownloaderFor(p);
  }
}

Awaitable<void> TorrentRecord::startPieceDownloaderFor(std::shared_ptr<detail::Peer> p) {
  // A peer asks once at a time: a second request while one waits would bring two grants.
  if (status() != TorrentStatus::downloading || p->awaitingMemory || p->closed) co_return;
  if (p->downloading && !takesAnotherPiece(p)) co_return;
  // One piece length of the session's download memory, under the torrent's id; a request
  // that must wait is handed back on memoryGrants_ unless the peer ends first.
  auto cancel = std::make_shared<Signal>();
  p->done().subscribe(strand_, [cancel] { cancel->fire(); });
  p->awaitingMemory = true;
  bool granted = co_await session.ram().request(identity.id, p, int64_t(info()->pieceLength), memoryGrants_, cancel);
  if (!granted) co_return;
  co_await startSinglePieceDownloader(std::move(p));
}

Awaitable<void> TorrentRecord::releaseMemory() {
  if (auto in = info()) co_await session.ram().release(int64_t(in->pieceLength));
}

Awaitable<void> TorrentRecord::startSinglePieceDownloader(std::shared_ptr<detail::Peer> p) {
  // A grant may arrive for a peer closed since it asked: nothing starts for it, and the
  // memory goes back, like every grant that starts nothing.
  p->awaitingMemory = false;
  if (status() != TorrentStatus::downloading || p->closed || !pieces.picker) {
    co_await releaseMemory();
    co_return;
  }
  PeerViews& v = viewsOf(p);
  // Asked only for a peer that takes a piece (its first, or one more beside its others).
  v.picker.downloading = false;
  v.picker.snubbed = p->snubbed;
  v.picker.peerChoking = p->peerChoking;
  auto pick = pieces.picker->pickFor(&v.picker);
  v.picker.downloading = p->downloading;
  if (!pick.piece) {
    co_await releaseMemory();
    co_return;
  }
  if (downloadOf(p, pick.piece->index)) {
    co_await releaseMemory();
    co_await internalError("peer already downloads the piece");
    co_return;
  }
  auto pd = std::make_shared<detail::PieceDownloader>(pick.piece, &v.downloader, pick.allowedFast,
                                                                pieces.pool->getForOverwrite(pick.piece->length));
  log->debugf("requesting piece #{} from peer {}", pick.piece->index, p->ip());
  pieceDownloaders_.emplace(p, pd);
  p->downloading = true;
  v.picker.downloading = true;
  co_await requestMore(p);
  p->resetSnubTimer();
}

Awaitable<bool> TorrentRecord::startPieceDownloaderForWebseed(std::shared_ptr<detail::WebseedSource> src) {
  if (webseedActiveDownloads() >= session.config().webseedMaxDownloads || status() != TorrentStatus::downloading ||
      !pieces.picker || src->downloading()) {
    co_return false;
  }
  auto spec = pieces.picker->pickWebseed(src.get());
  if (!spec) co_return false;
  startWebseedDownloader(*spec);
  co_return true;
}

void TorrentRecord::startWebseedDownloader(const detail::WebseedDownloadSpec& spec) {
  auto* src = spec.source;
  log->debugf("downloading pieces {}-{} from webseed {}", spec.begin, spec.end, src->url);
  std::shared_ptr<detail::Bucket> limit;
  if (auto* b = session.bucketDownload()) limit = std::shared_ptr<detail::Bucket>(std::shared_ptr<void>(), b);
  auto d = std::make_shared<detail::URLDownloader>(src->url, spec.begin, spec.end, std::move(limit));
  src->downloader = d;
  src->disabled = false;
  src->lastError = Error{};
  src->downloadSpeed = session.ticker().makeMeter();
  const bool multiFile = info()->files.size() > 1;
  const Duration readTimeout = session.config().webseedResponseBodyReadTimeout;
  // The run holds the record (its queue and piece pool) and this run's pieces until it ends.
  asio::co_spawn(
      strand_,
      [self = shared_from_this(), d, list = pieces.list, multiFile, readTimeout,
       done = addWorker()]() -> Awaitable<void> {
        co_await d->run(self->session.webseedClient(), *list, multiFile, self->webseedPieces_.queue(),
                        *self->pieces.pool, readTimeout);
        done->fire();
      },
      asio::detached);
}

}  // namespace kelvo
