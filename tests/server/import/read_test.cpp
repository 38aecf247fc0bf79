// The one read of a Jellyfin server from the fake's fixture, by the model it gives and the
// requests the fake logged, and the cached read on the App's fake clock.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "http/api.h"
#include "server/import/detail/import.h"
#include "support/fakemediaserver.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
using testsupport::FakeMediaServer;
using testsupport::Seen;

// The requests of one kind of item query: by filter, by type, by parent or by ids.
std::vector<Seen> asked(const FakeMediaServer& jf, const char* param, const std::string& value = "") {
  // An empty value accepts each request that carries the parameter, otherwise the value must match
  // exactly. Log order is kept, so out[0] is the earliest such request.
  std::vector<Seen> out;
  for (const Seen& s : jf.itemRequests())
    if (auto v = s.param(param); v && (value.empty() || *v == value)) out.push_back(s);
  return out;
}

TEST(ImportRead, TheFixtureReadsIntoOneModel) {
  brindel::testing::TempApp t("jfread");
  FakeMediaServer jf;
  // jfFetch goes straight to the server with the given address and key, without the stored
  // connection or the cache that jfRead adds.
  auto r = server::jfFetch({}, *t.app, jf.base(), jf.key);
  ASSERT_TRUE(r) << r.error().message();
  const server::JfRaw& raw = **r;
  EXPECT_EQ(raw.info.serverName, "Fixture");
  // The read is stamped from the App's clock, which stands still here, so the two times are
  // exactly equal.
  EXPECT_EQ(raw.at, t.clock.now());
  ASSERT_EQ(raw.libraries.size(), 2u);
  EXPECT_EQ(raw.libraries[0].paths, (std::vector<std::string>{"/media/films", "/media/more films"}));
  EXPECT_EQ(raw.lang, "fr");
  EXPECT_EQ(raw.country, "FR");

  ASSERT_EQ(raw.users.size(), 5u);
  // The first administrator of the list is disabled. This is what makes the userId checks below
  // meaningful: a read that took just the first administrator would name u-dis.
  EXPECT_TRUE(raw.users[0].admin && raw.users[0].disabled);
  EXPECT_FALSE(raw.users[1].restricted);  // MaxParentalRating null
  EXPECT_EQ(raw.users[1].audio, "fre");
  EXPECT_EQ(raw.users[1].subMode, "Smart");
  EXPECT_TRUE(raw.users[2].restricted);
  EXPECT_FALSE(raw.users[1].image);
  EXPECT_TRUE(raw.users[4].image);

  // Every user has an entry, the one who watched nothing too; a played series is no entry.
  ASSERT_EQ(raw.data.size(), 5u);
  EXPECT_TRUE(raw.data.at("u-none").empty());
  const auto& alice = raw.data.at("u-admin");
  EXPECT_FALSE(alice.contains("s2"));
  EXPECT_TRUE(alice.at("s1").fav);
  EXPECT_TRUE(alice.at("m1").played);
  EXPECT_EQ(alice.at("m1").at, 1714593600);
  // A started but unfinished episode has its position in seconds and no play time, so at stays 0.
  EXPECT_DOUBLE_EQ(alice.at("e1").pos, 3600.0);
  EXPECT_EQ(alice.at("e1").at, 0);
  EXPECT_TRUE(raw.data.at("u-kid").at("m2").fav);

  const server::JfItem& heat = raw.items.at("m1");
  // A film in two parts is one item. paths and sizes run in parallel, so sizes[1] = 2000 belongs
  // to the second part.
  EXPECT_EQ(heat.paths, (std::vector<std::string>{"/media/films/Heat.mkv", "/media/films/Heat part 2.mkv"}));
  EXPECT_EQ(heat.sizes, (std::vector<int64_t>{1000, 2000}));
  EXPECT_EQ(heat.tmdb, "949");
  EXPECT_EQ(heat.imdb, "tt0113277");
  EXPECT_EQ(raw.items.at("m2").paths, (std::vector<std::string>{"/media/films/only.mkv"}));
  // A file without a known size still gets an entry, 0, which keeps sizes as long as paths.
  EXPECT_EQ(raw.items.at("m2").sizes, (std::vector<int64_t>{0}));
  const server::JfItem& pilot = raw.items.at("e1");
  // One file can span several episodes: episode 1 with episodeEnd 2 covers both, and seriesID
  // leads to the series item.
  EXPECT_EQ(pilot.season, 1);
  EXPECT_EQ(pilot.episode, 1);
  EXPECT_EQ(pilot.episodeEnd, 2);
  EXPECT_EQ(pilot.seriesID, "s1");
  // A series reached only through an episode comes from an Ids batch; no season is kept.
  EXPECT_EQ(raw.items.at("s2").tmdb, "4242");
  EXPECT_EQ(raw.items.at("s1").tvdb, "7001");
  EXPECT_FALSE(raw.items.contains("x1"));
  EXPECT_FALSE(raw.items.contains("b1"));

  // A collection's tmdb is a number, unlike an item's, which is text. Its items are the ids that
  // raw.items is keyed by.
  ASSERT_EQ(raw.collections.size(), 2u);
  EXPECT_EQ(raw.collections[0].tmdb, 10);
  EXPECT_EQ(raw.collections[0].items, (std::vector<std::string>{"m1", "s1"}));
  EXPECT_EQ(raw.collections[1].tmdb, 0);

  // Three filters per user, disabled ones too, on /Items with userId.
  for (const char* f : {"IsPlayed", "IsResumable", "IsFavorite"}) {
    // Five users give five requests for each filter. They come in the order of the user list, so
    // the first one is for u-dis.
    auto reqs = asked(jf, "Filters", f);
    ASSERT_EQ(reqs.size(), 5u) << f;
    EXPECT_EQ(reqs[0].param("userId"), "u-dis");
    EXPECT_EQ(reqs[0].param("IncludeItemTypes"), "Movie,Episode,Series");
  }
  // The library-wide queries view as the first enabled administrator.
  for (const char* p : {"ParentId", "Ids"})
    for (const Seen& s : asked(jf, p)) EXPECT_EQ(s.param("userId"), "u-admin") << p;
  // s2 is the only id asked for: s1 was already read with the library, so it needs no second
  // request.
  auto ids = asked(jf, "Ids");
  ASSERT_EQ(ids.size(), 1u);
  EXPECT_EQ(ids[0].param("Ids"), "s2");
}

TEST(ImportRead, OldServersAskUserPathsAndIdsStayOneSegment) {
  brindel::testing::TempApp t("jfread");
  FakeMediaServer jf;
  // The version decides which path the item queries take, so it must be set before the fetch.
  jf.version = "10.8.13";
  auto r = server::jfFetch({}, *t.app, jf.base(), jf.key);
  ASSERT_TRUE(r) << r.error().message();
  auto users = jf.svc.requests("GET /Users/{id}/Items");
  // Five users times three filters make 15 requests. The user is in the path here, so no userId
  // parameter goes with it.
  ASSERT_EQ(users.size(), 15u);
  for (const Seen& s : users) EXPECT_FALSE(s.param("userId"));
  EXPECT_EQ(users.front().var("id"), "u-dis");
  // The older path must give the same viewing state: s1, m1 and e1 for this user.
  EXPECT_EQ((*r)->data.at("u-admin").size(), 3u);

  // An id holding "/", "?" and ".." is sent as one escaped segment: it reaches no other path.
  jf.users.push_back({{"Id", "../x?y"}, {"Name", "odd"}, {"Policy", base::Json::object()}});
  // The log is cleared so that the counts below cover only the fetch with the odd id.
  jf.svc.clearLog();
  auto odd = server::jfFetch({}, *t.app, jf.base(), jf.key);
  ASSERT_FALSE(odd);
  // The slash becomes %2F and the question mark %3F, while the dots may stay, since without a
  // slash they are no path step. One user's failed query fails the whole read.
  EXPECT_EQ(odd.error().message(), "Jellyfin answered 404 Not Found to /Users/..%2Fx%3Fy/Items");
  // Unescaped, /Users/../x?y/Items would resolve to /x with a query, so a request there would show
  // that the id left its segment.
  EXPECT_EQ(jf.svc.count("/x"), 0u);
  EXPECT_EQ(jf.svc.count("/Items"), 0u);
}

TEST(ImportRead, WithoutAnEnabledAdministratorNoQueryNamesAUser) {
  brindel::testing::TempApp t("jfread");
  FakeMediaServer jf;
  base::Json kept = base::Json::array();
  // The disabled administrator stays in the list, so this also covers that u-dis does not stand in
  // for the missing one.
  for (const base::Json& u : jf.users)
    if (u["Id"] != "u-admin") kept.push_back(u);
  jf.users = kept;
  ASSERT_TRUE(server::jfFetch({}, *t.app, jf.base(), jf.key));
  size_t wide = 0;
  // Requests without Filters are the library-wide ones. The per-user queries still name their user
  // and are left out.
  for (const Seen& s : jf.itemRequests())
    if (!s.param("Filters")) {
      ++wide;
      EXPECT_FALSE(s.param("userId")) << s.rawQuery;
    }
  // Without this count the test would pass even if no library-wide request had been made.
  EXPECT_GE(wide, 4u);
}

TEST(ImportRead, SeriesSeenOnlyThroughEpisodesComeInBatchesOfAHundred) {
  brindel::testing::TempApp t("jfread");
  // The fake starts without its fixture here, so the item count below can be exact.
  FakeMediaServer jf(false);
  jf.users = base::Json::array({{{"Id", "a"}, {"Policy", {{"IsAdministrator", true}}}}});
  for (int i = 0; i < 250; ++i) {
    const std::string s = "s" + std::to_string(i);
    jf.items.push_back({{"Id", s}, {"Type", "Series"}, {"Name", "Show " + std::to_string(i)}});
    // Each episode names its own series, which gives 250 different ids to look up.
    jf.items.push_back({{"Id", "e" + std::to_string(i)}, {"Type", "Episode"}, {"SeriesId", s}});
  }
  auto r = server::jfFetch({}, *t.app, jf.base(), jf.key);
  ASSERT_TRUE(r) << r.error().message();
  std::vector<size_t> batches;
  // The ids of one request are joined by commas, so the number of pieces is the batch size: 250
  // ids make 100, 100 and 50.
  for (const Seen& s : asked(jf, "Ids")) batches.push_back(base::split(*s.param("Ids"), ",").size());
  EXPECT_EQ(batches, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ((*r)->items.size(), 500u);
  EXPECT_EQ((*r)->items.at("s7").name, "Show 7");
}

TEST(ImportRead, TheCachedReadServesFifteenMinutesForTheSameConnection) {
  brindel::testing::TempApp t("jfread");
  auto& app = *t.app;
  FakeMediaServer jf;
  // Each read asks /System/Info once, even one that fails later, so this count is the number of
  // reads that reached the server.
  auto info = [&] { return jf.svc.count("/System/Info"); };

  auto none = server::jfRead({}, app, false);
  ASSERT_FALSE(none);
  EXPECT_EQ(http::asApiError(none.error())->msg, "connect Brindel to Jellyfin first");
  // An address without a key is not yet a connection: jfRead fails before it sends anything.
  ASSERT_TRUE(server::jfUpdate(app, [&](server::JfSettings& s) { s.url = jf.base(); }));
  EXPECT_FALSE(server::jfRead({}, app, false));
  EXPECT_EQ(jf.svc.log().size(), 0u);

  ASSERT_TRUE(server::jfUpdate(app, [&](server::JfSettings& s) { s.key = jf.key; }));
  auto first = server::jfRead({}, app, false);
  ASSERT_TRUE(first) << first.error().message();
  t.clock.advance(std::chrono::minutes(14));
  auto second = server::jfRead({}, app, false);
  ASSERT_TRUE(second);
  // The same pointer, not just equal content, shows that the second call got the cached model.
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ(info(), 1u);

  // The last argument forces a new read although the cached one is only 14 minutes old.
  auto forced = server::jfRead({}, app, true);
  ASSERT_TRUE(forced);
  EXPECT_NE(forced->get(), first->get());
  EXPECT_EQ(info(), 2u);

  // A failed read keeps the one before.
  jf.svc.script("GET /Users", {500});
  EXPECT_FALSE(server::jfRead({}, app, true));
  auto kept = server::jfRead({}, app, false);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->get(), forced->get());
  // The failed read had asked /System/Info before /Users answered 500, hence 3. The call after it
  // added nothing.
  EXPECT_EQ(info(), 3u);

  // The forced read is now exactly 15 minutes old and no longer served: the limit itself counts as
  // expired.
  t.clock.advance(std::chrono::minutes(15));
  ASSERT_TRUE(server::jfRead({}, app, false));
  EXPECT_EQ(info(), 4u);

  // Another key is another read (refused here).
  ASSERT_TRUE(server::jfUpdate(app, [&](server::JfSettings& s) { s.key = "other"; }));
  EXPECT_FALSE(server::jfRead({}, app, false));
  EXPECT_EQ(info(), 5u);

  // Dropped with the connection.
  ASSERT_TRUE(server::jfUpdate(app, [&](server::JfSettings& s) { s.key = jf.key; }));
  // Back on the first key the cached read is served again, so the refused read with the other key
  // did not displace it.
  ASSERT_TRUE(server::jfRead({}, app, false));
  EXPECT_EQ(info(), 5u);
  server::jfDropRead(app);
  ASSERT_TRUE(server::jfRead({}, app, false));
  EXPECT_EQ(info(), 6u);
}

}  // namespace
