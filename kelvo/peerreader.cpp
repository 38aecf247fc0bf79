/*
 * Reads one message at a time from the connection, checks its size before allocating or reading
 * the body, and hands it to the messages_ channel, or to the piece sink if it is a block and a
 * sink is set. All network bytes pass through readFull, which keeps surplus bytes in a read-ahead
 * buffer for the next call. The first error ends the loop, because the position in the stream can
 * no longer be relied on. stopping_ interrupts the waits for the bucket, the channel and the sink,
 * but not a network read.
 */
#include "kelvo/peerreader.h"

#include <cstring>

#include "kelvo/alarm.h"
#include "kelvo/bitfield.h"

namespace kelvo::detail {

namespace {

// The bytes are widened before shifting, because a plain byte promotes to a signed int and a shift
// by 24 could reach its sign bit.
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | p[3]; }

// The payload size of the messages that have one fixed size; -1 for the others.
int64_t fixedPayload(uint8_t id) {
  switch (id) {
    case 0: case 1: case 2: case 3: case 14: case 15: return 0;
    case 4: case 17: return 4;
    case 6: case 8: case 16: return 12;
    case 9: return 2;
  }
  return -1;
}

Error lengthError(std::string text) { return Error(std::make_shared<MessageLengthError>(std::move(text))); }

}  // namespace

std::string BlockSizeError::text() const {
  return fmt::format("received {} message with block size larger than allowed ({} > {})", messageID.string(), got,
                     allowedMax);
}


PeerReader::PeerReader(ConnPtr conn, std::shared_ptr<Logger> log, PeerReaderOptions opt)
    : conn_(std::move(conn)), log_(std::move(log)), opt_(std::move(opt)) {
  // Without a shared pool the reader makes its own, so readPiece need not test for one.
  if (!opt_.pool) opt_.pool = std::make_shared<BufferPool>(kMaxBlockSize);
}

// Fills out completely or fails, and reports through got how much arrived either way; readPiece
// needs that count to resume after a time-out.
Awaitable<Error> PeerReader::readFull(std::span<uint8_t> out, size_t* got) {
  size_t n = std::min(out.size(), bufEnd_ - bufStart_);
  if (n) std::memcpy(out.data(), buf_.get() + bufStart_, n);
  bufStart_ += n;
  // The loop is entered only once the read-ahead buffer has been used up, so overwriting it below
  // loses nothing.
  while (n < out.size()) {
    size_t rest = out.size() - n;
    // Large remainders are read straight into the caller's memory to spare a copy. Small ones read
    // ahead: if 4 bytes are wanted and 100 arrive, 4 are copied out and bufStart_ = 4, bufEnd_ =
    // 100 keep the other 96 for later calls.
    bool direct = rest >= kReadAhead;
    std::span<uint8_t> into = direct ? out.subspan(n) : std::span<uint8_t>(buf_.get(), kReadAhead);
    auto [ec, k] = co_await kelvo::asyncReadSome(*conn_, into, useAwaitable);
    if (!direct) {
      size_t take = std::min(k, rest);
      std::memcpy(out.data() + n, buf_.get(), take);
      bufStart_ = take;
      bufEnd_ = k;
      k = take;
    }
    n += k;
    // An error that arrives together with the last bytes needed does not fail this call.
    if (ec && n < out.size()) {
      if (got) *got = n;
      Error e = streamError("read", *conn_, ec);
      // An end of stream after part of the requested bytes means truncated data, while one before
      // the first byte stays a plain Eof.
      if (e.is(Errc::Eof) && n > 0) co_return Error(Errc::UnexpectedEof);
      co_return e;
    }
  }
  if (got) *got = n;
  co_return Error();
}

// Goes through readFull so that bytes already read ahead are counted as part of the skipped
// payload.
Awaitable<Error> PeerReader::discard(uint64_t n) {
  std::array<uint8_t, 512> sink;
  while (n > 0) {
    size_t take = size_t(std::min<uint64_t>(n, sink.size()));
    if (auto e = co_await readFull(std::span<uint8_t>(sink.data(), take))) co_return e;
    n -= take;
  }
  co_return Error();
}

// The caller has already limited length to kMaxBlockSize.
Awaitable<Error> PeerReader::readPiece(uint32_t length, ReceivedPiece& out) {
  out.buffer = opt_.pool->getForOverwrite(length);
  auto block = out.buffer.data();
  // The block's bytes are taken from the bucket once, before its first try: a try that timed
  // out part-way was paid for with the rest of the block.
  if (opt_.bucket) {
    auto wait = opt_.bucket->take(length);
    if (wait > Duration::zero() && !co_await sleepOrStop(wait, stopping_)) co_return Error(Errc::StoppedWaitingForBucket);
  }
  size_t done = 0;
  for (;;) {
    // Each try gets a fresh deadline. If 10000 bytes of a 16384-byte block arrive before the
    // time-out, the next try asks for the remaining 6384 with the full pieceTimeout again.
    conn_->setReadDeadline(std::chrono::steady_clock::now() + opt_.pieceTimeout);
    size_t got = 0;
    Error e = co_await readFull(block.subspan(done), &got);
    done += got;
    if (!e) co_return Error();
    // A slow block that keeps coming is waited for; one that stalls for a whole time-out is not.
    if (e.timeout() && got > 0) continue;
    out.buffer.release();
    co_return e;
  }
}

Awaitable<Error> PeerReader::readMessage(Received& out, bool& keepAlive) {
  // This one deadline covers the whole message, including a bitfield, an extension payload or
  // discarded bytes; only a piece's block sets new ones.
  conn_->setReadDeadline(std::chrono::steady_clock::now() + opt_.headerTimeout);
  // Twelve bytes hold the largest fixed payload. The length, the id and the payload reuse this
  // array in turn, so each value is taken out before the next read overwrites it.
  std::array<uint8_t, 12> head;
  if (auto e = co_await readFull(std::span<uint8_t>(head.data(), 4))) co_return e;
  uint32_t length = be32(head.data());
  // Zero has to be handled before the id is subtracted below, where length - 1 would wrap to
  // 4294967295.
  if (length == 0) {
    log_->debug("Received message of type \"keep alive\"");
    keepAlive = true;
    co_return Error();
  }
  keepAlive = false;
  if (auto e = co_await readFull(std::span<uint8_t>(head.data(), 1))) co_return e;
  MessageID id = head[0];
  uint32_t payload = length - 1;
  if (int64_t fixed = fixedPayload(id.value); fixed >= 0) {
    // The comparison uses the payload but the text reports the wire length: a have message of
    // length 6 carries 5 bytes instead of 4 and is reported with 6.
    if (payload != uint64_t(fixed)) co_return lengthError(fmt::format("received {} message with invalid length {}", id.string(), length));
    if (fixed) {
      if (auto e = co_await readFull(std::span<uint8_t>(head.data(), size_t(fixed)))) co_return e;
    }
  }
  const uint8_t* p = head.data();
  switch (id.value) {
    case 0: log_->debug("Received Choke"); out = ChokeMessage{}; break;
    case 1: log_->debug("Received Unchoke"); out = UnchokeMessage{}; break;
    case 2: log_->debug("Received Interested"); out = InterestedMessage{}; break;
    case 3: log_->debug("Received NotInterested"); out = NotInterestedMessage{}; break;
    case 4: out = HaveMessage(be32(p)); break;
    case 17: out = AllowedFastMessage(be32(p)); break;
    case 9: out = PortMessage(uint16_t((p[0] << 8) | p[1])); break;
    case 8: out = CancelMessage(be32(p), be32(p + 4), be32(p + 8)); break;
    case 16: {
      RejectMessage m(be32(p), be32(p + 4), be32(p + 8));
      log_->debugf("Received Reject: {{Index:{} Begin:{} Length:{}}}", m.index, m.begin, m.length);
      out = m;
      break;
    }
    case 14: out = HaveAllMessage{}; break;
    case 15: out = HaveNoneMessage{}; break;
    case 6: {
      RequestMessage m(be32(p), be32(p + 4), be32(p + 8));
      if (m.length > kMaxBlockSize) {
        co_return Error(std::make_shared<BlockSizeError>(id, m.length, kMaxBlockSize));
      }
      out = m;
      break;
    }
    case 5: {
      // Until the piece count is known it is 0, and the general kMaxPieces limit applies. Only a
      // bitfield that is too long is refused here; a shorter one is handed on.
      uint32_t pieces = pieceCount_.load();
      uint32_t allowed = numBytes(pieces ? pieces : kMaxPieces);
      if (payload > allowed) {
        co_return lengthError(fmt::format("received {} message larger than allowed ({} > {})", id.string(), payload, allowed));
      }
      std::vector<uint8_t> b(payload);
      if (auto e = co_await readFull(b)) co_return e;
      out = BitfieldMessage(std::move(b));
      break;
    }
    case 7: {
      uint32_t block = payload - 8;  // wraps for a payload shorter than 8, and is refused
      if (block > kMaxBlockSize) co_return Error(std::make_shared<BlockSizeError>(id, block, kMaxBlockSize));
      if (auto e = co_await readFull(std::span<uint8_t>(head.data(), 8))) co_return e;
      ReceivedPiece piece;
      piece.message = PieceMessage(be32(p), be32(p + 4));
      if (auto e = co_await readPiece(block, piece)) co_return e;
      out = std::move(piece);
      break;
    }
    case 20: {
      if (payload > kMaxExtensionSize) {
        co_return lengthError(
            fmt::format("received {} message larger than allowed ({} > {})", id.string(), payload, kMaxExtensionSize));
      }
      // No byte after the id: the stream ended where the extended id should be.
      if (payload == 0) co_return Error(Errc::Eof);
      std::vector<uint8_t> b(payload);
      if (auto e = co_await readFull(b)) co_return e;
      ExtensionMessage m;
      // An extension message that does not decode is returned as an error and so ends the reader,
      // unlike an unknown message id, which is skipped.
      if (auto e = m.unmarshalBinary(b)) co_return e;
      out = std::move(m);
      break;
    }
    default:
      // The payload must still be consumed, or its bytes would be taken for the next message's
      // length. Suggest messages, id 13, also end up here.
      log_->debugf("unhandled message type: {}", id.string());
      log_->debugf("Discarding {} bytes...", payload);
      if (auto e = co_await discard(payload)) co_return e;
      keepAlive = true;  // nothing to hand over
      break;
  }
  co_return Error();
}

void PeerReader::logEnd(const Error& e) {
  // Once a stop was requested, a failing read is the expected result of the connection being
  // closed, so nothing is logged.
  if (!e || stopping_.fired()) return;
  if (e.is(Errc::Eof) || e.is(Errc::UnexpectedEof) || e.is(Errc::StoppedWaitingForBucket) ||
      e.as<OpError>()) {
    return;
  }
  // Size violations come from what the peer sent and are logged at debug level; errors not
  // recognised above are logged as errors.
  if (e.as<BlockSizeError>() || e.as<MessageLengthError>()) {
    log_->debug(e);
    return;
  }
  log_->error(e);
}

Awaitable<void> PeerReader::run() {
  Error end;
  for (;;) {
    Received item;
    bool nothing = false;
    try {
      // Exceptions are turned into an Error so that they reach the same ending below and ended_
      // still fires.
      end = co_await readMessage(item, nothing);
    } catch (const std::exception& ex) {
      end = Error(ex.what());
    }
    if (end) break;
    if (nothing) continue;
    if (auto* block = std::get_if<ReceivedPiece>(&item); block && sink_) {
      // The next message is not read until this one has been taken, so a slow consumer slows the
      // reading. A false result ends the loop with end still empty, which leaves err_ without an
      // error.
      if (!co_await sink_->take(std::move(*block), stopping_)) break;
      continue;
    }
    if (!co_await messages_.send(std::move(item), &stopping_)) break;
  }
  // err_ is set before ended_ fires, so a task woken by the signal finds the final value.
  err_ = end;
  logEnd(end);
  ended_.fire();
}

}  // namespace kelvo::detail
