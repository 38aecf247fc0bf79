/*
 * Runs the announcers against a scripted tracker, so that a test chooses each answer, error or
 * hang. The scripted tracker uses up queued steps first and then repeats a default one, recording
 * each call under a mutex because announces run on I/O threads while the test thread reads. The
 * periodical tests queue their steps before run(), since the first announce follows from it, and
 * then poll until the expected state appears. Timing is checked on the real clock with tolerances.
 * Announcers are closed before the locals or members their callbacks use go away.
 */
#include <gtest/gtest.h>

#include <deque>

#include "kelvo/announcer.h"
#include "kelvo/httpclient.h"
#include "kelvo/httptracker.h"
#include "kelvo/resolver.h"
#include "support.h"

namespace {

using namespace kelvotest;
using namespace kelvo;
using kelvo::AnnouncerStatus;
using std::chrono::system_clock;

// A tracker that answers from a script: each step an answer, an error, or a hang until
// its announce is cancelled.
class ScriptTracker : public detail::Tracker {
 public:
  // A default step is a successful, empty answer. When hang is set, r is never returned, so {{},
  // true} is enough to describe a tracker that stays silent.
  struct Step {
    Result<detail::AnnounceResponse> r = detail::AnnounceResponse{};
    bool hang = false;
  };
  struct Call {
    detail::AnnounceEvent event;
    int numWant;
    std::chrono::steady_clock::time_point at;
  };
  explicit ScriptTracker(std::string url = "http://tracker.test:80/announce") : url_(std::move(url)) {}

  Awaitable<Result<detail::AnnounceResponse>> announce(Context ctx, detail::AnnounceRequest req) override {
    // The call is recorded before any hang, so a test that sees calls() grow knows the announce is
    // under way and can cancel or close it.
    Step s = next(req);
    if (s.hang) {
      // The hour is only an upper bound far beyond any test; cancelling ctx ends the sleep early.
      // No lock is held across this suspension, otherwise calls() would block while the tracker
      // hangs.
      co_await sleepFor(ctx, std::chrono::hours(1));
      {
        std::lock_guard lk(mu_);
        ++cancelled_;
      }
      co_return fail(contextError(ctx));
    }
    co_return s.r;
  }
  std::string url() const override { return url_; }

  void push(Step s) {
    std::lock_guard lk(mu_);
    steps_.push_back(std::move(s));
  }
  void setDefault(Step s) {
    std::lock_guard lk(mu_);
    default_ = std::move(s);
  }
  std::vector<Call> calls() {
    // Returns a copy made under the lock, so a test can index the result while later announces add
    // to the original.
    std::lock_guard lk(mu_);
    return calls_;
  }
  int cancelled() {
    std::lock_guard lk(mu_);
    return cancelled_;
  }

 private:
  Step next(const detail::AnnounceRequest& req) {
    std::lock_guard lk(mu_);
    calls_.push_back({req.event, req.numWant, std::chrono::steady_clock::now()});
    // The default is copied and stays in place for later calls, whereas a queued step is moved out
    // and used once. Both happen under the lock that records the call, so calls and steps stay in
    // the same order.
    if (steps_.empty()) return default_;
    Step s = std::move(steps_.front());
    steps_.pop_front();
    return s;
  }
  std::string url_;
  std::mutex mu_;
  std::deque<Step> steps_;
  Step default_;
  std::vector<Call> calls_;
  int cancelled_ = 0;
};

// The 4 seeders and 9 leechers are constants that StartedThenTheTrackersInterval expects back in
// the stats. An interval of 0 stands for a tracker that names none.
detail::AnnounceResponse answer(int interval, int minInterval = 0, int peers = 0) {
  detail::AnnounceResponse r;
  r.interval = std::chrono::seconds(interval);
  r.minInterval = std::chrono::seconds(minInterval);
  r.seeders = 4;
  r.leechers = 9;
  for (int i = 0; i < peers; ++i) r.peers.push_back({kelvo::IP::v4(10, 0, 0, uint8_t(i + 1)), 6881});
  return r;
}

// Seconds from now to a time, to one decimal.
double secondsFromNow(system_clock::time_point t) {
  // A time in the past gives a negative number, so a check against 0 with a tolerance also suits
  // lastAnnounce.
  return std::chrono::duration<double>(t - system_clock::now()).count();
}

TEST(AnnounceErrors, MessagesForPeople) {
  using kelvo::detail::HttpClientError;
  auto client = [](std::string cause) {
    return Error(std::make_shared<HttpClientError>("Get", "http://tracker.test:8080/announce", Error(cause), false));
  };
  auto status = [](int code, std::string type, std::string body) {
    return Error(std::make_shared<detail::HttpStatusError>(
        code, std::vector<std::pair<std::string, std::string>>{{"Content-Type", type}}, body));
  };
  auto dns = [](std::string err) { return Error(std::make_shared<kelvo::DNSError>(err, "tracker.test", "127.0.0.53:53")); };
  std::string body150(150, 'b');
  // Marks the cut: the expected message keeps indexes 0 to 96, which is 97 characters ending in E,
  // and adds three dots, 100 in all. A cut one place off would lose the E or show an extra b.
  body150[96] = 'E';
  struct {
    Error err;
    std::string message;
    bool unknown = false;
  } cases[] = {
      {Error(Errc::NotIPv4), "tracker has no IPv4 address: tracker.test"},
      {Error(Errc::Blocked), "tracker IP is blocked"},
      {Error(Errc::InvalidPort), "invalid port number in tracker address: tracker.test:8080"},
      {Error(Errc::TrackerDecode), "invalid response from tracker"},
      {makeTimeoutError("i/o timeout"), "timeout contacting tracker"},
      {Error(std::make_shared<HttpClientError>("Get", "u", Error("x"), true)), "timeout contacting tracker"},
      {dns("no such host"), "host not found: tracker.test"},
      {dns("server misbehaving"), "host not found: tracker.test"},
      {dns("Temporary failure in name resolution"), "temporary failure in name resolution: tracker.test"},
      {dns("No address associated with hostname"), "no address associated with hostname: tracker.test"},
      {dns("something else"), "unknown error in announce", true},
      {Error(std::make_shared<kelvo::AddrError>("missing port in address", "tracker.test")), "missing port in tracker address"},
      {Error(std::make_shared<kelvo::AddrError>("too many colons in address", "a:b:c")), "unknown error in announce", true},
      {status(503, "text/plain", body150), "tracker returned HTTP status: 503 message: " + body150.substr(0, 96) + "E..."},
      {status(404, "text/html", "<html/>"), "tracker returned HTTP status: 404"},
      {status(400, "text/plain", "bad"), "tracker returned HTTP status: 400 message: bad"},
      {status(302, "text/plain", "moved"), "unknown error in announce", true},
      {client("dial tcp 1.2.3.4:80: connect: connection refused"), "tracker refused the connection"},
      {client("dial tcp: lookup tracker.test: no such host"), "no such host: tracker.test"},
      {client("dial tcp: lookup tracker.test on 1.1.1.1:53: server misbehaving"), "server misbehaving: tracker.test"},
      {client("remote error: tls: handshake failure"), "TLS handshake has failed"},
      {client("dial tcp 1.2.3.4:80: connect: no route to host"), "no route to host: tracker.test"},
      {client("not ipv4 address"), "tracker has no IPv4 address: tracker.test"},
      {client("read tcp 1.1.1.1:5->2.2.2.2:80: read: connection reset by peer"), "tracker closed the connection"},
      {client("EOF"), "tracker closed the connection"},
      {client("http: server gave HTTP response to HTTPS client"), "invalid server response"},
      {client("malformed HTTP status code \"x\""), "invalid server response"},
      {client("dial tcp 1.2.3.4:80: connect: network is unreachable"), "network is unreachable: tracker.test"},
      {client("something odd"), "unknown error in announce", true},
      {detail::makeTrackerError("torrent not registered", std::chrono::seconds(0)), "announce error: torrent not registered"},
      {Error("anything"), "unknown error in announce", true},
  };
  for (auto& c : cases) {
    // Errors such as NotIPv4 and InvalidPort carry no host, so theirs must come from this URL: the
    // first shows the host alone, the second host and port. The query with its passkey appears in
    // none of the expected messages.
    auto e = kelvo::makeAnnounceFailure(c.err, "http://tracker.test:8080/announce?passkey=x");
    EXPECT_EQ(e.message, c.message) << c.err.message();
    EXPECT_EQ(e.unknown, c.unknown) << c.err.message();
  }
  auto e = kelvo::makeAnnounceFailure(Error("boom"), "http://t/");
  // What follows the type name is the raw error text, not the "unknown error in announce" message
  // made for the same error.
  EXPECT_EQ(e.errorWithType(), "kelvo::TextError: boom");
}

TEST(AnnounceBackoff, WaitsDoubleAroundTheirCentre) {
  // The waits are random within their range, so the sequence is repeated to try many draws.
  for (int run = 0; run < 20; ++run) {
    kelvo::AnnounceBackoff b;
    double centre = 5;
    for (int i = 0; i < 14; ++i) {
      double w = std::chrono::duration<double>(b.next()).count();
      EXPECT_GE(w, centre * 0.5 - 1e-6) << i;
      EXPECT_LE(w, centre * 1.5 + 1e-6) << i;
      // The centre goes 5, 10, 20 and so on to 1280, then stops at 1800 instead of 2560. That
      // happens at the tenth wait, so the last five of the fourteen test the cap.
      centre = std::min(centre * 2, 1800.0);
    }
    b.reset();
    // Back at a centre of 5 the longest wait is 7.5 s. Without the reset the next one would be at
    // least 900 s, half the cap.
    EXPECT_LE(std::chrono::duration<double>(b.next()).count(), 7.5);
  }
}

// The announcer's peer callback captures the fixture and its mutex, so TearDown closes the
// announcer while both still exist. io is declared first and is therefore destroyed last.
struct AnnouncerFixture : ::testing::Test {
  IoThreads io;
  std::shared_ptr<ScriptTracker> trk = std::make_shared<ScriptTracker>();
  std::shared_ptr<Signal> completed = std::make_shared<Signal>();
  std::mutex mu;
  std::vector<std::vector<kelvo::TCPAddr>> delivered;
  std::shared_ptr<kelvo::PeriodicalAnnouncer> a;

  void make(Duration minInterval = 60s, int numWant = 200) {
    // Uses whatever trk holds at this moment. To start a second announcer a test closes the first,
    // replaces trk, queues its steps and calls make again; the completed signal is carried over as
    // it is.
    a = kelvo::PeriodicalAnnouncer::makeNew(
        io.ex(), trk, numWant, minInterval, [] { return detail::AnnounceTorrent{}; }, completed,
        [this](std::vector<kelvo::TCPAddr> p) {
          std::lock_guard lk(mu);
          delivered.push_back(std::move(p));
        },
        makeLogger("torrent test"));
  }
  void TearDown() override {
    // A test may have closed the announcer already, so closeWait has to accept being called twice.
    if (a) a->closeWait();
  }
  kelvo::AnnouncerStats settled(AnnouncerStatus want) {
    kelvo::AnnouncerStats s;
    // The predicate stores each reading in s, so the stats returned are the very ones that
    // matched. On a timeout the last reading is returned and the caller's own checks have to catch
    // it.
    eventually([&] { return (s = a->statsWait()).status == want; });
    return s;
  }
};

TEST_F(AnnouncerFixture, StartedThenTheTrackersInterval) {
  trk->push({answer(1800, 0, 2)});
  make();
  a->run();
  auto s = settled(AnnouncerStatus::Working);
  EXPECT_EQ(s.seeders, 4);
  EXPECT_EQ(s.leechers, 9);
  EXPECT_FALSE(s.error);
  EXPECT_NEAR(secondsFromNow(s.nextAnnounce), 1800, 2);
  EXPECT_NEAR(secondsFromNow(s.lastAnnounce), 0, 2);
  EXPECT_TRUE(a->hasAnnounced);
  // Delivery of the peers is polled separately, because seeing the Working status does not show
  // that the callback has run.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return delivered.size() == 1;
  }));
  EXPECT_EQ(delivered[0].size(), 2u);
  auto calls = trk->calls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].event, detail::AnnounceEvent::Started);
  EXPECT_EQ(calls[0].numWant, 200);

  // Needing more peers moves the next announce to the minimum interval after the last one.
  a->needMorePeers(true);
  // 100 separates the two possible schedules: 60 s after the last announce when peers are needed,
  // 1800 s when they are not.
  ASSERT_TRUE(eventually([&] { return secondsFromNow(a->statsWait().nextAnnounce) < 100; }));
  EXPECT_NEAR(secondsFromNow(a->statsWait().nextAnnounce), 60, 2);
  a->needMorePeers(false);
  ASSERT_TRUE(eventually([&] { return secondsFromNow(a->statsWait().nextAnnounce) > 100; }));
}

TEST_F(AnnouncerFixture, MissingIntervalIsFlooredAndMinIntervalKept) {
  trk->push({answer(0)});
  make();
  a->run();
  auto s = settled(AnnouncerStatus::Working);
  // The tracker gave an interval of 0, so the 60 s minimum passed by make() applies; taken
  // literally, 0 would make the announcer call again without pause.
  EXPECT_NEAR(secondsFromNow(s.nextAnnounce), 60, 2) << "not due at once";
  a->closeWait();

  // A tracker's min interval of 120 s governs the announces while more peers are needed.
  trk = std::make_shared<ScriptTracker>();
  // 120 is above the fixture's own 60 s minimum and below the 1800 s interval, so the result shows
  // which of the three was used.
  trk->push({answer(1800, 120)});
  make();
  a->needMorePeers(true);
  a->run();
  s = settled(AnnouncerStatus::Working);
  EXPECT_NEAR(secondsFromNow(s.nextAnnounce), 120, 2);
}

TEST_F(AnnouncerFixture, RegularAnnouncesFollowTheTimer) {
  trk->setDefault({answer(0)});
  // With the tracker's interval at 0, the 150 ms minimum becomes the announce period, which keeps
  // the test short. The gap checked below allows 10 ms less for timer and recording jitter.
  make(150ms, 30);
  a->run();
  ASSERT_TRUE(eventually([&] { return trk->calls().size() >= 3; }, 30s));
  auto calls = trk->calls();
  EXPECT_EQ(calls[0].event, detail::AnnounceEvent::Started);
  EXPECT_EQ(calls[1].event, detail::AnnounceEvent::None);
  EXPECT_EQ(calls[1].numWant, 30);
  EXPECT_GE(calls[2].at - calls[1].at, 140ms);
}

TEST_F(AnnouncerFixture, CompletedOnceCancellingTheAnnounceUnderWay) {
  trk->push({{}, true});  // "started" hangs
  trk->setDefault({answer(1800)});
  make();
  a->run();
  ASSERT_TRUE(eventually([&] { return trk->calls().size() == 1; }));
  completed->fire();
  // The hanging "started" never gets an answer, so Working can only come from the "completed"
  // announce that replaced it.
  settled(AnnouncerStatus::Working);
  // Polled, because the cancelled coroutine raises its count when it resumes, which may be after
  // the second announce has been answered.
  ASSERT_TRUE(eventually([&] { return trk->cancelled() == 1; }));
  auto calls = trk->calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].event, detail::AnnounceEvent::Completed);
  EXPECT_EQ(calls[1].numWant, 0);
  a->closeWait();

  // A torrent complete from the start never says "completed".
  trk = std::make_shared<ScriptTracker>();
  trk->setDefault({answer(1800)});
  // The completed signal was fired in the first half and is handed over again, so this announcer
  // finds it already fired before run(). That is what stands for a torrent complete from the
  // start.
  make();
  a->run();
  settled(AnnouncerStatus::Working);
  // A wrong "completed" would follow the first answer at once, on the real clock.
  std::this_thread::sleep_for(50ms);
  ASSERT_EQ(trk->calls().size(), 1u);
  EXPECT_EQ(trk->calls()[0].event, detail::AnnounceEvent::Started);
}

TEST_F(AnnouncerFixture, ErrorsWaitForRetryInOrTheBackoff) {
  trk->push({fail(detail::makeTrackerError("slow down", std::chrono::minutes(5)))});
  make();
  a->run();
  auto s = settled(AnnouncerStatus::NotWorking);
  ASSERT_TRUE(s.error);
  EXPECT_EQ(s.error->message, "announce error: slow down");
  // The five minutes given with the tracker's error set the retry; the backoff could wait 7.5 s at
  // most after a first failure.
  EXPECT_NEAR(secondsFromNow(s.nextAnnounce), 300, 2);
  EXPECT_FALSE(a->hasAnnounced);
  a->closeWait();

  trk = std::make_shared<ScriptTracker>();
  trk->push({fail(Error("weird"))});
  make();
  a->run();
  s = settled(AnnouncerStatus::NotWorking);
  EXPECT_TRUE(s.error->unknown);
  double wait = secondsFromNow(s.nextAnnounce);
  // The first backoff wait is between 2.5 and 7.5 s. The lower bound is 2.0 because some of the
  // wait has passed by the time it is measured.
  EXPECT_GE(wait, 2.0);
  EXPECT_LE(wait, 7.5);
  // Needing more peers after a failure does not hurry the retry.
  // The stats are read on the announcer's strand after the request posted before them.
  a->needMorePeers(true);
  EXPECT_NEAR(secondsFromNow(a->statsWait().nextAnnounce), wait, 0.5);
}

TEST_F(AnnouncerFixture, CloseCancelsAndEmptiesStats) {
  trk->push({{}, true});
  make();
  a->run();
  ASSERT_TRUE(eventually([&] { return trk->calls().size() == 1; }));
  EXPECT_EQ(a->statsWait().status, AnnouncerStatus::Contacting);
  a->closeWait();
  ASSERT_TRUE(eventually([&] { return trk->cancelled() == 1; }));
  // Reading stats after the close must still return, with the state of an announcer that never
  // ran, and not wait on a loop that has ended.
  auto s = a->statsWait();
  EXPECT_EQ(s.status, AnnouncerStatus::NotContacted);
  a->needMorePeers(true);  // no effect, no hang
}

TEST(TrackerTier, StaysWithAnAnsweringTrackerAndCyclesOnFailures) {
  IoThreads io;
  std::vector<std::shared_ptr<ScriptTracker>> ts;
  std::vector<detail::TrackerPtr> list;
  for (int i = 0; i < 3; ++i) {
    ts.push_back(std::make_shared<ScriptTracker>("udp://t" + std::to_string(i) + ".test:1"));
    list.push_back(ts.back());
  }
  auto tier = detail::makeTrackerTier(list);
  ASSERT_EQ(tier->trackers.size(), 3u);
  // Trackers are picked by their place in the tier, not in ts, so the test holds whatever order
  // makeTrackerTier gives them. The cast is valid because every tracker in the list is a
  // ScriptTracker.
  auto order = [&](int pos) { return static_cast<ScriptTracker*>(tier->trackers[pos].get()); };
  for (auto& t : ts) t->setDefault({fail(Error("down"))});
  order(2)->setDefault({answer(60)});
  auto once = [&] { return run(io.ex(), tier->announce(Context(), detail::AnnounceRequest{})); };
  // A failure moves the tier one place on: the first call fails at 0, the second at 1, the third
  // is answered at 2. The fourth stays there, so tracker 2 ends with two calls.
  EXPECT_FALSE(once());
  EXPECT_EQ(tier->url(), order(1)->url());
  EXPECT_FALSE(once());
  EXPECT_TRUE(once());
  EXPECT_TRUE(once());
  EXPECT_EQ(order(2)->calls().size(), 2u);
  EXPECT_EQ(tier->url(), order(2)->url());

  order(2)->setDefault({fail(Error("down too"))});
  std::vector<std::string> seen;
  for (int i = 0; i < 6; ++i) {
    // The URL is read before each announce, so it names the tracker about to be asked. Six
    // failures from position 2 give 2, 0, 1 twice over, which shows the wrap at the end.
    seen.push_back(tier->url());
    EXPECT_FALSE(once());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{order(2)->url(), order(0)->url(), order(1)->url(), order(2)->url(),
                                            order(0)->url(), order(1)->url()}));

  // A cancelled announce does not count against the tracker.
  for (auto& t : ts) t->setDefault({{}, true});
  auto [ctx, cancel] = brindel::base::withCancel(Context());
  auto before = tier->position();
  auto asked = [&] {
    size_t n = 0;
    for (auto& t : ts) n += t->calls().size();
    return n;
  };
  // joined before the I/O threads stop: the cancellation's callbacks hold their executors
  std::jthread canceller([&, c = cancel, already = asked()] {
    // Calls from the earlier steps are still counted, so the wait compares with the total taken
    // before this announce rather than with zero.
    eventually([&] { return asked() > already; });  // a tracker was asked and hangs
    c();
  });
  // run() holds the test thread until the announce ends, which is why the cancel has to come from
  // another thread. The announce fails like the ones above, yet the position must not move.
  EXPECT_FALSE(run(io.ex(), tier->announce(ctx, detail::AnnounceRequest{})));
  EXPECT_EQ(tier->position(), before);
}

TEST(StopAnnouncer, TellsEveryTrackerWithinItsTimeLimit) {
  IoThreads io;
  auto log = makeLogger("torrent test");
  {
    std::promise<void> p;
    auto s = kelvo::StopAnnouncer::makeNew(io.ex(), log, 5s, {}, {}, [&] { p.set_value(); });
    s->run();
    // With no trackers there is nothing to wait for: the result must come within one second, well
    // short of the 5 s limit.
    EXPECT_EQ(p.get_future().wait_for(1s), std::future_status::ready);
  }
  auto quick = std::make_shared<ScriptTracker>();
  auto silent = std::make_shared<ScriptTracker>();
  silent->setDefault({{}, true});
  std::promise<void> p;
  auto start = std::chrono::steady_clock::now();
  auto s = kelvo::StopAnnouncer::makeNew(io.ex(), log, 300ms, {quick, silent}, {}, [&] { p.set_value(); });
  s->run();
  // The silent tracker is given up at the limit (its answer would never come).
  ASSERT_EQ(p.get_future().wait_for(60s), std::future_status::ready);
  auto took = std::chrono::steady_clock::now() - start;
  // Although the quick tracker answers at once, the result waits for the silent one until the 300
  // ms limit; 20 ms are allowed for timer error.
  EXPECT_GE(took, 280ms);
  for (auto& t : {quick, silent}) {
    ASSERT_EQ(t->calls().size(), 1u);
    EXPECT_EQ(t->calls()[0].event, detail::AnnounceEvent::Stopped);
    EXPECT_EQ(t->calls()[0].numWant, 0);
  }
  // Closed before the trackers answer: no result.
  std::atomic<bool> raised{false};
  auto c = kelvo::StopAnnouncer::makeNew(io.ex(), log, 10s, {silent}, {}, [&] { raised = true; });
  c->run();
  // The silent tracker was already asked once above, so a second call means this announcer's
  // request is hanging and the close falls in the middle of it.
  ASSERT_TRUE(eventually([&] { return silent->calls().size() == 2; }));
  c->closeWait();  // marks it closed on its strand: no result is raised after this
  EXPECT_FALSE(raised);
}

TEST(DHTAnnouncer, AnnouncesAtOnceThenOnItsSchedule) {
  IoThreads io;
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> at;
  auto d = kelvo::DHTAnnouncer::makeNew(io.ex());
  // The callback uses at and mu by reference, so closeWait() must come before they go out of
  // scope. The 400 ms interval is the regular one and 60 ms the one used while more peers are
  // needed, which is how the announcer starts.
  d->run(
      [&] {
        std::lock_guard lk(mu);
        at.push_back(std::chrono::steady_clock::now());
      },
      400ms, 60ms, makeLogger("torrent test"));
  auto count = [&] {
    std::lock_guard lk(mu);
    return at.size();
  };
  ASSERT_TRUE(eventually([&] { return count() >= 3; }, 30s));
  d->needMorePeers(false);
  auto n = count();
  // The schedule runs on the real clock: at the slower interval at most one more announce
  // falls in this quarter second.
  std::this_thread::sleep_for(250ms);
  EXPECT_LE(count(), n + 1);
  // Waits for two more announces so that the gap between the last two lies wholly after the switch
  // to the slower interval.
  ASSERT_TRUE(eventually([&] { return count() >= n + 2; }, 30s));
  d->closeWait();
  std::lock_guard lk(mu);
  // The first gap must fit the 60 ms interval, and 300 ms is still below the regular 400 ms, so
  // the slower schedule could not pass.
  EXPECT_GE(at[1] - at[0], 55ms);
  EXPECT_LT(at[1] - at[0], 300ms);
  EXPECT_GE(at.back() - at[at.size() - 2], 350ms);
}

}  // namespace
