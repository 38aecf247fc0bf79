// A followed series' missing episodes as searches on a real database: the groups, their leads
// and packs in the aired numbering and in a layout, the filters, the queries of a series in
// Japanese, and the administrator's episode view with its states, copies and grabs.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "db/read.h"
#include "db/zdoc.h"
#include "server/acquire/detail/files.h"
#include "server/acquire/seams.h"
#include "server/acquire/detail/searchnumbering.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/library/layouts.h"
#include "server/library/titles.h"
#include "support/tempapp.h"

namespace numbering_test {

using namespace brindel;
using server::EpNum;
using server::SeasonMissing;
using server::SeasonsMissing;

// A query as one line: kind, ids, title, year, season, episode.
std::string line(const server::TorznabQuery& q) {
  // A field that is not set still keeps its place, so the expected text of a season query reads
  // "tv|77||Tidewater|0|1|0": no imdb id, year 0, season 1, episode 0.
  return q.kind + "|" + std::to_string(q.tmdb) + "|" + q.imdb + "|" + q.title + "|" + std::to_string(q.year) + "|" +
         std::to_string(q.season) + "|" + std::to_string(q.episode);
}

// A series with its TMDB cut; episodes aired long ago unless dated otherwise.
class Numbering : public ::testing::Test {
 protected:
  // A failed statement is recorded as a test failure with its SQL and gives 0. The test then goes
  // on, so later failures about id 0 can come from here.
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app->db->exec(sql, args...);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  // Call this before the other helpers: they hang their rows on the series and cut it stores. The
  // TMDB id is fixed at 77, which the expected queries repeat. The checks are EXPECT because an
  // ASSERT cannot leave a function that returns a value.
  int64_t newSeries(const std::string& name, const std::string& lang = "en") {
    series = exec("INSERT INTO works(kind, tmdb_id, original_title, original_lang, runtime, followed, created_at, "
                  "updated_at) VALUES ('series', 77, ?, ?, 45, 1, 0, 0)",
                  name, lang);
    auto c = server::newCut(*app->db, series, "tmdb", true, "");
    EXPECT_TRUE(c.has_value());
    cut = c.value_or(server::NewCut{});
    return series;
  }
  int64_t seasonRow(int s) {
    // Looking up an unknown season puts a 0 in the map, and the reference lets the insert below
    // fill that same entry. A season therefore gets one row however many episodes ask for it.
    auto& id = seasons[s];
    if (!id)
      id = exec("INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) VALUES ('season', ?, ?, ?, 0, 0)",
                series, cut.cut, s);
    return id;
  }
  // Episodes 1..n of season s, dated air (NULL when empty).
  void episodes(int s, int n, const std::string& air = "2001-01-01") {
    for (int e = 1; e <= n; ++e) {
      std::optional<std::string> date;
      if (!air.empty()) date = air;
      // The episode's TMDB id is derived from its place, S02E05 giving 205, so ids stay distinct
      // while seasons hold fewer than 100 episodes.
      eps[{s, e}] = exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, tmdb_id, air_date, runtime, "
                         "created_at, updated_at) VALUES ('episode', ?, ?, ?, ?, ?, ?, 40, 0, 0)",
                         seasonRow(s), cut.cut, s, e, s * 100 + e, date);
      exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'en', ?)", eps[{s, e}],
           "Ep " + std::to_string(s) + "." + std::to_string(e));
    }
  }
  // A measured 1080p file.
  int64_t mediaRow() {
    // The counter gives each file a fingerprint of its own, and the same value ties together the
    // source file, its probe and the media row written below.
    const std::string fp = "fp" + std::to_string(++files);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1000, 0)", fp);
    exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, ?)", fp,
         db::Blob{db::zProbe(R"({"format":{"duration":"100"},"streams":[{"codec_type":"video","codec_name":"h264"}]})")});
    return exec("INSERT INTO media(fp, rel_path, width, height, duration, created_at, updated_at) "
                "VALUES (?, 'a.mkv', 1920, 1080, 100, 0, 0)",
                fp);
  }
  // A copy in the version's slot of the episode row.
  void copyIn(int64_t version, int64_t episodeRow) {
    // The ASSERT leaves only this helper, not the test that called it; without a slot no copy is
    // stored.
    auto slot = server::ensureSlot(*app->db, version, episodeRow);
    ASSERT_TRUE(slot.has_value());
    exec("UPDATE slots SET copy = ? WHERE id = ?", mediaRow(), *slot);
  }
  // The at() lookup throws for an episode that was never inserted, where operator[] would quietly
  // add one with id 0.
  void copy(EpNum ep) { copyIn(cut.version, eps.at(ep)); }
  // A stored layout of the cut, searched by the series: (part, position) for each aired episode.
  int64_t searchLayout(const std::vector<std::pair<EpNum, EpNum>>& entries) {
    int64_t l = exec("INSERT INTO layouts(cut_id, origin, ext_id, name, type, parts) VALUES (?, 'tmdb', 'dvd', 'DVD', 3, '{}')",
                     cut.cut);
    // In each pair the first half is the aired season and episode, the second the part and
    // position. The aired episode must already be in eps.
    for (const auto& [aired, at] : entries)
      exec("INSERT INTO layout_entries(layout_id, part, pos, episode_id) VALUES (?, ?, ?, ?)", l, at.first, at.second,
           eps.at(aired));
    // The series names its search order by the layout's id written as text, the same text the
    // targets later carry in searched and order.
    exec("UPDATE works SET acq_order = ? WHERE id = ?", std::to_string(l), series);
    // The rows above were written by plain SQL, so what the app keeps under this cut's layout
    // prefix is dropped once they are in place.
    server::forgetKept(*app, {server::layoutPrefix(cut.cut)});
    return l;
  }
  // The arguments are the missing episode numbers, how many episodes have aired, and whether the
  // season has finished airing.
  static SeasonMissing sm(std::vector<int> list, int aired, bool done = true) { return {std::move(list), aired, done}; }
  // Both ends are included: range(1, 6) gives six numbers.
  static std::vector<int> range(int from, int to) {
    std::vector<int> v;
    for (int i = from; i <= to; ++i) v.push_back(i);
    return v;
  }
  // Each target as "S/E" (a pack "S/0 pack"), with "*" for the routed ones.
  static std::vector<std::string> shape(const std::vector<server::Target>& ts) {
    // A pack is a target with episode 0, so season 1's pack prints as "1/0" and a routed second
    // episode as "1/2*".
    std::vector<std::string> out;
    for (const auto& t : ts)
      out.push_back(std::to_string(t.w.season) + "/" + std::to_string(t.w.episode) + (t.routed ? "*" : ""));
    return out;
  }

  brindel::testing::TempApp temp{"numbering"};
  // A reference to the pointer inside temp, so temp has to be declared first.
  std::unique_ptr<server::App>& app = temp.app;
  int64_t series = 0;
  server::NewCut cut;
  // Season number to row id, with 0 meaning not yet inserted.
  std::map<int, int64_t> seasons;
  std::map<EpNum, int64_t> eps;
  int files = 0;
};

// The missing lists are handed straight to seasonTargets, so no copies are needed. Six of 10 is
// more than half and gives a pack; five of 10 is exactly half and does not. Nine of nine gives
// none while the season still airs, and a lone missing episode is asked for as itself even though
// it is the whole of what aired.
TEST_F(Numbering, AiredSeasonsGroupAndAPackNeedsMoreThanHalfOfAFullyAiredSeason) {
  newSeries("Tidewater");
  episodes(1, 10);
  struct Case {
    const char* name;
    SeasonMissing m;
    std::vector<std::string> shape;
  } cases[] = {
      {"6 of 10 missing: the pack leads, every episode routed", sm(range(1, 6), 10),
       {"1/0", "1/1*", "1/2*", "1/3*", "1/4*", "1/5*", "1/6*"}},
      {"5 of 10: the first episode leads, 4 routed", sm(range(1, 5), 10), {"1/1", "1/2*", "1/3*", "1/4*", "1/5*"}},
      {"a season still airing", sm(range(1, 9), 9, false), {"1/1", "1/2*", "1/3*", "1/4*", "1/5*", "1/6*", "1/7*", "1/8*", "1/9*"}},
      {"one missing of one aired", sm({4}, 1), {"1/4"}},
  };
  for (const auto& c : cases) {
    auto ts = server::seasonTargets(*app, series, {}, {{1, c.m}});
    EXPECT_EQ(shape(ts), c.shape) << c.name;
    // Stops the test before front() is called on an empty list.
    ASSERT_FALSE(ts.empty());
    const auto& lead = ts.front();
    EXPECT_EQ(lead.reason, "missing");
    ASSERT_EQ(lead.query.size(), 1u) << c.name;
    // The lead's query names the season with episode 0 even when the lead is a single episode. One
    // request serves the whole group, which is why the routed targets after it carry no query.
    EXPECT_EQ(line(lead.query[0]), "tv|77||Tidewater|0|1|0");
    for (size_t i = 1; i < ts.size(); ++i) EXPECT_TRUE(ts[i].query.empty()) << c.name;
    if (lead.w.episode == 0) {
      EXPECT_EQ(lead.w.episodes, 10);
      EXPECT_TRUE(lead.w.only.empty());
      EXPECT_EQ(lead.w.searched, "") << "a pack is not stamped";
    } else {
      EXPECT_EQ(lead.w.searched, "aired");
      EXPECT_FALSE(lead.w.notAired);
      EXPECT_TRUE(lead.w.alts.empty());
      // Season 1 comes first, so the absolute number equals the episode number.
      EXPECT_EQ(lead.w.abs, (std::vector<int>{lead.w.episode}));
    }
  }

  // "aired" and a layout id that names nothing are the aired numbering.
  for (const char* order : {"aired", "9999", "whatever"}) {
    exec("UPDATE works SET acq_order = ? WHERE id = ?", order, series);
    auto ts = server::seasonTargets(*app, series, {}, {{1, sm({2, 3}, 10)}});
    EXPECT_EQ(shape(ts), (std::vector<std::string>{"1/2", "1/3*"})) << order;
    EXPECT_EQ(ts[0].w.searched, "aired") << order;
  }
  EXPECT_TRUE(server::seasonTargets(*app, 424242, {}, {{1, sm({2, 3}, 10)}}).empty()) << "no such title";
}

// Here missingTargets works out the gaps from the database. Season 1 lacks 4 of 4 and gets a pack.
// Season 2 has two copies and one episode still to air, leaving 3 missing of 5 aired: more than
// half, but the season is not finished, so episode 3 leads. In a filter, episode 0 means the whole
// season.
TEST_F(Numbering, FiltersKeepASeasonOrOneEpisode) {
  newSeries("Tidewater");
  episodes(1, 4);
  episodes(2, 6);
  exec("UPDATE works SET air_date = '2999-01-01' WHERE id = ?", eps[{2, 6}]);
  copy({2, 1});
  copy({2, 2});
  struct Case {
    std::vector<EpNum> filter;
    std::vector<std::string> shape;
  } cases[] = {
      {{}, {"1/0", "1/1*", "1/2*", "1/3*", "1/4*", "2/3", "2/4*", "2/5*"}},
      {{{2, 0}}, {"2/3", "2/4*", "2/5*"}},
      {{{2, 5}}, {"2/5"}},
      {{{3, 0}}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(shape(server::missingTargets(*app, series, c.filter)), c.shape);
}

// With a layout, the share is counted over the part instead of the season: 3 missing from season 2
// and 3 from season 3 make 6 of the part's 8 positions, and both seasons have finished airing, so
// a pack leads.
TEST_F(Numbering, ALayoutGroupsByPartAndPacksTheSeasonHoldingMost) {
  newSeries("Tidewater");
  episodes(1, 2);
  episodes(2, 4);
  episodes(3, 4);
  // Part 1: S02E01-04 then S03E01-04 at positions 1-8; S01 is not in the layout.
  std::vector<std::pair<EpNum, EpNum>> entries;
  for (int e = 1; e <= 4; ++e) entries.push_back({{2, e}, {1, e}});
  // Season 3 continues the same part after season 2's four episodes, so S03E01 lands at position
  // 5.
  for (int e = 1; e <= 4; ++e) entries.push_back({{3, e}, {1, 4 + e}});
  const int64_t layout = searchLayout(entries);
  const std::string id = std::to_string(layout);

  SeasonsMissing missing{{1, sm({1}, 2)}, {2, sm({2, 3, 4}, 4)}, {3, sm({1, 2, 3}, 4)}};
  auto ts = server::seasonTargets(*app, series, {}, missing);
  ASSERT_EQ(shape(ts), (std::vector<std::string>{"1/1", "2/0", "2/2*", "2/3*", "2/4*", "3/1*", "3/2*", "3/3*"}))
      << "the episode the layout lacks first, then the part's pack: a tie of 3 and 3 goes to season 2";
  // S01E01 has no place in the layout, so it has no alternative name and is not routed to another
  // target's search. It still records the layout's id as the order searched.
  EXPECT_EQ(ts[0].w.searched, id);
  EXPECT_FALSE(ts[0].w.notAired) << "asked in the aired numbering";
  EXPECT_TRUE(ts[0].w.alts.empty());
  EXPECT_TRUE(ts[0].query.empty());
  EXPECT_FALSE(ts[0].routed);
  // The pack is filed under aired season 2 but asked for as part 1. Its episode count is the
  // part's 8, while only lists the missing episodes of season 2 alone.
  const auto& pack = ts[1].w;
  EXPECT_EQ(pack.order, id);
  EXPECT_EQ(pack.packSeason, 1);
  EXPECT_EQ(pack.episodes, 8);
  EXPECT_EQ(pack.only, (std::vector<int>{2, 3, 4}));
  EXPECT_EQ(ts[1].query.size(), 1u);
  EXPECT_EQ(ts[1].query[0].season, 1) << "the part is asked";
  // An alternative name is part, position and layout id: S02E02 sits at part 1, position 2.
  EXPECT_EQ(ts[2].w.alts, (std::vector<server::AltName>{{1, 2, id}}));
  EXPECT_TRUE(ts[2].w.notAired);
  EXPECT_EQ(ts[5].w.alts, (std::vector<server::AltName>{{1, 5, id}}));
  EXPECT_EQ(ts[5].w.abs, (std::vector<int>{2 + 4 + 1})) << "absolute numbers run over the seasons";

  struct Case {
    const char* name;
    SeasonsMissing m;
    std::string lead;
  } cases[] = {
      {"season 3 still airing with episodes missing", {{2, sm({2, 3, 4}, 4)}, {3, sm({1, 2, 3}, 3, false)}}, "2/2"},
      {"5 of 8 from two fully aired seasons", {{2, sm({1, 2, 3, 4}, 4)}, {3, sm({1}, 4)}}, "2/0"},
      {"4 of 8 is not more than half", {{2, sm({1, 2}, 4)}, {3, sm({1, 2}, 4)}}, "2/1"},
  };
  // Only the lead is compared. Five of 8 gives a pack under season 2, which holds four of the
  // five; 4 of 8 is exactly half, so the first missing episode leads; one unfinished season is
  // enough to rule the pack out.
  for (const auto& c : cases) EXPECT_EQ(shape(server::seasonTargets(*app, series, {}, c.m)).front(), c.lead) << c.name;
}

// The numbers run on over the seasons: after season 1's three episodes, season 2 starts at 4. Its
// 20 missing episodes would reach 23, but the queries stop at 14, which makes one season query and
// 11 numbered ones.
TEST_F(Numbering, AJapaneseSeriesAlsoAsksByAbsoluteNumber) {
  newSeries("Kaze", "ja");
  episodes(1, 3);
  episodes(2, 20);
  auto ts = server::missingTargets(*app, series, {});
  ASSERT_EQ(ts.size(), 1u + 3u + 1u + 20u) << "season 1 then season 2, each a pack";
  // Index 4 is season 2's pack, after season 1's pack and its three episodes.
  const auto& q = ts[4].query;
  ASSERT_EQ(q.size(), 12u);
  EXPECT_EQ(q[0].title, "Kaze");
  EXPECT_EQ(q[0].season, 2);
  // A numbered query carries neither TMDB id nor season, only the title followed by the number in
  // two digits.
  EXPECT_EQ(line(q[1]), "tv|0||Kaze 04|0|0|0");
  EXPECT_EQ(q[11].title, "Kaze 14");
  EXPECT_EQ(ts[0].query.size(), 4u) << "1 + one per missing episode";

  exec("UPDATE works SET original_title = '' WHERE id = ?", series);
  auto unnamed = server::missingTargets(*app, series, {{1, 0}});
  ASSERT_FALSE(unnamed.empty());
  ASSERT_EQ(unnamed[0].query.size(), 4u);
  EXPECT_EQ(unnamed[0].query[0].title, "");
  EXPECT_EQ(unnamed[0].query[1].title, " 01");
  EXPECT_EQ(unnamed[0].query[3].title, " 03");
}

TEST_F(Numbering, TheEpisodeViewShowsStatesCopiesAndGrabs) {
  newSeries("Tidewater");
  episodes(1, 4);
  episodes(2, 3);
  // An episode that airs today already counts as aired: the view below shows it as "missing".
  exec("UPDATE works SET air_date = ? WHERE id = ?", server::localToday(*app), eps[{1, 4}]);
  exec("UPDATE works SET air_date = NULL WHERE id = ?", eps[{2, 2}]);
  exec("UPDATE works SET air_date = '2999-01-01' WHERE id = ?", eps[{2, 3}]);
  // Ignoring the season's row covers its aired episode S02E01, while the undated and future ones
  // still show as "upcoming".
  exec("INSERT INTO wanted_ignored(work_id) VALUES (?), (?)", seasons[2], eps[{1, 2}]);
  copy({1, 1});
  // An empty episode list stands for the whole season, so the first grab shows on episodes 1, 2
  // and 4, while episode 3 shows the grab that names it. The finished grab of S02E01 is not shown.
  exec("INSERT INTO grabs(work_id, season, episodes, reason, title, state, torrent_id, added_at) "
       "VALUES (?, 1, '[]', 'missing', 'T S01', 'downloading', NULL, 0), "
       "(?, 1, '[3]', 'missing', 'T S01E03', 'review', NULL, 0), "
       "(?, 2, '[1]', 'missing', 'T S02E01', 'done', NULL, 0)",
       series, series, series);
  // The fixed answer takes the place of a real torrent engine. Only the grab tied to a torrent
  // below gets 0.25; the one in review has none and stays at 0.
  server::acqSeams(*app).torrentProgress = [](server::App&, std::string_view) { return 0.25; };
  exec("INSERT INTO torrents(id, added_at) VALUES ('abc', 0)");
  exec("UPDATE grabs SET torrent_id = 'abc' WHERE state = 'downloading'");

  auto view = server::seriesEpisodes(*app, series, {});
  struct Want {
    int s, e;
    const char* state;
    const char* grab;
    double progress;
  } want[] = {
      {1, 1, "have", "downloading", 0.25}, {1, 2, "ignored", "downloading", 0.25},
      {1, 3, "missing", "review", 0},      {1, 4, "missing", "downloading", 0.25},
      {2, 1, "ignored", "", 0},            {2, 2, "upcoming", "", 0},
      {2, 3, "upcoming", "", 0},
  };
  // The loop indexes want by the view's positions, so the sizes must agree first.
  ASSERT_EQ(view.size(), std::size(want));
  for (size_t i = 0; i < view.size(); ++i) {
    const auto& v = view[i];
    // Without a layout, part and position are simply the aired season and episode.
    EXPECT_EQ(std::tie(v.season, v.episode, v.part, v.pos), std::tie(want[i].s, want[i].e, want[i].s, want[i].e));
    EXPECT_EQ(v.state, want[i].state) << i;
    EXPECT_EQ(v.grab, want[i].grab) << i;
    EXPECT_EQ(v.progress, want[i].progress) << i;
  }
  EXPECT_TRUE(view[0].copy.has_value());
  EXPECT_EQ(view[0].copy->height, 1080);
  nlohmann::ordered_json j = view[0];
  EXPECT_EQ(j["title"], "Ep 1.1");
  EXPECT_EQ(j["air_date"], "2001-01-01");
  nlohmann::ordered_json undated = view[5];
  // The whole text is compared, which also shows that the air date, copy, grab and progress are
  // left out when there is nothing to tell. The ordered JSON type keeps the key order fixed.
  EXPECT_EQ(undated.dump(), R"({"season":2,"episode":2,"part":2,"pos":2,"title":"Ep 2.2","state":"upcoming"})");

  // A copy in a cut of the series' own: nothing counts as missing, every aired episode without
  // copy is "ignored", the unaired ones stay "upcoming".
  const server::NewCut own = server::newCut(*app->db, series, "own", false, "Mine").value();
  // The series' own cut needs an episode row of its own to hold the copy, since a slot joins a
  // version to an episode row.
  copyIn(own.version, exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, created_at, updated_at) "
                           "VALUES ('episode', ?, ?, 1, 1, 0, 0)",
                           series, own.cut));
  std::vector<std::string> states;
  for (const auto& v : server::seriesEpisodes(*app, series, {"en"})) states.push_back(v.state);
  EXPECT_EQ(states, (std::vector<std::string>{"have", "ignored", "ignored", "ignored", "ignored", "upcoming", "upcoming"}));
}

TEST_F(Numbering, TheEpisodeViewFollowsTheSearchedLayout) {
  newSeries("Tidewater");
  episodes(1, 2);
  episodes(2, 2);
  // The layout mixes the seasons on purpose: S02E01 comes before S01E02 in part 1, and S02E02
  // opens part 2, so sorting by aired number would give another order.
  searchLayout({{{2, 1}, {1, 1}}, {{1, 2}, {1, 2}}, {{2, 2}, {2, 1}}});
  std::vector<std::tuple<int, int, int, int>> got;
  for (const auto& v : server::seriesEpisodes(*app, series, {}))
    got.emplace_back(v.part, v.pos, v.season, v.episode);
  EXPECT_EQ(got, (std::vector<std::tuple<int, int, int, int>>{{1, 1, 2, 1}, {1, 2, 1, 2}, {2, 1, 2, 2}}))
      << "by part and position; S01E01, which the layout lacks, left out";
}

}  // namespace numbering_test
