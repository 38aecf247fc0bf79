// A peer connection: the peer wire protocol over one established connection (plain TCP or
// the encrypted stream, with the BitTorrent handshake already done). run() starts the
// reader and the writer's queue task, forwards what both report on messages(), and ends
// both together: when one ends the other is told to stop; close() stops both. The order
// of the end is fixed: the network connection is closed, the writer's end and the reader's
// end are awaited, messages() is closed, done() fires. docs/peer-connection.md has the
// whole picture.
//
// Lifetime: the PeerConn must outlive run(). sendMessage, sendPiece and cancelRequest may be
// called from any task, before, during and after run(); after the end they return at once.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <variant>

#include "kelvo/peerreader.h"
#include "kelvo/peerwriter.h"

namespace kelvo::detail {

using namespace std::chrono_literals;

// What the connection hands over: a reader's item or a writer's BlockUploaded.
using PeerConnMessage = std::variant<Received, BlockUploaded>;

struct PeerConnOptions {
  Duration pieceTimeout = 30s;  // the session's piece read time-out
  int maxQueuedRequests = 250;  // uploads kept waiting
  bool fastEnabled = false;     // the peer speaks the fast extension
  std::shared_ptr<Bucket> downloadBucket, uploadBucket;
  std::shared_ptr<BufferPool> pool;  // the session's readers' pool
  Duration headerTimeout = kHeaderTimeout;
  Duration keepAlivePeriod = kKeepAlivePeriod;
  // See PeerWriterOptions::countUpload.
  std::function<void(uint32_t)> countUpload;
  DiskPool* disk = nullptr;  // see PeerWriterOptions::disk
};

class PeerConn {
 public:
  // Nothing runs yet. The tasks run on strands of ex.
  PeerConn(Executor ex, ConnPtr conn, std::shared_ptr<Logger> log, PeerConnOptions opt);
  PeerConn(const PeerConn&) = delete;
  PeerConn& operator=(const PeerConn&) = delete;

  // Runs until closed or until the reader or the writer ends; returns after both ended.
  Awaitable<void> run();
  // Asks run() to end and waits for its end (at once when run() never started).
  Awaitable<void> close();
  Chan<PeerConnMessage>& messages() { return messages_; }
  Signal& done() { return ended_; }

  Awaitable<void> sendMessage(std::unique_ptr<WireMessage> m) { return writer_.sendMessage(std::move(m)); }
  template <class M>
    requires std::derived_from<M, WireMessage>
  Awaitable<void> sendMessage(M m) {
    return writer_.sendMessage(std::make_unique<M>(std::move(m)));
  }
  Awaitable<void> sendPiece(RequestMessage r, std::shared_ptr<ByteSource> data) {
    return writer_.sendPiece(r, std::move(data));
  }
  Awaitable<void> cancelRequest(RequestMessage r) { return writer_.cancelRequest(r); }
  // Bounds a received bitfield by the torrent's piece count once it is known.
  void setPieceCount(uint32_t n) { reader_.setPieceCount(n); }
  // See PeerReader::setPieceSink; before run.
  void setPieceSink(PieceSink* sink) { reader_.setPieceSink(sink); }

  TCPAddr addr() const { return remote_; }
  std::string ip() const { return remote_.ip.string(); }
  std::string string() const { return remote_.string(); }
  const std::shared_ptr<Logger>& logger() const { return log_; }

 private:
  Executor ex_;
  ConnPtr conn_;
  TCPAddr remote_;
  PeerReader reader_;
  PeerWriter writer_;
  Chan<PeerConnMessage> messages_;
  std::shared_ptr<Logger> log_;
  std::atomic<bool> started_{false};
  Signal closing_, ended_;
};

}  // namespace kelvo::detail
