// The end of a torrent's run: every worker, connection and download goes, the bitfield is
// stored, and the trackers that answered in this run are told "stopped" before the torrent
// counts as Stopped.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <utility>

#include "kelvo/torrent/errors.h"
#include "kelvo/torrent/session.h"
#include "kelvo/torrent/torrent.h"

namespace kelvo {

namespace {

// Closes an announcer and waits for its end without holding the loop's thread.
template <class A>
Awaitable<void> closeAndWait(const std::shared_ptr<A>& a) {
  auto ended = std::make_shared<Signal>();
  a->close([ended] { ended->fire(); });
  co_await ended->wait();
}

}  // namespace

Awaitable<void> TorrentRecord::stop(Error err) {
  const TorrentStatus st = status();
  if (st == TorrentStatus::stopped || st == TorrentStatus::stopping) co_return;
  log->info("stopping torrent");
  // The pieces held for writing are data we have: they go to the disk as a writer's of this
  // run would.
  flushWrites();
  state.error = err;
  if (err && !err.is(Errc::SessionClosed)) log->error(err);
  co_await stopAcceptor();
  log->debug("closing peer connections");
  const auto peersNow = std::vector(peers.all.begin(), peers.all.end());
  for (const auto& p : peersNow) co_await closePeer(p);
  log->debug("stopping piece downloaders");
  const auto downloadsNow = decltype(pieceDownloaders_)(pieceDownloaders_);
  for (const auto& [p, pd] : downloadsNow) co_await closePieceDownloader(pd);
  log->debug("stopping info downloaders");
  infoDownloaders_.clear();
  infoDownloadersSnubbed_.clear();
  for (const auto& src : sources.webseeds) {
    if (pieces.picker) pieces.picker->closeWebseedDownloader(src.get());
  }
  if (pieces.bitfield) (void)co_await writeBitfield();
  // The bytes left as they stand now, before the pieces go.
  detail::AnnounceTorrent fields = announcerFields(pieces.bitfield);
  auto kept = sources.announcers;
  co_await stopAnnouncers();
  // The readers and the writer of the files end before the files close.
  co_await stopWorkers();
  co_await closeData();
  co_await stopHandshakers();
  peers.connectedIPs.clear();
  peers.dialBlocked = false;
  downloadSpeed_->stop();
  uploadSpeed_->stop();
  downloadSpeed_ = std::make_shared<detail::Meter>();
  uploadSpeed_ = std::make_shared<detail::Meter>();
  co_await startStopAnnouncer(kept, fields);
  sources.addrList->reset();
}

Awaitable<void> TorrentRecord::stopAcceptor() {
  log->debug("stopping acceptor");
  accepting.store(false);
  if (auto a = std::move(acceptor_)) co_await a->close();
}

Awaitable<void> TorrentRecord::stopAnnouncers() {
  log->debug("stopping announcers");
  for (const auto& a : std::exchange(sources.announcers, {})) co_await closeAndWait(a);
  if (auto d = std::move(sources.dhtAnnouncer)) co_await closeAndWait(d);
}

Awaitable<void> TorrentRecord::stopWorkers() {
  log->debug("stopping allocator");
  if (auto a = std::move(pieces.allocator)) co_await a->close();
  log->debug("stopping verifier");
  if (auto v = std::move(pieces.verifier)) co_await v->close();
}

Awaitable<void> TorrentRecord::closeData() {
  log->debug("closing open files");
  for (auto& f : pieces.files) {
    if (!f.storage) continue;
    if (Error e = f.storage->close()) log->error(e);
  }
  pieces.files.clear();
  pieces.list.reset();
  hasPieces_.store(false);
  pieces.picker.reset();
  peers.views.clear();
  pieces.bytesAllocated = 0;
  pieces.checked = 0;
  co_return;
}

Awaitable<void> TorrentRecord::stopHandshakers() {
  log->debug("stopping outgoing handshakers");
  for (const auto& h : std::exchange(peers.outgoingHandshakers, {})) co_await h->close();
  log->debug("stopping incoming handshakers");
  for (const auto& h : std::exchange(peers.incomingHandshakers, {})) co_await h->close();
}

Awaitable<void> TorrentRecord::startStopAnnouncer(
    const std::vector<std::shared_ptr<PeriodicalAnnouncer>>& kept, detail::AnnounceTorrent fields) {
  if (sources.stoppedEventAnnouncer) {
    co_await internalError("stopped event announcer exists");
    co_return;
  }
  // Only the trackers that answered in this run hear of the stop.
  std::vector<detail::TrackerPtr> told;
  for (const auto& a : kept) {
    if (a->hasAnnounced.load()) told.push_back(a->tracker);
  }
  std::weak_ptr<TorrentRecord> w = weak_from_this();
  sources.stoppedEventAnnouncer = StopAnnouncer::makeNew(
      session.executor(), log, session.config().trackerStopTimeout, std::move(told), fields, [w] {
        auto t = w.lock();
        if (!t) return;
        asio::co_spawn(
            t->strand_, [t]() -> Awaitable<void> { co_await t->stopAnnounced_.send(Empty{}, &t->closing_); },
            asio::detached);
      });
  sources.stoppedEventAnnouncer->run();
}

Awaitable<void> TorrentRecord::handleStopped() {
  if (!sources.stoppedEventAnnouncer) co_return;
  sources.stoppedEventAnnouncer.reset();
  runEnd_->trySend(state.error);
  runEnd_.reset();
  runPort_.reset();
  if (pieces.doVerify) {
    setBitfield(std::nullopt);
    co_await start();
    co_return;
  }
  log->info("torrent has stopped");
}

Awaitable<void> TorrentRecord::stopAndSetStoppedOnComplete() {
  if (auto r = session.resumer().handleStopAfterDownload(identity.id); !r) {
    log->errorf("cannot write status to resume db: {}", r.error().message());
  }
  co_await stop(Error{});
}

Awaitable<void> TorrentRecord::stopAndSetStoppedOnMetadata() {
  if (auto r = session.resumer().handleStopAfterMetadata(identity.id); !r) {
    log->errorf("cannot write status to resume db: {}", r.error().message());
  }
  co_await stop(Error{});
}

}  // namespace kelvo
