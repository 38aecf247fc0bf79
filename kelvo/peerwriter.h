// The writing half of a peer connection, in two tasks. The queue task keeps the ordered list
// of messages not yet written: a choke drops the uploads queued before it, uploads beyond
// maxQueuedRequests are refused (a reject with the fast extension, silently without), and a
// cancellation drops a queued upload. The message-writing task takes the messages queued
// before the next upload and that upload, writes them at once, reads an upload's block from
// its source at sending time, serves each block at most once
// per connection, waits for the upload bucket, writes, reports uploaded bytes and sends a
// keep-alive every keepAlivePeriod. When the message-writing task ends for any reason it
// closes the network connection.
//
// run() is the queue task; it starts and ends the message-writing task. sendMessage,
// sendPiece and cancelRequest may be called from any task; they wait until the queue task
// took the item, and return at once (dropping it) once the writer has ended.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include "kelvo/async.h"
#include "kelvo/bucket.h"
#include "kelvo/chan.h"
#include "kelvo/logger.h"
#include "kelvo/netx.h"
#include "kelvo/peerprotocol.h"

namespace kelvo::detail {

using namespace std::chrono_literals;

inline constexpr Duration kKeepAlivePeriod = 60s;
// Length, id, index, begin and the largest block: any upload fits.
inline constexpr size_t kPeerWriteBufferSize = 4 + 1 + 8 + 16384;
// The bytes of an upload's message that are not the block.
inline constexpr uint32_t kPieceOverhead = 13;

// Where an upload's bytes come from: reads p.size() bytes at an offset within the piece.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual Error readAt(std::span<uint8_t> p, int64_t offset) = 0;
  // Whether readAt(p of length, offset) would be served from memory, without waiting on the
  // disk; a source that cannot tell says no.
  virtual bool inMemory(int64_t /*offset*/, size_t /*length*/) const { return false; }
};

// An upload to send: the block of request from data at offset request.begin.
struct UploadPiece {
  std::shared_ptr<ByteSource> data;
  RequestMessage request;
};

// Block bytes just written to the peer.
struct BlockUploaded {
  uint32_t length = 0;
};

struct PeerWriterOptions {
  int maxQueuedRequests = 250;
  bool fastEnabled = false;
  std::shared_ptr<Bucket> bucket;  // none: no upload limit
  Duration keepAlivePeriod = kKeepAlivePeriod;
  // When set, called with the block bytes of each upload just written (on the writing task)
  // instead of a BlockUploaded item on messages(): counting an upload then costs no hand-over.
  std::function<void(uint32_t)> countUpload;
  // When set, an upload's block that its source does not hold in memory is read on this pool,
  // so that a read waiting on the disk never holds the connection's thread (and what else runs
  // there: the session's I/O threads serve every peer and loop); none: read on the writing task.
  DiskPool* disk = nullptr;
};

class PeerWriter {
 public:
  PeerWriter(Executor ex, ConnPtr conn, std::shared_ptr<Logger> log, PeerWriterOptions opt);

  Chan<BlockUploaded>& messages() { return messages_; }
  Awaitable<void> sendMessage(std::unique_ptr<WireMessage> m);
  Awaitable<void> sendPiece(RequestMessage r, std::shared_ptr<ByteSource> data);
  Awaitable<void> cancelRequest(RequestMessage r);
  void stop() { stopping_.fire(); }
  Signal& done() { return ended_; }
  Awaitable<void> run();

 private:
  struct Queued {
    std::unique_ptr<WireMessage> message;  // or
    std::optional<UploadPiece> upload;                     // or
    std::optional<RequestMessage> cancel;  // of a queued upload
  };
  void queueMessage(Queued q);
  void cancelQueued(const RequestMessage& r);
  // The messages handed to the message-writing task at once: the leading messages of the
  // queue that are not uploads, and the first upload after them when it comes within the
  // bound; they go out in one write.
  using Batch = std::vector<Queued>;
  static constexpr size_t kBatch = 64;
  Batch takeBatch();
  Awaitable<void> messageWriter();
  // Serialises the message into bytes (none: a served block refused silently; an upload's
  // block bytes added to uploaded), after the upload bucket's wait; false ends the writer.
  Awaitable<bool> prepare(Queued& q, std::vector<uint8_t>& big, std::span<const uint8_t>& bytes, uint32_t& uploaded);
  Awaitable<bool> writeBatch(Batch b);
  // With block set, an upload's block is left unread and *block is where it goes.
  Result<std::span<const uint8_t>> serialize(Queued& q, std::vector<uint8_t>& big,
                                             std::span<uint8_t>* block = nullptr);
  bool served(const RequestMessage& r);
  void logFailure(std::string_view what, const Error& e);

  Executor ex_;
  ConnPtr conn_;
  // Queued: a sender (the torrent's loop, asking for block after block) goes on at once
  // instead of waiting for the queue task's turn. Cancellations come the same way, so that
  // one never overtakes the upload it cancels.
  static constexpr size_t kQueued = 64;
  Chan<Queued> queue_{kQueued};
  std::deque<Queued> writeQueue_;  // the queue task's
  PeerWriterOptions opt_;
  int currentQueuedRequests_ = 0;
  Chan<Batch> batches_;
  Chan<BlockUploaded> messages_;
  // The message-writing task's: the last requests served, oldest first, at most
  // 2 × maxQueuedRequests of them, and the same as a set.
  std::deque<std::tuple<uint32_t, uint32_t, uint32_t>> servedOrder_;
  std::set<std::tuple<uint32_t, uint32_t, uint32_t>> servedRequests_;
  std::vector<uint8_t> buf_;
  std::vector<uint8_t> out_;  // a batch's bytes
  std::shared_ptr<Logger> log_;
  Signal stopping_, ended_;
};

}  // namespace kelvo::detail
