// The viewer's home page: the continue row from watch progress, the rows each showing a
// title once, the hero and its play, and the suggestions' row of what was added.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"
#include "base/jsonvalue.h"
#include "server/accounts/ages.h"
#include "server/accounts/users.h"
#include "server/admin/onboarding.h"
#include "server/catalog/routes.h"
#include "server/catalog/home.h"
#include "server/catalog/progress.h"
#include "server/catalog/catalog_fixture.h"

namespace {

using namespace brindel;
using cattest::CatalogTest;

class HomeTest : public CatalogTest {
 protected:
  // A stored progress row of the viewer on the episode, played from the file.
  void progress(const server::User& u, int64_t episode, int64_t media, double position, double duration,
                int64_t at) {
    exec("INSERT INTO progress(user_id, episode_id, media_id, position, duration, updated_at) VALUES (?, ?, ?, ?, ?, ?)",
         u.id, episode, media, position, duration, at);
  }
  static std::vector<int64_t> ids(const std::vector<server::Card>& cards) {
    std::vector<int64_t> out;
    for (const auto& c : cards) out.push_back(c.id);
    return out;
  }
  static std::vector<int64_t> ids(const nlohmann::ordered_json& row) {
    std::vector<int64_t> out;
    for (const auto& c : row["items"]) out.push_back(c["id"].get<int64_t>());
    return out;
  }
};

TEST_F(HomeTest, ContinueRowKeepsStartedUnfinishedFilmsAndOffersTheNextEpisode) {
  auto u = user("viv");
  struct Case {
    const char* what;
    double position;
    bool tile;
  };
  const Case cases[] = {{"1 % is not started", 6, false}, {"95 % is finished", 570, false}, {"half-way", 300, true}};
  std::vector<int64_t> expected;
  int64_t at = 100;
  for (const Case& c : cases) {
    auto f = seed.film(std::nullopt, std::nullopt, c.what);
    progress(u, f.episode, f.media, c.position, 600, ++at);
    if (c.tile) expected.push_back(f.title);
  }
  // A series whose newest episode is finished offers the next one, without progress.
  auto s = seed.series(1, 3);
  progress(u, s.episodes[0], s.media[0], 590, 600, ++at);
  expected.insert(expected.begin(), s.title);

  auto row = server::continueRow(app, u);
  ASSERT_EQ(ids(row), expected);
  EXPECT_EQ(row[0].slot, s.slots[1]);
  EXPECT_EQ(row[0].progress, 0);
  EXPECT_EQ(row[1].progress, 0.5);
  EXPECT_EQ(row[1].duration, 600);
  EXPECT_NE(row[1].slot, 0);

  // A series at an unfinished episode says which one, in the viewer's numbering.
  auto t = seed.series(2, 3);
  progress(u, t.episodes[4], t.media[4], 200, 600, ++at);
  row = server::continueRow(app, u);
  ASSERT_EQ(row.front().id, t.title);
  EXPECT_EQ(row.front().sub, "S02E02");
  EXPECT_EQ(row.front().slot, t.slots[4]);
}

TEST_F(HomeTest, ContinueRowHoldsTheTwentyNewestAndOnlyWhatTheProfileMaySee) {
  auto account = user("ann");
  auto kid = user("kid", account.id, true);
  std::vector<int64_t> titles;
  for (int i = 0; i < 25; ++i) {
    auto f = seed.film(std::nullopt, i == 24 ? "adults" : "all");
    progress(account, f.episode, f.media, 100, 600, 1000 + i);
    progress(kid, f.episode, f.media, 100, 600, 1000 + i);
    titles.insert(titles.begin(), f.title);
  }
  ASSERT_TRUE(server::writeAges(app));  // audiences reach the episodes
  auto row = server::continueRow(app, account);
  ASSERT_EQ(row.size(), 20u);
  EXPECT_EQ(ids(row), std::vector<int64_t>(titles.begin(), titles.begin() + 20));
  // The newest title is for adults: the Kids profile's row starts one later.
  auto kids = server::continueRow(app, kid);
  ASSERT_FALSE(kids.empty());
  EXPECT_EQ(kids.front().id, titles[1]);

  // A position reported and not yet written counts at once.
  auto f = seed.film();
  ASSERT_TRUE(server::recordWatch(app, account.id, f.episode, f.media, "", 200, 600));
  EXPECT_EQ(server::continueRow(app, account).front().id, f.title);
}

TEST_F(HomeTest, RowsShowEachTitleOnceAndTheHeroPlaysWhatTheViewerMaySee) {
  auto viewer = user("vic");
  auto continued = seed.film(std::nullopt, std::nullopt, "Continued");
  auto other = seed.film(std::nullopt, std::nullopt, "Other");
  auto hidden = seed.film(std::nullopt, "adults", "Hidden");
  auto kid = user("kid", viewer.id, true);
  progress(viewer, continued.episode, continued.media, 300, 600, 50);

  // Nothing proposed: no hero; the rows are only what the viewer continues.
  server::HomeSeams& seams = server::homeSeamsOf(app);
  seams.suggestRows = [](server::App&, const server::User&, bool) { return server::Suggestions{}; };
  auto home = server::homeRows(app, viewer, false);
  EXPECT_TRUE(home["hero"].is_null());
  ASSERT_EQ(home["rows"].size(), 1u);
  EXPECT_EQ(home["rows"][0]["id"], "continue");

  int64_t heroID = continued.title;
  seams.suggestRows = [&](server::App& a, const server::User& u, bool) {
    server::Suggestions s;
    s.hero = server::loadCards(a, {heroID}, &u).front();
    s.forYou = server::loadCards(a, {continued.title, other.title}, &u);
    s.best = server::loadCards(a, {other.title}, &u);
    s.discover = server::loadCards(a, {hidden.title}, &u);
    return s;
  };
  home = server::homeRows(app, viewer, false);
  ASSERT_EQ(home["rows"].size(), 3u) << home.dump();
  EXPECT_EQ(ids(home["rows"][0]), std::vector<int64_t>{continued.title});
  EXPECT_EQ(home["rows"][1]["id"], "for_you");
  EXPECT_EQ(ids(home["rows"][1]), std::vector<int64_t>{other.title});
  EXPECT_EQ(home["rows"][2]["id"], "discover");  // "best" held only titles shown before
  // The hero stands in the continue row too, and plays its tile's slot from its progress.
  EXPECT_EQ(home["hero"]["id"], continued.title);
  EXPECT_EQ(home["hero"]["slot"], continued.slot);
  EXPECT_EQ(home["hero"]["progress"], 0.5);

  // A hero the viewer may not see is no hero.
  heroID = hidden.title;
  EXPECT_TRUE(server::homeRows(app, kid, false)["hero"].is_null());
  // Another film as hero starts at its first playable slot.
  heroID = other.title;
  EXPECT_EQ(server::homeRows(app, viewer, false)["hero"]["slot"], other.slot);
}

// The continue row and the pinned rows are kept between home pages while nothing is written:
// a written position, one reported and not yet written, and another viewer each see their own.
TEST_F(HomeTest, TheContinueAndPinnedRowsAreNeverKeptPastAWrite) {
  auto viewer = user("viv");
  auto a = seed.film(std::nullopt, "adults", "A");
  auto b = seed.film(std::nullopt, "all", "B");
  ASSERT_TRUE(server::writeAges(app));
  progress(viewer, a.episode, a.media, 300, 600, 10);
  server::HomeSeams& seams = server::homeSeamsOf(app);
  int pinnedMade = 0;
  seams.pinnedGroupRows = [&](server::App&, const server::User&) {
    ++pinnedMade;
    return std::vector<server::Row>{};
  };
  auto continued = [&](const server::User& u) {
    const auto home = server::homeRows(app, u, false);
    for (const auto& r : home["rows"])
      if (r["id"] == "continue") return ids(r);
    return std::vector<int64_t>{};
  };
  EXPECT_EQ(continued(viewer), std::vector<int64_t>{a.title});
  EXPECT_EQ(continued(viewer), std::vector<int64_t>{a.title});
  EXPECT_EQ(pinnedMade, 1) << "made again with nothing written";

  progress(viewer, b.episode, b.media, 300, 600, 20);
  EXPECT_EQ(continued(viewer), (std::vector<int64_t>{b.title, a.title})) << "a written position";
  EXPECT_EQ(pinnedMade, 2);
  ASSERT_TRUE(server::recordWatch(app, viewer.id, a.episode, a.media, "", 400, 600));
  EXPECT_EQ(continued(viewer), (std::vector<int64_t>{a.title, b.title})) << "a position reported, not yet written";

  // Another viewer, and the same account in junior mode, never get the rows kept for it.
  auto other = user("oth");
  EXPECT_TRUE(continued(other).empty());
  auto junior = viewer;
  junior.junior = true;
  EXPECT_EQ(continued(viewer), (std::vector<int64_t>{a.title, b.title}));
  EXPECT_TRUE(continued(junior).empty()) << "junior mode plays neither film: they are not for children";
}

TEST_F(HomeTest, RecentlyAddedShowsTheNewTitlesThatTheViewerMaySee) {
  auto account = user("ann");
  auto kid = user("kid", account.id, true);
  const int64_t now = base::unixSeconds(app.clock->now());
  auto arrive = [&](int64_t episode, int64_t daysAgo) {
    exec("UPDATE works SET arrived_at = ? WHERE id = ?", now - daysAgo * 86400, episode);
  };
  // The library's first filling, long ago, is never new.
  for (int i = 0; i < 4; ++i) arrive(seed.film(std::nullopt, "all").episode, 400 + i);
  auto older = seed.film(std::nullopt, "all", "Older");
  auto adults = seed.film(std::nullopt, "adults", "For adults");
  auto series = seed.series(1, 2, std::nullopt, "all");
  arrive(older.episode, 3);
  arrive(adults.episode, 2);
  for (int64_t e : series.episodes) arrive(e, 1);
  ASSERT_TRUE(server::writeAges(app));

  auto row = [&](const server::User& u) {
    auto home = server::homeRows(app, u, false);
    for (const auto& r : home["rows"])
      if (r["id"] == "new") return r;
    return nlohmann::ordered_json();
  };
  const auto fresh = row(account);
  ASSERT_FALSE(fresh.is_null());
  EXPECT_EQ(fresh["title"], "Recently added");
  EXPECT_EQ(ids(fresh), (std::vector<int64_t>{series.title, adults.title, older.title})) << "the newest first";
  EXPECT_EQ(ids(row(kid)), (std::vector<int64_t>{series.title, older.title}));
}

TEST_F(HomeTest, TheStatusMenuShowsWhatTheViewerMaySee) {
  auto account = user("ann");
  auto kid = user("kid", account.id, true);
  auto adults = seed.film(std::nullopt, "adults", "For adults");
  seed.series(1, 1, std::nullopt, "all");
  ASSERT_TRUE(server::writeAges(app));
  ASSERT_TRUE(server::setFavorite(app, kid.id, adults.title, true));

  // The status reads the menu through the setup's seam, in this member order.
  auto& menu = server::setupOf(app).seams.userMenu;
  ASSERT_TRUE(menu);
  EXPECT_EQ(menu(app, account).dump(),
            R"({"movies":true,"series":true,"collections":false,"favorites":false})");
  // The Kids profile's only film, and so its only favourite, is for adults.
  EXPECT_EQ(menu(app, kid).dump(), R"({"movies":false,"series":true,"collections":false,"favorites":false})");
  ASSERT_TRUE(server::setFavorite(app, account.id, adults.title, true));
  EXPECT_EQ(menu(app, account)["favorites"], true);
  // The account's session in junior mode is the same id that sees less (neither title is
  // for all ages): its own menu.
  auto junior = account;
  junior.junior = true;
  EXPECT_EQ(menu(app, junior).dump(), R"({"movies":false,"series":false,"collections":false,"favorites":false})");
  EXPECT_EQ(menu(app, account).dump(), R"({"movies":true,"series":true,"collections":false,"favorites":true})");
}

}  // namespace
