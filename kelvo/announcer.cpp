/*
 * Announces a torrent to trackers and the DHT and turns announce errors into short messages. In
 * the periodic cycle an announce is spawned, its answer or error sets the status and the timer,
 * and the timer starts the next announce. The actors' public methods post their work to the
 * object's strand, so plain members need no lock; what is read outside the strand is atomic.
 * Closing sets a flag that queued handlers test before they act. The blocking Wait forms must be
 * called off the strand, because the work they wait for runs on it.
 */
#include "kelvo/announcer.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "kelvo/httpclient.h"
#include "kelvo/httptracker.h"
#include "kelvo/random.h"
#include "kelvo/resolver.h"
#include "kelvo/url.h"

namespace kelvo {

using std::chrono::system_clock;

// ---- errors for people ----

std::string AnnounceFailure::errorWithType() const {
  return std::string(err.typeName()) + ": " + err.message();
}

namespace announcerimpl {

bool endsWith(std::string_view s, std::string_view suffix) { return s.ends_with(suffix); }

// The first n code points of a UTF-8 text, and whether it had more.
std::string firstChars(std::string_view s, size_t n, bool& more) {
  size_t count = 0, i = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xC3 >> 5 is 6, so two bytes; 0xE2 >> 4 is 14, so three. A
    // stray continuation byte counts as one character, so the loop always advances.
    size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    i += len;
    ++count;
  }
  // A sequence cut off at the end of the text can carry i past it; clamping also makes more false.
  if (i > s.size()) i = s.size();
  more = i < s.size();
  return std::string(s.substr(0, i));
}

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which is one per character in
// valid text.
size_t charCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace announcerimpl

// Tests go from specific to general: error codes first, then the time-out, then the concrete error
// type with the ending of its text. The order matters, since an error that times out gets the
// time-out message whatever its type. An error whose type matches but whose text or status does
// not, such as an HTTP status below 400, falls through to the unknown message.
AnnounceFailure makeAnnounceFailure(const Error& err, const std::string& trackerURL) {
  using namespace announcerimpl;
  AnnounceFailure e;
  e.err = err;
  // Both stay empty when the URL does not parse; the messages then end after their colon.
  std::string host, hostPort;
  if (auto u = parseURL(trackerURL)) {
    host = u->hostname();
    hostPort = u->host;
  }
  const ErrorBase* top = err.get();
  auto set = [&](std::string m) {
    e.message = std::move(m);
    return e;
  };
  if (err.code() == Errc::NotIPv4) return set("tracker has no IPv4 address: " + host);
  if (err.code() == Errc::Blocked) return set("tracker IP is blocked");
  if (err.code() == Errc::InvalidPort) return set("invalid port number in tracker address: " + hostPort);
  if (err.code() == Errc::TrackerDecode) return set("invalid response from tracker");
  if (err.timeout()) return set("timeout contacting tracker");
  if (auto d = dynamic_cast<const DNSError*>(top)) {
    const std::string& t = d->err;
    if (endsWith(t, "no such host") || endsWith(t, "server misbehaving")) return set("host not found: " + d->name);
    if (endsWith(t, "Temporary failure in name resolution")) {
      return set("temporary failure in name resolution: " + d->name);
    }
    if (endsWith(t, "No address associated with hostname")) {
      return set("no address associated with hostname: " + d->name);
    }
  } else if (auto a = dynamic_cast<const AddrError*>(top)) {
    if (endsWith(a->text(), "missing port in address")) return set("missing port in tracker address");
  } else if (auto s = dynamic_cast<const detail::HttpStatusError*>(top)) {
    if (s->code >= 400) {
      std::string m = "tracker returned HTTP status: " + std::to_string(s->code);
      if (s->headerValue("Content-Type") == "text/plain") {
        m += " message: ";
        // Keeps the quoted body within 100 characters: a body of 100 is shown whole, one of 150 as
        // its first 97 and three dots.
        if (charCount(s->body) > 100) {
          bool more = false;
          m += firstChars(s->body, 97, more) + "...";
        } else {
          m += s->body;
        }
      }
      return set(m);
    }
  } else if (auto c = dynamic_cast<const detail::HttpClientError*>(top)) {
    std::string t = c->text();
    // A refusal by the blocklist while dialling says so, like the same refusal over UDP.
    if (c->err.is(Errc::Blocked)) return set("tracker IP is blocked");
    if (endsWith(t, "connection refused")) return set("tracker refused the connection");
    if (endsWith(t, "no such host")) return set("no such host: " + host);
    if (endsWith(t, "server misbehaving")) return set("server misbehaving: " + host);
    if (endsWith(t, "tls: handshake failure")) return set("TLS handshake has failed");
    if (endsWith(t, "no route to host")) return set("no route to host: " + host);
    if (endsWith(t, "No address associated with hostname")) return set("no address associated with hostname: " + host);
    if (endsWith(t, Error(Errc::NotIPv4).message())) return set("tracker has no IPv4 address: " + host);
    if (endsWith(t, "connection reset by peer") || endsWith(t, "EOF")) return set("tracker closed the connection");
    if (endsWith(t, "server gave HTTP response to HTTPS client")) return set("invalid server response");
    if (t.find("malformed HTTP status code") != std::string::npos) return set("invalid server response");
    if (t.find("network is unreachable") != std::string::npos) return set("network is unreachable: " + host);
  } else if (auto te = dynamic_cast<const detail::TrackerError*>(top)) {
    return set("announce error: " + te->failureReason);
  }
  e.unknown = true;
  return set("unknown error in announce");
}

// Returns a wait drawn around the current step and then doubles the step. From 5 s the wait lies
// between 2.5 s and 7.5 s and the next step is 10 s; after 1280 s the doubled 2560 s is cut to
// 1800 s. The cap holds for the step, not for the drawn wait, which can therefore reach about 45
// minutes.
Duration AnnounceBackoff::next() {
  using namespace std::chrono;
  auto cur = duration_cast<Duration>(current_);
  double f = 0.5 + random_->unit();  // within ±50 %
  auto wait = Duration(static_cast<Duration::rep>(static_cast<double>(cur.count()) * f));
  auto cap = duration_cast<Duration>(minutes(30));
  current_ = cur * 2 > cap ? cap : cur * 2;
  return wait;
}

// ---- the periodic announcer ----

PeriodicalAnnouncer::PeriodicalAnnouncer(Executor ex, detail::TrackerPtr trk, int numWant, Duration minInterval,
                                         std::function<detail::AnnounceTorrent()> getTorrent,
                                         std::shared_ptr<Signal> completed, PeersFunc newPeers,
                                         std::shared_ptr<Logger> log, std::shared_ptr<Random> random)
    : tracker(std::move(trk)), strand_(asio::make_strand(ex)), numWant_(numWant), minIntervalFloor_(minInterval),
      getTorrent_(std::move(getTorrent)), completed_(std::move(completed)), newPeers_(std::move(newPeers)),
      log_(std::move(log)), minInterval_(minInterval), backoff_(std::move(random)), timer_(strand_) {
  // Created here rather than in run(), so that the destructor and close() have a cancel function
  // to call even if run() was never called.
  auto [ctx, cancel] = brindel::base::withCancel(brindel::base::background());
  announceCtx_ = ctx;
  cancelAnnounces_ = cancel;
}

PeriodicalAnnouncer::~PeriodicalAnnouncer() { cancelAnnounces_(); }

std::shared_ptr<PeriodicalAnnouncer> PeriodicalAnnouncer::makeNew(Executor ex, detail::TrackerPtr trk, int numWant,
                                                              Duration minInterval,
                                                              std::function<detail::AnnounceTorrent()> getTorrent,
                                                              std::shared_ptr<Signal> completed, PeersFunc newPeers,
                                                              std::shared_ptr<Logger> log,
                                                              std::shared_ptr<Random> random) {
  // The constructor is private, so make_shared cannot be used; going through here ensures a shared
  // owner, which shared_from_this() needs.
  return std::shared_ptr<PeriodicalAnnouncer>(new PeriodicalAnnouncer(std::move(ex), std::move(trk), numWant,
                                                                      minInterval, std::move(getTorrent),
                                                                      std::move(completed), std::move(newPeers),
                                                                      std::move(log), std::move(random)));
}

void PeriodicalAnnouncer::run() {
  asio::post(strand_, [self = shared_from_this()] {
    // A second run(), or one that arrives after close(), has no effect.
    if (self->running_ || self->closed_) return;
    self->running_ = true;
    self->backoff_.reset();
    if (self->completed_ && !self->completed_->fired()) {
      // A torrent complete when its announcer starts never sends "completed".
      self->watchCompleted_ = true;
      // A weak reference keeps the subscription from holding the announcer alive for as long as
      // the torrent's signal exists.
      std::weak_ptr<PeriodicalAnnouncer> weak = self;
      self->completedSub_ = self->completed_->subscribe(self->strand_, [weak] {
        if (auto s = weak.lock()) s->onCompleted();
      });
    }
    self->doAnnounce(detail::AnnounceEvent::Started, self->numWant_);
  });
}

void PeriodicalAnnouncer::doAnnounce(detail::AnnounceEvent e, int numWant) {
  // Set before the spawn, because an announce that runs inline may already have stored its result
  // when co_spawn returns. While it stands, a timer firing starts no second announce.
  status_ = AnnouncerStatus::Contacting;
  lastAnnounce_ = system_clock::now();
  // Started from the strand, the announce may run inline up to its first suspension.
  asio::co_spawn(strand_, announceOnce(announceCtx_, e, numWant), asio::detached);
}

// The context is taken by value: onCompleted() may replace announceCtx_ while this announce is
// suspended, and it must go on testing the one it was started with.
Awaitable<void> PeriodicalAnnouncer::announceOnce(Context ctx, detail::AnnounceEvent e, int numWant) {
  auto self = shared_from_this();
  detail::AnnounceRequest req;
  if (getTorrent_) req.torrent = getTorrent_();
  req.event = e;
  req.numWant = numWant;
  auto r = co_await tracker->announce(ctx, req);
  // Back on the announcer's strand.
  if (closed_ || ctx.done()) co_return;
  if (!r) {
    if (r.error().is(Errc::Canceled)) co_return;
    handleError(r.error());
    co_return;
  }
  handleAnswer(std::move(*r));
}

// Replaces the pending timer; a negative wait means the announce is overdue and is treated as
// zero. Cancelling cannot recall a handler that is already queued with success, so each handler
// carries the generation it was set with and gives up when a newer one exists.
void PeriodicalAnnouncer::setTimer(Duration d) {
  uint64_t gen = ++timerGen_;
  auto now = system_clock::now();
  nextAnnounce_ = d < Duration::zero() ? now : now + std::chrono::duration_cast<system_clock::duration>(d);
  timer_.expires_after(d < Duration::zero() ? Duration::zero() : d);
  timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
    if (ec || gen != self->timerGen_ || self->closed_) return;
    // An announce under way makes the firing void; its result sets the timer again.
    if (self->status_ == AnnouncerStatus::Contacting) return;
    self->doAnnounce(detail::AnnounceEvent::None, self->numWant_);
  });
}

// interval_ is kept at or above minInterval_ by handleAnswer(), so needing peers can shorten the
// wait but not lengthen it.
Duration PeriodicalAnnouncer::regularInterval() const {
  return needMorePeers_.load() ? minInterval_ : interval_;
}

// Acts once, since the flag is cleared first. The completed announce goes out at once, without
// waiting for the timer, and asks for no peers.
void PeriodicalAnnouncer::onCompleted() {
  if (closed_ || !watchCompleted_) return;
  watchCompleted_ = false;
  if (status_ == AnnouncerStatus::Contacting) {
    cancelAnnounces_();
    // The old context stays cancelled for good, so the next announce needs a new one; with the old
    // one its result would be dropped.
    auto [ctx, cancel] = brindel::base::withCancel(brindel::base::background());
    announceCtx_ = ctx;
    cancelAnnounces_ = cancel;
  }
  doAnnounce(detail::AnnounceEvent::Completed, 0);
}

void PeriodicalAnnouncer::needMorePeers(bool v) {
  needMorePeers_.store(v);
  // Calls made while a post is waiting are merged into it. The value is stored before this test,
  // so the waiting handler still sees the latest one.
  if (ended_.load() || needSignalPending_.exchange(true)) return;
  asio::post(strand_, [self = shared_from_this()] {
    // Cleared before the value is read: a change that arrives from here on posts again and is not
    // lost.
    self->needSignalPending_.store(false);
    self->onNeedMorePeers();
  });
}

void PeriodicalAnnouncer::onNeedMorePeers() {
  if (closed_ || !running_) return;
  // An announce under way will read the flag when it sets its timer, and after a failure the retry
  // wait must not be cut short by a need for peers.
  if (status_ == AnnouncerStatus::Contacting || status_ == AnnouncerStatus::NotWorking) return;
  // Counted from the last announce, not from now. If that was 10 minutes ago and the interval
  // drops from 30 minutes to 5, the due time has passed and the announce starts at once; with 15
  // minutes, 5 remain.
  auto due = lastAnnounce_ + std::chrono::duration_cast<system_clock::duration>(regularInterval());
  setTimer(due - system_clock::now());
}

void PeriodicalAnnouncer::handleError(const Error& err) {
  status_ = AnnouncerStatus::NotWorking;
  lastError_ = makeAnnounceFailure(err, tracker->url());
  if (lastError_->unknown) {
    log_->errorf("announce error: {}", lastError_->errorWithType());
  } else {
    log_->debugf("announce error: {}", err.message());
  }
  Duration wait{0};
  // A retry time given by the tracker replaces the backoff and leaves its step unchanged.
  if (auto te = err.as<detail::TrackerError>(); te && te->retryIn > std::chrono::seconds(0)) {
    wait = te->retryIn;
  } else {
    wait = backoff_.next();
  }
  setTimer(wait);
}

void PeriodicalAnnouncer::handleAnswer(detail::AnnounceResponse r) {
  status_ = AnnouncerStatus::Working;
  seeders_ = r.seeders;
  leechers_ = r.leechers;
  warning_ = r.warningMessage;
  if (!warning_.empty()) log_->debugf("announce warning: {}", warning_);
  // An answer without a minimum keeps the one in force.
  if (r.minInterval > std::chrono::seconds(0)) minInterval_ = r.minInterval;
  // An answer without an interval (or a very short one) must not make the next announce
  // due at once: the interval is at least the minimum interval.
  interval_ = std::max<Duration>({Duration(r.interval), minIntervalFloor_, minInterval_});
  hasAnnounced.store(true);
  lastError_.reset();
  backoff_.reset();
  setTimer(regularInterval());
  if (newPeers_ && !r.peers.empty()) {
    // Posted rather than called, so the callback runs after this method has finished its updates;
    // the announcer may be closed in between, hence the second test.
    asio::post(strand_, [self = shared_from_this(), peers = std::move(r.peers)]() mutable {
      if (!self->closed_) self->newPeers_(std::move(peers));
    });
  }
}

AnnouncerStats PeriodicalAnnouncer::snapshot() const {
  AnnouncerStats s;
  s.status = status_;
  s.error = lastError_;
  s.warning = warning_;
  s.seeders = seeders_;
  s.leechers = leechers_;
  s.lastAnnounce = lastAnnounce_;
  s.nextAnnounce = nextAnnounce_;
  return s;
}

// After the end fn runs directly on the caller's thread, otherwise later on the strand. closed_ is
// tested again there, because a close() may have been queued ahead.
void PeriodicalAnnouncer::getStats(std::move_only_function<void(AnnouncerStats)> fn) {
  if (ended_.load()) return fn(AnnouncerStats{});
  asio::post(strand_, [self = shared_from_this(), fn = std::move(fn)]() mutable {
    fn(self->closed_ ? AnnouncerStats{} : self->snapshot());
  });
}

// Blocks the calling thread; called on the strand it would wait for a task queued behind itself.
AnnouncerStats PeriodicalAnnouncer::statsWait() {
  std::promise<AnnouncerStats> p;
  auto f = p.get_future();
  getStats([&p](AnnouncerStats s) { p.set_value(std::move(s)); });
  return f.get();
}

// Can be called repeatedly: the teardown happens once, while done runs for each call. A cancelled
// announce may still be returning at that point; it holds its own reference, sees closed_ and
// leaves the state alone.
void PeriodicalAnnouncer::close(std::function<void()> done) {
  asio::post(strand_, [self = shared_from_this(), done = std::move(done)] {
    if (!self->closed_) {
      self->closed_ = true;
      self->ended_.store(true);
      self->cancelAnnounces_();
      self->timer_.cancel();
      ++self->timerGen_;
      // watchCompleted_ is true only between subscribing and the completion, so completed_ is not
      // null here.
      if (self->watchCompleted_) self->completed_->unsubscribe(self->completedSub_);
      self->watchCompleted_ = false;
    }
    if (done) done();
  });
}

void PeriodicalAnnouncer::closeWait() {
  std::promise<void> p;
  auto f = p.get_future();
  close([&p] { p.set_value(); });
  f.wait();
}

// ---- the stop announcer ----

StopAnnouncer::StopAnnouncer(Executor ex, std::shared_ptr<Logger> log, Duration timeout,
                             std::vector<detail::TrackerPtr> trackers, detail::AnnounceTorrent torrent,
                             std::function<void()> result)
    : strand_(asio::make_strand(ex)), log_(std::move(log)), timeout_(timeout), trackers_(std::move(trackers)),
      torrent_(torrent), result_(std::move(result)) {}

std::shared_ptr<StopAnnouncer> StopAnnouncer::makeNew(Executor ex, std::shared_ptr<Logger> log, Duration timeout,
                                                  std::vector<detail::TrackerPtr> trackers, detail::AnnounceTorrent torrent,
                                                  std::function<void()> result) {
  return std::shared_ptr<StopAnnouncer>(new StopAnnouncer(std::move(ex), std::move(log), timeout, std::move(trackers),
                                                          torrent, std::move(result)));
}

void StopAnnouncer::run() {
  asio::post(strand_, [self = shared_from_this()] {
    // An earlier close() has already set ended_, so finished() returns before it would call the
    // still empty cancel_.
    if (self->closed_) return self->finished();
    // One context serves the whole batch, so the time-out bounds the announces together, not one
    // by one.
    auto [ctx, cancel] = brindel::base::withTimeout(brindel::base::background(), self->timeout_);
    self->cancel_ = cancel;
    // The full count is set before the first spawn. Announces may finish inline, and a count
    // raised inside the loop could fall to 0 after the first of them and report the end too early.
    self->pending_ = self->trackers_.size();
    if (self->pending_ == 0) return self->finished();
    for (auto& trk : self->trackers_) {
      detail::AnnounceRequest req;
      req.torrent = self->torrent_;
      req.event = detail::AnnounceEvent::Stopped;
      req.numWant = 0;
      asio::co_spawn(
          self->strand_,
          [self, trk, ctx, req]() -> Awaitable<void> {
            co_await trk->announce(ctx, req);  // the answer and any error are ignored
            if (--self->pending_ == 0) self->finished();
          },
          asio::detached);
    }
  });
}

// Runs its body once. Cancelling also releases the time-out when the trackers answered early;
// after a close() the result callback is left out, but the waiting done functions still run.
void StopAnnouncer::finished() {
  if (ended_) return;
  ended_ = true;
  cancel_();
  if (!closed_ && result_) result_();
  for (auto& f : onDone_) f();
  onDone_.clear();
}

void StopAnnouncer::close(std::function<void()> done) {
  asio::post(strand_, [self = shared_from_this(), done = std::move(done)] {
    self->closed_ = true;
    // No pending announce means that run() has not started or there was nothing to tell; setting
    // ended_ turns a later run() into a no-op.
    if (self->ended_ || self->pending_ == 0) {
      self->ended_ = true;
      if (done) done();
      return;
    }
    if (done) self->onDone_.push_back(done);
    // The trackers give up at once; done runs when their tasks have returned.
    self->cancel_();
  });
}

void StopAnnouncer::closeWait() {
  std::promise<void> p;
  auto f = p.get_future();
  close([&p] { p.set_value(); });
  f.wait();
}

// ---- the DHT announcer ----

DHTAnnouncer::DHTAnnouncer(Executor ex) : strand_(asio::make_strand(ex)), timer_(strand_) {}

std::shared_ptr<DHTAnnouncer> DHTAnnouncer::makeNew(Executor ex) {
  return std::shared_ptr<DHTAnnouncer>(new DHTAnnouncer(std::move(ex)));
}

void DHTAnnouncer::run(std::function<void()> announce, Duration interval, Duration minInterval,
                       std::shared_ptr<Logger>) {
  asio::post(strand_, [self = shared_from_this(), announce = std::move(announce), interval, minInterval] {
    if (self->closed_) return;
    self->announce_ = announce;
    self->interval_ = interval;
    self->minInterval_ = minInterval;
    self->announce();
  });
}

// The schedule uses the steady clock, so changes of the system time do not shift it; the system
// time is kept apart, as an atomic, for lastAnnounce() to read from other threads.
void DHTAnnouncer::announce() {
  if (announce_) announce_();
  lastMono_ = std::chrono::steady_clock::now();
  lastAnnounceAtomic_.store(system_clock::now());
  setTimer();
}

void DHTAnnouncer::setTimer() {
  uint64_t gen = ++timerGen_;
  // Computed from the last announce, so switching the need for peers re-times the current wait
  // instead of restarting it. With a minimum of 5 minutes and 2 already gone, 3 remain; a time
  // already past fires at once.
  auto due = lastMono_ + (needMorePeers_ ? minInterval_ : interval_);
  timer_.expires_at(due);
  timer_.async_wait([self = shared_from_this(), gen](boost::system::error_code ec) {
    if (ec || gen != self->timerGen_ || self->closed_) return;
    self->announce();
  });
}

void DHTAnnouncer::needMorePeers(bool v) {
  asio::post(strand_, [self = shared_from_this(), v] {
    if (self->closed_) return;
    self->needMorePeers_ = v;
    // Before run() there is no callback and nothing to time; the stored flag then applies to the
    // first wait.
    if (self->announce_) self->setTimer();
  });
}

void DHTAnnouncer::close(std::function<void()> done) {
  asio::post(strand_, [self = shared_from_this(), done = std::move(done)] {
    self->closed_ = true;
    self->timer_.cancel();
    // Voids a firing that was queued before the cancel.
    ++self->timerGen_;
    if (done) done();
  });
}

void DHTAnnouncer::closeWait() {
  std::promise<void> p;
  auto f = p.get_future();
  close([&p] { p.set_value(); });
  f.wait();
}

}  // namespace kelvo
