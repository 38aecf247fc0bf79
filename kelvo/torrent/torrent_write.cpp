// A whole piece handed to a writer, and the writer's result: a corrupt piece disables its
// web seed or bans its peer, a written one joins the bitfield and may complete the torrent.
#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kelvo/torrent/session.h"
#include "kelvo/torrent/torrent.h"

namespace kelvo {

using WebseedPtr = std::shared_ptr<detail::WebseedSource>;
using PeerPtr = std::shared_ptr<detail::Peer>;

bool TorrentRecord::writeBacklogFull() const {
  const auto in = info();
  if (!in) return false;
  const auto it = pieces.writersByRun.find(pieces.list.get());
  const int64_t held = (it == pieces.writersByRun.end() ? 0 : it->second) * int64_t(in->pieceLength);
  return held >= std::max(kWriteBacklogBytes, 2 * int64_t(in->pieceLength));
}

Awaitable<void> TorrentRecord::writePiece(detail::Piece& pc, std::any source, detail::Buffer buf) {
  // Pieces are hashed and written beside the downloads; the block queues wait only while the
  // writers hold a full backlog, so that a disk slower than the network holds the peers back
  // instead of filling memory.
  pc.writing = true;
  auto pw = std::make_shared<detail::PieceWriter>(&pc, std::move(source), std::move(buf));
  // The run's pieces stay while the writer holds one of them, across a stop.
  pieces.writers[pw.get()] = pieces.list;
  ++pieces.writersByRun[pieces.list.get()];
  pieces.heldWriteBytes += int64_t(pw->buffer.size());
  pieces.heldWrites.push_back(std::move(pw));
  const bool full = writeBacklogFull();
  if (full) {
    pieceMessages_.suspend();
    webseedPieces_.suspend();
  }
  // Nothing else would bring the held pieces out soon: the last pieces, the end game (whose
  // other copies of the piece stop once it is written), a backlog that holds the queues.
  if (full || pieces.heldWriteBytes >= kWriteBatchBytes || pieceDownloaders_.empty() ||
      (pieces.picker && pieces.picker->endgame()))
    flushWrites();
  co_return;
}

void TorrentRecord::flushWrites() {
  if (pieces.heldWrites.empty()) return;
  pieces.heldWriteBytes = 0;
  auto done = addWorker();
  asio::co_spawn(
      session.diskPool().executor(),
      [self = shared_from_this(), batch = std::exchange(pieces.heldWrites, {}), done]() mutable -> Awaitable<void> {
        SessionMetrics& m = self->session.metrics();
        co_await detail::runPieceWriteBatch(std::move(batch), self->pieceWritesDone_, self->closing_,
                                       *m.writesPerSecond, *m.speedWrite, self->session.semWrite());
        done->fire();
      },
      asio::detached);
}

Awaitable<void> TorrentRecord::handlePieceWritesDone(detail::PieceWriteBatch batch) {
  for (auto& pw : batch) co_await handlePieceWriteDone(std::move(pw));
}

Awaitable<void> TorrentRecord::handlePieceWriteDone(std::shared_ptr<detail::PieceWriter> pw) {
  auto held = pieces.writers.extract(pw.get());
  if (!held.empty()) {
    auto run = pieces.writersByRun.find(held.mapped().get());
    if (run != pieces.writersByRun.end() && --run->second == 0) pieces.writersByRun.erase(run);
  }
  const bool current = !held.empty() && held.mapped() == pieces.list;
  detail::Piece& pc = *pw->piece;
  pc.writing = false;
  pw->buffer.release();
  // The block queues wait while this run's writers hold a full backlog.
  if (!writeBacklogFull()) {
    pieceMessages_.resume();
    webseedPieces_.resume();
  }
  if (!current) {
    // A writer of an earlier run: its files were closed under it, but a write that went
    // through is data we have.
    if (!held.empty() && pw->hashOK && !pw->error && pieces.bitfield && pc.index < pieces.bitfield->len()) {
      if (!pieces.bitfield->test(pc.index)) setBit(pc.index);
    }
    co_return;
  }
  if (!pw->hashOK) {
    state.bytesWasted += pc.length;
    if (const auto* src = std::any_cast<WebseedPtr>(&pw->source)) {
      log->debug("received corrupt piece from webseed ", (*src)->url);
      disableSource((*src)->url, Error("corrupt piece"), false);
    } else if (const auto* p = std::any_cast<PeerPtr>(&pw->source)) {
      log->debug("received corrupt piece from peer ", (*p)->string());
      auto peer = *p;
      co_await closePeer(peer);
      peers.bannedIPs.insert(peer->ip());
    } else {
      co_await internalError("unhandled piece source");
      co_return;
    }
    co_await startPieceDownloaders();
    co_return;
  }
  if (pw->error) {
    co_await stop(pw->error);
    co_return;
  }
  co_await handlePieceWritten(pc, pw->source);
}

Awaitable<void> TorrentRecord::handlePieceWritten(detail::Piece& pc, const std::any& source) {
  const uint32_t i = pc.index;
  pc.done = true;
  if (pieces.bitfield->test(i)) {
    co_await internalError(fmt::format("already have the piece #{}", i));
    co_return;
  }
  setBit(i);
  saveProgress();
  const auto* fromPeer = std::any_cast<PeerPtr>(&source);
  if (pieces.picker && fromPeer) {
    // A web seed's run that also covers this piece ends before it.
    if (auto* ws = pieces.picker->requestedWebseedSource(i); ws && pieces.picker->webseedStopAt(ws, i)) {
      log->debugf("closed webseed downloader: {}", ws->url);
      for (const auto& src : sources.webseeds) {
        if (src.get() == ws) co_await startPieceDownloaderForWebseed(src);
      }
    }
  }
  if (pieces.picker) {
    // End game: the others downloading this piece stop and take another.
    const auto downloadsNow = decltype(pieceDownloaders_)(pieceDownloaders_);
    for (const auto& [p, pd] : downloadsNow) {
      if (pd->piece->index != i || (fromPeer && p == *fromPeer)) continue;
      co_await closePieceDownloader(pd);
      co_await pd->cancelPending();
      co_await requestMore(p);
    }
  }
  const auto peersNow = std::vector(peers.all.begin(), peers.all.end());
  for (const auto& p : peersNow) {
    co_await updateInterestedState(*p);
    if (!(p->bitfield && i < p->bitfield->len() && p->bitfield->test(i))) {
      co_await p->sendMessage(detail::HaveMessage{i});
    }
  }
  if (!co_await checkCompletion()) co_return;
  log->info("download completed");
  if (Error e = co_await writeBitfield()) {
    co_await stop(e);
    co_return;
  }
  if (stopAfterDownload) co_await stopAndSetStoppedOnComplete();
}

}  // namespace kelvo
