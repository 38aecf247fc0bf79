// The torrent's bitfield and its completion: the switch to seeding the first time every
// wanted piece is here, and the bitfield's writes to the resume store.
#include "kelvo/torrent/session.h"
#include "kelvo/torrent/torrent.h"

namespace kelvo::torrent {

void TorrentRecord::setBit(uint32_t index) {
  std::unique_lock lk(mBitfield);
  bitfield_->set(index);
}

void TorrentRecord::setBitfield(std::optional<bitfield::Bitfield> b) {
  std::unique_lock lk(mBitfield);
  bitfield_ = std::move(b);
}

void TorrentRecord::markIncomplete() {
  completed_ = false;
  std::lock_guard lk(mComplete_);
  completeC_ = std::make_shared<Signal>();
}

Error TorrentRecord::writeBitfield() {
  const auto& bytes = bitfield_->bytes();
  auto r = session.resumer().writeBitfield(id, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
  if (!r) {
    log->errorf("cannot write bitfield to resume db: {}", r.error().message());
    return r.error();
  }
  return {};
}

Awaitable<bool> TorrentRecord::checkCompletion() {
  if (completed_) co_return true;
  if (!haveWanted()) co_return false;
  completed_ = true;
  completeC()->fire();
  const bool seedDial = session.config().seedDial;
  if (!seedDial) {
    for (const auto& h : std::exchange(outgoingHandshakers_, {})) {
      co_await h->close();
      connectedPeerIPs_.erase(h->addr.ip.string());
    }
  }
  for (const auto& src : webseedSources_) {
    if (piecePicker_) piecePicker_->closeWebseedDownloader(src.get());
  }
  const auto peersNow = std::vector(peers_.begin(), peers_.end());
  for (const auto& p : peersNow) {
    if (!p->peerInterested) co_await closePeer(p);
  }
  if (!seedDial) addrList_->reset();
  const auto downloadsNow = decltype(pieceDownloaders_)(pieceDownloaders_);
  for (const auto& [p, pd] : downloadsNow) {
    co_await closePieceDownloader(pd);
    co_await pd->cancelPending();
  }
  piecePicker_.reset();
  updateSeedDuration(session.clock().now());
  if (!session.config().onCompleteCmd.empty() && !completeCmdRun.load() && session.runOnCompleteCmd(shared_from_this())) {
    completeCmdRun.store(true);
    if (auto r = session.resumer().writeCompleteCmdRun(id); !r) {
      co_await stop(r.error());
    }
  }
  co_return true;
}

}  // namespace kelvo::torrent
