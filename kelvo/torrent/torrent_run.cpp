// The torrent's event loop: one coroutine on the record's strand that takes one event at a
// time from its sources and runs the event's action to completion before the next.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <numeric>

#include "kelvo/random.h"
#include "kelvo/torrent/session.h"
#include "kelvo/torrent/torrent.h"

namespace kelvo {

namespace {

// The loop's sources, in the order docs/torrent-loop.md lists them.
enum Source : uint8_t {
  // The values run from 0 without gaps, because run() fills its order array with consecutive
  // numbers and casts each one back to a Source. A new source goes before kSources, which sizes
  // that array, and needs a case in both switches of run(), plus a slot in Slots if it carries an
  // item.
  kClose, kStart, kStop, kAnnounce, kVerify, kWanted, kAnnouncersStopped, kNotifyError, kNotifyListen, kStats,
  kTrackers, kPeers, kWebseeds, kAllocatorProgress, kAllocatorResult, kVerifierProgress, kVerifierResult,
  kRamNotify, kAddrsFromTrackers, kAddPeers, kDHTPeers, kAddTrackers, kIncomingConn, kAccepted,
  kWebseedPieceResult, kWebseedRetry, kPieceWriterResult, kSeedDurationTick, kPeerSnubbed, kUnchokeTick,
  kIncomingHandshakerResult, kOutgoingHandshakerResult, kPeerDisconnected, kPieceMessages, kMessages,
  kSources
};

}  // namespace

// The status is derived from what exists, and the first match wins, so the order of the tests
// matters. A completed torrent whose allocator is set reports allocating, not seeding, and one
// with a stopped-event announcer reports stopping whatever its pieces are doing. Without a runEnd_
// channel, which start() makes, nothing else is looked at.
TorrentStatus TorrentRecord::status() const {
  if (!runEnd_) return TorrentStatus::stopped;
  if (sources.stoppedEventAnnouncer) return TorrentStatus::stopping;
  if (pieces.allocator) return TorrentStatus::allocating;
  if (pieces.verifier) return TorrentStatus::verifying;
  if (state.completed) return TorrentStatus::seeding;
  if (info()) return TorrentStatus::downloading;
  return TorrentStatus::downloadingMetadata;
}

// Adds only the change since the last call to the session's counter. With peers.conns at 5 and now
// 3 peers, 1 incoming and 2 outgoing handshakes, n is 6 and the counter grows by 1; when
// connections go away the difference is negative and the counter shrinks.
void TorrentRecord::accountConnections() {
  int64_t n = int64_t(peers.all.size() + peers.incomingHandshakers.size() + peers.outgoingHandshakers.size());
  session.conns().fetch_add(n - peers.conns);
  peers.conns = n;
  state.status.store(int(status()));
}

// Each turn offers every source to a Select, waits for one, runs its action and publishes the
// connection count and status. Actions touch the record's state without locks because no second
// action begins until the current one has finished, even where it suspends on a co_await. The
// coroutine returns through kClose.
Awaitable<void> TorrentRecord::run() {
  // Every item the wait may fill: one slot per source.
  struct Slots {
    // The action of a taken source dereferences its slot unchecked, so each recv below must be
    // given the slot that the same case reads in the second switch.
    std::optional<Empty> start, stop, announce, verify, announcersStopped;
    std::optional<WantedRequest> wanted;
    std::optional<ReplyC<std::shared_ptr<Chan<Error>>>> notifyError;
    std::optional<ReplyC<std::shared_ptr<Chan<int>>>> notifyListen;
    std::optional<StatsRequest> stats;
    std::optional<ReplyC<std::vector<TrackerStats>>> trackers;
    std::optional<ReplyC<std::vector<PeerStats>>> peers;
    std::optional<ReplyC<std::vector<WebseedStats>>> webseeds;
    std::optional<detail::AllocationProgress> allocatorProgress;
    std::optional<std::shared_ptr<detail::Allocator>> allocatorResult;
    std::optional<detail::VerificationProgress> verifierProgress;
    std::optional<std::shared_ptr<detail::Verifier>> verifierResult;
    std::optional<std::shared_ptr<detail::Peer>> ramNotify, peerSnubbed, peerDisconnected;
    std::optional<std::vector<TCPAddr>> addrsFromTrackers, addPeers, dhtPeers;
    std::optional<std::vector<detail::TrackerPtr>> addTrackers;
    std::optional<StreamPtr> incomingConn;
    std::optional<std::shared_ptr<detail::IncomingHandshaker>> accepted, incomingHandshakerResult;
    std::optional<std::shared_ptr<detail::OutgoingHandshaker>> outgoingHandshakerResult;
    std::optional<detail::WebseedPieceResult> webseedPieceResult;
    std::optional<std::shared_ptr<detail::WebseedSource>> webseedRetry;
    std::optional<detail::PieceWriteBatch> pieceWriterResult;
    std::optional<SysTime> seedDurationTick, unchokeTick;
    std::optional<detail::PeerPieceMessage> pieceMessage;
    std::optional<detail::PeerMessage> message;
  };
  // The array outlives the turns and is shuffled again from its last state. Swaps keep it a
  // permutation, so every source stays in it exactly once.
  std::array<uint8_t, kSources> order;
  std::iota(order.begin(), order.end(), uint8_t(0));
  seedDurationTicker_->arm();
  unchokeTicker_->arm();
  for (;;) {
    // New slots every turn, so no item moved from or left over in an earlier turn can be seen
    // again.
    Slots in;
    // A fresh order every wait: the first ready case of a Select wins, so no source may keep a
    // fixed place. A suspended queue is waited on through a queue nothing is sent to.
    for (size_t i = order.size(); i > 1; --i) std::swap(order[i - 1], order[random->below(i)]);
    Select sel;
    for (uint8_t src : order) {
      switch (Source(src)) {
        // Closing carries no item, hence no slot. It has no precedence either: if other sources
        // are ready too, one of them may be taken first and closing waits for a later turn.
        case kClose: sel.signal(closing_); break;
        case kStart: sel.recv(startCommands_, &in.start); break;
        case kStop: sel.recv(stopCommands_, &in.stop); break;
        case kAnnounce: sel.recv(announceCommands_, &in.announce); break;
        case kVerify: sel.recv(verifyCommands_, &in.verify); break;
        case kWanted: sel.recv(wantedRequests_, &in.wanted); break;
        case kAnnouncersStopped: sel.recv(stopAnnounced_, &in.announcersStopped); break;
        case kNotifyError: sel.recv(runEndRequests_, &in.notifyError); break;
        case kNotifyListen: sel.recv(runPortRequests_, &in.notifyListen); break;
        case kStats: sel.recv(statsRequests_, &in.stats); break;
        case kTrackers: sel.recv(trackerRequests_, &in.trackers); break;
        case kPeers: sel.recv(peerRequests_, &in.peers); break;
        case kWebseeds: sel.recv(webseedRequests_, &in.webseeds); break;
        case kAllocatorProgress: sel.recv(allocationProgress_, &in.allocatorProgress); break;
        case kAllocatorResult: sel.recv(allocationDone_, &in.allocatorResult); break;
        case kVerifierProgress: sel.recv(verificationProgress_, &in.verifierProgress); break;
        case kVerifierResult: sel.recv(verificationDone_, &in.verifierResult); break;
        case kRamNotify: sel.recv(*memoryGrants_, &in.ramNotify); break;
        case kAddrsFromTrackers: sel.recv(addrsFromTrackers_, &in.addrsFromTrackers); break;
        case kAddPeers: sel.recv(addrsByHand_, &in.addPeers); break;
        case kDHTPeers: sel.recv(addrsFromDHT_, &in.dhtPeers); break;
        case kAddTrackers: sel.recv(addedTrackers_, &in.addTrackers); break;
        case kIncomingConn: sel.recv(incomingConns_, &in.incomingConn); break;
        case kAccepted: sel.recv(sharedPortAccepted_, &in.accepted); break;
        case kWebseedPieceResult: sel.recv(webseedPieces_.receiver(), &in.webseedPieceResult); break;
        case kWebseedRetry: sel.recv(webseedRetries_, &in.webseedRetry); break;
        case kPieceWriterResult: sel.recv(pieceWritesDone_, &in.pieceWriterResult); break;
        case kSeedDurationTick: sel.recv(seedDurationTicker_->c, &in.seedDurationTick); break;
        case kPeerSnubbed: sel.recv(snubbedPeers_, &in.peerSnubbed); break;
        case kUnchokeTick: sel.recv(unchokeTicker_->c, &in.unchokeTick); break;
        case kIncomingHandshakerResult: sel.recv(incomingHandshakesDone_, &in.incomingHandshakerResult); break;
        case kOutgoingHandshakerResult: sel.recv(outgoingHandshakesDone_, &in.outgoingHandshakerResult); break;
        case kPeerDisconnected: sel.recv(disconnectedPeers_, &in.peerDisconnected); break;
        case kPieceMessages: sel.recv(pieceMessages_.receiver(), &in.pieceMessage); break;
        case kMessages: sel.recv(messages_, &in.message); break;
        case kSources: break;
      }
    }
    // parked_ points at the Select just for the length of the wait, when no action is half done.
    // It is cleared before the action runs, and it must be, since sel dies at the end of this turn
    // and the pointer would dangle.
    parked_ = &sel;
    // The wait gives the position of the case in the Select, not a Source, and order translates
    // it. If order begins 7, 0 and the wait returns 0, the source is 7, kNotifyError. This holds
    // because the switch above adds exactly one case for each entry of order.
    const Source taken = Source(order[co_await sel.wait()]);
    parked_ = nullptr;
    // A broken invariant in an action (the picker's guards throw) stops the torrent instead
    // of ending the loop.
    std::string broken;
    try {
      switch (taken) {
        case kClose:
          // The order counts: the run is closed first, so the accounting after it sees the
          // connections that are left, and ended_ fires last, once the loop has nothing more to do
          // with the record's state.
          co_await closeRun();
          accountConnections();
          seedDurationTicker_->stop();
          unchokeTicker_->stop();
          ended_.fire();
          co_return;
        case kStart: co_await start(); break;
        // An empty Error marks a stop that was asked for; internalError() passes its message
        // through the same call.
        case kStop: co_await stop(Error{}); break;
        case kAnnounce: setNeedMorePeers(true); break;
        case kVerify: co_await handleVerifyCommand(); break;
        case kWanted: in.wanted->reply->trySend(setWanted(std::move(in.wanted->paths))); break;
        case kAnnouncersStopped: co_await handleStopped(); break;
        // The reply is the current run's channel itself, not a value from it, so the asker can
        // wait on it without holding up the loop. It is null while the torrent is stopped.
        case kNotifyError: (*in.notifyError)->trySend(runEnd_); break;
        case kNotifyListen: (*in.notifyListen)->trySend(runPort_); break;
        case kStats: {
          // A listing's question whole in one turn: no second wait over every source for
          // the trackers.
          TorrentReading r;
          // The statistics are read before the trackers are awaited, so they show the moment the
          // request was taken, not the moment the last announcer answered.
          r.stats = stats();
          if (in.stats->trackers) r.trackers = co_await getTrackers();
          in.stats->reply->trySend(std::move(r));
          break;
        }
        case kTrackers: (*in.trackers)->trySend(co_await getTrackers()); break;
        case kPeers: (*in.peers)->trySend(getPeers()); break;
        case kWebseeds: (*in.webseeds)->trySend(getWebseeds()); break;
        case kAllocatorProgress: pieces.bytesAllocated = in.allocatorProgress->allocatedSize; break;
        case kAllocatorResult: co_await handleAllocationDone(std::move(*in.allocatorResult)); break;
        case kVerifierProgress: pieces.checked = in.verifierProgress->checked; break;
        case kVerifierResult: co_await handleVerificationDone(std::move(*in.verifierResult)); break;
        case kRamNotify: co_await startSinglePieceDownloader(std::move(*in.ramNotify)); break;
        // This source and the next two differ only in the tag they pass on, which keeps apart the
        // origins of the addresses.
        case kAddrsFromTrackers: co_await handleNewPeers(std::move(*in.addrsFromTrackers), detail::AddrSource::kTracker); break;
        case kAddPeers: co_await handleNewPeers(std::move(*in.addPeers), detail::AddrSource::kManual); break;
        case kDHTPeers: co_await handleNewPeers(std::move(*in.dhtPeers), detail::AddrSource::kDHT); break;
        case kAddTrackers: handleNewTrackers(std::move(*in.addTrackers)); break;
        case kIncomingConn: co_await handleNewConnection(std::move(*in.incomingConn)); break;
        case kAccepted: co_await handleAccepted(std::move(*in.accepted)); break;
        case kWebseedPieceResult: co_await handleWebseedPieceResult(std::move(*in.webseedPieceResult)); break;
        case kWebseedRetry: co_await handleWebseedRetry(std::move(*in.webseedRetry)); break;
        case kPieceWriterResult: co_await handlePieceWritesDone(std::move(*in.pieceWriterResult)); break;
        case kSeedDurationTick:
          updateSeedDuration(*in.seedDurationTick);
          flushWrites();
          break;
        case kPeerSnubbed: co_await handlePeerSnubbed(std::move(*in.peerSnubbed)); break;
        case kUnchokeTick: co_await unchokeTick(); break;
        case kIncomingHandshakerResult:
          co_await handleIncomingHandshakeDone(std::move(*in.incomingHandshakerResult));
          break;
        case kOutgoingHandshakerResult:
          co_await handleOutgoingHandshakeDone(std::move(*in.outgoingHandshakerResult));
          break;
        case kPeerDisconnected:
          // A fetch of the metadata may have ended with the peer: another peer takes it up.
          co_await closePeer(std::move(*in.peerDisconnected));
          co_await startInfoDownloaders();
          break;
        case kPieceMessages:
          co_await handlePieceMessage(std::move(*in.pieceMessage));
          // Further blocks already queued are handled in the same turn, which spares building and
          // waiting on a whole Select for each. Counting starts at 1 for the message handled
          // above, so a limit of 4 would allow three more. The loop reads queue() directly,
          // bypassing the receiver that hides a suspended queue, so it must test suspended()
          // itself, and again after each message, since handling one can change it.
          for (size_t n = 1; n < kPieceMessagesPerWake && !pieceMessages_.suspended() && !closing_.fired(); ++n) {
            auto more = pieceMessages_.queue().tryRecv();
            if (!more) break;
            co_await handlePieceMessage(std::move(*more));
          }
          break;
        case kMessages: co_await handlePeerMessage(std::move(*in.message)); break;
        case kSources: break;
      }
    } catch (const std::exception& e) {
      // C++ does not allow co_await inside a catch handler, so the text is kept here and the stop
      // is awaited after the handler has ended.
      broken = e.what();
    }
    // The torrent is stopped with the message as its error, but the loop goes on, so later
    // commands such as a new start or a close are still served.
    if (!broken.empty()) co_await internalError(std::move(broken));
    accountConnections();
  }
}

Awaitable<void> TorrentRecord::unchokeTick() {
  // Dials that were held back are tried again here. The flag is cleared before the call, so if
  // dialing sets it again, it stays set for the next tick.
  if (peers.dialBlocked) {
    peers.dialBlocked = false;
    co_await dialAddresses();
  }
  // Built after the dialing, which may suspend and change the set of peers. The list holds plain
  // pointers owned by peers.unchokeViews, so those entries must stay in place until tickUnchoke()
  // has finished.
  std::vector<detail::UnchokerPeer*> list;
  list.reserve(peers.all.size());
  for (const auto& p : peers.all) list.push_back(unchokeView(p));
  co_await peers.unchoker->tickUnchoke(list, state.completed);
}

// Lets the unchoker work on a peer through its own interface by forwarding each call. It keeps no
// state of its own, so what the unchoker sets, such as the optimistic mark, lives in the peer.
struct TorrentRecord::UnchokeView : detail::UnchokerPeer {
  explicit UnchokeView(detail::Peer& p) : p(p) {}
  Awaitable<void> choke() override { return p.choke(); }
  bool choking() const override { return p.choking(); }
  int64_t downloadSpeed() const override { return p.downloadSpeed(); }
  bool interested() const override { return p.interested(); }
  bool optimistic() const override { return p.optimistic(); }
  void setOptimistic(bool v) override { p.setOptimistic(v); }
  Awaitable<void> unchoke() override { return p.unchoke(); }
  int64_t uploadSpeed() const override { return p.uploadSpeed(); }
  // A plain reference that does not keep the peer alive: the view must not be used after the peer
  // is destroyed.
  detail::Peer& p;
};

detail::UnchokerPeer* TorrentRecord::unchokeView(const std::shared_ptr<detail::Peer>& p) {
  // Indexing inserts an empty pointer for a peer not seen before, and the next line fills it;
  // later ticks get the same view back. The key is the peer's address, so the entry has to be
  // removed with the peer, or another peer allocated at that address would find the old one.
  auto& v = peers.unchokeViews[p.get()];
  if (!v) v = std::make_unique<UnchokeView>(*p);
  return v.get();
}

}  // namespace kelvo
