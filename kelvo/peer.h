// One connected peer of a torrent as the torrent's loop sees it: the peer connection with
// what the torrent knows and decides about the peer, and a task (run) that forwards what
// the connection receives to the torrent's loop on four channels. Every hand-over waits
// for the loop to take it, so a busy loop slows the peer's reading instead of queueing.
//
// The torrent's loop owns every field and calls every operation; run() touches only the
// connection's items, the meters, the snub timer's signal and the four channels. close()
// is called once, from the loop, never from run()'s task. docs/peer-connection.md has the
// tasks and what ends what.
#pragma once

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/steady_timer.hpp>

#include "kelvo/bitfield.h"
#include "kelvo/ids.h"
#include "kelvo/logger.h"
#include "kelvo/meter.h"
#include "kelvo/mse.h"
#include "kelvo/peerconn.h"
#include "kelvo/peersource.h"
#include "kelvo/pex.h"
#include "kelvo/piece.h"
#include "kelvo/sliceset.h"

namespace kelvo::detail {

using namespace std::chrono_literals;

// The engine's own peer-id prefix.
inline constexpr std::string_view kPeerIDPrefix = "-KV0.0.0-";

struct PeerConfig {
  Duration pieceTimeout = 30s;  // the session's piece read time-out
  Duration snubTimeout = 20s;   // the session's request time-out
  int maxQueuedRequests = 250;  // requests accepted from a peer
  std::shared_ptr<Bucket> downloadBucket, uploadBucket;
  std::shared_ptr<BufferPool> pool;  // the session's readers' pool
  MeterTicker* ticker = nullptr;         // the session's; without one the meters are not ticked
  Duration headerTimeout = kHeaderTimeout;
  Duration keepAlivePeriod = kKeepAlivePeriod;
  Duration pexInterval = kPEXInterval;
  // When set, the torrent's count of each upload's block bytes, called on the connection's
  // writing task (any thread) as the block is written; without it a BlockUploaded item goes
  // to the torrent's messages.
  std::function<void(uint32_t)> countUpload;
  DiskPool* disk = nullptr;  // where uploads' blocks not in memory are read (PeerWriterOptions::disk)
  // Where the peer logs; none: the process's handler.
  std::shared_ptr<LogHandler> logHandler;
};

class Peer;

// An item for the torrent: the peer and one received record (any but a piece) or a
// BlockUploaded.
struct PeerMessage {
  std::shared_ptr<Peer> peer;
  PeerConnMessage message;
};
// A received block with its pooled buffer (released when the item is destroyed).
struct PeerPieceMessage {
  std::shared_ptr<Peer> peer;
  ReceivedPiece piece;
};

// The peer's client part of a peer id (see Peer::client).
std::string clientID(const PeerID& id);

class Peer : public std::enable_shared_from_this<Peer> {
  struct Private {};

 public:
  // The peer on an established connection; nothing runs until run(). The logger is named
  // "peer <- " and the address for an incoming peer, "peer -> " and the address otherwise.
  static std::shared_ptr<Peer> makeNew(Executor ex, ConnPtr conn, AddrSource source,
                                       CryptoMethod cipher, const PeerID& id, const Extensions& extensions,
                                       PeerConfig cfg);
  Peer(Private, Executor ex, ConnPtr conn, AddrSource source, CryptoMethod cipher,
       const PeerID& id, const Extensions& extensions, PeerConfig cfg);
  ~Peer();

  std::unique_ptr<PeerConn> conn;
  std::chrono::system_clock::time_point connectedAt;
  AddrSource source;
  std::optional<Bitfield> bitfield;  // torrent
  SliceSet<Piece> receivedAllowedFast;  // torrent
  SliceSet<Piece> sentAllowedFast;
  PeerID id{};
  bool extensionsEnabled = false, fastEnabled = false, dhtEnabled = false;
  CryptoMethod encryptionCipher;
  bool clientInterested = false;  // torrent
  bool clientChoking = true;
  bool peerInterested = false;  // torrent
  bool peerChoking = true;      // torrent
  bool optimisticUnchoked = false;
  bool snubbed = false;      // torrent
  bool downloading = false;  // torrent
  std::vector<PeerConnMessage> messages;  // parked by the torrent until its pieces are known
  size_t heldBitfieldBytes = 0;             // of the bitfields among them
  bool awaitingMemory = false;              // torrent: a download's memory is asked for
  std::optional<ExtensionHandshakeMessage> extensionHandshake;  // torrent
  std::unique_ptr<kelvo::detail::PEX> pex;                                       // set by startPEX
  bool closed = false;                                                        // torrent

  // The peer's task: see the header comment. Ends when closed or when the connection ended
  // (after handing the peer to disconnectedPeers).
  Awaitable<void> run(Chan<PeerMessage>& torrentMessages, Chan<PeerPieceMessage>& torrentPieces,
                      Chan<std::shared_ptr<Peer>>& snubbedPeers, Chan<std::shared_ptr<Peer>>& disconnectedPeers);
  // Stops the snub timer and the exchange, ends run(), closes the connection and waits for
  // all of them; stops both meters.
  Awaitable<void> close();
  Signal& done() { return ended_; }

  // Starts the exchange once (needs the extension handshake): the list drops the recently
  // seen peers and adds every connected one but this peer.
  void startPEX(const std::vector<TCPAddr>& connected, const RecentlySeen& recentlySeen);
  void resetSnubTimer();
  void stopSnubTimer();
  // The one-minute averages, bytes per second.
  int64_t downloadSpeed() const { return int64_t(downloadSpeed_->rate1()); }
  int64_t uploadSpeed() const { return int64_t(uploadSpeed_->rate1()); }

  Awaitable<void> choke();
  Awaitable<void> unchoke();
  bool choking() const { return clientChoking; }
  bool interested() const { return peerInterested; }
  bool optimistic() const { return optimisticUnchoked; }
  void setOptimistic(bool v) { optimisticUnchoked = v; }
  bool enabledFast() const { return fastEnabled; }
  Awaitable<void> requestPiece(uint32_t index, uint32_t begin, uint32_t length);
  Awaitable<void> cancelPiece(uint32_t index, uint32_t begin, uint32_t length);
  // "metadata_size" of the extension handshake (needs it).
  uint32_t metadataSize() const;
  // A ut_metadata request for one metadata piece (needs the extension handshake).
  Awaitable<void> requestMetadataPiece(uint32_t index);
  // The handshake's "v" made printable when there is one, else the peer id's client part
  // with bytes outside 32–126 as "_".
  std::string client() const;
  // Once per peer: the allowed-fast set of k pieces for the peer's address, announced and
  // kept in sentAllowedFast. pieces are the torrent's, by index.
  Awaitable<void> generateAndSendAllowedFastMessages(int k, uint32_t numPieces, const InfoHash& infoHash,
                                                     const std::vector<Piece*>& pieces);

  // The connection's own operations.
  TCPAddr addr() const { return conn->addr(); }
  std::string ip() const { return conn->ip(); }
  std::string string() const { return conn->string(); }
  const std::shared_ptr<Logger>& logger() const { return conn->logger(); }
  template <class M>
  Awaitable<void> sendMessage(M m) {
    return conn->sendMessage(std::move(m));
  }
  Awaitable<void> sendPiece(RequestMessage r, std::shared_ptr<ByteSource> data) {
    return conn->sendPiece(r, std::move(data));
  }
  Awaitable<void> cancelRequest(RequestMessage r) { return conn->cancelRequest(r); }

 private:
  // Hands the reader's blocks to the torrent's queue of blocks (see PieceSink).
  struct Blocks final : PieceSink {
    Blocks(Peer& peer, Chan<PeerPieceMessage>& pieces) : peer(peer), pieces(pieces) {}
    Awaitable<bool> take(ReceivedPiece p, Signal& stop) override;
    Peer& peer;
    Chan<PeerPieceMessage>& pieces;
  };

  void armSnubTimer();  // under snubMu_
  Awaitable<void> forward(std::shared_ptr<Peer> self, PeerConnMessage m, Chan<PeerMessage>& torrentMessages,
                          Chan<PeerPieceMessage>& torrentPieces, bool& handed);

  Executor ex_;
  PeerConfig cfg_;
  MeterPtr downloadSpeed_, uploadSpeed_;
  std::mutex snubMu_;
  asio::steady_timer snubTimer_;
  std::chrono::steady_clock::time_point snubDeadline_;
  bool snubArmed_ = false;  // a wait of snubTimer_ is on (under snubMu_)
  uint64_t snubGeneration_ = 0;
  Chan<int> snub_{1};
  std::atomic<bool> running_{false};
  Signal connDone_;
  Signal closing_, ended_;
  std::unique_ptr<Blocks> blocks_;  // set by run
};

}  // namespace kelvo::detail
