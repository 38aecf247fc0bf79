// The loop's last action (close), and the end of a peer and of a piece download.
#include "kelvo/torrent/errors.h"
#include "kelvo/torrent/session.h"
#include "kelvo/torrent/torrent.h"

namespace kelvo {

Awaitable<void> TorrentRecord::closeRun() {
  co_await stop(Error(Errc::SessionClosed));
  // The "stopped" announces are cut short; stopAnnounced_ gets nothing.
  if (auto s = std::move(sources.stoppedEventAnnouncer)) {
    auto ended = std::make_shared<Signal>();
    s->close([ended] { ended->fire(); });
    co_await ended->wait();
  }
  downloadSpeed_->stop();
  uploadSpeed_->stop();
  // The tasks still at work on this torrent's pieces (web-seed runs closed by the stop, piece
  // writers) use the session's client, semaphore and meters: they end before the loop does.
  for (auto& done : std::exchange(workersDone_, {})) co_await done->wait();
}

std::shared_ptr<Signal> TorrentRecord::addWorker() {
  std::erase_if(workersDone_, [](const auto& s) { return s->fired(); });
  return workersDone_.emplace_back(std::make_shared<Signal>());
}

Awaitable<void> TorrentRecord::closePeer(std::shared_ptr<detail::Peer> p) {
  if (p->closed) co_return;
  p->closed = true;
  co_await p->close();
  for (const auto& pd : downloadsOf(p)) co_await closePieceDownloader(pd);
  infoDownloaders_.erase(p);
  infoDownloadersSnubbed_.erase(p);
  peers.all.erase(p);
  peers.incoming.erase(p);
  peers.outgoing.erase(p);
  peers.ids.erase(p->id);
  peers.connectedIPs.erase(p->ip());
  if (auto it = peers.views.find(p.get()); it != peers.views.end()) {
    if (pieces.picker) pieces.picker->handleDisconnect(&it->second->picker);
    peers.views.erase(it);
  }
  if (auto it = peers.unchokeViews.find(p.get()); it != peers.unchokeViews.end()) {
    peers.unchoker->handleDisconnect(it->second.get());
    peers.unchokeViews.erase(it);
  }
  const TCPAddr gone = p->addr();
  for (const auto& other : peers.all) {
    if (other->pex) co_await other->pex->drop(gone);
  }
  co_await dialAddresses();
  session.metrics().peers.fetch_sub(1);
}

Awaitable<void> TorrentRecord::closePieceDownloader(std::shared_ptr<detail::PieceDownloader> pd) {
  // The downloader's peer, found by its view.
  std::shared_ptr<detail::Peer> p;
  for (const auto& [q, d] : pieceDownloaders_) {
    if (d == pd) {
      p = q;
      break;
    }
  }
  if (!p) co_return;
  eraseDownload(pieceDownloaders_, pd);
  eraseDownload(pieceDownloadersSnubbed_, pd);
  eraseDownload(pieceDownloadersChoked_, pd);
  p->downloading = pieceDownloaders_.contains(p);
  if (auto it = peers.views.find(p.get()); it != peers.views.end()) {
    if (pieces.picker) pieces.picker->handleCancelDownload(&it->second->picker, pd->piece->index);
    it->second->picker.downloading = p->downloading;
  }
  co_await releaseMemory();
}

}  // namespace kelvo
