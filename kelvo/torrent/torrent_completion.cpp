// The torrent's bitfield and its completion: the switch to seeding the first time every
// wanted piece is here, and the bitfield's writes to the resume store, each after the files
// it counts were synced.
#include "kelvo/torrent/session.h"
#include "kelvo/torrent/torrent.h"

namespace kelvo {

// The exclusive lock is for the announcers' tasks, which read the bitfield under the shared lock
// in announcerFields. A bitfield must be set before the call, as the optional is dereferenced
// unchecked.
void TorrentRecord::setBit(uint32_t index) {
  std::unique_lock lk(mBitfield);
  pieces.bitfield->set(index);
}

// Passing none makes announcerFields report kUnknownLeft as the bytes left.
void TorrentRecord::setBitfield(std::optional<detail::Bitfield> b) {
  std::unique_lock lk(mBitfield);
  pieces.bitfield = std::move(b);
}

// A fired signal cannot serve a second completion, so a new one takes its place; whoever holds the
// old pointer keeps the old signal.
void TorrentRecord::markIncomplete() {
  state.completed = false;
  std::lock_guard lk(state.mComplete);
  state.completion = std::make_shared<Signal>();
}

namespace {

Error syncFiles(const std::vector<detail::StorageFilePtr>& files) {
  for (const auto& f : files) {
    if (Error e = f->sync()) return e;
  }
  return {};
}

}  // namespace

// Entries without storage and padding files have nothing to sync and are left out.
std::vector<detail::StorageFilePtr> TorrentRecord::dataFiles() const {
  std::vector<detail::StorageFilePtr> out;
  for (const auto& f : pieces.files) {
    if (f.storage && !f.padding) out.push_back(f.storage);
  }
  return out;
}

// Bits are copied on the loop, then the pool syncs the files and only then stores the bits.
// Reversed, a crash could leave a bitfield counting pieces whose data never reached the disk, and
// handleAllocationDone would take them unread.
Awaitable<Error> TorrentRecord::writeBitfield() {
  const auto& b = pieces.bitfield->bytes();
  std::string bits(reinterpret_cast<const char*>(b.data()), b.size());
  const uint64_t seq = pieces.saves->begin();
  // A named job: g++ 12 destroys a lambda temporary of a co_await expression twice.
  auto job = [files = dataFiles(), bits = std::move(bits), seq, saves = pieces.saves, &res = session.resumer(),
              &id = identity.id]() -> Error {
    if (Error e = syncFiles(files)) return e;
    auto r = saves->store(seq, [&] { return res.writeBitfield(id, bits); });
    return r ? Error{} : r.error();
  };
  Error e = co_await session.diskPool().call(std::move(job));
  if (e) log->errorf("cannot write bitfield to resume db: {}", e.message());
  co_return e;
}

void TorrentRecord::saveProgress() {
  const auto now = session.clock().mono();
  // Saved at 10.0 s, a call at 10.4 s returns here and one at 11.0 s goes on.
  if (pieces.progressSaved && now - *pieces.progressSaved < std::chrono::seconds(1)) return;
  // One save at a time. A call turned away here leaves progressSaved alone, so the next call may
  // save as soon as the job ends.
  if (pieces.saves->saving.exchange(true)) return;
  pieces.progressSaved = now;
  // The bitfield is the loop's own: no lock is needed to read it here.
  const auto& b = pieces.bitfield->bytes();
  struct Save {
    std::vector<detail::StorageFilePtr> files;
    std::string bits;
    detail::StatsRow row;
    uint64_t seq;
  };
  // Everything the job writes is captured now, since the loop goes on changing the bitfield and
  // counters while the pool works.
  auto save = std::make_shared<Save>(
      Save{dataFiles(), std::string(reinterpret_cast<const char*>(b.data()), b.size()),
           detail::StatsRow{identity.id, state.bytesDownloaded.load(), state.bytesUploaded.load(),
                            state.bytesWasted.load(), Duration(state.seededForNanos.load()), {}},
           pieces.saves->begin()});
  save->row.bitfield = save->bits;
  // Registered before the post, so that closeRun waits for the job, which uses the session's
  // resumer.
  auto done = addWorker();
  asio::post(session.diskPool().executor(), [self = shared_from_this(), save, done] {
    Error e = syncFiles(save->files);
    if (!e) {
      auto r = self->pieces.saves->store(save->seq,
                                         [&] { return self->session.resumer().writeStats(std::span(&save->row, 1)); });
      if (!r) e = r.error();
    }
    // A file closed under the save (the run stopped) leaves the bitfield to the stop's own write.
    if (e && !e.is(Errc::FileClosed)) self->log->errorf("cannot write progress to resume db: {}", e.message());
    // Cleared after a failure too, or no later save could start.
    self->pieces.saves->saving.store(false);
    done->fire();
  });
}

// Returns true on every call once complete, but the switch to seeding runs only on the first.
Awaitable<bool> TorrentRecord::checkCompletion() {
  if (state.completed) co_return true;
  if (!haveWanted()) co_return false;
  // Set before any peer is closed: closePeer calls dialAddresses, which would otherwise dial
  // replacements even with seedDial off.
  state.completed = true;
  completion()->fire();
  const bool seedDial = session.config().seedDial;
  if (!seedDial) {
    // The set is emptied first, so a late result finds no entry in handleOutgoingHandshakeDone and
    // is dropped there. That path does not free the address, hence the erase here.
    for (const auto& h : std::exchange(peers.outgoingHandshakers, {})) {
      co_await h->close();
      peers.connectedIPs.erase(h->addr.ip.string());
    }
  }
  for (const auto& src : sources.webseeds) {
    if (pieces.picker) pieces.picker->closeWebseedDownloader(src.get());
  }
  // A copy, because closePeer erases from peers.all.
  const auto peersNow = std::vector(peers.all.begin(), peers.all.end());
  for (const auto& p : peersNow) {
    if (!p->peerInterested) co_await closePeer(p);
  }
  if (!seedDial) sources.addrList->reset();
  const auto downloadsNow = decltype(pieceDownloaders_)(pieceDownloaders_);
  for (const auto& [p, pd] : downloadsNow) {
    co_await closePieceDownloader(pd);
    co_await pd->cancelPending();
  }
  // Dropped only after the closes above, which still report to the picker.
  pieces.picker.reset();
  updateSeedDuration(session.clock().now());
  // The flag is also stored, and set only when the command was started, so a later completion does
  // not run it again.
  if (!session.config().onCompleteCmd.empty() && !completeCmdRun.load() && session.runOnCompleteCmd(shared_from_this())) {
    completeCmdRun.store(true);
    if (auto r = session.resumer().writeCompleteCmdRun(identity.id); !r) {
      co_await stop(r.error());
    }
  }
  co_return true;
}

}  // namespace kelvo
