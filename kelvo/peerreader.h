// The reading half of a peer connection: cuts the incoming bytes into wire messages, checks
// their sizes, reads blocks into pooled buffers under the piece time-out and the download
// bucket, and hands each message over on messages(). It ends on the first read error or
// protocol violation, or when asked to stop; the error that ended it is logged once, by kind.
//
// One task runs run(); stop() and done() may be used from any task. The reader touches the
// connection's reading side and read deadline only.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <memory>
#include <variant>

#include "kelvo/bucket.h"
#include "kelvo/bufferpool.h"
#include "kelvo/chan.h"
#include "kelvo/logger.h"
#include "kelvo/netx.h"
#include "kelvo/peerprotocol.h"

namespace kelvo::detail {

using namespace std::chrono_literals;

// The largest block of a request or a piece message.
inline constexpr uint32_t kMaxBlockSize = 16384;
// The largest extension message: a metadata piece with its dictionary fits well inside.
inline constexpr uint32_t kMaxExtensionSize = 1 << 20;
// The piece count a bitfield is bounded by while the torrent's is unknown.
inline constexpr uint32_t kMaxPieces = 65536;
inline constexpr Duration kHeaderTimeout = 120s;

// A received piece message: its head and the block in a pooled buffer. The buffer travels
// with the item; whoever holds the item last releases it (destroying the item does).
struct ReceivedPiece {
  PieceMessage message;
  Buffer buffer;
};

// What the reader hands over: every message but "piece" as its record, a piece as ReceivedPiece.
using Received = std::variant<ChokeMessage, UnchokeMessage,
                              InterestedMessage, NotInterestedMessage,
                              HaveMessage, BitfieldMessage, RequestMessage,
                              CancelMessage, PortMessage, HaveAllMessage,
                              HaveNoneMessage, RejectMessage,
                              AllowedFastMessage, ExtensionMessage, ReceivedPiece>;

// "received request message with block size larger than allowed (16385 > 16384)"
class BlockSizeError : public ErrorBase {
 public:
  BlockSizeError(MessageID id, uint32_t got, uint32_t allowedMax)
      : messageID(id), got(got), allowedMax(allowedMax) {}
  std::string text() const override;
  std::string_view typeName() const override { return "peerreader.blockSizeError"; }
  MessageID messageID;
  uint32_t got, allowedMax;
};

// A message whose announced length the reader refuses: above the bound of its kind
// ("received bitfield message larger than allowed (9000 > 8192)"), or not the fixed size of
// its kind ("received have message with invalid length 9").
class MessageLengthError : public ErrorBase {
 public:
  MessageLengthError(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }
  std::string_view typeName() const override { return "peerreader.messageLengthError"; }

 private:
  std::string text_;
};

// Where the reader hands its blocks when one is set (before run): straight to the task that
// uses them, past the connection's own task, so that a block costs one hand-over. take gives
// way to stop (the reader's) and is false when the block was not taken: the reader then ends
// as after a refused hand-over.
class PieceSink {
 public:
  virtual ~PieceSink() = default;
  virtual Awaitable<bool> take(ReceivedPiece p, Signal& stop) = 0;
};

struct PeerReaderOptions {
  Duration pieceTimeout = 30s;
  Duration headerTimeout = kHeaderTimeout;
  std::shared_ptr<Bucket> bucket;  // none: no download limit
  std::shared_ptr<BufferPool> pool;  // the readers' pool of 16 KiB blocks; one of its own when none
};

class PeerReader {
 public:
  PeerReader(ConnPtr conn, std::shared_ptr<Logger> log, PeerReaderOptions opt);

  Chan<Received>& messages() { return messages_; }
  void stop() { stopping_.fire(); }
  Signal& done() { return ended_; }
  // Bounds a bitfield by the torrent's piece count once it is known (kMaxPieces before).
  void setPieceCount(uint32_t n) { pieceCount_.store(n); }
  // Blocks go to sink (which must outlive run) instead of messages(); set before run.
  void setPieceSink(PieceSink* sink) { sink_ = sink; }

  // Reads until the end (see above), then fires done(). The error that ended it is kept.
  Awaitable<void> run();
  // The error that ended run(); read after done() fired.
  const Error& err() const { return err_; }

 private:
  Awaitable<Error> readMessage(Received& out, bool& keepAlive);
  Awaitable<Error> readPiece(uint32_t length, ReceivedPiece& out);
  Awaitable<Error> readFull(std::span<uint8_t> out, size_t* got = nullptr);
  Awaitable<Error> discard(uint64_t n);
  void logEnd(const Error& e);

  ConnPtr conn_;
  // Read ahead: what a read brought beyond the message being read. A read takes what the
  // socket holds up to its size, a block and the headers around it copied out of it: two
  // reads per 16 KiB block (its header, then the block straight into its buffer) cost more
  // in calls and wakes than the copy. Only a read of 32 KiB or more goes to its buffer.
  static constexpr size_t kReadAhead = 32 << 10;
  std::unique_ptr<uint8_t[]> buf_{new uint8_t[kReadAhead]};
  size_t bufStart_ = 0, bufEnd_ = 0;
  std::shared_ptr<Logger> log_;
  PeerReaderOptions opt_;
  std::atomic<uint32_t> pieceCount_{0};
  Chan<Received> messages_;
  PieceSink* sink_ = nullptr;
  Signal stopping_, ended_;
  Error err_;
};

}  // namespace kelvo::detail
