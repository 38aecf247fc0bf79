// The allocator's result: the run's files and pieces, and the choice between checking the
// data on disk and trusting the stored bitfield.
#include <algorithm>

#include "kelvo/torrent/session.h"
#include "kelvo/torrent/torrent.h"

namespace kelvo {

Awaitable<void> TorrentRecord::handleAllocationDone(std::shared_ptr<detail::Allocator> a) {
  if (a != pieces.allocator) {
    co_await internalError("invalid allocator");
    co_return;
  }
  pieces.allocator.reset();
  if (a->error) {
    co_await stop(wrapError("file allocation error", a->error));
    co_return;
  }
  if (!pieces.files.empty()) {
    co_await internalError("files exist");
    co_return;
  }
  if (pieces.list) {
    co_await internalError("pieces exists");
    co_return;
  }
  auto in = info();
  pieces.files = std::move(a->files);
  pieces.list = std::make_shared<std::vector<detail::Piece>>(detail::makePieces(*in, pieces.files));
  if (pieces.list->empty()) {
    co_await stop(Error("torrent has zero pieces"));
    co_return;
  }
  hasPieces_.store(true);
  computeWanted();
  const auto n = uint32_t(pieces.list->size());
  std::vector<detail::Piece*> byIndex;
  byIndex.reserve(n);
  for (auto& pc : *pieces.list) byIndex.push_back(&pc);
  const auto peersNow = std::vector(peers.all.begin(), peers.all.end());
  for (const auto& p : peersNow) {
    if (p->fastEnabled) {
      co_await p->generateAndSendAllowedFastMessages(session.config().allowedFastSet, n, identity.infoHash.bytes, byIndex);
    }
  }
  if (pieces.picker) {
    co_await internalError("piece picker exists");
    co_return;
  }
  std::vector<detail::WebseedSource*> webseeds;
  for (const auto& s : sources.webseeds) webseeds.push_back(s.get());
  pieces.picker = std::make_unique<detail::PiecePicker>(*pieces.list, session.config().endgameMaxDuplicateDownloads,
                                                             std::move(webseeds), drawsOf(random));
  // What peers have is learnt again from their held-back messages.
  for (const auto& p : peers.all) p->bitfield = detail::makeBitfield(n);

  // A stored bitfield is trusted only when every file was there at its length: a file that
  // had to be cut or extended holds other bytes than the bitfield says.
  const bool trusted = pieces.bitfield && pieces.bitfield->len() == n && !a->hasMissing && a->resized.empty();
  if (!trusted) {
    if (a->hasExisting) {
      co_await startVerifier();
      co_return;
    }
    setBitfield(detail::makeBitfield(n));
    // Nothing on disk: a verification asked for has nothing to check and is done, so that a
    // later stop does not restart the torrent to verify.
    pieces.doVerify = false;
    // With nothing wanted the run is complete before it fetches anything.
    if (co_await checkCompletion() && stopAfterDownload) {
      co_await stopAndSetStoppedOnComplete();
      co_return;
    }
  } else {
    // The stored bitfield is as old as the last write of the resume file: pieces written
    // after it (a crash between two writes) are on disk all the same. The wanted pieces it
    // lacks are checked where the files hold data; those it has are taken unread.
    const bool lacking = std::any_of(pieces.list->begin(), pieces.list->end(),
                                     [&](const detail::Piece& pc) { return !pc.unwanted && !pieces.bitfield->test(pc.index); });
    if (lacking) {
      co_await startVerifier(*pieces.bitfield);
      co_return;
    }
    for (auto& pc : *pieces.list) pc.done = pieces.bitfield->test(pc.index);
    if (co_await checkCompletion() && stopAfterDownload) {
      co_await stopAndSetStoppedOnComplete();
      co_return;
    }
  }
  co_await startRun();
}

Awaitable<void> TorrentRecord::startRun() {
  co_await processQueuedMessages();
  co_await addFixedPeers();
  co_await startAcceptor();
  startAnnouncers();
  co_await startPieceDownloaders();
}

}  // namespace kelvo
