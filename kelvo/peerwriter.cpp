/*
 * Moves messages from many callers onto one connection through two coroutines. The send calls push
 * items into queue_; run() applies each to writeQueue_ and offers the head of that list as a batch
 * on batches_. messageWriter() takes a batch, has prepare() and serialize() turn it into bytes and
 * writes them, so keep-alives and messages never interleave on the connection. A stop request
 * reaches both loops through stopping_; run() waits for the writing task before it fires ended_,
 * which releases senders still waiting.
 */
#include "kelvo/peerwriter.h"

#include <cstring>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "kelvo/alarm.h"

namespace kelvo::detail {

namespace {
// Big-endian, the wire's byte order: 16384 (0x4000) becomes 00 00 40 00.
void putU32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
}  // namespace

PeerWriter::PeerWriter(Executor ex, ConnPtr conn, std::shared_ptr<Logger> log, PeerWriterOptions opt)
    : ex_(std::move(ex)), conn_(std::move(conn)), opt_(std::move(opt)), log_(std::move(log)) {}

Awaitable<void> PeerWriter::sendMessage(std::unique_ptr<WireMessage> m) {
  // Named first: g++ 12 mishandles a move-only temporary built inside a co_await.
  Queued q{std::move(m), std::nullopt, std::nullopt};
  co_await queue_.send(std::move(q), &ended_);
}

Awaitable<void> PeerWriter::sendPiece(RequestMessage r, std::shared_ptr<ByteSource> data) {
  Queued q{nullptr, UploadPiece{std::move(data), r}, std::nullopt};
  co_await queue_.send(std::move(q), &ended_);
}

Awaitable<void> PeerWriter::cancelRequest(RequestMessage r) {
  Queued q{nullptr, std::nullopt, r};
  co_await queue_.send(std::move(q), &ended_);
}

void PeerWriter::queueMessage(Queued q) {
  // The predicate lowers the count for each upload it removes, keeping currentQueuedRequests_
  // equal to the uploads held. The choke itself is then appended below, behind the messages that
  // stayed.
  if (q.message && q.message->id() == kChoke) {
    std::erase_if(writeQueue_, [&](const Queued& w) {
      if (!w.upload) return false;
      --currentQueuedRequests_;
      return true;
    });
  } else if (q.upload) {
    // With a limit of 250 the 251st upload is turned away. The reject that takes its place carries
    // no upload, so it is not counted and cannot itself be refused.
    if (currentQueuedRequests_ >= opt_.maxQueuedRequests) {
      if (!opt_.fastEnabled) return;
      auto& r = q.upload->request;
      writeQueue_.push_back(
          Queued{std::make_unique<RejectMessage>(r.index, r.begin, r.length), std::nullopt, std::nullopt});
      return;
    }
    ++currentQueuedRequests_;
  }
  writeQueue_.push_back(std::move(q));
}

// Removes the first upload equal to the request. One already handed to the writing task is no
// longer in the list, so its cancellation has no effect.
void PeerWriter::cancelQueued(const RequestMessage& r) {
  for (auto it = writeQueue_.begin(); it != writeQueue_.end(); ++it) {
    if (it->upload && it->upload->request == r) {
      writeQueue_.erase(it);
      --currentQueuedRequests_;
      return;
    }
  }
}

// An upload can only be the last item of a batch: from [have, have, upload A, upload B] the first
// three are taken. The upload count is left alone here, because run() may have to put the batch
// back.
PeerWriter::Batch PeerWriter::takeBatch() {
  Batch b;
  while (!writeQueue_.empty() && b.size() < kBatch) {
    const bool upload = bool(writeQueue_.front().upload);
    b.push_back(std::move(writeQueue_.front()));
    writeQueue_.pop_front();
    if (upload) break;
  }
  return b;
}

Awaitable<void> PeerWriter::run() {
  // The completion handler refers to this local, so run() must not return before it has fired. It
  // fires as well when the task ends by an exception.
  Signal writerEnded;
  asio::co_spawn(asio::make_strand(ex_), messageWriter(), [&writerEnded](std::exception_ptr) { writerEnded.fire(); });
  auto take = [this](Queued in) {
    if (in.cancel) {
      cancelQueued(*in.cancel);
    } else {
      queueMessage(std::move(in));
    }
  };
  for (;;) {
    Select sel;
    std::optional<Queued> in;
    std::optional<Batch> front;
    bool sent = false;
    size_t queueCase = sel.recv(queue_, &in);
    size_t writeCase = SIZE_MAX;
    bool endsInUpload = false;  // the item is moved out once taken
    // The batch is offered afresh each round, together with the wait for new items, so a choke or
    // cancellation can still change it until the writing task takes it.
    if (!writeQueue_.empty()) {
      front = takeBatch();
      endsInUpload = bool(front->back().upload);
      writeCase = sel.send(batches_, &front, &sent);
    }
    sel.signal(stopping_);
    size_t i = co_await sel.wait();
    if (writeCase != SIZE_MAX) {
      // An upload stops counting against the limit only once the batch was really handed over.
      if (i == writeCase && sent) {
        if (endsInUpload) --currentQueuedRequests_;
      } else {
        // Back to front, so that [a, b, c] regains its order. This must come before take() below:
        // a choke or cancellation has to find these uploads in writeQueue_.
        for (auto it = front->rbegin(); it != front->rend(); ++it) writeQueue_.push_front(std::move(*it));
      }
    }
    if (i == queueCase && in) {
      take(std::move(*in));
      // What else is queued joins before the next hand-over.
      for (size_t n = 1; n < kQueued; ++n) {
        // Counting starts at 1 for the item already taken, so a round drains at most 64 and a busy
        // sender cannot hold off the next hand-over.
        auto more = queue_.tryRecv();
        if (!more) break;
        take(std::move(*more));
      }
    } else if (i != writeCase) {
      break;  // the stop request
    }
  }
  co_await writerEnded.wait();
  writeQueue_.clear();
  ended_.fire();
}

// Asking also records: the first call for a request returns false and remembers it, a repeat
// returns true. Index, begin and length must all match.
bool PeerWriter::served(const RequestMessage& r) {
  auto key = std::make_tuple(r.index, r.begin, r.length);
  if (servedRequests_.contains(key)) return true;
  servedRequests_.insert(key);
  servedOrder_.push_back(key);
  // A limit of 250 keeps the last 500 requests. The minimum of 1 keeps the newest entry even when
  // the limit is 0.
  size_t keep = size_t(std::max(1, 2 * opt_.maxQueuedRequests));
  while (servedOrder_.size() > keep) {
    servedRequests_.erase(servedOrder_.front());
    servedOrder_.pop_front();
  }
  return false;
}

void PeerWriter::logFailure(std::string_view what, const Error& e) {
  if (e.as<OpError>()) {
    log_->debugf("{}: {}", what, e.message());
  } else {
    log_->errorf("{}: {}", what, e.message());
  }
}

// Lays out a 4-byte length, the id at offset 4 and the payload from offset 5. The returned span
// points into buf_ or big, so it holds only until the next call reuses them.
Result<std::span<const uint8_t>> PeerWriter::serialize(Queued& q, std::vector<uint8_t>& big,
                                                       std::span<uint8_t>* block) {
  std::vector<uint8_t>* out = &buf_;
  size_t end = 5;
  MessageID id;
  if (q.upload) {
    auto& r = q.upload->request;
    id = kPiece;
    // A 16384-byte block needs 16397 bytes, exactly the size of buf_; only a longer request moves
    // to big.
    size_t need = kPieceOverhead + size_t(r.length);
    if (need > out->size()) {
      big.resize(need);
      out = &big;
    }
    putU32(out->data() + 5, r.index);
    putU32(out->data() + 9, r.begin);
    if (!q.upload->data) return fail(Error("upload without a byte source"));
    const std::span<uint8_t> into(out->data() + 13, r.length);
    if (block) {
      *block = into;
    } else if (auto e = q.upload->data->readAt(into, r.begin)) {
      return fail(e);
    }
    end = need;
  } else if (auto* ext = dynamic_cast<ExtensionMessage*>(q.message.get())) {
    id = kExtension;
    auto n = ext->writeTo([&](std::span<const uint8_t> b) {
      if (end + b.size() > out->size()) {  // longer than any upload: a buffer of its own
        big.assign(out->begin(), out->begin() + end);
        out = &big;
        big.resize(end + b.size());
      }
      std::memcpy(out->data() + end, b.data(), b.size());
      end += b.size();
      return Error();
    });
    if (!n) return fail(n.error());
  } else {
    id = q.message->id();
    for (;;) {
      if (end == out->size()) {
        big.assign(out->begin(), out->begin() + end);
        big.resize(end * 2);
        out = &big;
      }
      auto r = q.message->read(std::span<uint8_t>(out->data() + end, out->size() - end));
      // Counted before the eof test, so bytes that arrive together with eof are kept.
      end += r.n;
      if (r.eof) break;
    }
  }
  // The length leaves out its own four bytes: a message of 16397 bytes announces 16393.
  putU32(out->data(), uint32_t(end - 4));
  (*out)[4] = id.value;
  return std::span<const uint8_t>(out->data(), end);
}

// True with empty bytes means there is nothing to send and the writer goes on.
Awaitable<bool> PeerWriter::prepare(Queued& q, std::vector<uint8_t>& big, std::span<const uint8_t>& bytes,
                                    uint32_t& uploaded) {
  bytes = {};
  if (q.upload && served(q.upload->request)) {
    // A block goes at most once per connection.
    if (!opt_.fastEnabled) co_return true;
    // Copied first, since the assignment below destroys the upload it comes from. From here on the
    // item is an ordinary message: no disk read, no bucket wait, no uploaded bytes.
    auto r = q.upload->request;
    q = Queued{std::make_unique<RejectMessage>(r.index, r.begin, r.length), std::nullopt, std::nullopt};
  }
  MessageID id = q.upload ? kPiece : q.message->id();
  Result<std::span<const uint8_t>> made = fail(Error());
  std::span<uint8_t> block;
  // An upload without a source stays off the pool, so that serialize() reports it as an error.
  const bool onPool = q.upload && opt_.disk && q.upload->data &&
                      !q.upload->data->inMemory(q.upload->request.begin, q.upload->request.length);
  try {
    made = serialize(q, big, onPool ? &block : nullptr);
  } catch (const std::exception& ex) {
    made = fail(Error(ex.what()));
  }
  if (made && onPool) {
    ByteSource* source = q.upload->data.get();
    const int64_t begin = q.upload->request.begin;
    // The block points into the buffer that serialize() chose, behind a finished head. The item
    // and the buffer must stay untouched until this read completes. Exceptions are turned into an
    // Error on the pool's side.
    Error e = co_await opt_.disk->call([source, block, begin]() -> Error {
      try {
        return source->readAt(block, begin);
      } catch (const std::exception& ex) {
        return Error(ex.what());
      }
    });
    if (e) made = fail(e);
  }
  if (!made) {
    if (!stopping_.fired()) log_->errorf("cannot serialize message [{}]: {}", id.string(), made.error().message());
    co_return false;
  }
  if (q.upload && opt_.bucket) {
    // The whole message is charged, head included: 16397 for a 16384-byte block. The uploaded
    // count below takes the block alone.
    auto wait = opt_.bucket->take(int64_t(made->size()));
    if (wait > Duration::zero() && !co_await sleepOrStop(wait, stopping_)) co_return false;
  }
  if (q.upload && made->size() > kPieceOverhead) uploaded += uint32_t(made->size() - kPieceOverhead);
  bytes = *made;
  co_return true;
}

Awaitable<bool> PeerWriter::writeBatch(Batch b) {
  std::vector<uint8_t> big;
  std::span<const uint8_t> bytes;
  uint32_t uploaded = 0;
  MessageID id = kPiece;
  // A single message is written straight from its buffer, without the copy into out_.
  if (b.size() == 1) {
    id = b[0].upload ? kPiece : b[0].message->id();
    if (!co_await prepare(b[0], big, bytes, uploaded)) co_return false;
  } else {
    out_.clear();
    for (auto& q : b) {
      id = q.upload ? kPiece : q.message->id();
      if (!co_await prepare(q, big, bytes, uploaded)) co_return false;
      // Copied at once, because preparing the next message overwrites the same buffer.
      out_.insert(out_.end(), bytes.begin(), bytes.end());
    }
    bytes = out_;
  }
  // Happens when the batch held nothing but a repeated upload, refused silently.
  if (bytes.empty()) co_return true;
  if (auto ec = co_await writeAll(*conn_, bytes)) {
    // For a batch of several messages the id named here is the last one's.
    logFailure(fmt::format("cannot write message [{}]", id.string()), streamError("write", *conn_, ec));
    co_return false;
  }
  // Reported only after the write succeeded; the hand-over gives way to a stop request.
  if (uploaded > 0) {
    if (opt_.countUpload) {
      opt_.countUpload(uploaded);
    } else {
      co_await messages_.send(BlockUploaded{uploaded}, &stopping_);
    }
  }
  co_return true;
}

Awaitable<void> PeerWriter::messageWriter() {
  conn_->setWriteDeadline({});  // writes have no deadline
  buf_.resize(kPeerWriteBufferSize);
  const Executor own = co_await asio::this_coro::executor;
  Alarm tick(own);
  auto next = std::chrono::steady_clock::now() + opt_.keepAlivePeriod;
  Signal* armedTick = &tick.at(next);  // armed again only after it fired
  for (;;) {
    // The indices tested below follow the order of registration: stop, tick, batch.
    Select sel;
    std::optional<Batch> q;
    sel.signal(stopping_);
    sel.signal(*armedTick);
    sel.recv(batches_, &q);
    size_t i = co_await sel.wait();
    if (i == 0) break;
    if (i == 1) {
      // Skips periods that have already passed: with a 60 s period, a tick due at 60 and handled
      // at 190 sets the next to 240, so late ticks don't cause a burst. Written messages do not
      // postpone the tick.
      auto now = std::chrono::steady_clock::now();
      while (next <= now) next += opt_.keepAlivePeriod;
      armedTick = &tick.at(next);
      // A zero length with no id behind it is the protocol's keep-alive.
      static constexpr std::array<uint8_t, 4> kKeepAlive{};
      if (auto ec = co_await writeAll(*conn_, kKeepAlive)) {
        Error e = streamError("write", *conn_, ec);
        if (e.as<OpError>()) {
          log_->debugf("cannot write keepalive message: {}", e.message());
        } else {
          log_->errorf("cannot write keepalive message: {}", e.message());
        }
        break;
      }
      continue;
    }
    if (!q || !co_await writeBatch(std::move(*q))) break;
  }
  conn_->close();
}

}  // namespace kelvo::detail
