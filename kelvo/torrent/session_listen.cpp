// The shared port: one listener for every torrent of the session. The accept loop refuses
// what the session's limits and blocklist refuse, a handshake task per connection finds
// the torrent the peer asks for among the accepting ones, and the torrent's loop decides
// whether it keeps the connection (handleAccepted).
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/strand.hpp>

#include "kelvo/torrent/session.h"
#include "kelvo/torrent/torrent.h"

namespace kelvo {

namespace {

constexpr Duration kMinAcceptDelay = std::chrono::milliseconds(50);
constexpr Duration kMaxAcceptDelay = std::chrono::seconds(1);

}  // namespace

void Session::listen() {
  std::string ip;
  if (auto a = IP::parse(config_.host)) ip = a->string();
  auto l = config_.net.listenTCP(ip, config_.portBegin);
  if (!l) {
    log_->warningf("cannot listen port {}: {}", config_.portBegin, l.error().message());
    return;
  }
  listener_ = std::move(*l);
  log_->info("Listening peers on tcp://", listener_->addr().string());
  asio::co_spawn(asio::make_strand(io_), accept(listener_), asio::detached);
}

Awaitable<bool> Session::acceptBackOff(Duration d) {
  auto waited = std::make_shared<Signal>();
  auto timer = clock().afterFunc(d, [waited] { waited->fire(); });
  Select sel;
  sel.signal(*waited);
  sel.signal(closing_);
  const size_t got = co_await sel.wait();
  timer->stop();
  co_return got == 0 && !closing_.fired();
}

Awaitable<void> Session::accept(ListenerPtr l) {
  Duration delay{0};
  for (;;) {
    auto [ec, conn] = co_await asyncCallback<ErrorCode, StreamPtr>(
        useAwaitable, [&](auto cb) { l->asyncAccept(std::move(cb)); });
    if (ec) {
      if (listenerClosing_.load() || ec == asio::error::operation_aborted) break;
      // One warning per run of failures; the waits double from 50 ms up to 1 s.
      if (delay == Duration{0}) log_->warningf("cannot accept peers: {}", ioErrorText(ec));
      delay = std::min(std::max(delay * 2, kMinAcceptDelay), kMaxAcceptDelay);
      if (!co_await acceptBackOff(delay)) break;
      continue;
    }
    delay = Duration{0};
    const IP ip = conn->remoteAddr().ip;
    const bool refused = ip.empty() || (config_.maxPeers > 0 && conns_.load() >= config_.maxPeers) ||
                         (config_.blocklistEnabledForIncomingConnections && blocklist_.blocked(ip.bytes()));
    if (refused) {
      conn->close();
      continue;
    }
    {
      std::lock_guard lk(mHandshakes_);
      if (listenerClosing_.load()) {
        conn->close();
        break;
      }
      handshaking_.insert(conn);
      ++handshakeTasks_;
    }
    conns_.fetch_add(1);
    asio::co_spawn(asio::make_strand(io_), handshake(conn), asio::detached);
  }
  listenDone_.fire();
}

Awaitable<void> Session::handshake(StreamPtr s) {
  // Whatever happens: the connection leaves the session's count and the task's end is told.
  struct Ended {
    Session& s;
    ~Ended() {
      s.conns_.fetch_sub(1);
      std::lock_guard lk(s.mHandshakes_);
      --s.handshakeTasks_;
      s.handshakesEnded_.notify_all();
    }
  } ended{*this};
  const Executor own = co_await asio::this_coro::executor;
  auto conn = withDeadlines(s, own);
  TorrentRecordPtr found;
  auto lookup = [this, &found](const detail::InfoHash& ih) -> std::optional<detail::PeerID> {
    found = acceptingTorrent(ih);
    if (!found) return std::nullopt;
    return found->identity.peerID;
  };
  auto r = co_await detail::acceptHandshake(
      conn, config_.peerHandshakeTimeout, [this](const detail::SKeyHash& h) { return sKey(h); },
      config_.forceIncomingEncryption, lookup, extensions_, logHandler_);
  {
    // From here on the connection is the torrent's (or closed): closeListener leaves it.
    std::lock_guard lk(mHandshakes_);
    handshaking_.erase(s);
  }
  if (!r || !found) {
    conn->close();
    co_return;
  }
  auto h = std::make_shared<detail::IncomingHandshaker>(r->conn, logHandler_);
  h->peerID = r->peerID;
  h->extensions = r->extensions;
  h->cipher = r->cipher;
  if (!co_await found->sharedPortAccepted_.send(h, &found->closing_)) r->conn->close();
}

std::optional<detail::InfoHash> Session::sKey(const detail::SKeyHash& sKeyHash) {
  std::shared_lock lk(mTorrents_);
  for (const auto& [id, t] : torrents_) {
    if (t->identity.sKeyHash == sKeyHash) return t->identity.infoHash.bytes;
  }
  return std::nullopt;
}

TorrentRecordPtr Session::acceptingTorrent(const detail::InfoHash& infoHash) {
  std::shared_lock lk(mTorrents_);
  auto it = torrentsByInfoHash_.find(InfoHash{infoHash});
  if (it == torrentsByInfoHash_.end()) return nullptr;
  for (const auto& t : it->second) {
    if (t->accepting.load()) return t;
  }
  return nullptr;
}

void Session::closeListener() {
  if (!listener_) return;
  listenerClosing_.store(true);
  listener_->close();
  std::unique_lock lk(mHandshakes_);
  // The connections still in their handshake are closed, so every task ends at once.
  for (const auto& c : handshaking_) c->close();
  handshakesEnded_.wait_for(lk, std::chrono::seconds(10), [this] { return handshakeTasks_ == 0; });
  lk.unlock();
  auto ended = std::make_shared<std::promise<void>>();
  auto f = ended->get_future();
  listenDone_.subscribe(asio::system_executor(), [ended] { ended->set_value(); });
  f.wait_for(std::chrono::seconds(10));
}

// ---- the torrent's side ----

Awaitable<void> TorrentRecord::handleAccepted(std::shared_ptr<detail::IncomingHandshaker> h) {
  const std::string ip = h->conn->remoteAddr().ip.string();
  const size_t incoming = peers.incomingHandshakers.size() + peers.incoming.size();
  if (!accepting.load() || peers.connectedIPs.contains(ip) || peers.bannedIPs.contains(ip) ||
      incoming >= size_t(std::max(0, session.config().maxPeerAccept))) {
    h->conn->close();
    co_return;
  }
  peers.connectedIPs.insert(ip);
  co_await startPeer(h->conn, detail::AddrSource::kIncoming, peers.incoming, h->peerID, h->extensions, h->cipher);
}

}  // namespace kelvo
