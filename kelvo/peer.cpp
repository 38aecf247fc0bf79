/*
 * Couples one peer connection to its torrent's loop. Once run() has started, the reader's blocks
 * pass straight through Blocks::take into the torrent's queue of blocks, while run() picks up the
 * other items and the snub firings and hands them over one at a time. Each hand-over is given up
 * when its stop signal fires, so that close() can finish while the loop takes nothing. The snub
 * timer's state has its own mutex, since its handler runs on the executor beside the loop.
 */
#include "kelvo/peer.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "kelvo/fast.h"
#include "kelvo/stringutil.h"

namespace kelvo::detail {

// With a dash at index 7 the client part is the first 8 bytes. The engine's own prefix is longer
// and needs the second test: "-KV0.0.0-" has '0' at index 7, so the search from index 1 finds the
// dash at 8 and 9 bytes are returned. An id of neither form comes back whole.
std::string clientID(const PeerID& id) {
  std::string s(id.begin(), id.end());
  if (s[7] == '-') return s.substr(0, 8);
  if (s.starts_with(kPeerIDPrefix.substr(0, 3))) {
    auto dash = s.find('-', 1);
    if (dash == std::string::npos) return s;
    return s.substr(0, dash + 1);
  }
  return s;
}

std::shared_ptr<Peer> Peer::makeNew(Executor ex, ConnPtr conn, AddrSource source,
                                    CryptoMethod cipher, const PeerID& id, const Extensions& extensions,
                                    PeerConfig cfg) {
  // The Private tag keeps the constructor to this class though make_shared needs it public; run()
  // and Blocks::take need an owning shared_ptr for shared_from_this().
  return std::make_shared<Peer>(Private{}, std::move(ex), std::move(conn), source, cipher, id, extensions,
                                std::move(cfg));
}

Peer::Peer(Private, Executor ex, ConnPtr c, AddrSource source, CryptoMethod cipher,
           const PeerID& id, const Extensions& extensions, PeerConfig cfg)
    : connectedAt(std::chrono::system_clock::now()),
      source(source),
      id(id),
      encryptionCipher(cipher),
      ex_(ex),
      cfg_(std::move(cfg)),
      snubTimer_(ex) {
  // The address is read here because c is moved into the PeerConn below.
  std::string name = (source == AddrSource::kIncoming ? "peer <- " : "peer -> ") + c->remoteAddr().string();
  auto log = makeLogger(std::move(name), cfg_.logHandler);
  // The reserved bytes as a 64-bit field, bit 0 the top bit of the first byte.
  auto reserved = bitfieldOver(std::vector<uint8_t>(extensions.begin(), extensions.end()), 64);
  // Bit 43 is 5 * 8 + 3, mask 0x10 of byte 5; bits 61 and 63 are masks 0x04 and 0x01 of byte 7.
  extensionsEnabled = reserved->test(43);
  fastEnabled = reserved->test(61);
  dhtEnabled = reserved->test(63);
  PeerConnOptions opt;
  opt.pieceTimeout = cfg_.pieceTimeout;
  opt.maxQueuedRequests = cfg_.maxQueuedRequests;
  opt.fastEnabled = fastEnabled;
  opt.downloadBucket = cfg_.downloadBucket;
  opt.uploadBucket = cfg_.uploadBucket;
  opt.pool = cfg_.pool;
  opt.disk = cfg_.disk;
  opt.headerTimeout = cfg_.headerTimeout;
  opt.keepAlivePeriod = cfg_.keepAlivePeriod;
  if (cfg_.countUpload) {
    opt.countUpload = [this](uint32_t n) {
      uploadSpeed_->mark(int64_t(n));
      cfg_.countUpload(n);
    };
  }
  conn = std::make_unique<PeerConn>(ex, std::move(c), std::move(log), std::move(opt));
  downloadSpeed_ = cfg_.ticker ? cfg_.ticker->makeMeter() : std::make_shared<Meter>();
  uploadSpeed_ = cfg_.ticker ? cfg_.ticker->makeMeter() : std::make_shared<Meter>();
}

Peer::~Peer() {
  std::lock_guard lk(snubMu_);
  snubTimer_.cancel();
}

// The size is marked before p is moved, so a block abandoned at a stop counts towards the speed
// too.
Awaitable<bool> Peer::Blocks::take(ReceivedPiece p, Signal& stop) {
  peer.downloadSpeed_->mark(int64_t(p.buffer.size()));
  // Abandoned at a stop: the item, and with it the block's buffer, goes back.
  PeerPieceMessage pm{peer.shared_from_this(), std::move(p)};
  co_return co_await pieces.send(std::move(pm), &stop);
}

// handed stays false when closing_ ends the send, which tells run() to stop. The message owns a
// reference to the peer, so the peer outlives its queued items.
Awaitable<void> Peer::forward(std::shared_ptr<Peer> self, PeerConnMessage m, Chan<PeerMessage>& torrentMessages,
                              Chan<PeerPieceMessage>& torrentPieces, bool& handed) {
  if (auto* r = std::get_if<Received>(&m); r && std::holds_alternative<ReceivedPiece>(*r)) {
    auto& piece = std::get<ReceivedPiece>(*r);
    downloadSpeed_->mark(int64_t(piece.buffer.size()));
    PeerPieceMessage pm{std::move(self), std::move(piece)};
    // Abandoned at a close: the item, and with it the block's buffer, goes back.
    handed = co_await torrentPieces.send(std::move(pm), &closing_);
    co_return;
  }
  if (auto* u = std::get_if<BlockUploaded>(&m)) uploadSpeed_->mark(u->length);
  PeerMessage msg{std::move(self), std::move(m)};
  handed = co_await torrentMessages.send(std::move(msg), &closing_);
}

Awaitable<void> Peer::run(Chan<PeerMessage>& torrentMessages, Chan<PeerPieceMessage>& torrentPieces,
                          Chan<std::shared_ptr<Peer>>& snubbedPeers, Chan<std::shared_ptr<Peer>>& disconnectedPeers) {
  running_.store(true);
  auto self = shared_from_this();
  // Blocks go from the reader to the torrent's queue without this task.
  blocks_ = std::make_unique<Blocks>(*this, torrentPieces);
  // The sink must be in place before the connection's task starts. It is a member, not a local,
  // because that task can outlast this loop.
  conn->setPieceSink(blocks_.get());
  // The completion handler runs after an exception as well, so connDone_ fires however the
  // connection's task ends.
  asio::co_spawn(asio::make_strand(ex_), conn->run(), [this](std::exception_ptr) { connDone_.fire(); });
  for (;;) {
    Select sel;
    std::optional<int> snub;
    std::optional<PeerConnMessage> item;
    // The order of these calls fixes the index that wait() gives: 0 closing, 1 snubbed, 2 a
    // connection item.
    sel.signal(closing_);
    sel.recv(snub_, &snub);
    sel.recv(conn->messages(), &item);
    size_t i = co_await sel.wait();
    if (i == 0) break;
    if (i == 1) {
      auto p = self;
      if (!co_await snubbedPeers.send(std::move(p), &closing_)) break;
      continue;
    }
    if (!item) {  // the connection ended
      auto p = self;
      co_await disconnectedPeers.send(std::move(p), &closing_);
      break;
    }
    bool handed = false;
    co_await forward(self, std::move(*item), torrentMessages, torrentPieces, handed);
    if (!handed) break;
  }
  ended_.fire();
}

Awaitable<void> Peer::close() {
  stopSnubTimer();
  if (pex) co_await pex->close();
  // Must come before the waits below: the caller is the torrent's loop, which takes nothing from
  // the channels meanwhile, so a run() held in a send would never reach ended_.
  closing_.fire();
  co_await conn->close();
  // A peer that was never run has no task to fire these signals, and waiting for them would not
  // end.
  if (running_.load()) {
    co_await connDone_.wait();
    co_await ended_.wait();
  }
  // The meters stop last because both tasks may mark them until they have ended.
  downloadSpeed_->stop();
  uploadSpeed_->stop();
}

void Peer::startPEX(const std::vector<TCPAddr>& connected, const RecentlySeen& recentlySeen) {
  if (pex || !extensionHandshake) return;
  auto list = PEXList::withRecentlySeen(recentlySeen.peers());
  std::string own = string();
  for (auto& a : connected) {
    // Compares address texts, so another port of the same IP stays in the list.
    if (a.string() != own) list.add(a);
  }
  uint8_t extID = 0;
  if (auto it = extensionHandshake->m.find("ut_pex"); it != extensionHandshake->m.end()) extID = it->second;
  pex = std::make_unique<kelvo::detail::PEX>(*conn, extID, std::move(list), cfg_.pexInterval);
  asio::co_spawn(asio::make_strand(ex_), pex->run(), [](std::exception_ptr) {});
}

// A block moves the deadline only: the timer, armed once, looks at it when it fires and
// waits again for a deadline that moved, so that a block costs no cancellation and re-arming.
void Peer::resetSnubTimer() {
  std::lock_guard lk(snubMu_);
  (void)snub_.tryRecv();  // a firing of the old timing no longer counts
  snubDeadline_ = std::chrono::steady_clock::now() + cfg_.snubTimeout;
  if (!snubArmed_) armSnubTimer();
}

void Peer::armSnubTimer() {
  snubArmed_ = true;
  snubTimer_.expires_at(snubDeadline_);
  snubTimer_.async_wait([this, gen = snubGeneration_](const boost::system::error_code& ec) {
    // A cancelled wait leaves before it touches any member, since after the destructor's cancel
    // the peer is already gone.
    if (ec) return;
    std::lock_guard lk(snubMu_);
    if (gen != snubGeneration_) return;
    // With a 20 s time-out, a block at 0 s arms the timer for 20 s and one at 15 s moves the
    // deadline to 35 s; the firing at 20 s finds it ahead and waits again until 35 s.
    if (std::chrono::steady_clock::now() < snubDeadline_) {
      armSnubTimer();
      return;
    }
    snubArmed_ = false;
    // Sent under the mutex, so resetSnubTimer() either finds this firing and drops it or runs
    // before it. The timer then stays unarmed until the next reset.
    snub_.trySend(1);
  });
}

void Peer::stopSnubTimer() {
  std::lock_guard lk(snubMu_);
  // cancel() cannot recall a handler already queued with success; the new generation makes such a
  // handler return without signalling.
  ++snubGeneration_;
  snubArmed_ = false;
  snubTimer_.cancel();
  (void)snub_.tryRecv();
}

Awaitable<void> Peer::choke() {
  // Set before the send, so that choking() is already true while the message waits.
  clientChoking = true;
  co_await conn->sendMessage(ChokeMessage{});
}

Awaitable<void> Peer::unchoke() {
  clientChoking = false;
  co_await conn->sendMessage(UnchokeMessage{});
}

Awaitable<void> Peer::requestPiece(uint32_t index, uint32_t begin, uint32_t length) {
  co_await conn->sendMessage(RequestMessage(index, begin, length));
}

Awaitable<void> Peer::cancelPiece(uint32_t index, uint32_t begin, uint32_t length) {
  co_await conn->sendMessage(CancelMessage(index, begin, length));
}

uint32_t Peer::metadataSize() const {
  return extensionHandshake ? uint32_t(extensionHandshake->metadataSize) : 0;
}

Awaitable<void> Peer::requestMetadataPiece(uint32_t index) {
  ExtensionMessage m;
  if (extensionHandshake) {
    if (auto it = extensionHandshake->m.find("ut_metadata"); it != extensionHandshake->m.end()) {
      // The id is the peer's own number for ut_metadata, as the extension protocol has a sender
      // use the receiver's numbering.
      m.extendedMessageID = it->second;
    }
  }
  m.payload = ExtensionMetadataMessage{kMetadataRequest, index, 0, {}};
  co_await conn->sendMessage(std::move(m));
}

std::string Peer::client() const {
  if (extensionHandshake && !extensionHandshake->v.empty()) return printable(extensionHandshake->v);
  return asciify(clientID(id));
}

Awaitable<void> Peer::generateAndSendAllowedFastMessages(int k, uint32_t numPieces, const InfoHash& infoHash,
                                                         const std::vector<Piece*>& pieces) {
  // A filled sentAllowedFast marks the set as already announced.
  if (k == 0 || sentAllowedFast.len() != 0 || numPieces == 0) co_return;
  auto indexes = generateFastSet(k, numPieces, infoHash, conn->addr().ip);
  for (uint32_t i : indexes) {
    // Recorded before the message goes out, so a quick request for the piece already finds it in
    // the set.
    if (i < pieces.size()) sentAllowedFast.add(pieces[i]);
    co_await conn->sendMessage(AllowedFastMessage(i));
  }
}

}  // namespace kelvo::detail
