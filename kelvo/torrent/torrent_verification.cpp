// Checking the data on disk: asked for by the verify command, or chosen by the allocation;
// its result becomes the torrent's bitfield.
#include "kelvo/torrent/session.h"
#include "kelvo/torrent/torrent.h"

namespace kelvo {

Awaitable<void> TorrentRecord::handleVerifyCommand() {
  log->info("verifying");
  // Set before the status is looked at because it outlasts a stop: once the run has ended,
  // handleStopped reads it, drops the bitfield and calls start() itself.
  pieces.doVerify = true;
  if (status() == TorrentStatus::stopping) co_return;  // the stop's end starts the check
  if (status() != TorrentStatus::stopped) {
    co_await stop(Error{});
    co_return;
  }
  setBitfield(std::nullopt);
  co_await start();
}

Awaitable<void> TorrentRecord::handleVerificationDone(std::shared_ptr<detail::Verifier> v) {
  if (v != pieces.verifier) {
    co_await internalError("invalid verifier");
    co_return;
  }
  // Released before any of the exits below, so a stop from here finds no verifier left to close.
  pieces.verifier.reset();
  if (v->error) {
    co_await stop(errorf("file verification error: {}", v->error.message()));
    co_return;
  }
  setBitfield(std::move(v->bitfield));
  if (Error e = co_await writeBitfield()) {
    co_await stop(e);
    co_return;
  }
  std::vector<uint32_t> have;
  for (auto& pc : *pieces.list) {
    if (pieces.bitfield->test(pc.index)) {
      pc.done = true;
      have.push_back(pc.index);
    }
  }
  if (state.completed && !haveWanted()) markIncomplete();
  // A check asked for by command ends in a stop. The flag is cleared first, or handleStopped would
  // see it and start the check over again.
  if (pieces.doVerify) {
    pieces.doVerify = false;
    co_await stop(Error{});
    co_return;
  }
  // Walks a copy, since peers.all may change while a send is awaited.
  const auto peersNow = std::vector(peers.all.begin(), peers.all.end());
  for (const auto& p : peersNow) {
    for (uint32_t i : have) co_await p->sendMessage(detail::HaveMessage{i});
    co_await updateInterestedState(*p);
  }
  if (co_await checkCompletion() && stopAfterDownload) {
    co_await stopAndSetStoppedOnComplete();
    co_return;
  }
  co_await startRun();
}

}  // namespace kelvo
