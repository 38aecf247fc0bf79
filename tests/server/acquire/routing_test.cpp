// One search's releases shared among a title's targets: the targets a search serves, the
// missing episodes added to a series' list, what a routed target keeps and journals, and one
// routed search of a season asked of two FakeTorznab endpoints and taken through the real
// torrent side.
#include <gtest/gtest.h>

#include <set>

#include "server/acquire/acquire.h"
#include "server/acquire/detail/searchnumbering.h"
#include "server/acquire/detail/take.h"
#include "server/indexers/releases.h"
#include "support/tempapp.h"
#include "take_kit.h"

namespace brindel {
namespace {

using server::Target;

std::vector<std::string> keysOf(const std::vector<Target>& ts) {
  std::vector<std::string> out;
  for (const auto& t : ts) out.push_back(server::releaseTarget(t.w));
  return out;
}

TEST(RouteFor, TheLeadFirstThenItsTitlesOtherKeys) {
  auto at = [](int64_t work, int season, int episode) {
    return Target{.w = {.work = work, .kind = "series", .season = season, .episode = episode}};
  };
  const Target lead = at(7, 2, 0);
  struct Case {
    std::string what;
    std::vector<Target> list;
    std::vector<std::string> keys;
  };
  const std::vector<Case> cases = {
      {"its episodes after the lead, in list order",
       {at(7, 2, 3), at(7, 2, 1), at(7, 3, 1)},
       {"7/2/-1", "7/2/3", "7/2/1", "7/3/1"}},
      {"another title's targets left out", {at(8, 2, 1), at(7, 2, 2), at(8, 2, 0)}, {"7/2/-1", "7/2/2"}},
      {"a target of the lead's key dropped", {at(7, 2, 0), at(7, 2, 4)}, {"7/2/-1", "7/2/4"}},
      {"nothing else", {}, {"7/2/-1"}},
  };
  for (const auto& c : cases) EXPECT_EQ(keysOf(server::routeFor(c.list, lead)), c.keys) << c.what;
}

class Routing : public ::testing::Test {
 protected:
  void SetUp() override { kit.ready(); }
  void TearDown() override { t.close(); }
  void tick() { t.clock.advance(std::chrono::seconds(2)); }
  server::Wanted wanted(int64_t work, int season, int episode) {
    auto w = server::wantedOf(app, work, season, episode);
    EXPECT_TRUE(w.has_value());
    return w ? *w : server::Wanted{};
  }
  int64_t searchEntries() { return kit.integer("SELECT COUNT(*) FROM acq_log WHERE kind = 'search'"); }

  testing::TempApp t{"routing"};
  server::App& app = *t.app;
  testsupport::TakeKit kit{app, std::filesystem::path(t.dir) / "downloads"};
};

TEST_F(Routing, WithLackingAddsASeriesMissingEpisodesOnce) {
  const int64_t series = kit.series();
  const int64_t film = kit.film();
  const Target s1{.w = wanted(series, 1, 0), .reason = "missing"};
  const Target f{.w = wanted(film, 0, 0), .reason = "new"};

  std::set<std::string> missing;
  for (const auto& m : server::missingTargets(app, series, {})) missing.insert(server::releaseTarget(m.w));
  ASSERT_GT(missing.size(), 1u);

  const auto list = server::withLacking(app, {s1, f});
  const auto keys = keysOf(list);
  ASSERT_GE(keys.size(), 2u);
  EXPECT_EQ(keys[0], server::releaseTarget(s1.w)) << "the list unchanged first";
  EXPECT_EQ(keys[1], server::releaseTarget(f.w));
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()).size(), keys.size()) << "each key once";
  std::set<std::string> added(keys.begin() + 2, keys.end());
  std::set<std::string> want = missing;
  want.erase(server::releaseTarget(s1.w));
  EXPECT_EQ(added, want);
  // Once is enough: the list it made gains nothing more, and a film's list is left as it is.
  EXPECT_EQ(keysOf(server::withLacking(app, list)), keys);
  EXPECT_EQ(keysOf(server::withLacking(app, {f})), (std::vector<std::string>{server::releaseTarget(f.w)}));
}

TEST_F(Routing, RoutedFoundKeepsAndJournalsOnce) {
  const int64_t film = kit.film();
  const Target f{.w = wanted(film, 0, 0), .reason = "new"};
  const std::vector<server::Candidate> cs = {kit.candidate("The.Matrix.1999.1080p.BluRay.x264-GRP", "m1"),
                                             kit.candidate("The.Matrix.1999.720p.BluRay.x264-GRP", "m2")};
  int takes = 0;
  auto none = [&] {
    ++takes;
    return std::string();
  };

  EXPECT_EQ(server::routedFound(app, cs, "search", none, f), "");
  EXPECT_EQ(takes, 1);
  EXPECT_EQ(kit.integer("SELECT COUNT(*) FROM releases WHERE work_id = ? AND season = -1 AND episode = -1", film), 2);
  EXPECT_EQ(searchEntries(), 1) << "something new: kept without a take";

  // The same items again, by a search and by the feed: nothing new, nothing taken, no entry left.
  for (const char* kind : {"search", "feed"}) {
    EXPECT_EQ(server::routedFound(app, cs, kind, none, f), "") << kind;
    EXPECT_EQ(searchEntries(), 1) << kind;
  }
  EXPECT_EQ(kit.integer("SELECT COUNT(*) FROM releases WHERE work_id = ?", film), 2) << "kept once";

  // A take sets the entry's release taken, new or not.
  EXPECT_EQ(server::routedFound(app, cs, "now", [] { return std::string("The.Matrix.1999.1080p.BluRay.x264-GRP"); },
                                f),
            "The.Matrix.1999.1080p.BluRay.x264-GRP");
  EXPECT_EQ(kit.text("SELECT json_extract(data, '$.via') || '|' || json_extract(data, '$.taken') FROM acq_log "
                     "WHERE kind = 'search' ORDER BY id DESC LIMIT 1"),
            "now|The.Matrix.1999.1080p.BluRay.x264-GRP");
  EXPECT_EQ(searchEntries(), 2);
  EXPECT_EQ(takes, 3);
}

TEST_F(Routing, OneSearchOfASeasonServesItsEpisodesAndTakesTheBest) {
  const int64_t series = kit.series();
  testsupport::FakeTorznab other;
  other.serveTorrent(testsupport::makeTorrentFile("Other.S02E01.mkv"));
  kit.exec("INSERT INTO indexers(kind, name, url, api_key, subs, created_at) VALUES ('torznab', 'Other', ?, '', "
           "'[]', 1)",
           other.api());
  kit.exec("UPDATE indexers SET caps = ?", R"({"search":true,"tv":["q","season","ep"],"tv_cats":[5000]})");
  auto entry = [](testsupport::FakeTorznab& at, const std::string& title, const std::string& guid,
                  const std::string& hash, const std::string& seeders) {
    testsupport::TorznabEntry e;
    e.title = title;
    e.guid = guid;
    e.infohash = hash;
    e.link = at.svc.base() + "/file/" + guid;
    e.size = "4000000000";
    e.seeders = seeders;
    e.extra = R"(<torznab:attr name="category" value="5000"/>)";
    return e;
  };
  const std::string pack = "Game.of.Thrones.S01.1080p.BluRay.x264-GRP";
  kit.fake.setItems({entry(kit.fake, pack, "pa", "aaaa", "5"),
                     entry(kit.fake, "Game.of.Thrones.S01E02.720p.HDTV.x264-GRP", "e2", "", "9")});
  // The same pack by its info hash with more seeders (its .torrent of its own), an episode of
  // the next season and one of a season nobody asked for.
  other.setItems({entry(other, pack, "pb", "aaaa", "50"),
                  entry(kit.fake, "Game.of.Thrones.S02E01.1080p.WEB-DL.x264-GRP", "s2e1", "", "8"),
                  entry(other, "Game.of.Thrones.S05E01.1080p.WEB-DL.x264-GRP", "s5e1", "", "8")});

  const Target lead{.w = wanted(series, 1, 0), .reason = "missing"};
  const auto routed = server::routeFor(server::withLacking(app, {lead}), lead);
  ASSERT_GE(routed.size(), 3u);
  EXPECT_EQ(server::releaseTarget(routed[0].w), server::releaseTarget(lead.w));
  tick();
  auto found = server::searchRouted(app, app.ctx, routed);
  EXPECT_TRUE(found.errors.empty());
  EXPECT_EQ(other.searches().size(), kit.fake.searches().size()) << "both endpoints asked alike";
  server::BusySet busy;
  std::vector<std::string> taken;
  for (const auto& [at, cs] : found.candidates) {
    tick();
    const Target& tg = routed[at];
    taken.push_back(server::routedFound(
        app, cs, "search", [&, cs = cs] { return server::takeBest(app.ctx, app, cs, busy, tg); }, tg));
  }

  // The pack once, as the endpoint with more seeders gave it, kept for the season; each
  // episode release kept for its own episode; the one of no target dropped.
  EXPECT_EQ(kit.text("SELECT group_concat(season || '/' || episode || ' ' || guid, ', ') FROM (SELECT * FROM releases "
                     "WHERE work_id = ? ORDER BY season, episode)",
                     series),
            "1/-1 pb, 1/2 e2, 2/1 s2e1");
  // The season's pack taken; its episode 2 busy after it; episode 1 of season 2 taken from
  // the other endpoint.
  EXPECT_EQ(kit.text("SELECT group_concat(title || ' ' || state || ' ' || COALESCE(season, 0) || ' ' || episodes, "
                     "', ') FROM (SELECT * FROM grabs ORDER BY id)"),
            pack + " downloading 1 [], Game.of.Thrones.S02E01.1080p.WEB-DL.x264-GRP downloading 2 [1]");
  EXPECT_EQ(std::count(taken.begin(), taken.end(), pack), 1);
  EXPECT_EQ(kit.integer("SELECT COUNT(*) FROM acq_log WHERE kind = 'search' AND json_extract(data, '$.taken') = ?",
                        pack),
            1);
  EXPECT_EQ(kit.integer("SELECT COUNT(*) FROM torrents"), 2);
}

}  // namespace
}  // namespace brindel
