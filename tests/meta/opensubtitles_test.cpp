/*
 * Runs the OpenSubtitles client against a fake service and a fake clock. Each test builds a Rig,
 * sets the answers for the paths it needs, calls search, download or check, and then compares both
 * the result and the requests the service saw. Searches go out with the API key alone. Downloads
 * and checks log in first when a user name is set, and a download reuses its token until that ages
 * out or is refused.
 */
#include "meta/opensubtitles.h"

#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "support/envvar.h"
#include "support/fakeservice.h"

namespace brindel::meta {
namespace ostest {

using base::Json;
using testsupport::Answer;
using testsupport::FakeService;
using testsupport::Seen;
using testsupport::Step;
using namespace std::chrono_literals;

// A client of a fake OpenSubtitles whose token ages on a fake clock.
struct Rig {
  // Declared before the client, which keeps a pointer to it, so the clock is destroyed after the
  // client.
  base::FakeClock clock{base::fromUnixSeconds(1800000000)};
  FakeService svc;
  OpenSubtitles os;
  int logins = 0;
  explicit Rig(std::string user = "") {
    os.api = svc.base() + "/api/v1";
    os.key = "api-k3y";
    os.user = std::move(user);
    os.pass = "pa55word";
    os.agent = "Brindel v1.2.3";
    os.clock = &clock;
    os.timeout = 10s;
    // The handler holds this, so a Rig must stay where it was built. Numbered tokens let a test
    // tell which login a later request relied on.
    svc.on("POST /api/v1/login", [this](const Seen&) {
      ++logins;
      // This host name can't be resolved, so a client that moved to it after login would fail its
      // next request.
      return Answer::json({{"token", "tok" + std::to_string(logins)},
                           {"base_url", "https://vip-api.example.invalid/"},
                           {"user", {{"allowed_downloads", 100}, {"remaining_downloads", 97}}}});
    });
    svc.on("GET /file/{name}", Answer::text(200, "1\n00:00:01,000 --> 00:00:02,000\nHello\n"));
  }
  // Gives the body of a download answer. The allowance isn't in it and has to be derived as
  // requests plus remaining: 3 + 96 = 99. With link false it describes an answer without a file
  // address.
  Json downloadAnswer(int remaining, bool link = true) {
    Json j = {{"requests", 3}, {"remaining", remaining}, {"reset_time_utc", "2027-01-15T00:00:00Z"}};
    if (link) j["link"] = svc.base() + "/file/sub.srt";
    return j;
  }
};

TEST(OpenSubtitles, LanguageCodesAndSortedQueries) {
  // Only Portuguese and Chinese keep a region. A bare pt becomes pt-pt, Hant, HK and TW all become
  // zh-tw, and any other Chinese tag here becomes zh-cn. Other languages lose their region, as
  // de-AT shows.
  struct Case {
    const char* tag;
    const char* code;
  } cases[] = {{"pt-BR", "pt-br"}, {"pt", "pt-pt"},      {"pt-PT", "pt-pt"},   {"zh-Hant-TW", "zh-tw"},
               {"zh-HK", "zh-tw"}, {"zh-TW", "zh-tw"},   {"zh", "zh-cn"},      {"zh-Hans", "zh-cn"},
               {"de-AT", "de"},    {"EN", "en"},         {"", ""}};
  for (const auto& c : cases) EXPECT_EQ(osLang(c.tag), c.code) << c.tag;
  // Names and values are both put in lower case before the names are sorted. Escapes keep their
  // upper-case hex, so the comma is %2C, and a space becomes a plus sign.
  EXPECT_EQ(sortedQuery({{"tmdb_id", "603"}, {"Languages", "EN,pt-PT"}, {"query", "The Matrix"}}),
            "languages=en%2Cpt-pt&query=the+matrix&tmdb_id=603");
  EXPECT_EQ(sortedQuery({}), "");
}

TEST(OpenSubtitles, SearchSendsTheQueryAndOrdersOneFileResults) {
  Rig rig("someone");
  // The file id is ten times the entry's id plus the file's index, so entry 3 with one file gives
  // 30. Only entry 3 is marked as hearing impaired.
  auto entry = [](int id, bool hash, bool machine, bool ai, int downloads, int files) {
    Json fs = Json::array();
    for (int i = 0; i < files; ++i) fs.push_back({{"file_id", id * 10 + i}, {"file_name", "f" + std::to_string(id)}});
    return Json{{"id", std::to_string(id)},
                {"attributes",
                 {{"language", "en"},
                  {"release", "Rel." + std::to_string(id)},
                  {"download_count", downloads},
                  {"hearing_impaired", id == 3},
                  {"foreign_parts_only", false},
                  {"fps", 23.976},
                  {"machine_translated", machine},
                  {"ai_translated", ai},
                  {"from_trusted", true},
                  {"moviehash_match", hash},
                  {"files", fs}}}};
  };
  rig.svc.on("GET /api/v1/subtitles",
             Answer::json({{"data",
                            {entry(1, false, false, false, 900, 1), entry(2, true, true, false, 10, 1),
                             entry(3, true, false, false, 5, 1), entry(4, true, false, false, 5000, 2),
                             entry(5, true, false, true, 50, 1)}}}));

  // Season and episode 0 mean a film: its id goes out as tmdb_id and both numbers are left out.
  // The languages are sorted too, so pt-pt, en is sent as en,pt-pt.
  auto film = rig.os.search(base::background(), {"8e245d9679d31e12", 603, 0, 0, {"pt-pt", "en"}});
  ASSERT_TRUE(film) << film.error().message();
  auto seen = rig.svc.last("/api/v1/subtitles");
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->rawQuery, "languages=en%2Cpt-pt&moviehash=8e245d9679d31e12&tmdb_id=603");
  EXPECT_EQ(seen->header("Api-Key"), "api-k3y");
  EXPECT_EQ(seen->header("User-Agent"), "Brindel v1.2.3");
  EXPECT_EQ(seen->header("Accept"), "application/json");
  EXPECT_EQ(seen->header("Authorization"), "") << "searches go without the token";
  EXPECT_EQ(rig.logins, 0) << "a search does not log in";

  // The two-file entry is dropped; hash matches first, human before translated, then downloads.
  std::vector<int64_t> order;
  for (const auto& r : *film) order.push_back(r.fileID);
  // Entry 4 would lead the hash matches with 5000 downloads if it were not dropped. 50 precedes 20
  // because both are translated and it has more downloads, 50 against 10. Entry 1 comes last
  // despite 900 downloads, as its hash doesn't match.
  EXPECT_EQ(order, (std::vector<int64_t>{30, 50, 20, 10}));
  EXPECT_TRUE((*film)[0].sdh);
  EXPECT_TRUE((*film)[1].translated) << "AI translations count as translated";
  EXPECT_EQ((*film)[0].release, "Rel.3");

  // An episode is found through its series: the id is sent as parent_tmdb_id. The empty hash and
  // the empty language list add no parameter.
  auto episode = rig.os.search(base::background(), {"", 100, 1, 2, {}});
  ASSERT_TRUE(episode);
  EXPECT_EQ(rig.svc.last("/api/v1/subtitles")->rawQuery, "episode_number=2&parent_tmdb_id=100&season_number=1");

  Json j = (*film)[0];
  EXPECT_EQ(j.dump(), R"({"file_id":30,"file_name":"f3","language":"en","release":"Rel.3","downloads":5,)"
                      R"("hash_match":true,"sdh":true,"forced":false,"fps":23.976,"trusted":true})");
}

// The text after the path is taken from the body's message, else from the first of its errors,
// else from the status's standard phrase. Each step registers the same route again and counts on
// the newest answer being served.
TEST(OpenSubtitles, RefusalsNameThePathAndTheServicesWords) {
  Rig rig;
  rig.svc.on("GET /api/v1/subtitles", Answer::json({{"message", "You cannot consume this service"}}, 403));
  auto a = rig.os.search(base::background(), {"", 603, 0, 0, {}});
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().message(), "OpenSubtitles /subtitles: You cannot consume this service");

  rig.svc.on("GET /api/v1/subtitles", Answer::json({{"errors", {"tmdb_id is wrong", "other"}}}, 400));
  auto b = rig.os.search(base::background(), {"", 603, 0, 0, {}});
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().message(), "OpenSubtitles /subtitles: tmdb_id is wrong");

  rig.svc.on("GET /api/v1/subtitles", Answer::text(502, "<html>gateway</html>"));
  auto c = rig.os.search(base::background(), {"", 603, 0, 0, {}});
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "OpenSubtitles /subtitles: Bad Gateway");

  // A 200 whose body can't be parsed is still an error and carries the same prefix.
  rig.svc.on("GET /api/v1/subtitles", Answer::text(200, "{not json"));
  auto d = rig.os.search(base::background(), {"0123456789abcdef", 603, 0, 0, {}});
  ASSERT_FALSE(d);
  EXPECT_TRUE(d.error().message().starts_with("OpenSubtitles /subtitles: ")) << d.error().message();

  // A failed exchange names the base and path, never the query.
  std::string base = rig.os.api;
  // With the service stopped there is no status or body to quote. The hash is passed so that its
  // absence from the message means something. The local string named base doesn't hide the
  // namespace, because a name before :: is looked up only among namespaces and types.
  rig.svc.stop();
  auto gone = rig.os.search(base::background(), {"0123456789abcdef", 603, 0, 0, {}});
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with(base + "/subtitles: ")) << gone.error().message();
  EXPECT_EQ(gone.error().message().find("moviehash"), std::string::npos);
}

TEST(OpenSubtitles, DownloadLogsInOnceAndFetchesTheLinkWithoutCredentials) {
  Rig rig("someone");
  rig.svc.on("POST /api/v1/download", Answer::json(rig.downloadAnswer(96)));
  std::optional<Quota> q;
  auto f = rig.os.download(base::background(), 4242, &q);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(*f, "1\n00:00:01,000 --> 00:00:02,000\nHello\n");
  ASSERT_TRUE(q);
  // The answer reports 3 requests and 96 remaining, which makes 99 allowed. The 100 and 97 from
  // the login are not used here.
  EXPECT_EQ(q->allowed, 99);
  EXPECT_EQ(q->remaining, 96);
  EXPECT_EQ(q->reset, base::parseRFC3339("2027-01-15T00:00:00Z")->at);

  auto login = rig.svc.last("/api/v1/login");
  ASSERT_TRUE(login);
  EXPECT_EQ(login->json(), (Json{{"username", "someone"}, {"password", "pa55word"}}));
  EXPECT_EQ(login->header("Authorization"), "");
  auto dl = rig.svc.last("/api/v1/download");
  EXPECT_EQ(dl->header("Authorization"), "Bearer tok1");
  EXPECT_EQ(dl->header("Content-Type"), "application/json");
  EXPECT_EQ(dl->json(), (Json{{"file_id", 4242}}));
  auto file = rig.svc.last("/file/sub.srt");
  ASSERT_TRUE(file);
  // The link is fetched with the agent's name only, so neither the key nor the token reaches the
  // host that serves the file.
  EXPECT_EQ(file->header("User-Agent"), "Brindel v1.2.3");
  EXPECT_EQ(file->header("Api-Key"), "");
  EXPECT_EQ(file->header("Authorization"), "");

  // The token serves for 20 hours; then a download logs in first.
  ASSERT_TRUE(rig.os.download(base::background(), 4242));
  EXPECT_EQ(rig.logins, 1);
  // Exactly 20 hours after the login the token already counts as too old, so this tests the
  // boundary itself.
  rig.clock.advance(20h);
  ASSERT_TRUE(rig.os.download(base::background(), 4242));
  EXPECT_EQ(rig.logins, 2);
  EXPECT_EQ(rig.svc.last("/api/v1/download")->header("Authorization"), "Bearer tok2");

  // A 401 logs in once more and repeats the request once.
  rig.svc.script("POST /api/v1/download", {Step(Answer::json({{"message", "token expired"}}, 401))});
  // The scripted 401 is used up by the first attempt, and the repeat gets the standing answer set
  // at the top of the test.
  ASSERT_TRUE(rig.os.download(base::background(), 4242));
  EXPECT_EQ(rig.logins, 3);
  // Both attempts are refused here, so the error quotes the second answer, and the login count
  // rises by one, not two.
  rig.svc.script("POST /api/v1/download", {Step(Answer::json({{"message", "token expired"}}, 401)),
                                           Step(Answer::json({{"message", "still not"}}, 401))});
  auto twice = rig.os.download(base::background(), 4242);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "OpenSubtitles /download: still not");
  EXPECT_EQ(rig.logins, 4) << "one new login per download";
}

TEST(OpenSubtitles, DownloadWithoutAccountQuotaAndMissingLinks) {
  // Each case runs without a user name, so a 401 can't be cured by a login and is reported at
  // once. A 406 means the quota is used up, and so does a missing link with nothing remaining. A
  // missing link with downloads left is an ordinary error.
  struct Case {
    const char* name;
    Answer answer;
    bool quota;                     // ErrQuota expected
    std::optional<std::string> at;  // its reset time; none: now + 24 h
    std::string error;              // otherwise this error
  };
  Rig probe;
  Case cases[] = {
      {"406 with a reset time",
       Answer::json({{"message", "quota"}, {"remaining", 0}, {"requests", 20},
                     {"reset_time_utc", "2027-01-15T06:30:00Z"}}, 406),
       true, "2027-01-15T06:30:00Z", ""},
      {"406 without one", Answer::json({{"message", "quota"}}, 406), true, std::nullopt, ""},
      {"no link and nothing remaining", Answer::json({{"remaining", 0}, {"requests", 20}}), true, std::nullopt, ""},
      {"no link but downloads remaining", Answer::json({{"remaining", 5}, {"requests", 1}}), false, std::nullopt,
       "OpenSubtitles file: the answer gave no address"},
      {"401 without a user name", Answer::json({{"message", "invalid token"}}, 401), false, std::nullopt,
       "OpenSubtitles /download: invalid token"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.svc.on("POST /api/v1/download", c.answer);
    std::optional<Quota> q;
    auto f = rig.os.download(base::background(), 7, &q);
    ASSERT_FALSE(f);
    EXPECT_EQ(rig.logins, 0) << "without a user name the key alone is used";
    EXPECT_EQ(rig.svc.last("/api/v1/download")->header("Authorization"), "");
    // The error's type tells a used-up quota from other failures; the pointer is null for those.
    const auto* quota = f.error().as<ErrQuota>();
    if (c.quota) {
      ASSERT_TRUE(quota) << f.error().message();
      EXPECT_EQ(f.error().message(), "OpenSubtitles download quota reached");
      // The fake clock doesn't move during the call, so a reset time derived from it can be
      // compared exactly.
      auto want = c.at ? base::parseRFC3339(*c.at)->at : rig.clock.now() + 24h;
      EXPECT_EQ(quota->reset, want);
      ASSERT_TRUE(q);
      EXPECT_EQ(q->reset, want);
    } else {
      EXPECT_FALSE(quota);
      EXPECT_EQ(f.error().message(), c.error);
    }
  }
}

TEST(OpenSubtitles, CheckLogsInAnewAndFallsBackToTheLoginsQuota) {
  Rig anon;
  anon.svc.on("GET /api/v1/subtitles", Answer::json({{"data", Json::array()}}));
  auto a = anon.os.check(base::background());
  ASSERT_TRUE(a) << a.error().message();
  // Without an account, a small search shows whether the key is accepted. The allowance is then
  // reported as 5, and -1 stands for an unknown remainder.
  EXPECT_EQ(*a, (Quota{5, -1, std::nullopt}));
  EXPECT_EQ(anon.svc.last("/api/v1/subtitles")->rawQuery, "tmdb_id=603");

  Rig user("someone");
  user.svc.on("GET /api/v1/infos/user",
              Answer::json({{"data", {{"allowed_downloads", 1000}, {"remaining_downloads", 990},
                                      {"reset_time_utc", "2027-01-15T00:00:00.000Z"}}}}));
  auto b = user.os.check(base::background());
  ASSERT_TRUE(b) << b.error().message();
  // A reset time with milliseconds reads as the same instant as one without.
  EXPECT_EQ(*b, (Quota{1000, 990, base::parseRFC3339("2027-01-15T00:00:00Z")->at}));
  EXPECT_EQ(user.svc.last("/api/v1/infos/user")->header("Authorization"), "Bearer tok1");
  ASSERT_TRUE(user.os.check(base::background()));
  EXPECT_EQ(user.logins, 2) << "a check always logs in";

  // The login succeeds but the account request doesn't, so the 100 and 97 from the login's own
  // answer are returned, without a reset time. A refused login, tested next, leaves nothing to
  // fall back on and is an error.
  user.svc.on("GET /api/v1/infos/user", Answer::json({{"message", "down"}}, 500));
  auto c = user.os.check(base::background());
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, (Quota{100, 97, std::nullopt}));

  user.svc.on("POST /api/v1/login", Answer::json({{"message", "Error, invalid username/password"}}, 401));
  auto d = user.os.check(base::background());
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().message(), "OpenSubtitles /login: Error, invalid username/password");
  EXPECT_EQ(d.error().message().find("pa55word"), std::string::npos);
}

TEST(OpenSubtitles, TheLoginsHostReplacesOnlyThePublicBase) {
  Rig rig("someone");
  rig.svc.on("POST /api/v1/download", Answer::json(rig.downloadAnswer(5)));
  ASSERT_TRUE(rig.os.download(base::background(), 1));
  // The login named another host. The configured base differs from the public one and therefore
  // stays, and the download counted below reached the fake service.
  EXPECT_EQ(rig.os.base(), rig.os.api) << "a base from the environment is kept after a login";
  EXPECT_EQ(rig.svc.count("/api/v1/download"), 1u);

  {
    testsupport::EnvVar env("BRINDEL_OPENSUBTITLES_BASE", "http://127.0.0.1:9/api/v1");
    EXPECT_EQ(openSubtitlesBase(), "http://127.0.0.1:9/api/v1");
  }
  {
    // An empty variable counts as unset, so the public base applies.
    testsupport::EnvVar env("BRINDEL_OPENSUBTITLES_BASE", "");
    EXPECT_EQ(openSubtitlesBase(), kOpenSubtitlesPublic);
    // With the public base, the host the login named is used (asked of base() only: no
    // request leaves the machine).
    OpenSubtitles pub;
    EXPECT_EQ(pub.base(), kOpenSubtitlesPublic);
  }
}

TEST(OpenSubtitles, QuotaJSON) {
  Quota q{20, 3, base::parseRFC3339("2027-01-15T06:30:00Z")->at};
  Json j = q;
  EXPECT_EQ(j.dump(), R"({"allowed":20,"remaining":3,"reset":"2027-01-15T06:30:00Z"})");
  EXPECT_EQ(j.get<Quota>(), q);
  // A Quota without a reset time is written with the year 1 as its reset, and reading that back
  // gives no reset time again. The round trip therefore keeps "unknown" apart from a real time.
  Json unknown = Quota{};
  EXPECT_EQ(unknown.dump(), R"({"allowed":0,"remaining":-1,"reset":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(unknown.get<Quota>(), Quota{});
}

}  // namespace ostest
}  // namespace brindel::meta
