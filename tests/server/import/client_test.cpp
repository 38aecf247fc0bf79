// The Jellyfin client against the fake media server: addresses, the request's headers, the
// errors of an answer, paging, versions, provider ids and times.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "http/api.h"
#include "server/core/banner.h"
#include "server/import/detail/import.h"
#include "support/fakemediaserver.h"

namespace {

using namespace brindel;
using server::JfClient;
using server::jfConnect;
using testsupport::Answer;
using testsupport::FakeMediaServer;

// Folds an error into one line so that a single comparison checks both parts: status and text
// where `asApiError` finds an API error, as in "400 invalid Jellyfin address", and the bare
// message otherwise.
std::string refusal(const base::Error& e) {
  auto a = http::asApiError(e);
  return a ? std::to_string(a->status) + " " + a->msg : e.message();
}

TEST(ImportClient, AddressesAreNormalisedAndBadOnesRefusedWithoutARequest) {
  FakeMediaServer jf;
  jf.svc.on("GET /jf/System/Info", Answer::json({{"Id", "p"}, {"ServerName", "Sub"}, {"Version", "10.10.3"}}));
  const std::string hp = jf.base().substr(7);  // "127.0.0.1:port"
  struct Case {
    std::string typed, base;
  } good[] = {
      {hp + "/", "http://" + hp},
      {"  http://" + hp + "/jf///  ", "http://" + hp + "/jf"},
      {"http://" + hp, "http://" + hp},
  };
  // The key is typed with a blank on either side and must be held without them. An address with no
  // scheme gets http, outer blanks and trailing slashes go, and an inner path such as /jf stays
  // part of the base, which is why the fake answers System/Info under /jf too.
  for (const auto& c : good) {
    auto r = jfConnect({}, c.typed, " " + jf.key + " ");
    ASSERT_TRUE(r) << c.typed << ": " << r.error().message();
    EXPECT_EQ(r->client.base, c.base);
    EXPECT_EQ(r->client.key, jf.key);
    EXPECT_EQ(r->client.version, r->info.version);
  }
  // https is kept: the plain fake cannot speak TLS, so nothing answers.
  auto tls = jfConnect({}, "https://" + hp, jf.key);
  // A failure is the proof here: had the client fallen back to plain http, the fake would have
  // answered and the connect succeeded.
  ASSERT_FALSE(tls);
  EXPECT_TRUE(tls.error().message().starts_with("Jellyfin cannot be reached: ")) << tls.error().message();

  // The connects above left requests in the log; without clearing it the count of zero at the end
  // could not hold.
  jf.svc.clearLog();
  // In turn: another scheme, no host, a path without a host, a port without a host, nothing, and
  // blanks alone. Each must fail before a request goes out, with the same 400.
  for (const char* bad : {"ftp://x", "http://", "http:///path", "https://:80", "", "   "}) {
    auto r = jfConnect({}, bad, jf.key);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(refusal(r.error()), "400 invalid Jellyfin address") << bad;
  }
  EXPECT_EQ(jf.svc.log().size(), 0u);
}

TEST(ImportClient, RequestsCarryTheHeadersAndTheQueryInKeyOrder) {
  FakeMediaServer jf;
  // The client is filled in directly as base, key and version, so no connect request comes before
  // the ones looked at here.
  JfClient c{jf.base(), jf.key, "10.9.0"};
  ASSERT_TRUE(c.get({}, {{"b", "2"}, {"a", "x y"}}, "/System/Info"));
  auto seen = jf.svc.last("/System/Info");
  ASSERT_TRUE(seen);
  // The query was given as b then a. It goes out sorted by key, with the blank in "x y" written as
  // a plus.
  EXPECT_EQ(seen->rawQuery, "a=x+y&b=2");
  EXPECT_EQ(seen->header("Accept"), "application/json");
  EXPECT_EQ(seen->header("Authorization"),
            "MediaBrowser Client=\"Brindel\", Device=\"Brindel\", DeviceId=\"brindel-import\", Version=\"" +
                server::versionText() + "\", Token=\"" + jf.key + "\"");
  ASSERT_TRUE(c.get({}, {}, "/System/Info"));
  EXPECT_EQ(jf.svc.last("/System/Info")->rawQuery, "");
}

TEST(ImportClient, AnswersThatAreNoGoodAreNamed) {
  FakeMediaServer jf;
  jf.svc.on("GET /bad", Answer::text(200, "<html>nope</html>"));
  jf.svc.on("GET /noid", Answer::json({{"ServerName", "x"}}));
  const std::string refused = "400 Jellyfin refused the key: create one in its Dashboard, under API Keys";
  // Built by hand rather than through `jfConnect`, so the scripted and replaced answers below meet
  // exactly the request the test makes.
  JfClient good{jf.base(), jf.key, ""};

  // A wrong key (401) and a forbidding server (403) read alike; the key is in no text.
  auto wrong = jfConnect({}, jf.base(), "secret-wrong-key");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(refusal(wrong.error()), refused);
  EXPECT_EQ(wrong.error().message().find("secret-wrong-key"), std::string::npos);
  // This request carries the right key, so the refusal comes from the scripted 403 alone.
  jf.svc.script("GET /System/Info", {403});
  auto forbidden = good.get({}, {}, "/System/Info");
  ASSERT_FALSE(forbidden);
  EXPECT_EQ(refusal(forbidden.error()), refused);

  // The query is there to show that the error leaves it out: the text names /Nope without "q=1".
  auto missing = good.get({}, {{"q", "1"}}, "/Nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "Jellyfin answered 404 Not Found to /Nope");
  // Jellyfin failing is a bad gateway to the routes that pass it on.
  EXPECT_EQ(refusal(missing.error()), "502 Jellyfin answered 404 Not Found to /Nope");

  // The status is 200, so it is the body that fails: text that does not parse gives an error of
  // kind Invalid, not an empty value.
  auto notJSON = good.get({}, {}, "/bad");
  ASSERT_FALSE(notJSON);
  EXPECT_TRUE(notJSON.error().is(base::ErrorKind::Invalid)) << notJSON.error().message();

  // Name and version are present and the Id is not; that alone makes `jfConnect` refuse the
  // address.
  jf.svc.on("GET /System/Info", Answer::json({{"ServerName", "x"}, {"Version", "1"}}));
  auto noID = jfConnect({}, jf.base(), jf.key);
  ASSERT_FALSE(noID);
  EXPECT_EQ(refusal(noID.error()), "400 this address does not answer as a Jellyfin server");

  // This has to stay the last step, since the fake answers nothing after it.
  jf.svc.stop();
  auto gone = good.get({}, {}, "/System/Info");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("Jellyfin cannot be reached: ")) << gone.error().message();
  EXPECT_TRUE(refusal(gone.error()).starts_with("502 Jellyfin cannot be reached: ")) << refusal(gone.error());
  // One error carries two readings: `refusal` sees the 502 meant for the routes, while `is` still
  // finds the IO failure underneath.
  EXPECT_TRUE(gone.error().is(base::ErrorKind::IO)) << "the cause stays behind it";
  EXPECT_EQ(gone.error().message().find(jf.key), std::string::npos);
}

TEST(ImportClient, PicturesAreCutAtEightMiBAndBadUTF8ReadsAsReplacement) {
  FakeMediaServer jf;
  // 8 times 2^20 is 8388608 bytes. The picture is one byte longer, and the result is cut to the
  // cap without an error, so a caller cannot tell a cut picture from one of exactly that size.
  const size_t cap = 8u << 20;
  jf.pictures["u-big"] = std::string(cap + 1, 'p');
  JfClient c{jf.base(), jf.key, "10.9.0"};
  auto big = c.getBytes({}, {{"userId", "u-big"}}, "/UserImage");
  ASSERT_TRUE(big) << big.error().message();
  EXPECT_EQ(big->size(), cap);
  auto small = c.getBytes({}, {{"userId", "u-pic"}}, "/UserImage");
  ASSERT_TRUE(small);
  EXPECT_EQ(*small, "JPEGDATA");

  // The byte E9 is an e with an acute accent in Latin-1 but no valid UTF-8 before a quote. The
  // answer must still parse, with that byte turned into U+FFFD, the bytes EF BF BD.
  Answer bad = Answer::text(200, "{\"Name\":\"caf\xE9\"}");
  jf.svc.on("GET /latin1", bad);
  auto r = c.get({}, {}, "/latin1");
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ((*r)["Name"], "caf\xEF\xBF\xBD");
}

TEST(ImportClient, NewerReadsTheFirstTwoParts) {
  // The parts compare as numbers, so 10.10 is above 10.9, and an equal version counts as newer. In
  // "10.8.13" the 13 changes nothing. An empty version and a bare "10" pass, while a first part
  // that is no number fails.
  struct Case {
    const char* version;
    bool want;
  } cases[] = {{"10.8.13", false}, {"10.9.0", true}, {"10.10.3", true}, {"11.0", true}, {"", true},
               {"10", true},       {"9.11", false},  {"x.9", false},    {"10.9.1.2", true}};
  for (const auto& c : cases) EXPECT_EQ((JfClient{"", "", c.version}.newer(10, 9)), c.want) << c.version;
}

TEST(ImportClient, ItemsPageByThreeHundredAndStopWhereAServerWouldLoop) {
  FakeMediaServer jf(false);
  // One item more than a page of 300, so the second request, from StartIndex 300, brings just the
  // last one.
  for (int i = 0; i < 301; ++i) jf.items.push_back({{"Id", "i" + std::to_string(i)}, {"Type", "Movie"}});
  JfClient c{jf.base(), jf.key, "10.9.0"};
  server::JfQuery q{{"Recursive", "true"}};
  std::vector<std::string> got;
  ASSERT_TRUE(c.items({}, q, "/Items", [&](const server::JfItemDto& d) { got.push_back(d.id); }));
  ASSERT_EQ(got.size(), 301u);
  EXPECT_EQ(got.front(), "i0");
  EXPECT_EQ(got.back(), "i300");
  auto reqs = jf.itemRequests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].param("StartIndex"), "0");
  EXPECT_EQ(reqs[1].param("StartIndex"), "300");
  for (const auto& r : reqs) {
    EXPECT_EQ(r.param("Limit"), "300");
    EXPECT_EQ(r.param("Fields"), "Path,ProviderIds,MediaSources");
    EXPECT_EQ(r.param("EnableImages"), "false");
    EXPECT_EQ(r.param("Recursive"), "true");
  }
  // The caller's query keeps the four.
  for (const char* k : {"Fields", "EnableImages", "StartIndex", "Limit"}) EXPECT_TRUE(q.contains(k)) << k;

  struct Case {
    const char* name;
    std::function<Answer(const testsupport::Seen&)> answer;
    size_t requests, items;
  } cases[] = {
      // An empty page ends the paging although the total is larger.
      {"empty page",
       [](const testsupport::Seen& s) {
         // The page at 0 brings 300 of a claimed 900 and the page at 300 brings none. Going by the
         // total alone, the client would keep asking for items that do not come.
         if (s.param("StartIndex") != "0") return Answer::json({{"Items", base::Json::array()}, {"TotalRecordCount", 900}});
         base::Json items = base::Json::array();
         for (int i = 0; i < 300; ++i) items.push_back({{"Id", "a" + std::to_string(i)}});
         return Answer::json({{"Items", items}, {"TotalRecordCount", 900}});
       },
       2, 300},
      // StartIndex ignored and a huge total: the second page brings nothing new.
      {"same page again",
       [](const testsupport::Seen&) {
         // Two items are far fewer than the limit of 300, yet a short page does not end the paging
         // while the total is larger. The repeated page is still handed to the callback before the
         // stop, hence 4 items from 2 requests: a caller can see one id twice.
         return Answer::json({{"Items", {{{"Id", "x"}}, {{"Id", "y"}}}}, {"TotalRecordCount", 1'000'000'000}});
       },
       2, 4},
  };
  for (const auto& k : cases) {
    jf.svc.on("GET /Items", k.answer);
    jf.svc.clearLog();
    size_t n = 0;
    // A fresh query for each case, because `items` writes its paging parameters into the one it is
    // given.
    server::JfQuery q2;
    ASSERT_TRUE(c.items({}, q2, "/Items", [&](const server::JfItemDto&) { ++n; })) << k.name;
    EXPECT_EQ(jf.svc.count("/Items"), k.requests) << k.name;
    EXPECT_EQ(n, k.items) << k.name;
  }
  // The first error stops it and is given back.
  jf.svc.on("GET /Items", Answer::text(500, "{}"));
  server::JfQuery q3;
  // The body "{}" is valid JSON, so it is the status 500 that makes this fail and not the parsing.
  auto failed = c.items({}, q3, "/Items", [](const server::JfItemDto&) {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message(), "Jellyfin answered 500 Internal Server Error to /Items");
}

TEST(ImportClient, ProviderIdsAndTimes) {
  // Names match whatever their case and the value loses its outer blanks. An id that is present
  // but empty reads the same as one that is absent.
  std::map<std::string, std::string> ids{{"TMDB", " 603 "}, {"imdb", "tt0133093"}, {"Tvdb", ""}};
  EXPECT_EQ(server::providerID(ids, "Tmdb"), "603");
  EXPECT_EQ(server::providerID(ids, "Imdb"), "tt0133093");
  EXPECT_EQ(server::providerID(ids, "Tvdb"), "");
  EXPECT_EQ(server::providerID(ids, "Zap2It"), "");

  // Fractions of a second are dropped, whatever their length, and an offset is taken off: 22:00 at
  // +02:00 is 20:00 UTC, the same 1714593600. Text in another form gives 0, as the empty text
  // does, so 0 has to be read as no time.
  struct Case {
    const char* text;
    int64_t want;
  } times[] = {{"2024-05-01T20:00:00Z", 1714593600},       {"2024-05-01T20:00:00.5Z", 1714593600},
               {"2024-05-01T20:00:00.1234567Z", 1714593600}, {"2024-05-01T22:00:00+02:00", 1714593600},
               {"", 0},                                      {"yesterday", 0},
               {"2024-05-01 20:00:00", 0}};
  for (const auto& t : times) EXPECT_EQ(server::jfTime(t.text), t.want) << t.text;
}

}  // namespace
