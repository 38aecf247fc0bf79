// What the torrent does with each message of a connected peer, and with each block of data.
// Every index, offset and length a peer sends is checked here before it reaches a
// bitfield, the piece picker, a download or the storage: a peer that breaks the protocol is
// closed with the line that says why, and never reaches a guard of the bookkeeping.
#include "kelvo/cachedpiece.h"
#include "kelvo/torrent/session.h"
#include "kelvo/torrent/torrent.h"
#include "kelvo/tracker.h"

namespace kelvo {

using PeerPtr = std::shared_ptr<detail::Peer>;

namespace {

// Bounds of the messages a peer may have held back while the pieces are unknown.
constexpr size_t kHeldBackSlack = 64;
// Limits the bitfield bytes held for one peer to 1048576. A limit on the number of messages alone
// would not do, since one bitfield can be far larger than any other held message.
constexpr size_t kMaxHeldBitfieldBytes = size_t(1) << 20;

// An upload's bytes, read through the session's read cache when the writer sends it. The
// run's pieces are held until the upload is gone; after a stop their files are closed and
// the read fails, which ends the connection.
class CachedPieceSource : public detail::ByteSource {
 public:
  CachedPieceSource(std::shared_ptr<std::vector<detail::Piece>> pieces, uint32_t index, detail::PieceCache& cache,
                    uint32_t readSize, const detail::PeerID& ourID)
      : pieces_(std::move(pieces)), cached_((*pieces_)[index], cache, readSize, ourID) {}
  // Either fills the whole span or returns an error, so a partly filled block is never reported as
  // a success.
  Error readAt(std::span<uint8_t> p, int64_t offset) override {
    auto r = cached_.readAt(p, offset);
    if (r.err) return r.err;
    if (r.n != p.size()) return Error("short read of piece data");
    return {};
  }
  bool inMemory(int64_t offset, size_t length) const override { return cached_.inMemory(offset, length); }

 private:
  // Must stay declared before cached_: members are built in declaration order, and cached_ takes
  // its piece from this member because the constructor's parameter has already been moved from.
  // Destruction runs the other way, so the list outlives cached_.
  std::shared_ptr<std::vector<detail::Piece>> pieces_;
  detail::CachedPiece cached_;
};

std::string blockText(std::string_view what, uint32_t index, uint32_t begin, uint32_t length) {
  return fmt::format("{} {} begin: {} length: {}", what, index, begin, length);
}

}  // namespace

// Logs first, as the pointer is moved into closePeer. Callers return right after it, so nothing
// more of the message is handled.
Awaitable<void> TorrentRecord::dropPeer(PeerPtr p, std::string line) {
  p->logger()->error(line);
  co_await closePeer(std::move(p));
}

// Queues a message that cannot be judged before the piece list and bitfield exist;
// processQueuedMessages later feeds it through handlePeerMessage again, in order of arrival.
// Returns false when the message broke a limit and the peer was closed instead.
Awaitable<bool> TorrentRecord::holdBack(const PeerPtr& p, detail::PeerConnMessage m) {
  auto in = info();
  // With 100 pieces the limit is 2 * 100 + 64 = 264 messages, so the 265th closes the peer. Before
  // the info is known the largest permitted piece count stands in for the real one.
  const size_t limit = 2 * size_t(in ? in->numPieces : detail::kMaxPieces) + kHeldBackSlack;
  size_t bytes = 0;
  if (auto* r = std::get_if<detail::Received>(&m)) {
    if (auto* b = std::get_if<detail::BitfieldMessage>(r)) bytes = b->data.size();
  }
  if (p->messages.size() >= limit || p->heldBitfieldBytes + bytes > kMaxHeldBitfieldBytes) {
    co_await dropPeer(p, "too many held-back messages");
    co_return false;
  }
  p->heldBitfieldBytes += bytes;
  p->messages.push_back(std::move(m));
  co_return true;
}

// Records the piece in the peer's own bitfield, which decides our interest, and in the picker,
// which chooses downloads; the two must be told together or they disagree. Callers have already
// checked the index against the piece list.
void TorrentRecord::peerHas(const PeerPtr& p, uint32_t index) {
  if (p->bitfield && index < p->bitfield->len()) p->bitfield->set(index);
  if (pieces.picker) pieces.picker->handleHave(&viewsOf(p).picker, index);
}

Awaitable<void> TorrentRecord::handlePeerMessage(detail::PeerMessage m) {
  PeerPtr p = std::move(m.peer);
  if (auto* up = std::get_if<detail::BlockUploaded>(&m.message)) {
    uploadSpeed_->mark(up->length);
    session.metrics().speedUpload->mark(up->length);
    state.bytesUploaded += up->length;
    co_return;
  }
  // Messages queued before the peer was closed can still arrive here and must not start new work
  // for it.
  if (p->closed) co_return;
  auto& r = std::get<detail::Received>(m.message);
  // Both are needed to check an index. Until then messages that announce or grant pieces are held
  // back, while choke and interest messages carry no index and are handled at once.
  const bool withPieces = pieces.list && pieces.bitfield;
  if (std::holds_alternative<detail::ChokeMessage>(r)) {
    co_await handleChoke(p);
  } else if (std::holds_alternative<detail::UnchokeMessage>(r)) {
    co_await handleUnchoke(p);
  } else if (std::holds_alternative<detail::InterestedMessage>(r)) {
    p->peerInterested = true;
    co_await peers.unchoker->fastUnchoke(unchokeView(p));
  } else if (std::holds_alternative<detail::NotInterestedMessage>(r)) {
    p->peerInterested = false;
  } else if (auto* af = std::get_if<detail::AllowedFastMessage>(&r)) {
    if (!withPieces) {
      // Moves out the whole variant that r and af point into, so neither may be read afterwards.
      // The same holds for the other held-back branches.
      co_await holdBack(p, std::move(m.message));
    } else {
      co_await handleAllowedFast(p, af->index);
    }
  } else if (auto* have = std::get_if<detail::HaveMessage>(&r)) {
    if (!withPieces) {
      co_await holdBack(p, std::move(m.message));
    } else {
      co_await handleHave(p, have->index);
    }
  } else if (auto* bf = std::get_if<detail::BitfieldMessage>(&r)) {
    if (!withPieces) {
      co_await holdBack(p, std::move(m.message));
    } else {
      co_await handleBitfield(p, std::move(bf->data));
    }
  } else if (std::holds_alternative<detail::HaveAllMessage>(r)) {
    if (!withPieces) {
      co_await holdBack(p, std::move(m.message));
    } else {
      co_await handleHaveAll(p);
    }
  } else if (std::holds_alternative<detail::HaveNoneMessage>(r)) {
    // Nothing to learn (the peer's bitfield starts empty) but that it lacks what we have.
    if (withPieces) co_await offerPlace(p);
  } else if (auto* cancel = std::get_if<detail::CancelMessage>(&r)) {
    co_await handleCancel(p, *cancel);
  } else if (auto* reject = std::get_if<detail::RejectMessage>(&r)) {
    co_await handleReject(p, *reject);
  } else if (auto* req = std::get_if<detail::RequestMessage>(&r)) {
    co_await handleRequest(p, *req);
  } else if (auto* port = std::get_if<detail::PortMessage>(&r)) {
    handlePort(*p, port->port);
  } else if (auto* ext = std::get_if<detail::ExtensionMessage>(&r)) {
    co_await handleExtension(p, std::move(*ext));
  } else {
    // Block data travels on the piece queue; nothing else exists.
    co_await internalError(fmt::format("unhandled peer message type: {}", r.index()));
  }
}

// Suspends the peer's downloads except those of allowed-fast pieces, which go on through a choke.
// Each suspended one moves from the snubbed to the choked set and is reported to the picker, and
// then other peers get the chance to take the pieces over.
Awaitable<void> TorrentRecord::handleChoke(PeerPtr p) {
  p->peerChoking = true;
  bool choked = false;
  for (const auto& pd : downloadsOf(p)) {
    if (pd->allowedFast) continue;
    choked = true;
    pd->choked();
    pieceDownloadersChoked_.emplace(p, pd);
    eraseDownload(pieceDownloadersSnubbed_, pd);
    if (pieces.picker) {
      PeerViews& v = viewsOf(p);
      v.picker.peerChoking = true;
      pieces.picker->handleChoke(&v.picker, pd->piece->index);
    }
  }
  // With no download suspended, no piece was freed for others, and the snub timer must keep
  // running for any allowed-fast download.
  if (!choked) co_return;
  p->stopSnubTimer();
  co_await startPieceDownloaders();
}

// Undoes handleChoke: suspended downloads leave the choked set and their requests resume. A peer
// without downloads is offered a new one instead.
Awaitable<void> TorrentRecord::handleUnchoke(PeerPtr p) {
  p->peerChoking = false;
  auto downloads = downloadsOf(p);
  if (downloads.empty()) {
    co_await startPieceDownloaderFor(p);
    co_return;
  }
  if (pieces.picker) viewsOf(p).picker.peerChoking = false;
  for (const auto& pd : downloads) {
    if (pd->allowedFast) continue;
    eraseDownload(pieceDownloadersChoked_, pd);
    if (pieces.picker) pieces.picker->handleUnchoke(&viewsOf(p).picker, pd->piece->index);
  }
  // The timer restarts after the requests are sent, so that the time spent choked does not count
  // as silence.
  co_await requestMore(p);
  p->resetSnubTimer();
}

// The piece is recorded first because the interest check reads the peer's bitfield, and interest
// is announced before a download may start. Relies on handlePeerMessage having checked that the
// piece list exists.
Awaitable<void> TorrentRecord::handleHave(PeerPtr p, uint32_t index) {
  if (index >= pieces.list->size()) {
    co_await dropPeer(p, fmt::format("unexpected piece index: {}", index));
    co_return;
  }
  peerHas(p, index);
  co_await updateInterestedState(*p);
  co_await startPieceDownloaderFor(p);
}

Awaitable<void> TorrentRecord::handleBitfield(PeerPtr p, std::vector<uint8_t> data) {
  const auto n = uint32_t(pieces.list->size());
  if (data.empty()) {
    p->logger()->debug("received bitfield length of zero");
    co_return;
  }
  // The length must match exactly: 10 pieces need (10 + 7) / 8 = 2 bytes, so 1 or 3 bytes close
  // the peer.
  if (data.size() != (size_t(n) + 7) / 8) {
    co_await dropPeer(p, fmt::format("{} [len(bitfield)={}] [numPieces={}]", "invalid length", data.size(), n));
    co_return;
  }
  // The spare bits beyond the last piece are the peer's noise.
  if (n % 8 != 0) data.back() &= uint8_t(0xff << (8 - n % 8));
  // For 10 pieces the mask is 0xff << 6, cut to 0xc0, so the last byte keeps only the bits of
  // pieces 8 and 9.
  auto b = detail::bitfieldOver(std::move(data), n);
  if (!b) {
    co_await dropPeer(p, fmt::format("{} [len(bitfield)={}] [numPieces={}]", b.error().message(), 0, n));
    co_return;
  }
  p->logger()->debug("Received bitfield: ", b->hex());
  // Two complete sides have nothing to exchange. The address is remembered so that filterSeeds
  // removes it from later lists of new peers, and the peer is closed before any bookkeeping is
  // done for it.
  if (b->all() && state.completed && session.config().seedDial) {
    peers.seedIPs.insert(p->ip());
    co_await closePeer(p);
    co_return;
  }
  // Goes bit by bit so that the picker hears of each piece. Bits are only added: pieces known from
  // earlier messages stay set.
  for (uint32_t i = 0; i < n; ++i) {
    if (b->test(i)) peerHas(p, i);
  }
  co_await updateInterestedState(*p);
  co_await offerPlace(p);
  co_await startPieceDownloaderFor(p);
}

// Asks the unchoker to consider a newly announced peer, provided we have at least one piece that
// it lacks. A peer whose bitfield does not exist yet counts as lacking them. Closed is checked
// again because callers may have awaited since their own check.
Awaitable<void> TorrentRecord::offerPlace(PeerPtr p) {
  if (p->closed || !pieces.bitfield || pieces.bitfield->count() == 0) co_return;
  if (p->bitfield && !p->bitfield->lacksAnyOf(*pieces.bitfield)) co_return;
  co_await peers.unchoker->unchokeNew(unchokeView(p));
}

// Acts like a full bitfield, but without offerPlace, since a peer that has every piece needs none
// from us.
Awaitable<void> TorrentRecord::handleHaveAll(PeerPtr p) {
  if (state.completed && session.config().seedDial) {
    peers.seedIPs.insert(p->ip());
    co_await closePeer(p);
    co_return;
  }
  for (uint32_t i = 0; i < uint32_t(pieces.list->size()); ++i) peerHas(p, i);
  co_await updateInterestedState(*p);
  co_await startPieceDownloaderFor(p);
}

Awaitable<void> TorrentRecord::handleAllowedFast(PeerPtr p, uint32_t index) {
  if (index >= pieces.list->size()) {
    co_await dropPeer(p, fmt::format("invalid allowed fast piece index: {}", index));
    co_return;
  }
  p->logger()->debugf("Peer {} has allowed fast for piece #{}", p->string(), index);
  if (!pieces.picker) co_return;
  detail::Piece* pc = &(*pieces.list)[index];
  p->receivedAllowedFast.add(pc);
  pieces.picker->handleAllowedFast(&viewsOf(p).picker, index);
  // A peer may grant pieces after it said what it has (qBittorrent does): while it chokes
  // us, the grant is the only thing that would start a download before its next unchoke.
  if (p->peerChoking) co_await startPieceDownloaderFor(p);
}

Awaitable<void> TorrentRecord::handleRequest(PeerPtr p, detail::RequestMessage r) {
  if (!pieces.list || !pieces.bitfield) {
    co_await dropPeer(p, "request received but we don't have info");
    co_return;
  }
  if (r.index >= pieces.list->size()) {
    co_await dropPeer(p, fmt::format("invalid request index: {}", r.index));
    co_return;
  }
  const detail::Piece& pc = (*pieces.list)[r.index];
  // Added in 64 bits because a 32-bit sum could wrap: begin 4294967295 with length 2 would give 1
  // and pass. A block that ends exactly at the piece's end is accepted.
  if (uint64_t(r.begin) + r.length > pc.length) {
    co_await dropPeer(p, fmt::format("invalid request length: {}", r.length));
    co_return;
  }
  const bool have = pieces.bitfield->test(r.index);
  // A choked peer is still served a piece we granted it through allowed fast, if both the
  // extension and the piece are there.
  const bool allowed = have && (!p->clientChoking || (p->fastEnabled && p->sentAllowedFast.has(&(*pieces.list)[r.index])));
  if (allowed) {
    const SessionConfig& c = session.config();
    auto src = std::make_shared<CachedPieceSource>(pieces.list, r.index, session.pieceCache(),
                                                   uint32_t(c.readCacheBlockSize), identity.peerID);
    co_await p->sendPiece(r, std::move(src));
    co_return;
  }
  // The reject message belongs to the fast extension; a peer without it gets no answer to a
  // refused request.
  if (p->fastEnabled) co_await p->sendMessage(detail::RejectMessage(r.index, r.begin, r.length));
}

Awaitable<void> TorrentRecord::handleCancel(PeerPtr p, detail::CancelMessage r) {
  if (!pieces.list || !pieces.bitfield) {
    co_await dropPeer(p, "cancel received but we don't have info");
    co_return;
  }
  // Only logged, as handleRequest closes a peer that asks for such an index, so no request of this
  // kind can be waiting.
  if (r.index >= pieces.list->size()) {
    p->logger()->debugf("invalid cancel index: {}", r.index);
    co_return;
  }
  co_await p->cancelRequest(detail::RequestMessage(r.index, r.begin, r.length));
  if (p->fastEnabled) co_await p->sendMessage(detail::RejectMessage(r.index, r.begin, r.length));
}

Awaitable<void> TorrentRecord::handleReject(PeerPtr p, detail::RejectMessage r) {
  if (!pieces.list || !pieces.bitfield) {
    co_await dropPeer(p, "reject received but we don't have info");
    co_return;
  }
  if (r.index >= pieces.list->size()) {
    co_await dropPeer(p, fmt::format("invalid reject index: {}", r.index));
    co_return;
  }
  auto pd = downloadOf(p, r.index);
  // The download may have ended while the reject was on its way, so this is no breach of the
  // protocol.
  if (!pd) co_return;
  if (!pd->rejected(r.begin, r.length)) {
    co_await dropPeer(p, blockText("invalid reject index:", r.index, r.begin, r.length));
  }
}

// Joins the address the peer is connected from with the port it names. Without a DHT node the
// message has no effect.
void TorrentRecord::handlePort(const detail::Peer& p, uint16_t port) {
  // Handed over without waiting: a full queue of the node drops the address, so that a peer
  // sending port messages cannot hold up the loop.
  if (auto* node = session.dhtNode()) (void)node->tryAddNode(fmt::format("{}:{}", p.ip(), port));
}

Awaitable<void> TorrentRecord::handleExtension(PeerPtr p, detail::ExtensionMessage m) {
  if (auto* hs = std::get_if<detail::ExtensionHandshakeMessage>(&m.payload)) {
    co_await handleExtensionHandshake(p, std::move(*hs));
  } else if (auto* md = std::get_if<detail::ExtensionMetadataMessage>(&m.payload)) {
    co_await handleMetadataMessage(p, std::move(*md));
  } else if (auto* x = std::get_if<detail::ExtensionPEXMessage>(&m.payload)) {
    if (!session.config().pexEnabled) co_return;
    // Dropped peers are candidates too: another peer's loss may be our gain.
    for (const std::string* list : {&x->added, &x->dropped}) {
      // A list that does not decode ends the message: a bad added list leaves dropped unread,
      // though the peer stays connected.
      auto addrs = detail::decodePeersCompact(*list);
      if (!addrs) {
        log->error(addrs.error());
        co_return;
      }
      co_await handleNewPeers(std::move(*addrs), detail::AddrSource::kPEX);
    }
  }
}

Awaitable<void> TorrentRecord::handleExtensionHandshake(PeerPtr p, detail::ExtensionHandshakeMessage hs) {
  p->logger()->debugf("extension handshake received: v={} reqq={} metadata_size={}", hs.v, hs.requestQueue,
                      hs.metadataSize);
  // Only the first handshake counts; later ones change nothing.
  if (p->extensionHandshake) {
    p->logger()->debug("peer changed extensions");
    co_return;
  }
  // Both flags are read now because hs is moved into the peer below.
  const bool offersMetadata = hs.m.contains("ut_metadata");
  const bool offersPEX = hs.m.contains("ut_pex");
  // Four bytes are an IPv4 address; other lengths are ignored. Each later peer's report replaces
  // the one before.
  if (hs.yourIP.size() == 4) {
    sources.externalIP = IP::fromBytes(std::span(reinterpret_cast<const uint8_t*>(hs.yourIP.data()), 4));
  }
  p->extensionHandshake = std::move(hs);
  // Must follow the store above, since nextInfoDownload passes over peers without a stored
  // handshake.
  if (offersMetadata) co_await startInfoDownloaders();
  auto in = info();
  // While the info is unknown the private flag is too, so no exchange starts here; for a private
  // torrent it must not.
  if (session.config().pexEnabled && offersPEX && in && !in->isPrivate) {
    std::vector<TCPAddr> connected;
    connected.reserve(peers.all.size());
    for (const auto& q : peers.all) connected.push_back(q->addr());
    p->startPEX(connected, peers.recentlySeen);
  }
}

// Takes one block from arrival to the finished piece: checks it, hands it to the download it
// belongs to, then asks for more or writes the piece. Bytes that serve no download are counted as
// wasted.
Awaitable<void> TorrentRecord::handlePieceMessage(detail::PeerPieceMessage m) {
  PeerPtr p = std::move(m.peer);
  const uint32_t index = m.piece.message.index, begin = m.piece.message.begin;
  const auto length = uint32_t(m.piece.buffer.size());
  if (p->closed) {
    wasted(length);
    co_return;
  }
  if (!pieces.list || !pieces.bitfield) {
    wasted(length);
    co_await dropPeer(p, "piece received but we don't have info");
    co_return;
  }
  if (index >= pieces.list->size()) {
    wasted(length);
    co_await dropPeer(p, fmt::format("invalid piece index: {}", index));
    co_return;
  }
  downloadSpeed_->mark(length);
  session.metrics().speedDownload->mark(length);
  state.bytesDownloaded += length;
  auto pd = downloadOf(p, index);
  // The download was closed while the block was on its way. It counts as received and also as
  // wasted.
  if (!pd) {
    wasted(length);
    co_return;
  }
  const Error e = pd->gotBlock(begin, m.piece.buffer.data());
  // Released only after gotBlock has read the data; the log lines below use the copied index,
  // begin and length.
  m.piece.buffer.release();
  // Without the fast extension a choke discards requests without a reject, so stray blocks are
  // ordinary there and logged lower.
  const auto level = p->fastEnabled ? LogLevel::Warning : LogLevel::Debug;
  if (e.is(Errc::BlockInvalid)) {
    wasted(length);
    co_await dropPeer(p, blockText("received invalid piece index:", index, begin, length));
    co_return;
  }
  if (e.is(Errc::BlockDuplicate)) {
    wasted(length);
    p->logger()->log(level, blockText("received duplicate block index:", index, begin, length));
    co_return;
  }
  // Unlike the two cases above this does not return: the block goes on as an accepted one and may
  // complete the piece.
  if (e.is(Errc::BlockNotRequested)) {
    p->logger()->log(level, blockText("received not requested block index:", index, begin, length));
  }
  if (pd->done()) {
    detail::Piece& pc = *pd->piece;
    log->debugf("piece #{} downloaded from {}", index, p->ip());
    co_await closePieceDownloader(pd);
    if (p->downloading) {
      p->resetSnubTimer();
    } else {
      p->stopSnubTimer();
    }
    if (pc.writing || pc.done) {
      // Another peer's copy of the piece (the end game) is being written or was: this one is
      // spare. The queues no longer wait for a write, so the copies can finish side by side.
      wasted(pc.length);
      co_await requestMore(p);
      co_return;
    }
    // Marked before the next pick, so that this peer does not take the same piece again.
    pc.writing = true;
    // Sent before the write is awaited, so that the peer is not left idle meanwhile.
    co_await requestMore(p);
    co_await writePiece(pc, p, std::move(pd->buffer));
    co_return;
  }
  // A late block from a choking peer is kept, but brings no new requests and leaves the timer that
  // handleChoke stopped alone.
  if (!pd->allowedFast && p->peerChoking) co_return;
  co_await requestMore(p);
  p->resetSnubTimer();
}

// Tells the peer only when our interest changes. We are interested while incomplete if it has a
// piece we lack, counting just the wanted pieces when such a set exists.
Awaitable<void> TorrentRecord::updateInterestedState(detail::Peer& p) {
  if (!pieces.list || !pieces.bitfield) co_return;
  const bool interested =
      !state.completed && p.bitfield && pieces.bitfield->lacksAnyOf(*p.bitfield, wantedPieces_ ? &*wantedPieces_ : nullptr);
  if (interested == p.clientInterested) co_return;
  // Stored before the send is awaited, so that a call running meanwhile does not send the same
  // message twice.
  p.clientInterested = interested;
  if (interested) {
    co_await p.sendMessage(detail::InterestedMessage{});
  } else {
    co_await p.sendMessage(detail::NotInterestedMessage{});
  }
}

}  // namespace kelvo
