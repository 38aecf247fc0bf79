// Episode layouts: the list built from stored rows, the default rule, ranking, numbering
// and regrouping, and the memo entries that keep a cut's layouts.
#include <gtest/gtest.h>

#include "base/clock.h"
#include "base/jsonvalue.h"
#include "server/core/memo.h"
#include "server/library/layouts.h"
#include "server/titles_fixture.h"

using namespace brindel;
using namespace std::chrono_literals;
using server::Layout;
using server::LayoutList;
using server::LayoutPlace;
using libtest::Statements;

namespace {

// A stored layout for the pure functions: id, type, complete, parts, entries
// (part, position) → aired (season, episode).
Layout stored(std::string id, int type, bool complete, int parts,
              std::vector<std::pair<server::EpNum, server::EpNum>> entries = {}, std::map<int, std::string> names = {}) {
  Layout l;
  l.id = std::move(id);
  l.type = type;
  l.complete = complete;
  l.parts = parts;
  l.names = std::move(names);
  // The two maps mirror each other: at leads from the aired number to the place, from leads back.
  // Both must be filled, since ranking looks up one way and nth counts the other.
  for (auto& [place, aired] : entries) {
    l.at[aired] = place;
    l.from[place] = aired;
  }
  return l;
}
// Has no entries on purpose: with nothing placed, every lookup keeps the aired numbers.
Layout aired() {
  Layout l;
  l.id = "aired";
  l.complete = true;
  return l;
}

TEST(Layouts, BuildCountsPartsEpisodesAndCompleteness) {
  // Entries (layout, part, pos, season, episode) over a cut whose seasons 1 and 2 hold 50 each.
  auto entries = [](const std::string& layout, int numbered, bool withSpecial) {
    std::vector<server::LayoutEp> out;
    // Parts hold 40 and aired seasons 50, so the two numberings drift apart: i = 94 lands in part
    // 3 at position 15 and is S02E45.
    for (int i = 0; i < numbered; ++i) out.push_back({layout, 1 + i / 40, 1 + i % 40, 1 + i / 50, 1 + i % 50});
    if (withSpecial) out.push_back({layout, 0, 1, 0, 1});
    return out;
  };
  // The counts are the sizes of the aired seasons, without specials. With 100 episodes the line
  // for complete lies between 94 and 95, and a special does not help to cross it, though its part
  // 0 raises the parts from 3 to 4.
  struct Case {
    std::string name;
    std::vector<int> counts;
    std::vector<server::LayoutEp> entries;
    int parts, episodes;
    bool complete;
  };
  const std::vector<Case> cases = {
      {"95 of 100 numbered", {50, 50}, entries("7", 95, false), 3, 95, true},
      {"94 of 100 numbered", {50, 50}, entries("7", 94, false), 3, 94, false},
      {"a special counts as a part, not as an episode", {50, 50}, entries("7", 94, true), 4, 94, false},
      {"a cut without episodes", {}, entries("7", 0, true), 1, 0, false},
      {"entries of a layout not listed are dropped", {50, 50}, entries("8", 100, false), 0, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only id and type are given; parts, episodes and completeness must come out of buildLayouts.
    Layout s;
    s.id = "7";
    s.type = 7;
    auto list = server::buildLayouts(c.counts, {s}, c.entries);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].id, "aired");
    EXPECT_TRUE(list[0].complete);
    EXPECT_EQ(list[0].parts, static_cast<int>(c.counts.size()));
    EXPECT_TRUE(list[0].at.empty());
    EXPECT_EQ(list[1].parts, c.parts);
    EXPECT_EQ(list[1].episodes, c.episodes);
    EXPECT_EQ(list[1].complete, c.complete);
  }
  // Even without seasons or rows the list holds the aired layout, which counts as complete.
  auto none = server::buildLayouts({}, {}, {});
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].parts, 0);
  EXPECT_EQ(none[0].episodes, 0);
  EXPECT_TRUE(none[0].complete);
}

TEST(Layouts, TheDefaultRulePicksTheCompleteTVGroup) {
  // The choice goes from own, the cut's setting, to reading, the numbering of the files, to the
  // automatic rule. The setting wins even when its layout is incomplete; the reading needs a
  // complete one. The automatic rule needs a longest season of more than 100 episodes, so 101
  // gives the TV group and 100 gives aired.
  struct Case {
    std::string name;
    LayoutList layouts;
    std::string own, reading;
    int longest;
    std::string want;
  };
  // Automatic candidates must be complete and have at least two parts. Type 1 goes before type 7,
  // then more parts win, then the earlier place in the list; types 3 and 4 are passed over. The
  // reading "6" names no listed layout, so that case also ends in the automatic rule.
  const std::vector<Case> cases = {
      {"a complete TV group over a digital one with more parts",
       {aired(), stored("4", 4, true, 6), stored("3", 7, true, 4)}, "", "", 101, "3"},
      {"seasons of at most 100 episodes show the aired numbering",
       {aired(), stored("4", 4, true, 6), stored("3", 7, true, 4)}, "", "", 100, "aired"},
      {"the cut's own setting", {aired(), stored("3", 7, true, 4), stored("9", 3, false, 2)}, "9", "", 24, "9"},
      {"the cut's setting of aired", {aired(), stored("3", 7, true, 4)}, "aired", "3", 500, "aired"},
      {"the files' numbering when complete", {aired(), stored("3", 7, true, 4), stored("5", 2, true, 1)}, "", "5", 500,
       "5"},
      {"the files' numbering when incomplete falls to the automatic choice",
       {aired(), stored("3", 7, true, 4), stored("5", 2, false, 9)}, "", "5", 500, "3"},
      {"type 1 ranks before type 7; a group of one part never qualifies",
       {aired(), stored("1", 7, true, 4), stored("2", 1, true, 3), stored("3", 1, true, 1)}, "", "6", 500, "2"},
      {"more parts of the same type", {aired(), stored("1", 7, true, 3), stored("2", 7, true, 5)}, "", "", 500, "2"},
      {"a full tie keeps the earlier", {aired(), stored("1", 7, true, 5), stored("2", 7, true, 5)}, "", "", 500, "1"},
      {"incomplete, one-part and unranked groups leave aired",
       {aired(), stored("1", 7, false, 5), stored("2", 4, true, 1), stored("3", 3, true, 8)}, "", "", 500, "aired"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Layout* got = server::pickLayout(c.layouts, c.own, c.reading, c.longest);
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->id, c.want);
  }
  // Null comes back here for an empty list alone; a list from buildLayouts has at least the aired
  // layout to fall back on.
  EXPECT_EQ(server::pickLayout({}, "", "", 0), nullptr);
}

// Part 1: S01E02, S01E01; part 2: positions 7 and 8 are S02E01 and S02E02.
const std::vector<std::pair<server::EpNum, server::EpNum>> kEntries = {
    {{1, 1}, {1, 2}}, {{1, 2}, {1, 1}}, {{2, 7}, {2, 1}}, {{2, 8}, {2, 2}}};

TEST(Layouts, EpisodeNumbersFollowTheLayoutElseTheAiredNumbers) {
  Layout complete = stored("5", 7, true, 2, kEntries);
  // Same entries as the complete one, so any difference in rank comes from the flag alone.
  Layout incomplete = stored("6", 7, false, 2, kEntries);
  Layout withSpecials = stored("7", 7, true, 3, {{{0, 1}, {0, 9}}, {{1, 1}, {1, 1}}}, {{0, "Specials"}});
  Layout plain = aired();
  // A rank sorts by part, then position, then a third number. An episode left over by a complete
  // layout gets kAfterParts with its aired season and episode, so leftovers follow the parts in
  // aired order. No rank means the layout drops the episode, yet its aired number is still shown.
  struct Case {
    std::string name;
    const Layout* layout;
    int season, episode;
    std::optional<LayoutPlace> rank;
    std::string numbers;
  };
  const std::vector<Case> cases = {
      {"placed", &complete, 2, 1, LayoutPlace{2, 7, 0}, "S02E07"},
      {"aired layout", &plain, 3, 4, LayoutPlace{3, 4, 0}, "S03E04"},
      {"no layout", nullptr, 3, 4, LayoutPlace{3, 4, 0}, "S03E04"},
      {"a special left among the specials", &complete, 0, 3, LayoutPlace{0, 3, 0}, "S00E03"},
      {"not placed in a complete layout", &complete, 3, 5, LayoutPlace{server::kAfterParts, 3, 5}, "S03E05"},
      {"not placed in an incomplete layout", &incomplete, 3, 5, std::nullopt, "S03E05"},
      {"a special of a layout with a part 0 goes after", &withSpecials, 0, 5, LayoutPlace{server::kAfterParts, 0, 5},
       "S00E05"},
      {"a special it places", &withSpecials, 0, 9, LayoutPlace{0, 1, 0}, "S00E01"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(server::layoutRank(c.layout, c.season, c.episode), c.rank);
    EXPECT_EQ(server::episodeNumbers(c.layout, c.season, c.episode), c.numbers);
  }

}

TEST(Layouts, NthCountsEntriesOfPartsAboveZeroInOrder) {
  Layout complete = stored("5", 7, true, 2, kEntries);
  Layout withSpecials = stored("7", 7, true, 3, {{{0, 1}, {0, 9}}, {{1, 1}, {1, 1}}}, {{0, "Specials"}});
  Layout plain = aired();
  // Counting starts at 1 and follows the entries, not the position numbers: the third entry sits
  // at part 2, position 7, and is S02E01. Zero and anything past the last entry give nothing.
  EXPECT_EQ(complete.nth(1), (server::EpNum{1, 2}));
  EXPECT_EQ(complete.nth(3), (server::EpNum{2, 1}));
  EXPECT_EQ(complete.nth(4), (server::EpNum{2, 2}));
  EXPECT_EQ(complete.nth(5), std::nullopt);
  EXPECT_EQ(complete.nth(0), std::nullopt);
  EXPECT_EQ(withSpecials.nth(1), (server::EpNum{1, 1}));  // the entry of part 0 is never counted
  // The aired layout stores no entries, so there is nothing to count.
  EXPECT_EQ(plain.nth(1), std::nullopt);
}

TEST(Layouts, PartTitleDropsGenericSeasonNames) {
  Layout l = stored("1", 7, true, 1);
  // A season word alone or with a number is generic, whatever its case, padding or leading zeros.
  // SÄSONG shows that the case rule must reach beyond ASCII letters. Any further text after the
  // number keeps the whole name.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Season 2", ""},          {"saison 02", ""},   {"  STAFFEL 03  ", ""},
      {"Specials", ""},          {"Special", ""},     {"SÄSONG 4", ""},
      {"Temporada", ""},         {"Part 2: The Return", "Part 2: The Return"},
      {"Season 2 Part 1", "Season 2 Part 1"},
  };
  for (const auto& [name, want] : cases) {
    l.names[1] = name;
    EXPECT_EQ(server::partTitle(l, 1), want) << name;
  }
  EXPECT_EQ(server::partTitle(l, 2), "");  // no name given
}

// The catalog's season records as far as regrouping reads them.
struct Ep {
  int64_t id = 0;
  int number = 0;
};
// projectSeasons is a template over the season type, so these plain records can stand for the
// catalog's, as long as the field names agree.
struct Season {
  int64_t id = 0;
  int number = 0;
  std::string title;
  int64_t poster = 0;
  std::vector<Ep> episodes;
};

TEST(Layouts, ProjectSeasonsRegroupsByParts) {
  // Each season reads id, number, title, poster, episodes, and each episode id, number. Ids 3 to 5
  // are therefore S01E01 to S01E03, and 6 and 7 are S02E01 and S02E02.
  std::vector<Season> seasons = {
      {10, 0, "Specials", 100, {{1, 1}, {2, 2}}},
      {11, 1, "Season 1", 101, {{3, 1}, {4, 2}, {5, 3}}},
      {12, 2, "Season 2", 102, {{6, 1}, {7, 2}}},
  };
  // Part 1 "Arc One" holds S01E03 and S01E01 at 1 and 2; part 2 ("Season 2", generic) holds
  // S02E01; S01E02 and S02E02 are not placed (after the parts in a complete layout).
  Layout l = stored("4", 5, true, 2, {{{1, 1}, {1, 3}}, {{1, 2}, {1, 1}}, {{2, 1}, {2, 1}}},
                    {{1, "Arc One"}, {2, "Season 2"}});
  // Four groups are expected: the specials, two parts, and one for the two episodes the layout
  // does not place.
  auto got = server::projectSeasons(&l, seasons);
  ASSERT_EQ(got.size(), 4u);
  // Part 0: the specials, with their season's title (the layout names no part 0).
  EXPECT_EQ(got[0].number, 0);
  EXPECT_EQ(got[0].title, "Specials");
  // A regrouped part is not a stored season, so it carries no season id, even where its episodes
  // all come from one season.
  EXPECT_EQ(got[0].id, 0);
  EXPECT_EQ(got[0].poster, 100);
  EXPECT_EQ(got[0].episodes.size(), 2u);
  EXPECT_EQ(got[1].number, 1);
  EXPECT_EQ(got[1].title, "Arc One");
  EXPECT_EQ(got[1].poster, 101);
  ASSERT_EQ(got[1].episodes.size(), 2u);
  // Order follows the position in the part, so S01E03 comes before S01E01.
  EXPECT_EQ(got[1].episodes[0].id, 5);  // S01E03 at position 1
  EXPECT_EQ(got[1].episodes[1].id, 3);
  EXPECT_EQ(got[2].number, 2);
  EXPECT_EQ(got[2].title, "");  // a generic season name is left to the viewer
  EXPECT_EQ(got[2].poster, 102);
  EXPECT_EQ(got[3].number, -1);  // after every part, aired numbers kept, no title
  EXPECT_EQ(got[3].title, "");
  ASSERT_EQ(got[3].episodes.size(), 2u);
  EXPECT_EQ(got[3].episodes[0].id, 4);
  EXPECT_EQ(got[3].episodes[0].number, 2);
  EXPECT_EQ(got[3].episodes[1].id, 7);
  // This group mixes seasons 1 and 2; its poster is that of season 1, where its first episode,
  // S01E02, belongs.
  EXPECT_EQ(got[3].poster, 101);

  // Without a layout, or with one without entries, nothing changes; an incomplete layout
  // drops what it does not place.
  EXPECT_EQ(server::projectSeasons<Season>(nullptr, seasons).size(), 3u);
  Layout plain = aired();
  EXPECT_EQ(server::projectSeasons(&plain, seasons)[1].episodes.size(), 3u);
  // Only the flag changes, and the group after the parts disappears together with S01E02 and
  // S02E02; the specials and both parts remain.
  l.complete = false;
  auto partial = server::projectSeasons(&l, seasons);
  ASSERT_EQ(partial.size(), 3u);
  EXPECT_EQ(partial.back().number, 2);
}

// ---- Stored layouts, the cache and its memo entries ------------------------------------------

class StoredLayouts : public libtest::Library {
 protected:
  void SetUp() override {
    Library::SetUp();
    // From here on the app takes its time from the fake clock, so a test can age memo entries
    // without waiting.
    app.clock = &clock;
  }
  // eps leads from the aired number to the episode's row id, which is how the helpers below turn
  // numbers into stored rows.
  struct Series {
    int64_t title = 0, cut = 0;
    std::map<server::EpNum, int64_t> eps;
  };
  // A series whose TMDB cut has seasons of the given sizes (index 0: the specials).
  Series series(const std::vector<int>& sizes) {
    Series s;
    auto m = title("series");
    s.title = m.title;
    s.cut = m.cut;
    // The index is the season number, so {0, 101, 20} makes an empty season 0, 101 episodes in
    // season 1 and 20 in season 2.
    for (size_t n = 0; n < sizes.size(); ++n) {
      int64_t se = season(s.title, s.cut, static_cast<int>(n));
      for (int e = 1; e <= sizes[n]; ++e) s.eps[{static_cast<int>(n), e}] = episode(se, s.cut, static_cast<int>(n), e);
    }
    return s;
  }
  // A stored layout of the cut with entries (part, pos) → aired (season, episode).
  int64_t layout(const Series& s, const std::string& name, int type, const std::string& parts,
                 const std::vector<std::pair<server::EpNum, server::EpNum>>& entries) {
    int64_t id = exec("INSERT INTO layouts(cut_id, ext_id, name, type, parts) VALUES (?, ?, ?, ?, ?)", s.cut,
                      "g" + name, name, type, parts);
    // Each aired number must belong to an episode the series was made with; at throws for any
    // other.
    for (auto& [place, ep] : entries)
      exec("INSERT INTO layout_entries(layout_id, part, pos, episode_id) VALUES (?, ?, ?, ?)", id, place.first,
           place.second, s.eps.at(ep));
    return id;
  }
  // Every numbered episode of seasons 1.. of the series, `per` to a part.
  std::vector<std::pair<server::EpNum, server::EpNum>> spread(const Series& s, int per) {
    std::vector<std::pair<server::EpNum, server::EpNum>> out;
    // The counter runs on across seasons, so parts need not end where seasons do. With seasons of
    // 3 and `per` 2, S02E01 has i = 3 and lands in part 2 at position 2. The map is sorted by
    // season and episode, which keeps the spread in aired order.
    int i = 0;
    for (auto& [ep, id] : s.eps)
      if (ep.first > 0) {
        out.push_back({{1 + i / per, 1 + i % per}, ep});
        ++i;
      }
    return out;
  }
  base::FakeClock clock;
};

TEST_F(StoredLayouts, CutLayoutsReadsTheStoredRowsInTypeThenNameOrder) {
  auto s = series({2, 3, 3});
  // The rows go in with types 7, 3 and 2, the reverse of the expected order, so a list sorted by
  // row id would fail.
  int64_t tv = layout(s, "TV order", 7, R"({"1":"Part One","2":"Season 2"})", spread(s, 3));
  int64_t dvd = layout(s, "DVD", 3, "{}", spread(s, 6));
  int64_t abs = layout(s, "Absolute", 2, "{}", spread(s, 100));
  auto list = server::cutLayouts(app, s.cut);
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].id, "aired");
  // Two parts and six episodes: the two specials of season 0 count toward neither.
  EXPECT_EQ((*list)[0].parts, 2);
  EXPECT_EQ((*list)[0].episodes, 6);
  EXPECT_EQ((*list)[1].id, std::to_string(abs));
  EXPECT_EQ((*list)[2].id, std::to_string(dvd));
  EXPECT_EQ((*list)[3].id, std::to_string(tv));
  const Layout& t = (*list)[3];
  EXPECT_EQ(t.name, "TV order");
  EXPECT_EQ(t.parts, 2);
  EXPECT_EQ(t.episodes, 6);
  EXPECT_TRUE(t.complete);
  EXPECT_EQ(server::partTitle(t, 1), "Part One");
  EXPECT_EQ(t.at.at({2, 1}), (server::EpNum{2, 1}));
  // Only the summary is written to JSON; the entry maps and the part names stay out of it.
  EXPECT_EQ(nlohmann::ordered_json(t).dump(),
            R"({"id":")" + std::to_string(tv) + R"(","name":"TV order","type":7,"parts":2,"episodes":6,"complete":true})");
  EXPECT_EQ(server::longestSeason(app, s.cut), 3);

  auto [ids, ranks] = server::layoutOrder(app, &t, s.cut);
  // Specials are left among the specials (part 0); the rest in the layout's order.
  ASSERT_EQ(ids.size(), 8u);
  EXPECT_EQ(ids[0], s.eps.at({0, 1}));
  EXPECT_EQ(ids[2], s.eps.at({1, 1}));
  EXPECT_EQ(ids[5], s.eps.at({2, 1}));
  EXPECT_EQ(ranks.at(s.eps.at({2, 1})), (LayoutPlace{2, 1, 0}));
}

TEST_F(StoredLayouts, CutLayoutFollowsTheDefaultRuleAndItsMemoEntries) {
  // The 101 episodes of season 1 switch the automatic rule on. Of the 121 in all, Digital makes 7
  // parts and TV only 5, so TV is chosen for its type and not for its size.
  auto s = series({0, 101, 20});
  int64_t digital = layout(s, "Digital", 4, "{}", spread(s, 20));
  int64_t tv = layout(s, "TV", 7, "{}", spread(s, 30));
  EXPECT_EQ(server::cutLayout(app, s.cut)->id, std::to_string(tv));
  EXPECT_EQ(server::ownLayout(app, s.cut)->id, std::to_string(tv));

  // A change of the cut's setting is seen once the cut's prefix is forgotten.
  exec("UPDATE cuts SET layout = ? WHERE id = ?", std::to_string(digital), s.cut);
  // The row was changed directly, which leaves the memo entry alone, so the old answer still
  // stands until the prefix is forgotten.
  EXPECT_EQ(server::cutLayout(app, s.cut)->id, std::to_string(tv));
  server::forgetKept(app, {server::layoutPrefix(s.cut)});
  EXPECT_EQ(server::cutLayout(app, s.cut)->id, std::to_string(digital));

  // A default naming a deleted layout falls back to aired.
  exec("DELETE FROM layouts WHERE id = ?", digital);
  // The cut still names the deleted id, but no listed layout matches it, so the choice moves on as
  // if nothing were set.
  server::forgetKept(app, {server::layoutPrefix(s.cut)});
  EXPECT_EQ(server::cutLayout(app, s.cut)->id, std::to_string(tv));  // the automatic choice again
  exec("UPDATE cuts SET layout = 'aired' WHERE id = ?", s.cut);
  server::forgetKept(app, {server::layoutPrefix(s.cut)});
  EXPECT_EQ(server::cutLayout(app, s.cut)->id, "aired");

  // The series' own reading counts only for its TMDB cut.
  exec("UPDATE cuts SET layout = '' WHERE id = ?", s.cut);
  // With 40 to a part this one has 4 parts against 5 for TV, so the automatic rule would not pick
  // it. Only the series' reading can bring it up.
  int64_t tv2 = layout(s, "TV two", 7, "{}", spread(s, 40));
  exec("UPDATE works SET ep_order = ? WHERE id = ?", std::to_string(tv2), s.title);
  server::forgetKept(app, {server::layoutPrefix(s.cut)});
  EXPECT_EQ(server::cutLayout(app, s.cut)->id, std::to_string(tv2));
  // The reading is still stored on the series; with another origin the cut ignores it, and the
  // automatic choice returns.
  exec("UPDATE cuts SET origin = 'own' WHERE id = ?", s.cut);
  server::forgetKept(app, {server::layoutPrefix(s.cut)});
  EXPECT_EQ(server::cutLayout(app, s.cut)->id, std::to_string(tv));
}

TEST_F(StoredLayouts, OfferedLayoutsListTheDefaultOnceThenTheOthersInOrder) {
  // No season is longer than 100 episodes, so the default is aired in every case below and any
  // other id comes from the offered list.
  auto s = series({0, 10});
  int64_t a = layout(s, "A", 7, "{}", spread(s, 5));
  int64_t b = layout(s, "B", 3, "{}", spread(s, 10));
  auto ids = [](const std::vector<std::shared_ptr<const Layout>>& ls) {
    std::vector<std::string> out;
    for (auto& l : ls) out.push_back(l->id);
    return out;
  };
  struct Case {
    std::string name, offered;
    std::vector<std::string> want;
  };
  // The default always leads and is not repeated when it is also offered. Ids may be strings or
  // numbers, a repeated one counts once, and an unknown one such as 999 is left out. A value that
  // is not JSON offers nothing more than the default.
  const std::vector<Case> cases = {
      {"none", "[]", {"aired"}},
      {"the default and a deleted layout", R"(["aired", "999"])", {"aired"}},
      {"in the order offered", "[\"" + std::to_string(a) + "\", \"" + std::to_string(b) + "\"]",
       {"aired", std::to_string(a), std::to_string(b)}},
      {"numbers and repeats", "[" + std::to_string(b) + ", \"" + std::to_string(b) + "\"]",
       {"aired", std::to_string(b)}},
      {"not JSON", "oops", {"aired"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    exec("UPDATE cuts SET layouts_offered = ? WHERE id = ?", c.offered, s.cut);
    // The offered list is kept under the same prefix as the layouts, so each case must forget it
    // to see its own row.
    server::forgetKept(app, {server::layoutPrefix(s.cut)});
    EXPECT_EQ(ids(server::offeredLayouts(app, s.cut)), c.want);
  }
}

TEST_F(StoredLayouts, WarmLayoutsReadsManyCutsInFourQueriesAndStoresNothingForAForgottenCut) {
  std::vector<Series> all;
  // Three cuts have a season of 101 episodes and a TV layout, so their default is TV; the fourth,
  // with 5 episodes and no stored layout, stays aired.
  for (int i = 0; i < 3; ++i) {
    all.push_back(series({0, 101, 10}));
    layout(all.back(), "TV", 7, "{}", spread(all.back(), 50));
  }
  all.push_back(series({0, 5}));
  exec("UPDATE cuts SET layouts_offered = '[\"aired\"]' WHERE id = ?", all[0].cut);
  std::vector<int64_t> cuts;
  for (auto& s : all) cuts.push_back(s.cut);

  Statements st(*this);
  // Forgetting the second cut while the reads run: its results are not kept.
  st.also = [&](std::string_view sql) {
    if (sql.find("FROM layouts ") != std::string_view::npos) {
      server::forgetKept(app, {server::layoutPrefix(all[1].cut)});
      st.also = nullptr;
    }
  };
  server::warmLayouts(app, cuts);
  // The batch's reads are recognised by json_each, which keeps them apart from the reads of a
  // single cut.
  EXPECT_EQ(st.take("json_each").size(), 4u);
  for (auto& s : all) {
    bool kept = server::kept<std::vector<std::string>>(app, server::layoutPrefix(s.cut) + "offered", 600s) != nullptr;
    EXPECT_EQ(kept, s.cut != all[1].cut) << s.cut;
  }
  // The aired layout is first in the list and TV the only other one, so the last entry is the
  // default expected here.
  EXPECT_EQ(*server::kept<std::string>(app, server::layoutPrefix(all[0].cut) + "own", 600s),
            server::cutLayouts(app, all[0].cut)->back().id);
  EXPECT_EQ(*server::kept<std::string>(app, server::layoutPrefix(all[3].cut) + "own", 600s), "aired");
  // Clears what the checks above ran themselves, so the next count starts from nothing.
  st.take();

  // The reads of a warm cut come from the cache; the forgotten one is read once more.
  EXPECT_EQ(server::cutLayout(app, all[0].cut)->type, 7);
  EXPECT_EQ(server::offeredLayouts(app, all[0].cut).size(), 2u);  // TV, then aired
  EXPECT_TRUE(st.take("layouts").empty());
  // The answer is right although warming kept nothing for this cut: it makes its own reads, and
  // these fill the cache for the next warming.
  EXPECT_EQ(server::cutLayout(app, all[1].cut)->type, 7);
  EXPECT_EQ(server::offeredLayouts(app, all[1].cut).size(), 1u);
  EXPECT_FALSE(st.take("layouts").empty());

  // Warm cuts are not read again; forgotten ones wait for their own reads; old ones are due.
  server::warmLayouts(app, cuts);
  EXPECT_TRUE(st.take("json_each").empty());
  server::forgetKept(app, {server::layoutPrefix(all[2].cut)});
  server::warmLayouts(app, cuts);
  EXPECT_TRUE(st.take("json_each").empty());
  // The same age that kept was asked with above; reaching exactly 600 s is enough to make the
  // entries due again.
  clock.advance(600s);
  server::warmLayouts(app, cuts);
  EXPECT_EQ(st.take("json_each").size(), 4u);
}

}  // namespace
