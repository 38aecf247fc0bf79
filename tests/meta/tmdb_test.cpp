/*
 * Drives the TMDB client against a fake HTTP service and checks both sides of each exchange: what
 * the call returns and what the service logged. A test builds a Rig, registers routes or scripted
 * answers, makes the calls, then reads the log back by path or by route pattern. Tests of timing
 * put client and service on one fake clock; the call then runs on a second thread while the test
 * thread moves the clock, because a waiting call blocks its own thread. The remaining tests call
 * the client directly on the real clock.
 */
#include "meta/tmdb.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/jsonvalue.h"
#include "support/fakeservice.h"
#include "support/eventually.h"

namespace brindel::meta {
namespace {

using base::Json;
using testsupport::Answer;
using testsupport::FakeService;
using testsupport::Seen;
using testsupport::Step;
using namespace std::chrono_literals;

// A client of a fake TMDB. With a fake clock its waits (and the log's times) run on that
// clock, which drive() moves; otherwise on the real one.
struct Rig {
  // Declared first so that it is built before svc and t, which keep pointers to it, and destroyed
  // after them.
  base::FakeClock clock;
  bool fake;
  FakeService svc;
  TMDB t;
  explicit Rig(std::string key = "k3y-plain", bool fakeClock = false)
      : fake(fakeClock), svc(fakeClock ? static_cast<base::Clock*>(&clock) : &base::realClock()) {
    // The version prefix is part of the base, so routes and log lookups here start with /3 while
    // the client's error texts show the path without it.
    t.base = svc.base() + "/3";
    t.imageURL = svc.base() + "/t/p/";
    t.key = std::move(key);
    // Client and service must share the clock; otherwise the log times could not be compared with
    // the client's waits.
    if (fake) t.clock = &clock;
    t.timeout = 10s;
  }
  // Moves the fake clock on in steps of `step` while a call waits on it, until done() holds
  // (at most 20 s of real time).
  bool drive(const std::function<bool()>& done, base::Duration step = 100ms) {
    return brindel::testsupport::eventually(
        [&] {
          if (done()) return true;
          // Time moves only while something waits on it. Advancing during socket work would add to
          // the measured gaps and break the exact comparisons in the retry test.
          if (clock.pendingTimers() > 0) clock.advance(step);
          return false;
        },
        20s, 1ms);
  }
  // The gaps between the logged requests of the path.
  std::vector<base::Duration> gaps(std::string_view path) {
    auto seen = svc.requests(path);
    std::vector<base::Duration> out;
    // Starting at 1 makes n requests give n - 1 gaps and makes an empty log give none.
    for (size_t i = 1; i < seen.size(); ++i) out.push_back(seen[i].at - seen[i - 1].at);
    return out;
  }
};

// Runs f on a second thread while this one drives the fake clock, and returns what f returned.
// Called directly, an f that waits on the fake clock would block the only thread able to move it.
template <class F>
auto inThread(Rig& rig, F f) {
  using R = decltype(f());
  std::optional<R> out;
  std::atomic<bool> done{false};
  std::thread th([&] {
    // Stored before done is set, so a true flag means the result is there.
    out.emplace(f());
    done = true;
  });
  bool ok = rig.drive([&] { return done.load(); });
  // Joined before out is read, whatever drive() reported: once f has returned, out holds a value
  // and no other thread touches it.
  th.join();
  EXPECT_TRUE(ok) << "the call did not end";
  return std::move(*out);
}

// The form of the key decides how it is sent, and each case also checks that the other way was not
// used.
TEST(TMDB, KeyTravelsAsQueryParameterOrOnlyAsBearerHeader) {
  struct Case {
    std::string key;
    bool bearer;
  } cases[] = {{"0123abcd", false}, {"eyJhbGciOiJIUzI1NiJ9.payload.sig", true}};
  for (const auto& c : cases) {
    Rig rig(c.key);
    rig.svc.on("GET /3/configuration", Answer::json({{"images", Json::object()}}));
    ASSERT_TRUE(rig.t.check(base::background())) << c.key;
    auto seen = rig.svc.last("/3/configuration");
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->header("Accept"), "application/json");
    if (c.bearer) {
      EXPECT_EQ(seen->header("Authorization"), "Bearer " + c.key);
      EXPECT_EQ(seen->param("api_key"), std::nullopt);
      // Searching the raw query finds the key under any parameter name, not just api_key.
      EXPECT_EQ(seen->rawQuery.find(c.key), std::string::npos);
    } else {
      EXPECT_EQ(seen->header("Authorization"), "");
      EXPECT_EQ(seen->param("api_key"), c.key);
    }
  }
}

TEST(TMDB, RetriesWaitForRetryAfterOrTheRetrysNumber) {
  // The scripted steps are answered first, then the route's standing 200. One scripted 502
  // therefore means two requests and one gap, while four 429s use up the attempts before the 200
  // is reached.
  struct Case {
    const char* name;
    std::vector<Step> script;
    std::vector<base::Duration> gaps;
    bool ok;
  };
  auto with = [](int status, const char* retryAfter) {
    return Step(Answer::json(Json::object(), status).header("Retry-After", retryAfter));
  };
  // Without a usable Retry-After, retry number n waits n seconds: 1, 2, 3. A value of 2 replaces
  // the first wait of 1 s, while 120 and "soon" are ignored and leave the counted waits in place.
  Case cases[] = {
      {"four 429s", {429, 429, 429, 429}, {1s, 2s, 3s}, false},
      {"Retry-After 2", {with(429, "2")}, {2s}, true},
      {"Retry-After 120 is out of range", {with(429, "120"), with(429, "120")}, {1s, 2s}, true},
      {"Retry-After not a number", {with(503, "soon")}, {1s}, true},
      {"a 5xx then 200", {502}, {1s}, true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new client and log for each case, so no request or reserved start time carries over into
    // the gaps.
    Rig rig("k3y-plain", true);
    rig.svc.on("GET /3/search/movie", Answer::json({{"results", {{{"id", 603}, {"title", "The Matrix"}}}}}));
    rig.svc.script("GET /3/search/movie", c.script);
    auto r = inThread(rig, [&] { return rig.t.searchPage(base::background(), false, "matrix", 0, "en", 1); });
    // Exact equality works because the waits are whole multiples of drive()'s 100 ms step: a wait
    // of 1 s ends after ten steps.
    EXPECT_EQ(rig.gaps("/3/search/movie"), c.gaps);
    if (c.ok) {
      ASSERT_TRUE(r) << r.error().message();
      ASSERT_EQ(r->size(), 1u);
      EXPECT_EQ((*r)[0].id, 603);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message(), "TMDB /search/movie: HTTP 429");
      EXPECT_EQ(rig.svc.count("/3/search/movie"), 4u) << "at most four requests";
    }
  }
}

// Each route gives one kind of final answer: 404 and 401 map to errors that callers can test with
// is(), 418 gives a plain status error, and a 200 with an unreadable body gives a decoding error.
TEST(TMDB, FinalStatusesGiveTheirErrors) {
  Rig rig;
  // The status_message of the body does not show up in the expected error, which is made from the
  // path alone.
  rig.svc.on("GET /3/tv/{id}/season/{n}", Answer::json({{"status_message", "The resource could not be found."}}, 404));
  rig.svc.on("GET /3/movie/{id}", Answer::json({{"status_code", 7}}, 401));
  rig.svc.on("GET /3/genre/movie/list", Answer::json(Json::object(), 418));
  rig.svc.on("GET /3/genre/tv/list", Answer::text(200, "not json"));

  auto season = rig.t.season(base::background(), 1, 99, "en");
  ASSERT_FALSE(season);
  EXPECT_EQ(season.error().message(), "TMDB /tv/1/season/99: not found");
  EXPECT_TRUE(season.error().is(errNotFound()));
  EXPECT_FALSE(season.error().is(errKeyRejected()));

  auto movie = rig.t.movie(base::background(), 5, "en", {"en"});
  ASSERT_FALSE(movie);
  EXPECT_EQ(movie.error().message(), "TMDB key rejected");
  EXPECT_TRUE(movie.error().is(errKeyRejected()));

  auto odd = rig.t.movieGenres(base::background(), "en");
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().message(), "TMDB /genre/movie/list: HTTP 418");

  auto bad = rig.t.tvGenres(base::background(), "en");
  ASSERT_FALSE(bad);
  // Only the prefix is fixed; what follows describes the decoding failure and is left open.
  EXPECT_TRUE(bad.error().message().starts_with("TMDB /genre/tv/list: ")) << bad.error().message();

  TMDB none;
  // Points at the running service so that a request sent without a key would be counted below.
  none.base = rig.t.base;
  auto missing = none.check(base::background());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "TMDB key missing");
  EXPECT_EQ(rig.svc.count("/3/configuration"), 0u);
}

TEST(TMDB, FailedExchangesNameBaseAndPathButNeverTheKey) {
  const std::string key = "s3cr3t-key-value";
  Rig rig(key);
  // Two answers, used in order by the next two calls: a body 1000 bytes over 16 MiB, then a
  // connection cut short.
  rig.svc.script("GET /3/search/tv", {Step::oversize((size_t(16) << 20) + 1000), Step::cut()});

  auto big = rig.t.searchPage(base::background(), true, "x", 0, "en", 1);
  ASSERT_FALSE(big) << "an answer over 16 MiB is an error";
  EXPECT_NE(big.error().message().find(rig.t.base + "/search/tv"), std::string::npos) << big.error().message();

  auto cut = rig.t.searchPage(base::background(), true, "x", 0, "en", 1);
  ASSERT_FALSE(cut);

  // The stopped service makes the third call fail at the connection, a different failure from the
  // two scripted ones.
  std::string base = rig.t.base;
  rig.svc.stop();
  auto gone = rig.t.searchPage(base::background(), true, "x", 0, "en", 1);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with(base + "/search/tv: ")) << gone.error().message();
  // The parameter name is searched for as well as the key, so a message holding the query string
  // fails even if the key in it were masked.
  for (auto* e : {&big.error(), &cut.error(), &gone.error()}) {
    EXPECT_EQ(e->message().find(key), std::string::npos) << e->message();
    EXPECT_EQ(e->message().find("api_key"), std::string::npos) << e->message();
  }
}

TEST(TMDB, RequestsOfOneClientStartFiftyMillisecondsApart) {
  Rig rig("k3y-plain", true);
  // Echoes the id from the path, so each thread can tell that it got the answer to its own
  // request.
  rig.svc.on("GET /3/movie/{id}", [](const Seen& r) { return Answer::json({{"id", std::stoll(r.var("id"))}}); });
  constexpr int n = 10;
  std::atomic<int> done{0};
  std::vector<std::thread> calls;
  std::atomic<int> failed{0};
  // Read before any thread starts, so no request can have a start time earlier than this.
  auto t0 = rig.clock.mono();
  for (int i = 0; i < n; ++i) {
    calls.emplace_back([&, i] {
      auto r = rig.t.movieFacts(base::background(), 100 + i, "en");
      if (!r || r->id != 100 + i) failed++;
      done++;
    });
  }
  // Steps of 10 ms are finer than the 50 ms spacing; with the default 100 ms, one step would pass
  // two start times at once.
  EXPECT_TRUE(rig.drive([&] { return done.load() == n; }, 10ms));
  for (auto& th : calls) th.join();
  EXPECT_EQ(failed.load(), 0);
  auto seen = rig.svc.requests("GET /3/movie/{id}");
  ASSERT_EQ(seen.size(), size_t(n));
  std::vector<base::MonoTime> at;
  for (auto& s : seen) at.push_back(s.at);
  // Which thread gets which start time is open, so the times are sorted before they are matched to
  // their slots.
  std::sort(at.begin(), at.end());
  // Request i may not start before i * 50 ms: 0 for the first, 450 ms for the tenth. It is only a
  // lower bound, since the clock may move on before a request is logged.
  for (int i = 0; i < n; ++i) EXPECT_GE(at[i] - t0, i * 50ms) << "request " << i << " started before its slot";
}

TEST(TMDB, CancellingAWaitingCallEndsItWithoutARequest) {
  Rig rig("k3y-plain", true);
  rig.svc.on("GET /3/configuration", Answer::json(Json::object()));
  ASSERT_TRUE(rig.t.check(base::background()));  // takes the slot of now
  auto [ctx, cancel] = base::withCancel(base::background());
  std::optional<base::Result<void>> r;
  std::thread th([&, ctx = ctx] { r = rig.t.check(ctx); });
  // Cancelling before the timer exists would test a call that had not yet begun to wait.
  EXPECT_TRUE(brindel::testsupport::eventually([&] { return rig.clock.pendingTimers() > 0; }));
  // Nothing advances the clock here, so only the cancellation can end the wait.
  cancel();
  th.join();
  // The first check is that the thread stored a result, the second that this result is an error.
  ASSERT_TRUE(r);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(r->error().is(base::ErrorKind::Canceled));
  EXPECT_EQ(rig.svc.count("/3/configuration"), 1u);
}

TEST(TMDB, OperationsSendTheirQueries) {
  Rig rig;
  rig.svc.on("GET /3/search/movie", Answer::json({{"results", Json::array()}}));
  rig.svc.on("GET /3/search/tv", Answer::json({{"results", Json::array()}}));
  // Two movies and no series: find() gives the first id of each list and 0 for an empty one, hence
  // the pair 11 and 0.
  rig.svc.on("GET /3/find/{id}", Answer::json({{"movie_results", {{{"id", 11}}, {{"id", 12}}}}, {"tv_results", Json::array()}}));
  rig.svc.on("GET /3/tv/episode_group/{id}", Answer::json({{"id", "5acf93e60e0a26346d0000ce"}, {"type", 6}}));
  rig.svc.on("GET /3/discover/tv", Answer::json({{"results", Json::array()}, {"total_pages", 7}}));
  rig.svc.on("GET /3/tv/{id}", Answer::json({{"id", 1}}));
  auto ctx = base::background();

  // Zero means "not given" for both numbers: the year is left out of the query and the page
  // becomes 1.
  ASSERT_TRUE(rig.t.searchPage(ctx, false, "Alien Covenant", 0, "", 0));
  auto s = rig.svc.last("/3/search/movie");
  EXPECT_EQ(s->param("page"), "1") << "page 0 asks for page 1";
  EXPECT_EQ(s->param("query"), "Alien Covenant");
  EXPECT_EQ(s->param("include_adult"), "false");
  // An absent parameter reads as nullopt, so comparing with an empty string proves that it was
  // sent.
  EXPECT_EQ(s->param("language"), "") << "an empty language is still sent";
  EXPECT_EQ(s->param("primary_release_year"), std::nullopt);

  ASSERT_TRUE(rig.t.searchPage(ctx, false, "Alien", 1979, "fr", 3));
  EXPECT_EQ(rig.svc.last("/3/search/movie")->param("primary_release_year"), "1979");
  EXPECT_EQ(rig.svc.last("/3/search/movie")->param("page"), "3");
  ASSERT_TRUE(rig.t.searchPage(ctx, true, "Dark", 2017, "de", 1));
  // Series take the year under another parameter name than movies do.
  EXPECT_EQ(rig.svc.last("/3/search/tv")->param("first_air_date_year"), "2017");

  // Unescaped, the slash would split the id into two path segments and the {id} route would not
  // match.
  auto found = rig.t.find(ctx, "tt 01/33093", "imdb_id");
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, std::make_pair(int64_t(11), int64_t(0)));
  auto f = rig.svc.last("GET /3/find/{id}");
  EXPECT_EQ(f->var("id"), "tt 01/33093") << "the id travels as one escaped segment";
  EXPECT_EQ(f->param("external_source"), "imdb_id");

  auto g = rig.t.episodeGroupDetail(ctx, "5acf93e60e0a26346d0000ce");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->type, 6);
  EXPECT_EQ(rig.svc.last("GET /3/tv/episode_group/{id}")->rawQuery, "api_key=k3y-plain") << "no query of its own";

  // A sort_by from the caller is kept; the call below without one gets popularity.desc.
  auto d = rig.t.discoverTV(ctx, {{"with_genres", "18"}, {"sort_by", "vote_average.desc"}}, 2, "en");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->second, 7);
  EXPECT_EQ(rig.svc.last("/3/discover/tv")->param("sort_by"), "vote_average.desc");
  Params filters{{"with_genres", "18"}};
  ASSERT_TRUE(rig.t.discoverTV(ctx, filters, 0, "en"));
  auto dq = rig.svc.last("/3/discover/tv");
  EXPECT_EQ(dq->param("sort_by"), "popularity.desc");
  EXPECT_EQ(dq->param("page"), "0") << "the page goes as given";
  EXPECT_EQ(filters.size(), 1u) << "the caller's filters stay as they were";

  ASSERT_TRUE(rig.t.tv(ctx, 1, "fr-FR", {"fr-FR", "en-US"}));
  auto tv = rig.svc.last("GET /3/tv/{id}");
  // Regions are cut off, so fr-FR and en-US become fr and en, and null is added for images without
  // a language.
  EXPECT_EQ(tv->param("include_image_language"), "fr,en,null");
  EXPECT_EQ(tv->param("append_to_response"),
            "aggregate_credits,content_ratings,external_ids,images,translations,alternative_titles");
}

TEST(TMDB, AnswersDecodeIntoRecords) {
  Rig rig;
  // Covers the lenient side of decoding: null for a string gives an empty string, null for an
  // object leaves the optional unset, and unknown members are skipped.
  rig.svc.on("GET /3/movie/{id}", Answer::json(Json::parse(R"({
    "id": 603, "imdb_id": "tt0133093", "title": "The Matrix", "runtime": 136, "poster_path": null,
    "belongs_to_collection": null, "unknown_member": {"deep": [1, 2]},
    "images": {"posters": [{"file_path": "/a.jpg", "iso_639_1": null, "width": 1000},
                           {"file_path": "/b.jpg", "iso_639_1": "", "vote_average": 5.5},
                           {"file_path": "/c.jpg", "iso_639_1": "fr"}]},
    "release_dates": {"results": [{"iso_3166_1": "US", "release_dates": [{"certification": "R", "type": 3}]}]},
    "alternative_titles": {"titles": [{"title": "Matrix"}]}
  })")));
  rig.svc.on("GET /3/tv/{id}", Answer::json(Json::parse(R"({
    "id": 1399, "name": "Game of Thrones", "original_name": "Game of Thrones", "first_air_date": "2011-04-17",
    "aggregate_credits": {"cast": [{"id": 22970, "name": "Peter Dinklage", "order": 0,
                                    "roles": [{"character": "Tyrion Lannister"}]}]},
    "created_by": [{"id": 9813, "name": "David Benioff"}]
  })")));
  // Series 1 is in both lists, and only its cast entry has a date, which shows below which of the
  // two was kept.
  rig.svc.on("GET /3/person/{id}/tv_credits", Answer::json(Json::parse(R"({
    "cast": [{"id": 1, "name": "Both", "first_air_date": "2001-01-01"}, {"id": 2, "name": "Acted"}],
    "crew": [{"id": 1, "name": "Both", "job": "Creator"}, {"id": 3, "name": "Made"}]
  })")));
  auto ctx = base::background();

  auto m = rig.t.movie(ctx, 603, "en", {});
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->title, "The Matrix");
  EXPECT_EQ(m->runtime, 136);
  EXPECT_EQ(m->poster_path, "");
  EXPECT_FALSE(m->belongs_to_collection);
  ASSERT_EQ(m->images.posters.size(), 3u);
  EXPECT_EQ(m->images.posters[0].iso_639_1, std::nullopt) << "null: an image without language";
  EXPECT_EQ(m->images.posters[1].iso_639_1, std::optional<std::string>(""));
  EXPECT_EQ(m->images.posters[2].iso_639_1, std::optional<std::string>("fr"));
  EXPECT_EQ(m->release_dates.results.at(0).release_dates.at(0).certification, "R");
  EXPECT_EQ(m->alternative_titles.titles.at(0).title, "Matrix");

  auto facts = rig.t.tvFacts(ctx, 1399, "en");
  ASSERT_TRUE(facts);
  // A series is read into the same record as a movie: name arrives as title and first_air_date as
  // release_date.
  EXPECT_EQ(facts->title, "Game of Thrones");
  EXPECT_EQ(facts->release_date, "2011-04-17");
  EXPECT_EQ(facts->year(), 2011);
  ASSERT_EQ(facts->credits.cast.size(), 1u);
  EXPECT_EQ(facts->credits.cast[0].name, "Peter Dinklage");
  EXPECT_EQ(facts->credits.cast[0].character, "") << "aggregate cast is read without characters";
  // The answer has no crew list; this one entry comes from created_by.
  ASSERT_EQ(facts->credits.crew.size(), 1u);
  EXPECT_EQ(facts->credits.crew[0].job, "Creator");

  auto person = rig.t.personTV(ctx, 5, "en");
  ASSERT_TRUE(person);
  std::vector<int64_t> ids;
  for (auto& f : *person) ids.push_back(f.id);
  EXPECT_EQ(ids, (std::vector<int64_t>{1, 2, 3})) << "cast then crew, each series once";
  EXPECT_EQ((*person)[0].release_date, "2001-01-01") << "the first occurrence is kept";
}

TEST(TMDB, SmallHelpers) {
  TMDB t;
  t.imageURL = "https://img.example/t/p/";
  // An image without a path gives no address at all, not one that ends after the size.
  EXPECT_EQ(t.imageSource("w500", ""), "");
  EXPECT_EQ(t.imageSource("original", "/abc.jpg"), "https://img.example/t/p/original/abc.jpg");

  EXPECT_EQ(imageLangs({"fr-FR", "en-US"}), "fr,en,null");
  EXPECT_EQ(imageLangs({}), "en,null");
  // Both entries reduce to pt, which is listed once; en is added even when the caller did not ask
  // for it.
  EXPECT_EQ(imageLangs({"PT-br", "pt"}), "pt,en,null");

  // release_date comes first and first_air_date stands in when it is empty. Text that yields no
  // year gives 0, and a release_date of "199" gives 0 even though first_air_date is "2011".
  struct Y {
    std::string release, firstAir;
    int year;
  } years[] = {{"1999-03-31", "", 1999}, {"", "2011-04-17", 2011}, {"199", "2011", 0}, {"", "", 0}, {"abcd", "", 0}};
  for (auto& y : years) {
    SearchResult r;
    r.release_date = y.release;
    r.first_air_date = y.firstAir;
    EXPECT_EQ(r.year(), y.year) << y.release << "|" << y.firstAir;
  }
  SearchResult r;
  r.name = "Dark";
  // Equal names are shown once, without the original repeated.
  r.original_name = "Dark";
  EXPECT_EQ(r.displayTitle(), "Dark");
  Json j = Person{7, "Ann", "", ""};
  // Empty strings are left out of the JSON instead of being written as empty members.
  EXPECT_EQ(base::dumpJSON(j), R"({"id":7,"name":"Ann"})");
}

}  // namespace
}  // namespace brindel::meta
