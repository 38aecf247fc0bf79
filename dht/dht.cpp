/*
 * Runs a DHT node around one coroutine, loop(), which works on strand_ and waits on channels for
 * packets, ticks and callers' requests. The routing table, peer store and token secrets in
 * LoopState are reached through that strand, so they need no lock; public calls pass their request
 * through a channel or post to the strand. A reader task on a strand of its own receives datagrams
 * into a small set of circulating buffers and hands them over. Replies are matched to pending
 * queries by transaction id and often cause further queries, which is how the table and the
 * searches grow. start() opens the socket before the loop runs, and stop() signals the tasks and
 * waits until their count is zero.
 */
#include "dht/dht.h"

#include <openssl/rand.h>

#include <future>
#include <set>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/digest.h"
#include "base/text.h"
#include "nettools/nettools.h"

namespace dht {

namespace asio = boost::asio;
using kelvo::Awaitable;
using kelvo::UDPAddr;

namespace {

// With two secrets kept, this period decides how long a token stays valid: one issued just before
// a rotation lasts about 5 minutes, one issued just after it about 10.
constexpr auto kRotatePeriod = std::chrono::minutes(5);
constexpr auto kRateTick = std::chrono::milliseconds(100);
constexpr auto kReadRetry = std::chrono::milliseconds(10);
constexpr auto kAnnounceRecency = std::chrono::seconds(15);
constexpr size_t kSecretLen = 5;

// Empty items are dropped and spaces are kept: "a:1,,b:2," gives "a:1" and "b:2". After a final
// comma start equals the size, so one last pass finds an empty item and ends the loop.
std::vector<std::string> splitRouters(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string::npos) comma = s.size();
    if (comma > start) out.push_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// Works over the shorter length, so a node whose id is still empty gives an empty distance. The
// result goes into log lines and decides nothing.
std::string xorDistance(const std::string& a, const std::string& b) {
  std::string d(std::min(a.size(), b.size()), '\0');
  for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<char>(a[i] ^ b[i]);
  return d;
}

// Errors after which the socket will not deliver again. readFromSocket ends on these and retries
// after other errors.
bool closedSocket(const kelvo::ErrorCode& ec) {
  return ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor ||
         ec == asio::error::not_connected || ec == asio::error::shut_down;
}

}  // namespace

std::shared_ptr<DebugLogger> nullLogger() { return std::make_shared<NullLogger>(); }

std::string hex(std::string_view bytes) {
  return brindel::base::hexLower(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

Config defaultConfig() {
  Config c;
  c.dhtRouters = "router.bittorrent.com:6881,dht.transmissionbt.com:6881,router.utorrent.com:6881";
  return c;
}

// The token is the hex SHA-1 of the asker's address followed by a secret, so nothing has to be
// stored per asker: checkToken computes it again and compares. An asker that comes back from
// another address gets no match.
std::string hostToken(const UDPAddr& addr, const std::string& secret) {
  auto sum = brindel::base::sha1(addr.string() + secret);
  return brindel::base::hexLower(sum.data(), sum.size());
}

std::string makeTokenSecret(DebugLogger& log) {
  std::string s(kSecretLen, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), static_cast<int>(s.size())) != 1) {
    log.errorf("DHT: failed to generate random newTokenSecret: {}", "the secure random source failed");
    return std::string(kSecretLen, '\0');
  }
  return s;
}

// The limits are clamped before the cast, since a negative int turned into size_t would become a
// huge limit. The store is given room for at least one info hash, while zero peers per hash is
// allowed.
LoopState::LoopState(const Config& cfg, std::shared_ptr<DebugLogger> log, Counters& counters)
    : routingTable(resolveLiteral, log, counters, cfg.clock),
      peerStore(static_cast<size_t>(std::max(cfg.maxInfoHashes, 1)), static_cast<size_t>(std::max(cfg.maxInfoHashPeers, 0))) {}

DHT::DHT(kelvo::Executor ex, Config cfg, std::shared_ptr<DebugLogger> log)
    : ex_(ex),
      strand_(asio::make_strand(ex)),
      cfg_(std::move(cfg)),
      log_(log ? std::move(log) : nullLogger()),
      counters_(std::make_shared<Counters>()),
      clientThrottle_(cfg_.clientPerMinuteLimit, cfg_.throttlerTrackedClients) {
  // Settings left empty by the caller get working defaults here; those supplied, such as a test
  // clock or a fake network, are kept.
  if (!cfg_.clock) cfg_.clock = [] { return Clock::now(); };
  if (!cfg_.listenPacket || !cfg_.resolveUDPAddr) {
    auto net = kelvo::defaultNet(ex_);
    if (!cfg_.listenPacket) cfg_.listenPacket = net.listenPacket;
    if (!cfg_.resolveUDPAddr) cfg_.resolveUDPAddr = net.resolveUDPAddr;
  }
  // Must come after the defaults are filled in: LoopState hands cfg_.clock to the routing table,
  // which would otherwise be given an empty function.
  state_ = std::make_unique<LoopState>(cfg_, log_, *counters_);
}

// Tasks and their completion handlers use this object through a plain pointer, so destruction has
// to wait for them.
DHT::~DHT() { stop(); }

// Prepares the node without opening the socket. The id must be settled before setNodeId, and both
// before start(), because queries and replies carry nodeId_.
kelvo::Result<std::unique_ptr<DHT>> makeNew(kelvo::Executor ex, Config cfg, std::shared_ptr<DebugLogger> log) {
  auto d = std::make_unique<DHT>(ex, std::move(cfg), std::move(log));
  auto& s = *d->state_;
  s.tokenSecrets = {makeTokenSecret(*d->log_), makeTokenSecret(*d->log_)};
  auto store = openStore(d->cfg_.port, d->cfg_.saveRoutingTable);
  if (!store) return kelvo::fail(store.error());
  s.store = std::move(*store);
  // A stored id of the wrong length, an empty one included, is replaced by a random one. It is
  // saved at once so that the store holds the id this node goes on to use.
  if (s.store.id.size() != kIdLen) {
    std::string id(kIdLen, '\0');
    if (RAND_bytes(reinterpret_cast<unsigned char*>(id.data()), static_cast<int>(id.size())) != 1) {
      return kelvo::fail(kelvo::Error("DHT: no random node id could be drawn"));
    }
    d->log_->debugf("Using a new random node ID: {} {}", hex(id), id.size());
    s.store.id = id;
    saveStore(s.store);
  }
  d->nodeId_ = s.store.id;
  s.routingTable.setNodeId(d->nodeId_);
  std::vector<std::string> remotes;
  for (const auto& [addr, id] : s.store.remotes) remotes.push_back(addr);
  // The loop that drains this channel does not run until start(), so the remembered addresses are
  // sent from a background task instead of being awaited here.
  d->spawn(d->strand_, d->feedStore(std::move(remotes)));
  return d;
}

// The task is counted before it is launched; counted later, stop() could see zero while a task was
// still queued. An exception ends that one task and is logged, and the count is lowered either
// way.
void DHT::spawn(kelvo::Executor ex, Awaitable<void> task) {
  {
    std::lock_guard lk(tasksMu_);
    ++tasks_;
  }
  asio::co_spawn(ex, std::move(task), [this](std::exception_ptr e) {
    if (e) {
      try {
        std::rethrow_exception(e);
      } catch (const std::exception& x) {
        log_->errorf("DHT task crashed: {}", x.what());
      } catch (...) {
        log_->errorf("DHT task crashed");
      }
    }
    taskDone();
  });
}

// Notifies while still holding the lock, so that stop() cannot wake, return and let the object be
// destroyed while notify_all is running.
void DHT::taskDone() {
  std::lock_guard lk(tasksMu_);
  if (--tasks_ == 0) tasksCv_.notify_all();
}

// Blocks until the last task has finished, so other threads must be running the executor, and a
// task of this node must not call it, as it would wait for itself. A second call returns at once,
// even if the first is still waiting.
void DHT::stop() {
  {
    std::lock_guard lk(tasksMu_);
    if (stopped_) return;
    stopped_ = true;
  }
  // Fired with the lock released, because tasks that end in response take the same lock in
  // taskDone().
  stop_.fire();
  std::unique_lock lk(tasksMu_);
  tasksCv_.wait(lk, [this] { return tasks_ == 0; });
}

// Waits for room in the channel before going on to the next address. A failed send means the node
// is stopping, and the rest is given up.
Awaitable<void> DHT::feedStore(std::vector<std::string> addrs) {
  for (auto& a : addrs) {
    bool sent = co_await remoteNodeAcquaintance_.send(std::move(a), &stop_);
    if (!sent) co_return;
  }
}

// Listening errors go back to the caller, and no loop is started then. conn_ has to be set before
// loop() is spawned, since the reader and the senders use it without a check.
kelvo::Result<void> DHT::start() {
  std::string addr = cfg_.address + ":" + std::to_string(cfg_.port);
  log_->debugf("DHT: Listening for peers on IP: {} port: {} Protocol={}\n", cfg_.address, cfg_.port, cfg_.udpProto);
  auto conn = cfg_.listenPacket(cfg_.udpProto, addr);
  if (!conn) {
    log_->debugf("DHT: Listen failed:{}\n", conn.error().message());
    return kelvo::fail(conn.error());
  }
  conn_ = *conn;
  // With a configured port of 0 the system picks one, so the real port is read back from the
  // socket. port(), the log and announcements without a port of their own use this value.
  cfg_.port = conn_->localAddr().port;
  started_ = true;
  spawn(strand_, loop());
  return {};
}

// Blocks the calling thread until the loop has ended, so the executor must be driven by other
// threads. The notification runs on the system executor and does not depend on ex_ having a free
// thread.
kelvo::Result<void> DHT::run() {
  log_->infof("dht.Run() is deprecated, use dht.Start() instead");
  if (auto ok = start(); !ok) return ok;
  std::promise<void> ended;
  auto f = ended.get_future();
  loopEnded_.subscribe(asio::system_executor(), [&ended] { ended.set_value(); });
  f.wait();
  return {};
}

// The loop offers cfg_.port in each round, so the call waits until the loop is past its bootstrap.
// It gives 0 if the node stops first.
Awaitable<int> DHT::port() {
  auto p = co_await portRequest_.recv(&stop_);
  co_return p.value_or(0);
}

Awaitable<void> DHT::addNode(std::string hostPort) { co_await remoteNodeAcquaintance_.send(std::move(hostPort), &stop_); }

bool DHT::tryAddNode(std::string hostPort) {
  if (stop_.fired()) return false;
  return remoteNodeAcquaintance_.trySend(std::move(hostPort));
}

Awaitable<void> DHT::peersRequest(InfoHash ih, bool announce) { co_await peersRequestPort(std::move(ih), announce, 0); }

// Port 0 stands for the DHT's own port, which handlePeersRequests fills in. The call returns once
// the request is queued; peers arrive later through peersRequestResults.
Awaitable<void> DHT::peersRequestPort(InfoHash ih, bool announce, int port) {
  log_->infof("DHT: torrent client asking more peers for {}.", hex(ih));
  IhReq req{std::move(ih), AnnounceOptions{announce, port}};
  co_await peersRequest_.send(std::move(req), &stop_);
}

Awaitable<void> DHT::removeInfoHash(InfoHash ih) {
  log_->infof("DHT: torrent client removes info hash {}.", hex(ih));
  co_await removeInfoHash_.send(std::move(ih), &stop_);
}

// Runs fn on the strand, in a gap where the loop is suspended, and blocks until it is done; that
// wait is why capturing locals by reference works. Calling it from the strand itself would
// deadlock.
void DHT::onLoop(std::function<void(LoopState&)> fn) {
  std::promise<void> done;
  auto f = done.get_future();
  asio::post(strand_, [&] {
    fn(*state_);
    done.set_value();
  });
  f.wait();
}

// Feeds one datagram straight to processPacket and waits for it, without the buffer pool, the rate
// budget or totalRecv. The per-client throttle still applies. Answers go out through conn_, so
// start() must have succeeded before.
void DHT::handlePacket(std::string bytes, UDPAddr from) {
  std::promise<void> done;
  auto f = done.get_future();
  asio::co_spawn(
      strand_, processPacketCopy(std::move(bytes), from),
      [&](std::exception_ptr e) {
        if (e) log_->errorf("DHT: a packet's handling failed");
        done.set_value();
      });
  f.wait();
}

// processPacket takes a view and a reference; this coroutine's frame owns the bytes and the
// address, so both outlive its suspensions.
Awaitable<void> DHT::processPacketCopy(std::string bytes, UDPAddr from) { co_await processPacket(bytes, from); }

// The newest secret stands first and signs new tokens, the previous one is kept for checking: {B,
// A} becomes {C, B}, and tokens made with A stop matching.
void DHT::rotateTokenSecrets(LoopState& s) { s.tokenSecrets = {makeTokenSecret(*log_), s.tokenSecrets.front()}; }

// Accepts a token made with either the current or the previous secret, so one handed out just
// before a rotation can still be used.
bool DHT::checkToken(LoopState& s, const UDPAddr& addr, const std::string& token) {
  bool match = false;
  for (const auto& secret : s.tokenSecrets) {
    if (hostToken(addr, secret) == token) match = true;
  }
  log_->debugf("checkToken for {}, {} matches? {}", addr.string(), brindel::base::quote(token), match);
  return match;
}

// The loop and its tasks.

Awaitable<bool> DHT::sleepOrStop(std::chrono::nanoseconds d) {
  // Gives true when the full time has passed and false when the node is stopping, so callers can
  // use the result as their loop condition.
  if (stop_.fired()) co_return false;
  auto ex = co_await asio::this_coro::executor;
  // Shared with the stop callback, which may still hold the timer after this coroutine has moved
  // on. Negative durations, which pingSlowly can produce, become zero.
  auto timer = std::make_shared<asio::steady_timer>(ex, std::max(d, std::chrono::nanoseconds(0)));
  uint64_t id = stop_.subscribe(ex, [timer] { timer->cancel(); });
  co_await timer->async_wait(kelvo::useAwaitable);
  stop_.unsubscribe(id);
  // The wait ends both on expiry and on cancellation, so the signal itself is asked which it was.
  co_return !stop_.fired();
}

Awaitable<void> DHT::ticker(kelvo::Chan<bool>& ch, std::chrono::nanoseconds every) {
  for (;;) {
    bool more = co_await sleepOrStop(every);
    if (!more) co_return;
    // Does not wait for the loop: a tick the channel cannot take is given up, so a slow round is
    // not followed by a backlog of old ticks.
    ch.trySend(true);
  }
}

Awaitable<void> DHT::readFromSocket() {
  for (;;) {
    // Buffers travel from the pool through packets_ to onPacket and back. While none is free the
    // reader waits here and reads nothing more from the socket, which bounds the memory a flood
    // can take.
    auto buf = co_await bufferPool_.recv(&stop_);
    if (!buf) co_return;
    auto got =
        co_await kelvo::asyncReceiveFrom(*conn_, std::span<uint8_t>((*buf)->data(), kMaxPacket), kelvo::useAwaitable);
    auto ec = std::get<0>(got);
    size_t n = std::get<1>(got);
    UDPAddr from = std::get<2>(got);
    if (ec) {
      log_->debugf("DHT: readResponse error:{}\n", ec.message());
      // The buffer goes back before the pause; otherwise each read error would shrink the pool
      // until the reader waited for a buffer that never came.
      bufferPool_.trySend(std::move(*buf));
      if (closedSocket(ec) || stop_.fired()) co_return;
      // A passing error is retried after 10 ms, so that one which keeps returning does not spin
      // the thread.
      bool more = co_await sleepOrStop(kReadRetry);
      if (!more) co_return;
      continue;
    }
    // A full buffer cannot tell an exact fit from a truncated datagram, so this is just logged and
    // the packet goes on to the decoder.
    if (n >= kMaxPacket) {
      log_->debugf("DHT: Warning. Received packet with len >= {}, some data may have been discarded.\n", kMaxPacket);
    }
    counters_->totalReadBytes += static_cast<int64_t>(n);
    // An empty datagram holds nothing to decode; its buffer is returned here because it will not
    // pass through onPacket.
    if (n == 0) {
      bufferPool_.trySend(std::move(*buf));
      if (stop_.fired()) co_return;
      continue;
    }
    // (a named packet: GCC 12 mishandles a temporary aggregate inside co_await)
    Packet packet{std::move(*buf), n, from};
    bool handed = co_await packets_.send(std::move(packet), &stop_);
    if (!handed) co_return;
  }
}

// Spreads the pings over the cleanup period, less one minute, so that they are done before the
// next cleanup: 15 minutes and 28 nodes give 840 s / 28 = 30 s between pings. A period under a
// minute gives a negative gap, which sleepOrStop treats as zero. The empty check also prevents a
// division by zero.
Awaitable<void> DHT::pingSlowly(std::vector<NodePtr> nodes, std::chrono::nanoseconds period) {
  if (nodes.empty()) co_return;
  auto gap = (period - std::chrono::seconds(60)) / static_cast<int64_t>(nodes.size());
  for (auto& n : nodes) {
    // Goes through the channel so that the loop does the sending and this task merely sets the
    // pace.
    bool handed = co_await pingRequest_.send(std::move(n), &stop_);
    if (!handed) co_return;
    bool more = co_await sleepOrStop(gap);
    if (!more) co_return;
  }
}

Awaitable<void> DHT::loop() {
  auto& s = *state_;
  // The pool must hold its three buffers before the reader starts, as the reader takes one for
  // each receive. Three is therefore the limit of packets being read, queued or handled at once.
  for (int i = 0; i < 3; ++i) bufferPool_.trySend(std::make_unique<std::array<uint8_t, kMaxPacket>>());
  // A strand of its own lets receiving go on while the loop's strand is busy.
  spawn(asio::make_strand(ex_), readFromSocket());
  // Awaited before the first round, so callers' requests and received packets wait until the
  // routers have been resolved.
  co_await bootstrap();
  if (cfg_.cleanupPeriod.count() > 0) spawn(strand_, ticker(cleanupTick_, cfg_.cleanupPeriod));
  spawn(strand_, ticker(rotateTick_, kRotatePeriod));
  if (cfg_.savePeriod.count() > 0) spawn(strand_, ticker(saveTick_, cfg_.savePeriod));
  if (cfg_.rateLimit >= 0) {
    spawn(strand_, ticker(rateTick_, kRateTick));
  } else {
    log_->infof("rate limiting disabled");
  }
  s.budget = cfg_.rateLimit;
  // The refill adds a tenth of the limit per 100 ms tick in integer arithmetic, so a limit from 1
  // to 9 would add 0 and the budget would run dry for good; such limits become 10. A limit of 25
  // adds 2 per tick, about 20 packets a second.
  s.rateLimit = cfg_.rateLimit > 0 && cfg_.rateLimit < 10 ? 10 : cfg_.rateLimit;
  log_->infof("DHT: Starting DHT node {} on port {}.", hex(nodeId_), cfg_.port);

  for (;;) {
    // Built anew in each round: the select writes into these variables, and the checks below skip
    // a case that fired without leaving a value.
    kelvo::Select sel;
    std::optional<int> portOut = cfg_.port;
    bool portSent = false;
    std::optional<bool> saveT, rotateT, cleanupT, rateT;
    std::optional<NodePtr> pingN;
    std::optional<Packet> packet;
    std::optional<IhReq> nodesR, peersR;
    std::optional<InfoHash> removed;
    std::optional<std::string> acquaintance;
    // A ready case wins in the order added: packets come last, so that a flood of them never
    // starves the tickers (the rate budget's refill among them), the callers or the pinger.
    size_t kPort = sel.send(portRequest_, &portOut, &portSent);
    size_t kSave = sel.recv(saveTick_, &saveT);
    size_t kRotate = sel.recv(rotateTick_, &rotateT);
    size_t kPing = sel.recv(pingRequest_, &pingN);
    size_t kCleanup = sel.recv(cleanupTick_, &cleanupT);
    size_t kRate = sel.recv(rateTick_, &rateT);
    size_t kNodes = sel.recv(nodesRequest_, &nodesR);
    size_t kRemove = sel.recv(removeInfoHash_, &removed);
    size_t kPeers = sel.recv(peersRequest_, &peersR);
    size_t kAcq = sel.recv(remoteNodeAcquaintance_, &acquaintance);
    size_t kPacket = sel.recv(packets_, &packet);
    size_t kStop = sel.signal(stop_);
    size_t i = co_await sel.wait();
    if (i == kStop) break;
    if (i == kPacket && packet) {
      co_await onPacket(std::move(*packet));
    } else if (i == kPort) {
      // the caller took the port
    } else if (i == kSave && saveT) {
      auto reachable = s.routingTable.reachableNodes();
      // With five or fewer reachable nodes the earlier saved list stays, so a spell without
      // network does not replace it with a nearly empty one.
      if (reachable.size() > 5) {
        s.store.remotes = std::move(reachable);
        saveStore(s.store);
      }
    } else if (i == kRotate && rotateT) {
      rotateTokenSecrets(s);
    } else if (i == kPing && pingN && *pingN) {
      pingNode(*pingN);
    } else if (i == kCleanup && cleanupT) {
      // The nodes due for a ping are handled by a separate task, because pinging them takes most
      // of a cleanup period and the loop must go on serving.
      auto due = s.routingTable.cleanup(cfg_.cleanupPeriod, s.peerStore);
      spawn(strand_, pingSlowly(std::move(due), cfg_.cleanupPeriod));
      if (needMoreNodes()) co_await bootstrap();
    } else if (i == kRate && rateT) {
      // The budget grows until it reaches the limit and may pass it slightly: with a limit of 25,
      // a budget of 24 becomes 26 and then stays until packets use it up.
      if (s.budget < s.rateLimit) s.budget += s.rateLimit / 10;
    } else if (i == kNodes && nodesR) {
      handleNodesRequests(std::move(*nodesR));
    } else if (i == kRemove && removed) {
      s.peerStore.removeLocalDownload(*removed);
    } else if (i == kPeers && peersR) {
      co_await handlePeersRequests(std::move(*peersR));
    } else if (i == kAcq && acquaintance) {
      co_await helloFromPeer(*acquaintance);
    }
    // Stop is the last case in the select, so a busy channel could win against it round after
    // round; this check ends the loop after the current case.
    if (stop_.fired()) break;
  }
  log_->infof("DHT exiting.");
  clientThrottle_.stop();
  // The pending receive does not watch stop_, so closing the socket is what ends it. Without this
  // the reader would stay counted and stop() would go on waiting.
  conn_->close();
  loopEnded_.fire();
}

// A limit of zero or less means no limit; otherwise a packet costs one unit of the budget, and
// with none left it is counted and dropped undecoded.
Awaitable<void> DHT::onPacket(Packet p) {
  auto& s = *state_;
  ++counters_->totalRecv;
  std::string_view data(reinterpret_cast<const char*>(p.buf->data()), p.n);
  if (s.rateLimit <= 0) {
    co_await processPacket(data, p.from);
  } else if (s.budget > 0) {
    --s.budget;
    co_await processPacket(data, p.from);
  } else {
    ++counters_->totalDroppedPackets;
  }
  // Returned last because data points into this buffer during the whole of processPacket. Dropped
  // packets come through here too, or the pool would run empty.
  bufferPool_.trySend(std::move(p.buf));
}

// Drains what is queued and asks once per target, in order of first arrival, since one reply can
// queue the same target many times. These are follow-ups, so routers asked lately are left out.
void DHT::handleNodesRequests(IhReq first) {
  std::vector<std::string> targets{first.ih};
  std::set<std::string> seen{first.ih};
  while (auto more = nodesRequest_.tryRecv()) {
    if (seen.insert(more->ih).second) targets.push_back(more->ih);
  }
  for (const auto& t : targets) findNode(t, true);
}

// Merges the queued requests: hashes keep the order of first arrival, and the last options for a
// hash win. For A, B, A there are two searches, A with the options of its second request, then B.
Awaitable<void> DHT::handlePeersRequests(IhReq first) {
  auto& s = *state_;
  std::vector<InfoHash> order{first.ih};
  std::map<InfoHash, AnnounceOptions> latest{{first.ih, first.options}};
  while (auto more = peersRequest_.tryRecv()) {
    if (!latest.contains(more->ih)) order.push_back(more->ih);
    latest[more->ih] = more->options;
  }
  for (const auto& ih : order) {
    const auto& o = latest[ih];
    // The port recorded here is what processGetPeerResults later announces to nodes that answer
    // the search.
    if (o.announce) s.peerStore.addLocalDownload(ih, o.port ? o.port : cfg_.port);
    getPeers(ih);
  }
  co_return;
}

// A literal address is settled without the resolver. A resolved name goes through resolveLiteral
// as well, so both ways give the same text form for the configured protocol, and the routing table
// can compare addresses as text. A failure is logged and gives no value.
Awaitable<std::optional<std::string>> DHT::resolveText(const std::string& hostPort) {
  if (auto a = resolveLiteral(cfg_.udpProto, hostPort)) co_return a->string();
  auto got = co_await kelvo::asyncCallback<kelvo::Result<UDPAddr>>(
      kelvo::useAwaitable, [&](auto cb) { cfg_.resolveUDPAddr(cfg_.udpProto, hostPort, std::move(cb)); });
  kelvo::Result<UDPAddr> r = std::move(std::get<0>(got));
  if (!r) {
    log_->debugf("DHT: cannot resolve {}: {}", hostPort, r.error().message());
    co_return std::nullopt;
  }
  auto lit = resolveLiteral(cfg_.udpProto, r->string());
  if (!lit) {
    log_->debugf("DHT: cannot resolve {}: {}", hostPort, lit.error().message());
    co_return std::nullopt;
  }
  co_return lit->string();
}

// Also runs again from the cleanup case while nodes are short, so the routers are resolved afresh
// and may have new addresses. A router that cannot be resolved is skipped.
Awaitable<void> DHT::bootstrap() {
  auto& s = *state_;
  s.routers.clear();
  for (const auto& item : splitRouters(cfg_.dhtRouters)) {
    auto text = co_await resolveText(item);
    if (!text) continue;
    s.routers.push_back(*text);
    ping(*text);
    // The router's id is unknown at this point, so the node is made with an empty one;
    // processReply fills it in from the first answer.
    if (auto n = s.routingTable.getOrCreateNode("", *text, cfg_.udpProto)) findNodeFrom(*n, nodeId_);
  }
  // Searching for our own id brings in nodes close to us, and the next call resumes the peer
  // searches that are still short.
  findNode(nodeId_);
  getMorePeers(nullptr);
}

// Routers are a fallback for when the filtered lookup finds no node. This is not treated as a
// follow-up, so a router asked lately may be asked again.
void DHT::getPeers(const InfoHash& ih) {
  auto& s = *state_;
  auto nodes = s.routingTable.lookupFiltered(ih);
  if (nodes.empty()) {
    for (const auto& n : routersToAsk(ih, false)) getPeersFrom(n, ih);
    return;
  }
  for (const auto& n : nodes) getPeersFrom(n, ih);
}

// followUp matters just for the router fallback: true leaves out routers recently asked about this
// target.
void DHT::findNode(const std::string& target, bool followUp) {
  auto& s = *state_;
  auto nodes = s.routingTable.lookupFiltered(target);
  if (nodes.empty()) {
    for (const auto& n : routersToAsk(target, followUp)) findNodeFrom(n, target);
    return;
  }
  for (const auto& n : nodes) findNodeFrom(n, target);
}

std::vector<NodePtr> DHT::routersToAsk(const std::string& target, bool followUp) {
  // On a follow-up (an answer while more nodes are wanted, a find_node answer's next round) a
  // router already asked about the target lately is left out, as any other node would be:
  // otherwise each of its answers asks it again at once, and a node that knows few others
  // floods its router past its per-address limit.
  auto& s = *state_;
  std::vector<NodePtr> out;
  for (const auto& r : s.routers) {
    auto n = s.routingTable.getOrCreateNode("", r, cfg_.udpProto);
    if (n && !(followUp && (*n)->wasContactedRecently(target, cfg_.clock()))) out.push_back(*n);
  }
  return out;
}

// Picks the local downloads with fewer live peers than the target; with a target of 5, one with 3
// qualifies and one with 5 does not. A given node is asked directly, while null means a normal
// search through the table. A negative target counts as 0 and selects nothing.
void DHT::getMorePeers(const NodePtr& node) {
  auto& s = *state_;
  std::vector<InfoHash> short_;
  for (const auto& [ih, port] : s.peerStore.localActiveDownloads) {
    if (s.peerStore.alive(ih) < static_cast<size_t>(std::max(cfg_.numTargetPeers, 0))) short_.push_back(ih);
  }
  for (const auto& ih : short_) {
    if (node) {
      getPeersFrom(node, ih);
    } else {
      getPeers(ih);
    }
  }
}

// A known address needs nothing more. For a new one the ping both creates the table entry and
// tests the node, and it is left out when the table has reached maxNodes.
Awaitable<void> DHT::helloFromPeer(const std::string& hostPort) {
  auto& s = *state_;
  auto text = co_await resolveText(hostPort);
  if (!text) co_return;
  auto f = s.routingTable.hostPortToNode(*text, cfg_.udpProto);
  if (!f) {
    log_->debugf("helloFromPeer error: {}", f.error().message());
    co_return;
  }
  if (f->known) co_return;
  if (s.routingTable.length() < static_cast<size_t>(std::max(cfg_.maxNodes, 0))) ping(f->address);
}

// Short means under 16 nodes or under half of maxNodes, whichever bound is higher: with maxNodes
// 500 that is below 250, with maxNodes 20 below 16.
bool DHT::needMoreNodes() const {
  size_t n = state_->routingTable.length();
  return n < 16 || n < static_cast<size_t>(std::max(cfg_.maxNodes, 0)) / 2;
}

// The loop awaits this, so a full results channel that nobody reads holds up the node until there
// is room or it is stopped.
Awaitable<void> DHT::deliver(PeersResult res) { co_await peersRequestResults.send(std::move(res), &stop_); }

// Sending.

void DHT::sendMsg(const UDPAddr& to, std::string bytes) {
  ++counters_->totalSent;
  // The send completes after this function returns, so the handler keeps the bytes alive. It holds
  // the counters and the log by shared pointer instead of this, because sends are not counted in
  // tasks_ and may finish after the node is gone.
  auto buf = std::make_shared<std::string>(std::move(bytes));
  conn_->asyncSendTo(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf->data()), buf->size()), to,
                     [buf, to, counters = counters_, log = log_](kelvo::ErrorCode ec, size_t n) {
                       if (ec) {
                         log->debugf("DHT: node write failed to {}, error={}", to.string(), ec.message());
                       } else {
                         counters->totalWrittenBytes += static_cast<int64_t>(n);
                       }
                     });
}

// The pending entry under t is what makes the later reply acceptable: processReply looks it up and
// takes ih from it to know which search was answered.
void DHT::sendQuery(const NodePtr& node, const std::string& q, kelvo::BencodeDict a, const std::string& ih) {
  std::string t = node->startQuery(q);
  node->pendingQueries[t].ih = ih;
  a["id"] = nodeId_;
  sendMsg(node->address, encodeQuery(QueryMessage{t, q, std::move(a)}));
}

void DHT::ping(const std::string& hostPort) {
  auto n = state_->routingTable.getOrCreateNode("", hostPort, cfg_.udpProto);
  if (!n) {
    log_->debugf("ping error for address {}: {}", hostPort, n.error().message());
    return;
  }
  pingNode(*n);
}

void DHT::pingNode(const NodePtr& node) {
  log_->debugf("DHT: ping => {{IP:{} Port:{}}}", node->address.ip.string(), node->address.port);
  sendQuery(node, "ping", {}, "");
  ++counters_->totalSentPing;
}

// Registers the target in the pending entry, so that processFindNodeResults can continue the same
// search. lastSearchTime marks the node as asked now.
void DHT::findNodeFrom(const NodePtr& node, const std::string& target) {
  if (!node) return;
  ++counters_->totalSentFindNode;
  kelvo::BencodeDict a;
  a["target"] = target;
  std::string t = node->startQuery("find_node");
  node->pendingQueries[t].ih = target;
  log_->debugf("findNodeFrom adding pendingQueries transId={} ih={}", t, hex(target));
  a["id"] = nodeId_;
  sendMsg(node->address, encodeQuery(QueryMessage{t, "find_node", std::move(a)}));
  node->lastSearchTime = cfg_.clock();
  log_->debugf("DHT sending find_node. nodeID: {}@{}, target ID: {} , distance: {}", hex(node->id),
               node->address.string(), hex(target), hex(xorDistance(node->id, target)));
}

void DHT::getPeersFrom(const NodePtr& node, const InfoHash& ih) {
  if (!node) return;
  ++counters_->totalSentGetPeers;
  kelvo::BencodeDict a;
  a["info_hash"] = ih;
  sendQuery(node, "get_peers", std::move(a), ih);
  node->lastSearchTime = cfg_.clock();
  log_->debugf("DHT sending get_peers. nodeID: {}@{}, InfoHash: {} , distance: {}", hex(node->id),
               node->address.string(), hex(ih), hex(xorDistance(node->id, ih)));
}

// The token must be the one this node gave in its get_peers reply. No info hash is kept with the
// query, because processReply needs none for an announce_peer answer.
void DHT::announcePeer(const UDPAddr& addr, const InfoHash& ih, int port, const std::string& token) {
  auto n = state_->routingTable.getOrCreateNode("", addr.string(), cfg_.udpProto);
  if (!n) {
    log_->debugf("announcePeer error: {}", n.error().message());
    return;
  }
  log_->debugf("DHT: announce_peer => address: {}, ih: {}, token: {}", addr.string(), hex(ih), hex(token));
  kelvo::BencodeDict a;
  a["info_hash"] = ih;
  a["port"] = int64_t(port);
  a["token"] = token;
  sendQuery(*n, "announce_peer", std::move(a), "");
}

// Handling packets.

Awaitable<void> DHT::processPacket(std::string_view data, const UDPAddr& from) {
  log_->debugf("DHT processing packet from {}", from.string());
  // Checked before any decoding, so a blocked sender costs little. The key is the IP without the
  // port, so senders behind one address share a limit.
  if (!clientThrottle_.checkBlock(from.ip.string())) {
    ++counters_->totalPacketsFromBlockedHosts;
    log_->debugf("Node exceeded rate limiter. Dropping packet.");
    co_return;
  }
  // A bencoded dictionary starts with 'd', so anything else is turned away before the decoder; the
  // log gets the first 16 bytes at most.
  if (data.empty() || data[0] != 'd') {
    log_->debugf("Malformed DHT packet. {}", hex(data.substr(0, 16)));
    co_return;
  }
  // Starts out as a failure, so that an exception from the decoder leaves an error for the check
  // below.
  kelvo::Result<ResponseType> r = kelvo::fail(kelvo::Error("bencode: decoder fault"));
  try {
    r = decodeResponse(data);
  } catch (const std::exception&) {
    // a fault of the decoder costs the datagram, never the node
  }
  if (!r) {
    log_->debugf("DHT: readResponse Error: {}, {}", r.error().message(), brindel::base::quote(data));
    co_return;
  }
  if (r->y == "r") {
    co_await processReply(*r, from);
  } else if (r->y == "q") {
    co_await processQuery(*r, from);
  } else {
    log_->debugf("DHT: Bogus DHT query from {}.", from.string());
  }
}

// Takes a reply through its checks in order: the id's length, our own id, a known address, then a
// pending transaction. The node's state, the table upkeep and the handlers by type come after the
// last of them.
Awaitable<void> DHT::processReply(const ResponseType& r, const UDPAddr& from) {
  auto& s = *state_;
  if (r.r.id.size() != kIdLen) {
    log_->debugf("DHT received packet with bogus node id {}", hex(r.r.id));
    co_return;
  }
  if (r.r.id == nodeId_) {
    log_->debugf("DHT received reply from self, id {}", hex(r.r.id));
    co_return;
  }
  auto f = s.routingTable.hostPortToNode(from.string(), cfg_.udpProto);
  if (!f) {
    log_->debugf("DHT readResponse error processing response: {}", f.error().message());
    co_return;
  }
  // The reply itself is not used. If the table has room the sender is pinged, which gives it an
  // entry, so its answer to that ping can be accepted.
  if (!f->known) {
    log_->debugf("DHT: Received reply from a host we don't know: {}", from.string());
    if (s.routingTable.length() < static_cast<size_t>(std::max(cfg_.maxNodes, 0))) ping(f->address);
    co_return;
  }
  NodePtr node = f->node;
  // A node first met by address alone, such as a router, learns its id here, and update() then
  // lets the table take account of it. A node that already has an id keeps it, and a different one
  // is just logged.
  if (node->id.empty()) {
    node->id = r.r.id;
    if (auto ok = s.routingTable.update(node, cfg_.udpProto); !ok) {
      log_->debugf("DHT: update of a node failed: {}", ok.error().message());
    }
  } else if (node->id != r.r.id) {
    log_->debugf("DHT: Node changed IDs {} => {}", hex(node->id), hex(r.r.id));
  }
  auto q = node->pendingQueries.find(r.t);
  if (q == node->pendingQueries.end()) {
    log_->debugf("DHT: Unknown query id: {}", r.t);
    co_return;
  }
  // Copied before the erase, which would destroy the entry. Once it is gone, a second reply with
  // the same transaction id counts as unknown.
  QueryType query = q->second;
  node->pendingQueries.erase(q);
  log_->debugf("DHT: Received reply to {}", query.type);
  if (!node->reachable) {
    node->reachable = true;
    ++counters_->totalNodesReached;
  }
  node->lastResponseTime = cfg_.clock();
  node->pastQueries[r.t] = query;
  s.routingTable.neighborhoodUpkeep(node, cfg_.udpProto, s.peerStore);
  // While nodes are short, each accepted reply sets off another search for our own id. Passing
  // true keeps a router from being asked again by its own answer.
  if (needMoreNodes()) {
    log_->debugf("DHT: need more nodes");
    findNode(nodeId_, true);
  }
  if (query.type == "ping") {
    ++counters_->totalRecvPingReply;
  } else if (query.type == "find_node") {
    log_->debugf("DHT: got find_node response");
    processFindNodeResults(node, r, query.ih);
  } else if (query.type == "get_peers") {
    log_->debugf("DHT: got get_peers response");
    co_await processGetPeerResults(node, r, query.ih);
  } else if (query.type != "announce_peer") {
    log_->debugf("DHT: Unknown query type: {} from {}", query.type, from.string());
  }
}

// Uses a reply in three ways: it announces us to the node if we have a port for this hash, stores
// and delivers the peers it lists, and adds the nodes it names to the table.
Awaitable<void> DHT::processGetPeerResults(const NodePtr& node, const ResponseType& r, const InfoHash& ih) {
  auto& s = *state_;
  ++counters_->totalRecvGetPeersReply;
  if (int port = s.peerStore.localPort(ih); port != 0) announcePeer(node->address, ih, port, r.r.token);
  std::vector<std::string> values;
  for (const auto& v : r.r.values) {
    // Only compact peers travel on: 6 bytes, 18 for IPv6.
    if (v.size() != 6 && v.size() != 18) continue;
    s.peerStore.addContact(ih, v);
    values.push_back(v);
  }
  if (!values.empty()) {
    counters_->totalPeers += static_cast<int64_t>(values.size());
    log_->debugf("DHT: processGetPeerResults, totalPeers: {}", counters_->totalPeers.load());
    PeersResult res;
    res[ih] = std::move(values);
    co_await deliver(std::move(res));
  }
  // The node list is chosen by protocol; any setting other than "udp4" or "udp6" gives an empty
  // list and ends the work here.
  const std::string& list = cfg_.udpProto == "udp4" ? r.r.nodes : cfg_.udpProto == "udp6" ? r.r.nodes6 : std::string();
  log_->debugf("DHT: handling get_peers results len(nodelist)={}", list.size());
  if (list.empty()) co_return;
  for (const auto& [id, addr] : parseNodesString(list, cfg_.udpProto, *log_)) {
    if (id == nodeId_) {
      log_->debugf("DHT got reference of self for get_peers, id {}", hex(id));
      continue;
    }
    auto a = resolveLiteral(cfg_.udpProto, addr);
    if (!a) {
      log_->debugf("DHT error parsing get peers node: {}", a.error().message());
      continue;
    }
    std::string text = a->string();
    // The answering node named itself, which would add nothing, so it is counted and skipped.
    if (text == node->address.string()) {
      ++counters_->totalSelfPromotions;
      continue;
    }
    auto f = s.routingTable.hostPortToNode(text, cfg_.udpProto);
    if (f && f->known) {
      log_->debugf("DHT: processGetPeerResults DUPE node reference: {}@{} from {}@{}. Distance: {}.", hex(id), text,
                   hex(node->id), node->address.string(), hex(xorDistance(id, nodeId_)));
      ++counters_->totalGetPeersDupes;
      continue;
    }
    log_->debugf("DHT: Got new node reference: {}@{} from {}@{}. Distance: {}.", hex(id), text, hex(node->id),
                 node->address.string(), hex(xorDistance(id, nodeId_)));
    auto n = s.routingTable.getOrCreateNode(id, text, cfg_.udpProto);
    if (n && s.peerStore.alive(ih) < static_cast<size_t>(std::max(cfg_.numTargetPeers, 0))) {
      // Sent without waiting, because the loop running this code is also the one that drains the
      // channel and would block on itself. The queue also lets several new nodes from one reply
      // lead to one merged search.
      peersRequest_.trySend(IhReq{ih, AnnounceOptions{}});
    }
  }
}

// Adds the nodes not yet known by address. Our own id, the answering node itself, known addresses
// and unreadable ones are skipped, so repeated replies with the same list start no new queries.
void DHT::processFindNodeResults(const NodePtr& node, const ResponseType& r, const std::string& target) {
  auto& s = *state_;
  ++counters_->totalRecvFindNodeReply;
  const std::string& list = cfg_.udpProto == "udp4" ? r.r.nodes : cfg_.udpProto == "udp6" ? r.r.nodes6 : std::string();
  log_->debugf("processFindNodeResults find_node = {} len(nodelist)={}", hex(target), list.size());
  if (list.empty()) return;
  for (const auto& [id, addr] : parseNodesString(list, cfg_.udpProto, *log_)) {
    auto a = resolveLiteral(cfg_.udpProto, addr);
    if (!a) {
      log_->debugf("DHT error parsing node from find_find response: {}", a.error().message());
      continue;
    }
    if (id == nodeId_) {
      log_->debugf("DHT got reference of self for find_node, id {}", hex(id));
      continue;
    }
    std::string text = a->string();
    if (text == node->address.string()) {
      ++counters_->totalSelfPromotions;
      continue;
    }
    auto f = s.routingTable.hostPortToNode(text, cfg_.udpProto);
    if (f && f->known) {
      log_->debugf("DHT: processFindNodeResults DUPE node reference, query {}: {}@{} from {}@{}. Distance: {}.",
                   hex(target), hex(id), text, hex(node->id), node->address.string(), hex(xorDistance(id, nodeId_)));
      ++counters_->totalFindNodeDupes;
      continue;
    }
    log_->debugf("DHT: Got new node reference, query {}: {}@{} from {}@{}. Distance: {}.", hex(target), hex(id), text,
                 hex(node->id), node->address.string(), hex(xorDistance(id, nodeId_)));
    auto n = s.routingTable.getOrCreateNode(id, text, cfg_.udpProto);
    if (!n) {
      log_->debugf("processFindNodeResults calling getOrCreateNode: {}. Id={}, Address={}", n.error().message(), hex(id),
                   brindel::base::quote(text));
      continue;
    }
    // Queued without waiting, since this same loop drains the channel; handleNodesRequests merges
    // the repeats and continues with the same target.
    if (needMoreNodes()) nodesRequest_.trySend(IhReq{target, AnnounceOptions{}});
    // A newly learned node is asked at once about the downloads that are still short of peers.
    getMorePeers(*n);
  }
}

Awaitable<void> DHT::processQuery(const ResponseType& r, const UDPAddr& from) {
  auto& s = *state_;
  if (r.a.id == nodeId_) {
    log_->debugf("DHT received packet from self, id {}", hex(r.a.id));
    co_return;
  }
  auto f = s.routingTable.hostPortToNode(from.string(), cfg_.udpProto);
  if (!f) {
    log_->debugf("Error readResponse error processing query: {}", f.error().message());
    co_return;
  }
  // An unknown asker is pinged if there is room and gets its answer regardless. It becomes known
  // through that ping, which announce_peer requires of a sender.
  if (!f->known && s.routingTable.length() < static_cast<size_t>(std::max(cfg_.maxNodes, 0))) ping(f->address);
  log_->debugf("DHT processing {} request", r.q);
  if (r.q == "ping") {
    replyPing(r, from);
  } else if (r.q == "find_node") {
    replyFindNode(r, from);
  } else if (r.q == "get_peers") {
    replyGetPeers(r, from);
  } else if (r.q == "announce_peer") {
    // (a named pointer: GCC 12 destroys a temporary of a co_await expression twice)
    NodePtr sender = f->known ? f->node : nullptr;
    co_await replyAnnouncePeer(r, from, sender);
  } else {
    log_->debugf("DHT: non-implemented handler for type {}", r.q);
  }
}

// Sends back the asker's transaction id r.t, by which it matches the reply to its query.
void DHT::replyPing(const ResponseType& r, const UDPAddr& from) {
  log_->debugf("DHT: reply ping => {}", from.string());
  kelvo::BencodeDict d;
  d["id"] = nodeId_;
  sendMsg(from, encodeReply(ReplyMessage{r.t, std::move(d)}));
}

void DHT::replyFindNode(const ResponseType& r, const UDPAddr& from) {
  auto& s = *state_;
  ++counters_->totalRecvFindNode;
  log_->debugf("DHT find_node. Host: {} , nodeId: {} , target ID: {} , distance to me: {}", from.string(), hex(r.a.id),
               hex(r.a.target), hex(xorDistance(r.a.target, nodeId_)));
  auto nodes = s.routingTable.lookupFiltered(r.a.target);
  // When the filtered lookup gives too few, the unfiltered one supplies further candidates after
  // them; the loop below stops at kNodes.
  if (nodes.size() < kNodes) {
    for (auto& n : s.routingTable.lookup(r.a.target)) nodes.push_back(std::move(n));
  }
  std::string list;
  size_t given = 0;
  for (const auto& n : nodes) {
    if (given == kNodes) break;
    // Entries are joined without separators, 20 id bytes and 6 address bytes for IPv4, so a node
    // lacking either part would shift those after it and has to be left out.
    if (n->id.size() != kIdLen || n->addressBinaryFormat.empty()) continue;
    list += n->id + n->addressBinaryFormat;
    ++given;
  }
  log_->debugf("replyFindNode: Nodes only. Giving {}", given);
  kelvo::BencodeDict d;
  d["id"] = nodeId_;
  d["nodes"] = std::move(list);
  sendMsg(from, encodeReply(ReplyMessage{r.t, std::move(d)}));
}

void DHT::replyGetPeers(const ResponseType& r, const UDPAddr& from) {
  auto& s = *state_;
  ++counters_->totalRecvGetPeers;
  const auto& ih = r.a.infoHash;
  log_->debugf("DHT get_peers. Host: {} , nodeID: {} , InfoHash: {} , distance to me: {}", from.string(), hex(r.a.id),
               hex(ih), hex(xorDistance(ih, nodeId_)));
  if (logger) logger->getPeers(from, r.a.id, ih);
  kelvo::BencodeDict d;
  d["id"] = nodeId_;
  // Signed with the newest secret, so the token survives the next rotation and fails after the one
  // that follows.
  d["token"] = hostToken(from, s.tokenSecrets.front());
  auto peers = s.peerStore.peerContacts(ih);
  // Known peers are sent as "values"; without them the asker gets nodes close to the hash and can
  // continue its search there.
  if (!peers.empty()) {
    log_->debugf("replyGetPeers: Giving peers! {} was requested, and we knew {} peers!", hex(ih), peers.size());
    kelvo::BencodeList values;
    for (auto& p : peers) values.emplace_back(std::move(p));
    d["values"] = std::move(values);
  } else {
    std::string list;
    size_t given = 0;
    for (const auto& n : s.routingTable.lookup(ih)) {
      if (n->addressBinaryFormat.empty() || n->id.size() != kIdLen) {
        log_->debugf("killing node with bogus address {}", n->address.string());
        s.routingTable.kill(n, s.peerStore);
        continue;
      }
      list += n->id + n->addressBinaryFormat;
      ++given;
    }
    log_->debugf("replyGetPeers: Nodes only. Giving {}", given);
    d["nodes"] = std::move(list);
  }
  sendMsg(from, encodeReply(ReplyMessage{r.t, std::move(d)}));
}

// The query is answered whether or not the announcement is stored, so a refused sender is not
// told. The reply also goes out before deliver(), which may have to wait.
Awaitable<void> DHT::replyAnnouncePeer(const ResponseType& r, const UDPAddr& from, const NodePtr& sender) {
  auto& s = *state_;
  const auto& ih = r.a.infoHash;
  log_->debugf("DHT: announce_peer. Host {}, nodeID: {}, infoHash: {}, peerPort {}, distance to me {}", from.string(),
               hex(r.a.id), hex(ih), r.a.port, hex(xorDistance(ih, nodeId_)));
  std::optional<std::string> contact;
  // Stored only for a known sender with a valid token, a 20-byte info hash and a real port.
  if (sender && ih.size() == kIdLen && r.a.port > 0 && r.a.port <= 65535 && checkToken(s, from, r.a.token)) {
    contact = nettools::dottedPortToBinary(UDPAddr{from.ip, static_cast<uint16_t>(r.a.port)}.string());
    if (contact->empty()) contact.reset();
  }
  kelvo::BencodeDict d;
  d["id"] = nodeId_;
  sendMsg(from, encodeReply(ReplyMessage{r.t, std::move(d)}));
  if (!contact) co_return;
  s.peerStore.addContact(ih, *contact);
  // The announcement counts as a sign of life, but dated 15 seconds back, so it does not pass for
  // a reply received just now.
  sender->lastResponseTime = cfg_.clock() - kAnnounceRecency;
  // Port 0 means there is no local download for this hash, so the peer is kept for other askers
  // and not delivered here.
  if (s.peerStore.localPort(ih) == 0) co_return;
  // (built outside the co_await: GCC 12 cannot copy an initializer list into a coroutine frame)
  PeersResult res;
  res[ih].push_back(*contact);
  co_await deliver(std::move(res));
}

}  // namespace dht
