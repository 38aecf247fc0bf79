// The commands other tasks send a torrent's loop. A send waits until the loop takes the item
// or the torrent closes; a closed torrent drops it at once.
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_future.hpp>

#include "kelvo/torrent/session.h"
#include "kelvo/torrent/errors.h"
#include "kelvo/torrent/torrent.h"

namespace kelvo {

namespace {

template <class T>
Awaitable<void> sendTo(Chan<T>& c, T v, Signal& closing) {
  if (closing.fired()) co_return;
  co_await c.send(std::move(v), &closing);
}

// Offers a request holding a fresh reply queue, then waits for the answer; none when the
// torrent closes first.
template <class R>
Awaitable<std::optional<R>> ask(Chan<std::shared_ptr<Chan<R>>>& c, Signal& closing) {
  if (closing.fired()) co_return std::nullopt;
  auto reply = std::make_shared<Chan<R>>(1);
  if (!co_await c.send(reply, &closing)) co_return std::nullopt;
  co_return co_await reply->recv(&closing);
}

}  // namespace

Awaitable<void> TorrentRecord::sendStart() { return sendTo(startCommands_, Empty{}, closing_); }
Awaitable<void> TorrentRecord::sendStop() { return sendTo(stopCommands_, Empty{}, closing_); }
Awaitable<void> TorrentRecord::sendAnnounce() { return sendTo(announceCommands_, Empty{}, closing_); }
Awaitable<void> TorrentRecord::sendVerify() { return sendTo(verifyCommands_, Empty{}, closing_); }
Awaitable<void> TorrentRecord::sendAddPeers(std::vector<TCPAddr> addrs) {
  return sendTo(addrsByHand_, std::move(addrs), closing_);
}
Awaitable<void> TorrentRecord::sendAddTrackers(std::vector<detail::TrackerPtr> trackers) {
  return sendTo(addedTrackers_, std::move(trackers), closing_);
}

Awaitable<Error> TorrentRecord::askSetWanted(std::optional<std::vector<std::string>> paths) {
  auto closedError = [this] {
    Error e = hungError();
    return e ? e : Error(Errc::SessionClosed);
  };
  if (closing_.fired()) co_return closedError();
  WantedRequest req{std::move(paths), std::make_shared<Chan<Error>>(1)};
  auto reply = req.reply;
  if (!co_await wantedRequests_.send(std::move(req), &closing_)) co_return closedError();
  auto answer = co_await reply->recv(&closing_);
  if (!answer) co_return closedError();
  co_return *answer;
}

Awaitable<TorrentStats> TorrentRecord::askStats() { co_return (co_await askReading(false)).stats; }

Awaitable<TorrentReading> TorrentRecord::askReading(bool trackers) {
  TorrentReading closed;
  closed.stats.error = hungError();
  if (closing_.fired()) co_return closed;
  StatsRequest req{trackers, std::make_shared<Chan<TorrentReading>>(1)};
  auto reply = req.reply;
  if (!co_await statsRequests_.send(std::move(req), &closing_)) co_return closed;
  auto answer = co_await reply->recv(&closing_);
  if (!answer) co_return closed;
  co_return std::move(*answer);
}

void TorrentRecord::readReading(bool trackers, std::move_only_function<void(TorrentReading)> done) {
  auto closedReading = [](const TorrentRecord& t) {
    TorrentReading r;
    r.stats.error = t.hungError();
    return r;
  };
  if (closing_.fired()) return done(closedReading(*this));
  // Answered once: on the strand, or by the close signal when that comes first (a loop that
  // hangs holds its strand, and its question must not wait for it).
  struct Ask {
    std::atomic<bool> taken{false};
    std::move_only_function<void(TorrentReading)> done;
    uint64_t closed = 0;
  };
  auto a = std::make_shared<Ask>();
  a->done = std::move(done);
  auto self = shared_from_this();
  a->closed = closing_.subscribe(session.executor(), [self, a, closedReading] {
    if (!a->taken.exchange(true)) a->done(closedReading(*self));
  });
  asio::post(strand_, [self, a, trackers, closedReading]() mutable {
    if (a->taken.exchange(true)) return;
    self->closing_.unsubscribe(a->closed);
    // Parked with no event claimed yet: a command handed over just before this question (its
    // sender already back) may have claimed the wait while the loop's resume is queued behind
    // this, and then the loop answers after that command's action.
    if (self->parked_ && self->parked_->open() && !self->closing_.fired())
      return self->readParked(trackers, std::move(a->done));
    auto ask = [](TorrentRecordPtr t, bool withTrackers) -> Awaitable<TorrentReading> {
      co_return co_await t->askReading(withTrackers);
    };
    asio::co_spawn(self->strand_, ask(self, trackers),
                   [self, a, closedReading](std::exception_ptr e, TorrentReading r) mutable {
                     a->done(e ? closedReading(*self) : std::move(r));
                   });
  });
}

Awaitable<std::vector<TrackerStats>> TorrentRecord::askTrackers() {
  co_return (co_await ask(trackerRequests_, closing_)).value_or(std::vector<TrackerStats>{});
}
Awaitable<std::vector<PeerStats>> TorrentRecord::askPeers() {
  co_return (co_await ask(peerRequests_, closing_)).value_or(std::vector<PeerStats>{});
}
Awaitable<std::vector<WebseedStats>> TorrentRecord::askWebseeds() {
  co_return (co_await ask(webseedRequests_, closing_)).value_or(std::vector<WebseedStats>{});
}
Awaitable<std::shared_ptr<Chan<Error>>> TorrentRecord::notifyError() {
  co_return (co_await ask(runEndRequests_, closing_)).value_or(nullptr);
}
Awaitable<std::shared_ptr<Chan<int>>> TorrentRecord::notifyListen() {
  co_return (co_await ask(runPortRequests_, closing_)).value_or(nullptr);
}

Awaitable<bool> TorrentRecord::probe(Duration timeout) {
  // The reply is never read: taking the request is the answer.
  auto reply = std::make_shared<Chan<std::shared_ptr<Chan<Error>>>>(1);
  auto late = std::make_shared<Signal>();
  auto timer = brindel::base::realClock().afterFunc(timeout, [late] { late->fire(); });
  std::optional<std::shared_ptr<Chan<std::shared_ptr<Chan<Error>>>>> item(reply);
  bool sent = false;
  Select sel;
  sel.send(runEndRequests_, &item, &sent);
  sel.signal(closing_);
  sel.signal(*late);
  size_t i = co_await sel.wait();
  timer->stop();
  co_return i != 2;
}

void TorrentRecord::close() {
  auto ended = startClose();
  awaitClose(ended, std::chrono::steady_clock::now() + session.config().healthCheckTimeout);
}

std::future<void> TorrentRecord::startClose() {
  closing_.fire();
  auto done = std::make_shared<std::promise<void>>();
  auto ended = done->get_future();
  ended_.subscribe(asio::system_executor(), [done] { done->set_value(); });
  return ended;
}

void TorrentRecord::awaitClose(std::future<void>& ended, std::chrono::steady_clock::time_point hungUntil) {
  // A hung loop may never end: it is waited for no longer than the health check waited.
  if (hung_.load()) {
    ended.wait_until(hungUntil);
  } else {
    ended.wait();
  }
}

}  // namespace kelvo
