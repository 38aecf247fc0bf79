// Request profiling on a real App (a fake clock, nothing started): the names requests are
// recorded under and what is never recorded, the per-request statement counts, the switch
// read once per request, the per-day statistics and their histograms, the served-request log
// and its G records, the requests in flight, and the profiling database's opening, widening
// and pruning.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/pool.h"
#include "http/recorder.h"
#include "server/assembly/assembly.h"
#include "server/admin/detail/profiling.h"
#include "server/admin/profiling.h"
#include "server/admin/timezone.h"
#include "server/core/app.h"
#include "server/core/hourly.h"
#include "server/playback/token.h"
#include "server/web/http.h"
#include "support/tempapp.h"

namespace brindel::server {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 2025-06-15 12:00 UTC: noon in the zone the suite fixes (UTC), whatever the machine's.
constexpr int64_t kJune15 = 1749988800;

// The TEST_F suites below are aliases of this class. A test either drives the real chain through
// send() or calls the recording functions directly with times from the fake clock, then inspects
// the state behind profilingOf(app()). The parts of that state have a lock each, which a test
// takes only after the calls that need it themselves.
class ProfFixture : public ::testing::Test {
 protected:
  // googletest runs this once for each aliased suite. The zone has to be fixed first because
  // requests are counted under a local day; in another zone the midnight of the day tests would
  // fall elsewhere.
  static void SetUpTestSuite() { ASSERT_TRUE(applyZone("UTC")); }
  void SetUp() override { ASSERT_TRUE(t_.app); }
  App& app() { return *t_.app; }
  // Writing the setting alone is not enough: applyProfiling makes the running App follow it. Going
  // round the settings route keeps the switching itself out of the recorded requests.
  void turn(bool on) {
    ASSERT_TRUE(db::setSetting(*app().db, "profiling", base::Json{{"on", on}}));
    applyProfiling(app());
  }
  // A request through the real chain, answered in memory.
  http::Recorder send(const std::string& method, const std::string& target) {
    if (!chain_) chain_ = handler(app());
    http::Recorder rec;
    auto r = http::Request::make(method, target);
    chain_(rec, r);
    return rec;
  }
  std::set<std::string> routes() {
    std::set<std::string> out;
    auto& s = profilingOf(app()).store;
    std::lock_guard lk(s.mu);
    for (auto& [name, r] : s.routes) out.insert(name);
    return out;
  }
  std::string token(int64_t session) {
    PlayToken t;
    t.user = 2;
    t.media = 11;
    t.session = session;
    t.kind = "p";
    return signToken(app(), t);
  }
  testing::TempApp t_{"profiling", {.configure = {}, .clockAt = base::fromUnixSeconds(kJune15)}};
  // Declared after t_, so it is destroyed before the App it was built on.
  http::Handler chain_;
};

// ---- The profiler ----------------------------------------------------------------------------

using Profiler = ProfFixture;

TEST_F(Profiler, RequestsAreNamedByTheRouteTheyReach) {
  turn(true);
  // HEAD counts as GET, an unusual method becomes OTHER, and paths such as /settings that reach no
  // route of their own share the name app. Under /api/admin/profile the writes are recorded and
  // the reads are not, so looking at the figures does not change them.
  struct Case {
    const char* method;
    const char* target;
    const char* route;  // nullptr: never recorded
  } cases[] = {
      {"HEAD", "/api/status", "GET /api/status"},
      {"PROPFIND", "/movies/12", "OTHER app"},
      {"GET", "/settings?secret=abc", "GET app"},
      {"GET", "/api/no/such/route", "GET app"},
      {"GET", "/assets/index-abc.js", "GET /assets/…"},
      {"PUT", "/api/admin/profile/settings", "PUT /api/admin/profile/settings"},
      {"POST", "/api/admin/profile/reset", "POST /api/admin/profile/reset"},
      {"GET", "/api/admin/profile/days", nullptr},
      {"GET", "/api/admin/profile", nullptr},
      {"GET", "/api/admin/profiles", nullptr},
      {"GET", "/api/admin/events", nullptr},
      {"POST", "/api/profile/client", nullptr},
  };
  for (auto& c : cases) {
    auto before = routes();
    send(c.method, c.target);
    auto after = routes();
    if (!c.route) {
      EXPECT_EQ(after, before) << c.method << " " << c.target;
      continue;
    }
    EXPECT_TRUE(after.contains(c.route)) << c.method << " " << c.target << " not as " << c.route;
  }
  // The recent requests keep the path without its query: no secret is kept.
  auto& s = profilingOf(app()).store;
  std::lock_guard lk(s.mu);
  for (auto& e : s.recent) EXPECT_EQ(e.path.find("secret"), std::string::npos) << e.path;
}

TEST_F(Profiler, CountsTheStatementsOfTheRequestItsThreadServes) {
  turn(true);
  send("GET", "/api/status");
  auto& s = profilingOf(app()).store;
  std::lock_guard lk(s.mu);
  ASSERT_EQ(s.recent.size(), 1u);
  EXPECT_GT(s.recent[0].queries, 0) << "the public status reads settings";
  EXPECT_GT(s.recent[0].dbMs, 0);
  EXPECT_EQ(s.recent[0].status, 200);
  EXPECT_GT(s.recent[0].kb, 0);
  // A statement run outside any profiled request counts for none.
  int64_t before = s.routes["GET /api/status"].queries;
  // This sets a value to itself, so nothing stored changes, but a statement has run on this thread
  // after the request ended; the count taken before it must not move.
  ASSERT_TRUE(app().db->exec("UPDATE settings SET value = value WHERE key = 'none'"));
  EXPECT_EQ(s.routes["GET /api/status"].queries, before);
}

TEST_F(Profiler, ARequestThatBeganWhileOffIsNotRecorded) {
  turn(false);
  // The switch is off when the request begins and on when it ends, so a profiler that looked again
  // at the end would record a request it had not followed from the start. Reading once decides for
  // the whole request; the answer goes through either way.
  auto next = [&](http::ResponseWriter& w, http::Request&) {
    turn(true);  // switched on while the request runs
    http::writeText(w, 200, "x");
  };
  auto h = profileHTTP(app(), next);
  http::Recorder rec;
  auto r = http::Request::make("GET", "/api/status");
  h(rec, r);
  EXPECT_TRUE(routes().empty());
  EXPECT_EQ(rec.body, "x");
  // The next one is.
  h(rec, r);
  EXPECT_EQ(routes().size(), 1u);
}

TEST_F(Profiler, KeepsTheLastDurationsOfARouteAndBoundedRecentRequests) {
  turn(true);
  auto h = profileHTTP(app(), [](http::ResponseWriter& w, http::Request& r) {
    r.pattern = "GET /api/thing";
    http::writeText(w, 200, "x");
  });
  for (int i = 0; i < 501; ++i) {
    http::Recorder rec;
    auto r = http::Request::make("GET", "/api/thing");
    h(rec, r);
  }
  auto& s = profilingOf(app()).store;
  std::lock_guard lk(s.mu);
  // n counts all 501 requests, while the durations and the recent entries stop at their limits.
  // The loop must stay longer than both limits for these checks to mean anything.
  EXPECT_EQ(s.routes["GET /api/thing"].n, 501);
  EXPECT_EQ(s.routes["GET /api/thing"].durs.size(), kRouteDurations);
  EXPECT_EQ(s.recent.size(), kRecentEntries);
}

TEST_F(Profiler, APlaybackRequestIsInFlightWhileItsHandlerRuns) {
  turn(true);
  // Filled from inside the handler, between its two writes: 4 bytes are out at that moment, 6 at
  // the end. This works only because the profiler does not hold the lock of the sessions while the
  // handler runs.
  base::Json during;
  auto h = profileHTTP(app(), [&](http::ResponseWriter& w, http::Request&) {
    // The type must be set before the first write, because a stored stem is classed as picture or
    // sound only from then on.
    w.header().set("Content-Type", "video/mp4");
    (void)w.write("1234");
    during = askedOfSessions(app(), {6})[6];
    (void)w.write("56");
  });
  http::Recorder rec;
  auto r = http::Request::make("GET", "/s/" + token(6) + "/17/3");
  h(rec, r);
  ASSERT_EQ(during[0]["going"].size(), 1u) << during.dump();
  EXPECT_EQ(during[0]["going"][0]["bytes"], 4);
  EXPECT_EQ(during[0]["going"][0]["piece"], 3);
  auto after = askedOfSessions(app(), {6})[6];
  EXPECT_FALSE(after[0].contains("going")) << after.dump();
  EXPECT_EQ(after[0]["last"]["bytes"], 6);
  // Handed to the served-request log too.
  auto& s = profilingOf(app()).served;
  std::lock_guard lk(s.mu);
  ASSERT_EQ(s.rows.size(), 1u);
  EXPECT_EQ(s.rows[0].piece, 3);
}

TEST_F(Profiler, AThrowingHandlerLeavesNothingInFlight) {
  turn(true);
  auto h = profileHTTP(app(), [](http::ResponseWriter& w, http::Request&) {
    (void)w.write("part");
    // The exception has to reach the caller, and the entry for the request has to be removed on
    // the way. Otherwise it would stay listed as going for as long as the session is kept.
    throw std::runtime_error("broken");
  });
  http::Recorder rec;
  auto r = http::Request::make("GET", "/s/" + token(5) + "/17");
  EXPECT_THROW(h(rec, r), std::runtime_error);
  // The session was seen, and its request is no longer in flight.
  auto got = askedOfSessions(app(), {5});
  ASSERT_TRUE(got.contains(5));
  EXPECT_FALSE(got[5][0].contains("going")) << got[5].dump();
}

TEST(ProfilerFigures, QuantilesScrubbingAndNames) {
  using D = base::Duration;
  EXPECT_EQ(pct({}, 0.5), 0);
  EXPECT_EQ(pct({D(5ms)}, 0.95), 5);
  EXPECT_EQ(pct({D(1ms), D(2ms)}, 0.5), 2);
  // 1234567 ns are 1234.567 µs; the part below a microsecond is cut, not rounded, which would give
  // 1.235.
  EXPECT_EQ(msOf(D(1234567)), 1.234);
  // The hidden value ends at the next & or #, and a parameter counts only by its whole name, so
  // pinned and secrets stay as they are.
  struct Case {
    const char* in;
    const char* out;
  } scrub[] = {
      {"/pair?secret=s3cr3t&x=1", "/pair?secret=…&x=1"},
      {"/p?a=1&pin=1234#top", "/p?a=1&pin=…#top"},
      {"/p?pinned=1&secrets=2", "/p?pinned=1&secrets=2"},
      {"/plain", "/plain"},
  };
  for (auto& c : scrub) EXPECT_EQ(scrubQuery(c.in), c.out) << c.in;
  EXPECT_EQ(routeName("GET", "/api/x", "/api/x"), "GET /api/x");  // a pattern for every method
  EXPECT_EQ(routeName("HEAD", "/s/t/1", "GET /s/{tok}/{id}"), "GET /s/{tok}/{id}");
}

// ---- Per-day statistics --------------------------------------------------------------------------

using ProfDays = ProfFixture;

TEST(ProfDaysFigures, BucketsQuantilesAndPageRoutes) {
  // Zero and negative durations share bucket 0. The buckets widen with the duration: 1 to 100 ms
  // spans 28 of them, 100 to 1000 ms only 16.
  for (auto [ms, k] : std::vector<std::pair<double, int>>{{0, 0}, {-3, 0}, {1, 5}, {100, 33}, {1000, 49}})
    EXPECT_EQ(bucketOf(ms), k) << ms;
  DayAgg one;
  one.add(0, 100, 0, 0);
  EXPECT_EQ(one.pct(0.5), 100);
  EXPECT_EQ(one.pct(0.95), 100);
  DayAgg three;
  for (double ms : {10.0, 100.0, 1000.0}) three.add(1, ms, 2, 0.5);
  // Quantiles are estimated from the buckets, not from the values: the middle one of 10, 100 and
  // 1000 is exactly 100 but reads as 102.97. The maximum and the total are kept exactly, 1000 and
  // 10 + 100 + 1000 = 1110. With the single value above, the estimate comes out as that value.
  EXPECT_NEAR(three.pct(0.5), 102.97, 0.01);
  EXPECT_NEAR(three.pct(0.95), 954.43, 0.01);
  EXPECT_EQ(three.max, 1000);
  EXPECT_EQ(three.total, 1110);
  // Paths are reduced so that pages of one kind share a name. Empty segments vanish, a segment
  // such as 123 or B2 becomes {id}, and what follows the third segment becomes an ellipsis.
  struct Page {
    const char* kind;
    const char* path;
    const char* route;
  } pages[] = {
      {"load", "/admin/settings/storage/extra", "load /admin/settings/storage/…"},
      {"nav", "/work/123", "nav /work/{id}"},
      {"load", "/", "load /"},
      {"load", "", "load /"},
      {"nav", "//a//B2/c", "nav /a/{id}/c"},
  };
  for (auto& p : pages) EXPECT_EQ(pageRoute(p.kind, p.path), p.route) << p.path;
  EXPECT_EQ(addDays(20250301, -1), 20250228);
  // Days are numbers of the form yyyymmdd but are counted by the calendar: 730 days back pass 29
  // February 2024, so the result is the 16th and not the 15th of June 2023.
  EXPECT_EQ(addDays(20250615, -730), 20230616);
}

TEST(ProfDaysFigures, HistogramBlobsStopAtACut) {
  std::map<int, int64_t> h{{0, 3}, {33, 1}, {49, 300}};
  EXPECT_EQ(histOf(histBlob(h)), h);
  std::string blob = histBlob(h);
  // Cut in the middle of the last count (300 takes two bytes): the pairs before it remain.
  EXPECT_EQ(histOf(blob.substr(0, blob.size() - 1)), (std::map<int, int64_t>{{0, 3}, {33, 1}}));
  // A varint longer than 64 bits ends the reading too.
  std::string big = histBlob({{1, 1}}) + std::string(10, char(0xff)) + "\x01";
  EXPECT_EQ(histOf(big), (std::map<int, int64_t>{{1, 1}}));
  // A bucket met twice sums.
  EXPECT_EQ(histOf(histBlob({{4, 2}}) + histBlob({{4, 5}})), (std::map<int, int64_t>{{4, 7}}));
}

TEST_F(ProfDays, FlushesAddToTheDayAndMidnightStartsAnother) {
  turn(true);
  // Noon plus twelve hours less 60 s. The first flush writes the day's row and the second adds 100
  // ms to it; had it replaced the row, the two days together would give 2 requests instead of 3.
  t_.clock.set(base::fromUnixSeconds(kJune15 + 12 * 3600 - 60));  // 23:59
  profDayAdd(app(), "GET /api/status", 2, 10, 1, 0.5);
  flushProfDays(app());
  profDayAdd(app(), "GET /api/status", 2, 100, 1, 0.5);
  flushProfDays(app());  // the same minute's row is added to
  t_.clock.set(base::fromUnixSeconds(kJune15 + 12 * 3600 + 60));  // 00:01 the next day
  // No flush follows this one, yet routesSince counts it: a reader sees what is still waiting as
  // well as what is stored.
  profDayAdd(app(), "GET /api/status", 0, 1000, 1, 0);
  auto today = routesSince(app(), 1);
  ASSERT_TRUE(today) << today.error().message();
  ASSERT_EQ(today->size(), 1u);
  EXPECT_EQ((*today)[0]["n"], 1);
  auto two = routesSince(app(), 2);
  ASSERT_TRUE(two);
  ASSERT_EQ(two->size(), 1u);
  EXPECT_EQ((*two)[0]["n"], 3);
  EXPECT_EQ((*two)[0]["total_ms"], 1110.0);
  // Equal to the figure for the same three values in one aggregate, so the histograms of the days
  // are merged before the quantile is taken; averaging each day's own median would give something
  // else. The queries are (2 + 2 + 0) / 3.
  EXPECT_NEAR((*two)[0]["p50"].get<double>(), 102.97, 0.01);
  EXPECT_EQ((*two)[0]["queries"].get<double>(), 4.0 / 3);
  auto d = traces(app());
  ASSERT_TRUE(d);
  int64_t rows = 0;
  ASSERT_TRUE((*d)->queryRow("SELECT COUNT(*) FROM route_days").scan(rows));
  EXPECT_EQ(rows, 2);
}

TEST_F(ProfDays, PageReportsAreCappedAndBounded) {
  profPageAdd(app(), "load", "/admin/jobs", 90000);
  {
    auto& d = profilingOf(app()).days;
    std::lock_guard lk(d.mu);
    ASSERT_EQ(d.pending.size(), 1u);
    EXPECT_EQ(d.pending.begin()->first.route, "load /admin/jobs");
    EXPECT_EQ(d.pending.begin()->second.max, 60000);
  }
  // 200 page routes a day; the 201st is dropped, the known ones go on counting.
  for (int i = 0; i < 250; ++i) profPageAdd(app(), "nav", "/p" + std::string(1, char('a' + i % 26)) + "/x" +
                                                        std::string(size_t(1 + i / 26), 'q'), 5);
  // The loop offers 250 different names, and this route already holds one of the 200 places, so
  // 199 get in and 51 are dropped. A known route is still added to, which is why its n reaches 2.
  profPageAdd(app(), "load", "/admin/jobs", 5);
  auto& d = profilingOf(app()).days;
  std::lock_guard lk(d.mu);
  EXPECT_EQ(d.pages.size(), kPageRoutes);
  // The extra parentheses keep the commas inside the braces from being read as further macro
  // arguments.
  EXPECT_EQ((d.pending[{localDay(t_.clock.now()), "load /admin/jobs"}].n), 2);
}

TEST_F(ProfDays, AtMost2000KeysWaitForAFlush) {
  for (int i = 0; i < 2100; ++i) profDayAdd(app(), "GET /r" + std::to_string(i), 0, 1, 0, 0);
  profDayAdd(app(), "GET /r0", 0, 1, 0, 0);
  auto& d = profilingOf(app()).days;
  std::lock_guard lk(d.mu);
  EXPECT_EQ(d.pending.size(), kDayKeys);
  EXPECT_EQ((d.pending[{localDay(t_.clock.now()), "GET /r0"}].n), 2);
}

// ---- The served-request log ------------------------------------------------------------------------

using Served = ProfFixture;

// One answer through the profiler's writer.
struct Answer {
  http::Recorder rec;
  ProfWriter w{rec, std::chrono::steady_clock::now()};
  Answer(std::string_view ct, int status, std::string_view body, bool kept = false) {
    // Headers go in before the status or the body, which send them off. With status 0 and no body
    // the writer is left untouched, as for a request that got no answer; with status 0 and a body
    // the write itself implies 200.
    if (!ct.empty()) w.header().set("Content-Type", ct);
    if (kept) w.header().set("X-Brindel-Kept", "1");
    if (status) w.writeHeader(status);
    if (!body.empty()) (void)w.write(body);
  }
};

TEST_F(Served, RowsOfPlaybackPaths) {
  std::string tok = token(42);
  // A range gives its piece as the start in KiB, 1048576 / 1024 = 1024, and an init segment is
  // piece -1. Track 0 is picture, 1 sound, 2 a playlist and 3 the JSON answer; for -1001 and -3001
  // it comes from the number, as their content types say nothing of it. The flags add up: 1 for a
  // kept answer, 2 for a range, 4 for a converted stem, so the kept init of -1001 has 1 + 4 = 5.
  struct Case {
    std::string path;
    const char* range;
    const char* ct;
    bool kept;
    int64_t stem, piece;
    int track, flags;
  } cases[] = {
      {"/hls/" + tok + "/master.m3u8", "", "application/vnd.apple.mpegurl", false, 0, 0, 2, 0},
      {"/hls/" + tok + "/v/17.m3u8", "", "application/vnd.apple.mpegurl", false, 17, 0, 2, 0},
      {"/s/" + tok + "/17", "bytes=1048576-2097151", "video/mp4", false, 17, 1024, 0, 2},
      {"/s/" + tok + "/17", "", "video/mp4", false, 17, 0, 0, 0},
      {"/s/" + tok + "/-1001/init", "", "application/octet-stream", true, -1001, -1, 0, 5},
      {"/s/" + tok + "/-3001/4", "", "", false, -3001, 4, 1, 4},
      {"/s/" + tok + "/5/levels", "", "application/json", false, 5, 0, 3, 0},
  };
  for (auto& c : cases) {
    auto r = http::Request::make("GET", c.path);
    if (*c.range) r.headers.set("Range", c.range);
    Answer a(c.ct, 200, "abc", c.kept);
    auto row = servedRowOf(app(), r, a.w, t_.clock.now(), 3ms);
    ASSERT_TRUE(row) << c.path;
    EXPECT_EQ(row->session, 42);
    EXPECT_EQ(row->stem, c.stem) << c.path;
    EXPECT_EQ(row->piece, c.piece) << c.path;
    EXPECT_EQ(row->track, c.track) << c.path;
    EXPECT_EQ(row->flags, c.flags) << c.path;
    EXPECT_EQ(row->bytes, 3);
    EXPECT_EQ(row->ms, 3);
    EXPECT_EQ(row->end, 1);
    EXPECT_EQ(row->at, base::unixMillis(t_.clock.now()));
  }
  // No row for a token that does not verify, a path too short, or any other path.
  Answer a("video/mp4", 200, "abc");
  for (std::string p : {"/s/" + tok.substr(0, tok.size() - 2) + "xx/17", "/s/" + tok, std::string("/api/status/x/y")})
    EXPECT_FALSE(servedRowOf(app(), http::Request::make("GET", p), a.w, t_.clock.now(), 1ms)) << p;
  // How it ended: failed at 400 and above; cut when the client went away (even with nothing written).
  Answer failed("text/plain", 404, "no");
  EXPECT_EQ(servedRowOf(app(), http::Request::make("GET", "/s/" + tok + "/1"), failed.w, t_.clock.now(), 1ms)->end, 3);
  // Nothing is written and the context is cancelled before the row is made, so the row tells a
  // client that left from an answer that failed: end 2 with status and ttfb 0, not the 200 that a
  // written body would imply.
  Answer none("", 0, "");
  auto cut = http::Request::make("GET", "/s/" + tok + "/1");
  auto [ctx, cancel] = base::withCancel(base::background());
  cut.ctx = ctx;
  cancel();
  auto row = servedRowOf(app(), cut, none.w, t_.clock.now(), 1ms);
  EXPECT_EQ(row->end, 2);
  EXPECT_EQ(row->status, 0);
  EXPECT_EQ(row->ttfb, 0);
}

TEST_F(Served, RowsWaitTwoSecondsAndAreBounded) {
  std::string tok = token(7);
  Answer a("video/mp4", 206, "abc");
  auto r = http::Request::make("GET", "/s/" + tok + "/17");
  // One row more than the log holds; the surplus is dropped, not written early. A single timer
  // serves them all: the first row starts it, and later rows find it running.
  for (size_t i = 0; i < kServedRows + 1; ++i) recordServed(app(), r, a.w, t_.clock.now(), 1ms);
  {
    auto& s = profilingOf(app()).served;
    std::lock_guard lk(s.mu);
    EXPECT_EQ(s.rows.size(), kServedRows);
  }
  EXPECT_EQ(t_.clock.pendingTimers(), 1u);
  t_.clock.advance(2s);
  auto d = traces(app());
  ASSERT_TRUE(d);
  int64_t n = 0;
  ASSERT_TRUE((*d)->queryRow("SELECT COUNT(*) FROM served WHERE session = 7 AND status = 206").scan(n));
  EXPECT_EQ(n, int64_t(kServedRows));
  // The next row schedules the next flush.
  recordServed(app(), r, a.w, t_.clock.now(), 1ms);
  // Had the flush not made room for a new timer, this row would never be written.
  EXPECT_EQ(t_.clock.pendingTimers(), 1u);
}

TEST_F(Served, GRecordsLieOnTheTraceTimeLine) {
  auto d = traces(app());
  ASSERT_TRUE(d);
  const int64_t t0 = 1'000'000;
  auto row = [&](int64_t at, int64_t stem, int64_t piece) {
    // 5000000000 bytes do not fit in 32 bits, where the limit is 4294967295; the record must show
    // that limit and not the wrapped remainder 705032704.
    ASSERT_TRUE((*d)->exec("INSERT INTO served VALUES (9, ?, ?, ?, 0, 5, 200, 12, 30, 5000000000, 1, 1)", at, stem,
                           piece));
  };
  row(t0 - 4000, -1001, -1);      // 4 s before t0: t 0
  row(t0 + 1500, 17, 3);          // inside
  row(t0 + 10000 + 61000, 17, 4);  // 61 s after the last update: left out
  std::string g = servedRecords(**d, 9, t0, t0 + 10000);
  // Two records of 34 bytes each, as the third row is too late. The size is asserted first because
  // the offsets below index straight into the string.
  ASSERT_EQ(g.size(), 68u);
  auto u32 = [&](size_t at) {
    return uint32_t(uint8_t(g[at])) | uint32_t(uint8_t(g[at + 1])) << 8 | uint32_t(uint8_t(g[at + 2])) << 16 |
           uint32_t(uint8_t(g[at + 3])) << 24;
  };
  EXPECT_EQ(g[0], 'G');
  EXPECT_EQ(u32(1), 0u);
  // Negative numbers are stored in two's complement: 4294967296 - 1001 = 4294966295 for the stem,
  // and 4294967295 for piece -1.
  EXPECT_EQ(u32(6), 4294966295u);
  EXPECT_EQ(u32(10), 4294967295u);
  EXPECT_EQ(u32(24), 4294967295u) << "bytes clamped";
  EXPECT_EQ(g[32], 1);  // end
  EXPECT_EQ(g[33], 5);  // flags
  EXPECT_EQ(u32(34 + 1), 1500u);
}

TEST_F(Served, ShutdownWithRowsAndDaysWaitingLeavesBothFilesWhole) {
  turn(true);
  std::string tok = token(3);
  Answer a("video/mp4", 200, "abc");
  auto r = http::Request::make("GET", "/s/" + tok + "/17");
  // The file is opened before the shutdown, so that close() meets an open handle, and the row
  // below leaves a timer pending. Without these two steps no late write could meet a closed
  // database.
  ASSERT_TRUE(traces(app()));
  recordServed(app(), r, a.w, t_.clock.now(), 1ms);
  profDayAdd(app(), "GET /api/status", 1, 2, 3, 0.1);
  server::close(app());
  // The timer fires after Close: the kept handle fails cleanly, the rows are dropped.
  t_.clock.advance(3s);
  EXPECT_FALSE(traces(app()) && (*traces(app()))->exec("SELECT 1"));
  for (const char* f : {"brindel.db", "profiling.db"}) {
    auto pool = db::Pool::make({db::fileURI((t_.dir / f).string()), 1, 1, false, nullptr, {}});
    auto d = db::temporaryHandle(pool, (t_.dir / f).string());
    std::string ok;
    ASSERT_TRUE(d->queryRow("PRAGMA integrity_check").scan(ok)) << f;
    EXPECT_EQ(ok, "ok") << f;
    (void)pool->close();
  }
  struct stat st {};
  ASSERT_EQ(::stat((t_.dir / "profiling.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  t_.app.reset();
}

// ---- Requests in flight ---------------------------------------------------------------------------

using Asked = ProfFixture;

TEST_F(Asked, GoingAndLastPerTrack) {
  std::string tok = token(8);
  base::SysTime at = t_.clock.now();
  auto req = [&](const std::string& tail) { return http::Request::make("GET", "/s/" + tok + "/" + tail); };
  // A playlist ends: removed from going, last untouched.
  auto pl = http::Request::make("GET", "/hls/" + tok + "/v/17.m3u8");
  Answer list("", 0, "");
  askStart(app(), pl, list.w, at);
  (void)list.w.write("#EXTM3U");
  list.w.header().set("Content-Type", "application/vnd.apple.mpegurl");
  askEnd(app(), pl, list.w, at, 2ms);
  auto got = askedOfSessions(app(), {8});
  ASSERT_TRUE(got.contains(8));
  EXPECT_EQ(got[8], base::Json::array({base::Json::object(), base::Json::object()}));
  // Before their first write: a stored stem is unclassed, a converted picture and sound are listed.
  auto stored = req("17/3"), pic = req("-1001/3"), snd = req("-3001/3");
  Answer a1("", 0, ""), a2("", 0, ""), a3("", 0, "");
  askStart(app(), stored, a1.w, at);
  askStart(app(), pic, a2.w, at);
  askStart(app(), snd, a3.w, at);
  got = askedOfSessions(app(), {8});
  // Three requests are running and only two are listed. The stems -1001 and -3001 tell their track
  // by their number; 17 has to wait for its content type.
  EXPECT_EQ(got[8][0]["going"].size(), 1u) << got[8].dump();
  EXPECT_EQ(got[8][1]["going"].size(), 1u) << got[8].dump();
  // Two pictures in flight at once, each with its own bytes.
  a1.w.header().set("Content-Type", "video/mp4");
  (void)a1.w.write("12345");
  (void)a2.w.write("12");
  got = askedOfSessions(app(), {8});
  ASSERT_EQ(got[8][0]["going"].size(), 2u) << got[8].dump();
  std::set<int64_t> bytes;
  for (auto& g : got[8][0]["going"]) bytes.insert(g["bytes"].get<int64_t>());
  EXPECT_EQ(bytes, (std::set<int64_t>{5, 2}));
  // Two bools are added: exactly one of the two entries lacks live, the stored one.
  EXPECT_EQ(got[8][0]["going"][0]["live"].is_null() + got[8][0]["going"][1]["live"].is_null(), 1);
  // The picture ends: it becomes last of its track.
  askEnd(app(), pic, a2.w, at, 40ms);
  got = askedOfSessions(app(), {8});
  EXPECT_EQ(got[8][0]["last"]["stem"], -1001);
  EXPECT_EQ(got[8][0]["last"]["ms"], 40);
  EXPECT_EQ(got[8][0]["last"]["status"], 200);
  EXPECT_TRUE(got[8][0]["last"]["live"].get<bool>());
  EXPECT_EQ(got[8][0]["going"].size(), 1u);
  // An unknown id gives no key, not an empty pair.
  EXPECT_FALSE(askedOfSessions(app(), {999}).contains(999));
  askEnd(app(), stored, a1.w, at, 1ms);
  askEnd(app(), snd, a3.w, at, 1ms);
}

TEST_F(Asked, IdleSessionsAreSwept) {
  base::SysTime at = t_.clock.now();
  Answer a("", 0, ""), b("", 0, "");
  auto ra = http::Request::make("GET", "/s/" + token(1) + "/17");
  auto rb = http::Request::make("GET", "/s/" + token(2) + "/17");
  askStart(app(), ra, a.w, at);  // stays in flight
  askStart(app(), rb, b.w, at);
  t_.clock.advance(11min);
  // Session 2 is listed and kept; session 1 is not listed and goes, though in flight.
  auto got = askedOfSessions(app(), {2});
  EXPECT_TRUE(got.contains(2));
  EXPECT_FALSE(askedOfSessions(app(), {1}).contains(1));
  askEnd(app(), ra, a.w, at, 1ms);  // finds no entry: nothing happens
  // A new session's first request drops idle entries without requests in flight.
  askEnd(app(), rb, b.w, at, 1ms);
  Answer c("", 0, "");
  auto rc = http::Request::make("GET", "/s/" + token(3) + "/17");
  // The clock has not moved since session 2 was listed, and still it goes: being listed spared it
  // then but did not renew its time. Its askEnd had to come first, because this sweep passes over
  // sessions with a request in flight, unlike the one that dropped session 1 above.
  askStart(app(), rc, c.w, t_.clock.now());
  auto& s = profilingOf(app()).asked;
  {
    std::lock_guard lk(s.mu);
    EXPECT_FALSE(s.sessions.contains(2));
    EXPECT_TRUE(s.sessions.contains(3));
  }
  askEnd(app(), rc, c.w, t_.clock.now(), 1ms);
  // A token that does not verify leaves nothing.
  Answer x("", 0, "");
  auto bad = http::Request::make("GET", "/s/nope/17");
  askStart(app(), bad, x.w, at);
  std::lock_guard lk(s.mu);
  EXPECT_EQ(s.sessions.size(), 1u);
}

// ---- The profiling database ------------------------------------------------------------------------

using ProfilingDb = ProfFixture;

std::vector<std::string> columnsOf(db::DB& d) {
  std::vector<std::string> out;
  auto rows = d.query("SELECT name FROM pragma_table_info('traces') ORDER BY cid");
  while (rows && rows->next()) out.push_back(rows->str(0));
  return out;
}

TEST_F(ProfilingDb, ANewFileGetsTheTablesAndAnOldOneItsMissingColumns) {
  auto d = traces(app());
  ASSERT_TRUE(d) << d.error().message();
  auto cols = columnsOf(**d);
  ASSERT_GE(cols.size(), 3u);
  EXPECT_EQ(std::vector<std::string>(cols.end() - 3, cols.end()), (std::vector<std::string>{"session", "t0", "drive"}));
  int64_t n = 0;
  ASSERT_TRUE((*d)->queryRow("SELECT COUNT(*) FROM sqlite_master WHERE name IN ('traces', 'trace_parts', 'served', "
                             "'route_days', 'traces_started', 'served_session', 'served_at')")
                  .scan(n));
  EXPECT_EQ(n, 7);
  // The App lets go of the file before the next block rebuilds a table in it. open() then starts
  // an App over the same directory, and its first traces() call has to find the old shape and
  // widen it.
  t_.close();
  // An older file: traces without errors, session, t0 and drive, and a row in it.
  {
    auto pool = db::Pool::make({db::fileURI((t_.dir / "profiling.db").string()), 1, 1, true, nullptr, {}});
    auto old = db::temporaryHandle(pool, "");
    ASSERT_TRUE(old->exec("DROP TABLE traces"));
    ASSERT_TRUE(old->exec("CREATE TABLE traces (id TEXT PRIMARY KEY, user_id INTEGER, bytes INTEGER DEFAULT 0, "
                          "started INTEGER, updated INTEGER)"));
    ASSERT_TRUE(old->exec("INSERT INTO traces (id, started, updated) VALUES ('old', 1, 1)"));
    (void)pool->close();
  }
  t_.open();
  auto again = traces(app());
  ASSERT_TRUE(again) << again.error().message();
  // The variables start at values that differ from the expected ones, so a column that was never
  // read cannot pass as a default.
  int64_t session = -1, t0 = -1, errors = -1;
  std::string drive = "x";
  ASSERT_TRUE((*again)->queryRow("SELECT session, t0, errors, drive FROM traces WHERE id = 'old'")
                  .scan(session, t0, errors, drive));
  EXPECT_EQ(std::tie(session, t0, errors, drive), std::make_tuple(int64_t(0), int64_t(0), int64_t(0), std::string()));
}

TEST_F(ProfilingDb, PruningNeverOpensTheFile) {
  pruneTraces(app());
  EXPECT_FALSE(fs::exists(t_.dir / "profiling.db"));
}

TEST_F(ProfilingDb, PruningKeepsThirtyDaysTwoYearsAndFiftyMiB) {
  auto d = traces(app());
  ASSERT_TRUE(d);
  const int64_t now = base::unixMillis(t_.clock.now());
  const int64_t mib = 1 << 20;
  auto trace = [&](const std::string& id, int64_t started, int64_t updated, int64_t bytes) {
    ASSERT_TRUE((*d)->exec("INSERT INTO traces (id, started, updated, bytes) VALUES (?, ?, ?, ?)", id, started,
                           updated, bytes));
    // One part for each trace: the count of parts at the end shows that they are deleted along
    // with their trace.
    ASSERT_TRUE((*d)->exec("INSERT INTO trace_parts VALUES (?, 0, x'00')", id));
  };
  auto ids = [&] {
    std::vector<std::string> out;
    auto rows = (*d)->query("SELECT id FROM traces ORDER BY started");
    while (rows && rows->next()) out.push_back(rows->str(0));
    return out;
  };
  const int64_t day = 86400000;
  // Updated 30 days and a minute ago: gone however recently it started; the served rows by their own time.
  trace("stale", now - day, now - 30 * day - 60000, 1);
  ASSERT_TRUE((*d)->exec("INSERT INTO served (session, at) VALUES (1, ?), (1, ?)", now - 30 * day - 1, now - day));
  ASSERT_TRUE((*d)->exec("INSERT INTO route_days (day, route, n) VALUES (20230615, 'a', 1), (20230616, 'a', 1)"));
  // 6, 5 and 4 MiB oldest first in 60 MiB: the first two go.
  trace("six", now - 5000, now, 6 * mib);
  trace("five", now - 4000, now, 5 * mib);
  trace("four", now - 3000, now, 4 * mib);
  trace("rest", now - 1000, now, 45 * mib);
  // The stale trace goes by age, which leaves 6 + 5 + 4 + 45 = 60 MiB. Without six it is 54, still
  // over 50; without five it is 49, and the deleting stops there, so four survives.
  pruneTraces(app());
  EXPECT_EQ(ids(), (std::vector<std::string>{"four", "rest"}));
  int64_t n = 0;
  ASSERT_TRUE((*d)->queryRow("SELECT COUNT(*) FROM trace_parts").scan(n));
  EXPECT_EQ(n, 2);
  ASSERT_TRUE((*d)->queryRow("SELECT COUNT(*) FROM served").scan(n));
  EXPECT_EQ(n, 1);
  int64_t kept = 0;
  ASSERT_TRUE((*d)->queryRow("SELECT MIN(day) FROM route_days").scan(kept));
  EXPECT_EQ(kept, 20230616);
  // Exactly 50 MiB deletes nothing for size.
  ASSERT_TRUE((*d)->exec("UPDATE traces SET bytes = ? WHERE id = 'rest'", 46 * mib));
  pruneTraces(app());
  EXPECT_EQ(ids(), (std::vector<std::string>{"four", "rest"}));
}

}  // namespace
}  // namespace brindel::server
