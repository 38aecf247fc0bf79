/*
 * Carries BEP 15 announces over one socket. UDPTracker builds a packet and passes it to doIt,
 * which posts it to the strand; there handleRequest ties it to the connection of its tracker
 * address, making a connect exchange first if none is known. startAnnounce then writes in the
 * connection id, and resend repeats the packet until handleDatagram matches an answer by
 * transaction id and sender and fills the slot doIt waits on. run has to come before the first
 * request, since it opens the socket, and close ends whatever is still pending.
 */
#include "kelvo/udptracker.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kelvo/bencode.h"
#include "kelvo/random.h"
#include "kelvo/resolver.h"

namespace kelvo::detail {


namespace udpimpl {

// BEP 15 action codes, found at offset 8 of a request but at offset 0 of an answer.
constexpr int32_t actionConnect = 0, actionAnnounce = 1, actionError = 3;
// The fixed number BEP 15 wants in the first eight bytes of a connect request, where an announce
// carries its connection id.
constexpr int64_t protocolID = 0x41727101980;

// Network byte order, high byte first: 0x01020304 is written as 01 02 03 04.
void put32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
void put64(uint8_t* p, uint64_t v) {
  put32(p, uint32_t(v >> 32));
  put32(p + 4, uint32_t(v));
}
void put16(uint8_t* p, uint16_t v) { p[0] = uint8_t(v >> 8), p[1] = uint8_t(v); }
// The casts come before the shifts because a byte is promoted to signed int, and 0x80 or more
// shifted left by 24 doesn't fit there.
uint32_t get32(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
uint64_t get64(const uint8_t* p) { return (uint64_t(get32(p)) << 32) | get32(p + 4); }
// The pointer is good only while the string lives and stays unchanged.
const uint8_t* bytesOf(const std::string& s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// The failure of an error answer: its bencoded "failure reason" and "retry in".
Error errorAnswer(std::string_view rest) {
  // rest starts after the action and transaction id. Without a dictionary holding a string reason
  // the answer counts as undecodable, while a missing "retry in" is accepted.
  auto v = decodeBencode(rest);
  if (!v || !v->isDict()) return Error(Errc::TrackerDecode);
  std::string reason, retry;
  if (auto r = v->get("failure reason"); r && r->isString()) {
    reason = r->asString();
  } else {
    return Error(Errc::TrackerDecode);
  }
  if (auto r = v->get("retry in"); r && r->isString()) retry = r->asString();
  return makeTrackerError(reason, parseRetryIn(retry));
}

Error noAnswer(int sends) {
  return makeTimeoutError(fmt::format("udp tracker gave no answer after {} tries", sends));
}

}  // namespace udpimpl

using namespace udpimpl;

// The factor doubles per call and stops at 2^8: a 15 s base gives 15, 30, 60 and so on up to 3840
// s at the ninth call, then stays there.
Duration UdpBackOff::next() {
  int n = n_ > 8 ? 8 : n_;
  ++n_;
  return base_ * (int64_t(1) << n);
}

// doIt's coroutine holds the request until its slot is filled; a connection's waiting list also
// holds it while the connect exchange runs.
struct UdpAnnounceRequest {
  Context ctx;
  std::string dest;
  std::vector<uint8_t> packet;
  std::shared_ptr<Oneshot<Result<std::string>>> answer = std::make_shared<Oneshot<Result<std::string>>>();
  // Strand state.
  std::weak_ptr<UdpTransport::Connection> waitingOn;
  std::shared_ptr<UdpTransport::Txn> txn;
  brindel::base::DoneCallback ctxCb;
  // Set once by requestEnded, after which startAnnounce skips the request.
  bool ended = false;
};

// One packet, connect or announce, that awaits its answer under id in txns_. Cancelling its
// context stops the resends.
struct UdpTransport::Txn {
  int32_t id = 0;
  std::shared_ptr<Oneshot<Result<std::string>>> answer;
  std::optional<Addr> dest;  // where its packet went; answers come only from there
  Context ctx;
  brindel::base::CancelFunc cancel;
};

// State of one "host:port". Until connected is set, requests gather in waiting; after that, new
// announces use addr and connID until the expiry takes the entry out of conns_.
struct UdpTransport::Connection {
  std::string dest;
  std::vector<std::shared_ptr<UdpAnnounceRequest>> waiting;
  bool connected = false;
  Addr addr;
  int64_t connID = 0;
  std::shared_ptr<Txn> connectTxn;
  std::shared_ptr<brindel::base::Timer> expiry;  // ends the use of connID
};

UdpTransport::UdpTransport(Executor ex, const Blocklist* bl, Duration dnsTimeout, Net nx,
                     UdpTransportOptions opt)
    : strand_(asio::make_strand(ex)), blocklist_(bl), log_(makeLogger("udp tracker transport", opt.logHandler)),
      dnsTimeout_(dnsTimeout), nx_(std::move(nx)), opt_(std::move(opt)) {
  if (!opt_.random) opt_.random = processRandom();
  // Connect transactions take root_ as parent, so cancelling it ends them whatever happens to
  // single requests.
  auto [ctx, cancel] = brindel::base::withCancel(brindel::base::background());
  root_ = ctx;
  cancelRoot_ = cancel;
}

UdpTransport::~UdpTransport() { cancelRoot_(); }

std::shared_ptr<UdpTransport> UdpTransport::makeNew(Executor ex, const Blocklist* bl, Duration dnsTimeout,
                                          Net nx, UdpTransportOptions opt) {
  // The constructor is private, so make_shared can't reach it. The object must be owned by a
  // shared_ptr because run, doIt and close call shared_from_this.
  return std::shared_ptr<UdpTransport>(new UdpTransport(std::move(ex), bl, dnsTimeout, std::move(nx), opt));
}

void UdpTransport::run() {
  // The strand runs posted work in order, so a request posted after run finds either an open
  // socket or sockErr_ set.
  asio::post(strand_, [self = shared_from_this()] {
    if (self->started_ || self->closing_) return;
    self->started_ = true;
    self->log_->debug("Starting transport run loop");
    auto s = self->nx_.listenUDP ? self->nx_.listenUDP() : fail(Error("no ListenUDP operation"));
    if (!s) {
      self->sockErr_ = s.error();
      self->log_->error(s.error());
      return;
    }
    self->sock_ = *s;
    self->log_->debug("Starting transport read loop");
    asio::co_spawn(self->strand_, self->readLoop(), asio::detached);
  });
}

Awaitable<void> UdpTransport::readLoop() {
  // The loop keeps the transport alive through self, so dropping the last outside pointer doesn't
  // stop it; closing does.
  auto self = shared_from_this();
  auto sock = sock_;
  std::vector<uint8_t> buf(6020);
  while (true) {
    auto [ec, n, from] = co_await kelvo::asyncReceiveFrom(*sock, buf, useAwaitable);
    // Back on the strand.
    if (ec) {
      if (!closing_) log_->error(ioErrorText(ec));
      co_return;
    }
    if (closing_) co_return;
    log_->debug("Read ", n, " bytes");
    handleDatagram(std::string(reinterpret_cast<const char*>(buf.data()), n), from);
  }
}

void UdpTransport::handleDatagram(std::string d, Addr from) {
  // Eight bytes hold the action and transaction id, enough to find the transaction. The longer
  // layouts are checked by connectAttempt (16 bytes) and announce (20 bytes).
  if (d.size() < 8) {
    log_->error("unexpected EOF");
    return;
  }
  int32_t action = static_cast<int32_t>(get32(bytesOf(d)));
  int32_t id = static_cast<int32_t>(get32(bytesOf(d) + 4));
  auto it = txns_.find(id);
  if (it == txns_.end()) {
    log_->debug("Unexpected transaction ID:", id);
    return;
  }
  auto t = it->second;
  // dest is empty while the tracker's name is being resolved, so nothing can answer a connect that
  // hasn't been sent. A dropped datagram leaves the transaction in place for the real answer.
  if (!t->dest || !(*t->dest == from)) {
    // Anyone can send a datagram with a guessed transaction id: only the address the
    // packet went to may answer it.
    log_->debugf("Dropping an answer for transaction ID {} from {}, not the tracker's address", id, from.string());
    return;
  }
  // Resends can bring several answers to one packet; once the entry is gone, the later ones count
  // as unexpected.
  txns_.erase(it);
  log_->debug("Received response for transaction ID:", id);
  // The slot is filled before the cancel below, because cancelling triggers connectAttempt's
  // context callback, which puts a context error into the same slot.
  if (action == actionError) {
    t->answer->set(fail(errorAnswer(std::string_view(d).substr(8))));
  } else {
    t->answer->set(std::move(d));
  }
  t->cancel();
}

// Serves both packet kinds, since each has its transaction id at offset 12; the packet must be at
// least 16 bytes long. The caller sets dest afterwards, before anything is sent.
Result<std::shared_ptr<UdpTransport::Txn>> UdpTransport::startTxn(Context parent,
                                                             std::shared_ptr<Oneshot<Result<std::string>>> answer,
                                                             std::vector<uint8_t>& packet) {
  // The mask clears the sign bit, so ids are never negative. An id already in use fails the call
  // instead of replacing the other transaction.
  auto id = static_cast<int32_t>(opt_.random->u64() & 0x7fffffff);
  if (txns_.contains(id)) return fail(Errc::TxnCollision);
  put32(packet.data() + 12, static_cast<uint32_t>(id));
  auto t = std::make_shared<Txn>();
  t->id = id;
  t->answer = std::move(answer);
  auto [ctx, cancel] = brindel::base::withCancel(parent);
  t->ctx = ctx;
  t->cancel = cancel;
  txns_[id] = t;
  return t;
}

Awaitable<void> UdpTransport::resend(std::shared_ptr<Txn> t, std::shared_ptr<std::vector<uint8_t>> packet) {
  auto self = shared_from_this();
  // With the defaults of 15 s and 8 sends the waits run from 15 s to 1920 s, 3825 s in all. The
  // last send gets its full wait too before the caller is told there was no answer.
  UdpBackOff bo(opt_.resendBase);
  auto sock = sock_;
  for (int i = 0; i < opt_.maxSends && !t->ctx.done(); ++i) {
    co_await kelvo::asyncSendTo(*sock, *packet, *t->dest, useAwaitable);  // errors ignored: the schedule goes on
    if (!co_await sleepFor(t->ctx, bo.next())) break;
    if (i + 1 == opt_.maxSends) {
      // No answer at all: give up so that the caller (a tier) can move on.
      if (auto it = txns_.find(t->id); it != txns_.end() && it->second == t) txns_.erase(it);
      t->answer->set(fail(noAnswer(opt_.maxSends)));
      t->cancel();
    }
  }
  // A transaction whose context ended is forgotten.
  if (auto it = txns_.find(t->id); it != txns_.end() && it->second == t) txns_.erase(it);
}

Awaitable<Result<std::string>> UdpTransport::doIt(Context ctx, std::string dest, std::vector<uint8_t> packet) {
  if (closing_) co_return fail(Errc::TransportClosed);
  auto req = std::make_shared<UdpAnnounceRequest>();
  req->ctx = ctx;
  req->dest = std::move(dest);
  req->packet = std::move(packet);
  auto slot = req->answer;
  // handleRequest returns without an answer when ctx has ended or the transport is closing; this
  // callback and the subscription below fill the slot in those cases.
  auto cb = ctx.onDone([slot, ctx] { slot->set(fail(contextError(ctx))); });
  auto sub = closed_.subscribe(strand_, [slot] { slot->set(fail(Errc::TransportClosed)); });
  asio::post(strand_, [self = shared_from_this(), req] { self->handleRequest(req); });
  auto r = co_await slot->wait();
  closed_.unsubscribe(sub);
  co_return std::move(r);
}

void UdpTransport::handleRequest(std::shared_ptr<UdpAnnounceRequest> req) {
  if (closing_) return;
  if (!sock_) {
    req->answer->set(fail(sockErr_ ? sockErr_ : Error(Errc::TransportClosed)));
    return;
  }
  if (req->ctx.done()) return;
  // The request owns this callback, so a strong pointer to it would form a cycle. The work is
  // posted because a context may end outside the strand, where the maps must not be touched.
  std::weak_ptr<UdpAnnounceRequest> weakReq = req;
  std::weak_ptr<UdpTransport> weakSelf = shared_from_this();
  req->ctxCb = req->ctx.onDone([weakReq, weakSelf] {
    auto self = weakSelf.lock();
    if (!self) return;
    asio::post(self->strand_, [weakReq, self] {
      if (auto r = weakReq.lock()) self->requestEnded(r);
    });
  });
  auto it = conns_.find(req->dest);
  // Requests to one address share a connection: of three announces made at once, the first opens
  // it and the other two join its waiting list.
  if (it != conns_.end()) {
    auto c = it->second;
    if (c->connected) {
      startAnnounce(c, req);
    } else {
      c->waiting.push_back(req);
      req->waitingOn = c;
    }
    return;
  }
  auto c = std::make_shared<Connection>();
  c->dest = req->dest;
  c->waiting.push_back(req);
  req->waitingOn = c;
  conns_[c->dest] = c;
  auto packet = std::make_shared<std::vector<uint8_t>>(16);
  put64(packet->data(), protocolID);
  put32(packet->data() + 8, actionConnect);
  // The connect exchange belongs to the transport, not to the request that opened it:
  // another torrent's cancelled announce must not end it for the others waiting.
  auto t = startTxn(root_, std::make_shared<Oneshot<Result<std::string>>>(), *packet);
  if (!t) {
    // Removed before the waiters are failed, so the next request for this address begins a new
    // connect exchange.
    conns_.erase(c->dest);
    failConnection(c, t.error());
    return;
  }
  c->connectTxn = *t;
  asio::co_spawn(strand_, connectAttempt(c, *t, packet), asio::detached);
}

// Undoes what handleRequest and startAnnounce set up for a request whose context ended. It may be
// waiting on a connect or have its own transaction, and both are handled.
void UdpTransport::requestEnded(std::shared_ptr<UdpAnnounceRequest> req) {
  if (req->ended) return;
  req->ended = true;
  if (auto t = req->txn) {
    // Comparing the pointer matters: once this transaction is erased, a newer one may have drawn
    // the same id, and that one must stay.
    if (auto it = txns_.find(t->id); it != txns_.end() && it->second == t) txns_.erase(it);
    t->cancel();
  }
  if (auto c = req->waitingOn.lock()) {
    std::erase(c->waiting, req);
    if (c->waiting.empty() && !c->connected) {
      // Nobody waits for this connect any more.
      if (auto it = conns_.find(c->dest); it != conns_.end() && it->second == c) conns_.erase(it);
      if (c->connectTxn) {
        if (auto it = txns_.find(c->connectTxn->id); it != txns_.end() && it->second == c->connectTxn) txns_.erase(it);
        c->connectTxn->cancel();
      }
    }
  }
}

void UdpTransport::startAnnounce(const std::shared_ptr<Connection>& c, const std::shared_ptr<UdpAnnounceRequest>& req) {
  req->waitingOn.reset();
  if (req->ended || req->ctx.done()) return;
  // The connection id fills the first eight bytes, which announcePacket left zero; startTxn adds
  // the transaction id.
  put64(req->packet.data(), static_cast<uint64_t>(c->connID));
  auto t = startTxn(req->ctx, req->answer, req->packet);
  if (!t) {
    req->answer->set(fail(t.error()));
    return;
  }
  (*t)->dest = c->addr;
  req->txn = *t;
  // resend sleeps between sends and may outlast the request, so it gets its own copy.
  auto packet = std::make_shared<std::vector<uint8_t>>(req->packet);
  asio::co_spawn(strand_, resend(*t, packet), asio::detached);
}

Awaitable<void> UdpTransport::connectAttempt(std::shared_ptr<Connection> c, std::shared_ptr<Txn> t,
                                          std::shared_ptr<std::vector<uint8_t>> packet) {
  auto self = shared_from_this();
  // Turns the end of the transaction's context into an answer; otherwise the wait below could go
  // on after a cancel.
  auto ended = t->ctx.onDone([answer = t->answer, ctx = t->ctx] { answer->set(fail(contextError(ctx))); });
  auto addr = co_await resolveHostPort(t->ctx, nx_.lookupIPAddr, c->dest, dnsTimeout_, blocklist_);
  if (!addr) {
    connectResult(c, fail(addr.error()));
    co_return;
  }
  // Must be set before the first send, as handleDatagram drops answers to a transaction without an
  // address.
  t->dest = Addr{addr->ip, static_cast<uint16_t>(addr->port)};
  c->addr = *t->dest;
  asio::co_spawn(strand_, resend(t, packet), asio::detached);
  auto answer = co_await t->answer->wait();
  if (!answer) {
    connectResult(c, fail(answer.error()));
    co_return;
  }
  const std::string& d = *answer;
  // A connect answer is the action, the transaction id and then the connection id at offset 8, 16
  // bytes in all. Error answers were already turned into failures by handleDatagram.
  if (d.size() < 16) {
    connectResult(c, fail(Error("unexpected EOF")));
    co_return;
  }
  if (static_cast<int32_t>(get32(bytesOf(d))) != actionConnect) {
    connectResult(c, fail(Errc::InvalidConnectAction));
    co_return;
  }
  connectResult(c, static_cast<int64_t>(get64(bytesOf(d) + 8)));
}

void UdpTransport::failConnection(const std::shared_ptr<Connection>& c, const Error& e) {
  auto waiting = std::move(c->waiting);
  c->waiting.clear();
  for (auto& r : waiting) {
    r->waitingOn.reset();
    r->answer->set(fail(e));
  }
}

void UdpTransport::connectResult(std::shared_ptr<Connection> c, Result<int64_t> r) {
  // The waiting requests are left to doClose, which fails them itself.
  if (closing_) return;
  if (c->connectTxn) {
    if (auto it = txns_.find(c->connectTxn->id); it != txns_.end() && it->second == c->connectTxn) txns_.erase(it);
    c->connectTxn->cancel();
    c->connectTxn.reset();
  }
  bool current = false;
  // The address may have been dropped, or opened again by a newer connection, while this exchange
  // ran; only the entry still in the map may be changed.
  if (auto it = conns_.find(c->dest); it != conns_.end() && it->second == c) current = true;
  if (!r) {
    if (current) conns_.erase(c->dest);
    failConnection(c, r.error());
    return;
  }
  if (!current) {
    // Every waiting request went away meanwhile.
    return;
  }
  c->connected = true;
  c->connID = *r;
  // The connection id is used for a while, then a new connect exchange is made. The clock's
  // timer task only hands the expiry to the strand.
  std::weak_ptr<UdpTransport> weakSelf = shared_from_this();
  std::weak_ptr<Connection> weakConn = c;
  c->expiry = opt_.clock->afterFunc(opt_.connectionTTL, [weakSelf, weakConn] {
    auto self = weakSelf.lock();
    if (!self) return;
    // Only the map entry goes. Announces under way have their own packet and address and carry on,
    // while the next request reconnects.
    asio::post(self->strand_, [self, weakConn] {
      auto c = weakConn.lock();
      if (!c || self->closing_) return;
      if (auto it = self->conns_.find(c->dest); it != self->conns_.end() && it->second == c) self->conns_.erase(it);
    });
  });
  auto waiting = std::move(c->waiting);
  c->waiting.clear();
  for (auto& req : waiting) startAnnounce(c, req);
}

void UdpTransport::doClose() {
  // closing_ can't serve as this guard, since close sets it before doClose runs. A repeated close
  // still gets its done callback.
  if (closedOnStrand_) return;
  closedOnStrand_ = true;
  closing_ = true;
  for (auto& [dest, c] : conns_) {
    if (c->expiry) c->expiry->stop();
    // Requests with an announce under way are in no waiting list; closed_ below answers those.
    for (auto& r : c->waiting) r->answer->set(fail(Errc::TransportClosing));
    c->waiting.clear();
  }
  conns_.clear();
  for (auto& [id, t] : txns_) t->cancel();
  txns_.clear();
  cancelRoot_();
  if (sock_) sock_->close();
  closed_.fire();
  done_.fire();
}

void UdpTransport::close(std::function<void()> done) {
  // Set before posting, so doIt refuses new requests even while the strand is still busy with
  // earlier work.
  closing_.store(true);
  asio::post(strand_, [self = shared_from_this(), done = std::move(done)] {
    self->doClose();
    if (done) done();
  });
}

// Blocks the calling thread until the strand has run doClose, so the executor must still be
// running; on its only thread this would wait forever.
void UdpTransport::closeWait() {
  auto finished = std::make_shared<std::promise<void>>();
  auto f = finished->get_future();
  close([finished] { finished->set_value(); });
  f.wait();
}

// ---- the tracker ----

UDPTracker::UDPTracker(std::string rawURL, const kelvo::URL& u, std::shared_ptr<UdpTransport> t,
                       std::shared_ptr<LogHandler> logs)
    : rawURL_(std::move(rawURL)), dest_(u.host), urlData_(u.requestURI()),
      log_(makeLogger("tracker " + u.host, std::move(logs))),
      transport_(std::move(t)) {}

// The first 100 bytes are fixed fields and start out zero; the URL data follows. Offsets 0 and 12
// stay zero for the transport to fill.
std::vector<uint8_t> UDPTracker::announcePacket(const AnnounceRequest& req) const {
  std::vector<uint8_t> p(100);
  put32(p.data() + 8, actionAnnounce);
  std::copy(req.torrent.infoHash.begin(), req.torrent.infoHash.end(), p.begin() + 16);
  std::copy(req.torrent.peerID.begin(), req.torrent.peerID.end(), p.begin() + 36);
  put64(p.data() + 56, static_cast<uint64_t>(req.torrent.bytesDownloaded));
  put64(p.data() + 64, static_cast<uint64_t>(req.torrent.bytesLeft));
  put64(p.data() + 72, static_cast<uint64_t>(req.torrent.bytesUploaded));
  put32(p.data() + 80, static_cast<uint32_t>(req.event));
  // An IP address of zero tells the tracker to use the packet's sender address.
  put32(p.data() + 84, 0);
  // BEP 15's key field takes the last four bytes of the peer id.
  std::copy(req.torrent.peerID.begin() + 16, req.torrent.peerID.end(), p.begin() + 88);
  // A negative count keeps its bit pattern: -1, BEP 15's value for the tracker's default, goes out
  // as 0xFFFFFFFF.
  put32(p.data() + 92, static_cast<uint32_t>(static_cast<int32_t>(req.numWant)));
  put16(p.data() + 96, static_cast<uint16_t>(req.torrent.port));
  put16(p.data() + 98, 0);
  // URL data options (BEP 41): the request URI in pieces of at most 255 bytes.
  std::string_view uri = urlData_;
  // The length is a single byte, hence the 255 limit: a 300-byte URI becomes pieces of 255 and 45.
  // The body runs at least once, so an empty URI still gives one option of length 0.
  do {
    auto piece = uri.substr(0, 255);
    p.push_back(2);
    p.push_back(static_cast<uint8_t>(piece.size()));
    p.insert(p.end(), piece.begin(), piece.end());
    uri.remove_prefix(piece.size());
  } while (!uri.empty());
  return p;
}

Awaitable<Result<AnnounceResponse>> UDPTracker::announce(Context ctx, AnnounceRequest req) {
  auto packet = announcePacket(req);
  auto d = co_await transport_->doIt(ctx, dest_, std::move(packet));
  if (!d) co_return fail(d.error());
  // Five four-byte fields come before the peer list, so a shorter answer can't be read.
  if (d->size() < 20) co_return fail(Errc::TrackerDecode);
  auto b = bytesOf(*d);
  int32_t action = static_cast<int32_t>(get32(b));
  int32_t txn = static_cast<int32_t>(get32(b + 4));
  int32_t interval = static_cast<int32_t>(get32(b + 8));
  int32_t leechers = static_cast<int32_t>(get32(b + 12));
  int32_t seeders = static_cast<int32_t>(get32(b + 16));
  log_->debugf("annouceResponse: {{Action:{} TransactionID:{} Interval:{} Leechers:{} Seeders:{}}}", action, txn,
               interval, leechers, seeders);
  if (action != actionAnnounce) co_return fail(Errc::TrackerDecode);
  auto peers = decodePeersCompact(std::string_view(*d).substr(20));
  if (!peers) co_return fail(Errc::TrackerDecode);
  AnnounceResponse r;
  // The interval arrives as a signed number; a negative one becomes zero rather than a negative
  // duration.
  r.interval = std::chrono::seconds(interval < 0 ? 0 : interval);
  r.leechers = leechers;
  r.seeders = seeders;
  r.peers = std::move(*peers);
  std::string shown;
  for (auto& p : r.peers) shown += (shown.empty() ? "" : " ") + p.string();
  log_->debugf("Announce response: {{Interval:{} Leechers:{} Seeders:{} Peers:[{}]}}", interval, leechers, seeders,
               shown);
  co_return std::move(r);
}

}  // namespace kelvo::detail
