// Episodes' pieces on a real database: placeholder titles, title tokens and the matcher, the
// administrator's file-name pattern, the numbering of file names, specials by title, the
// season import in several languages with original-language titles, episodes of one's own,
// own cuts, the title fetch's freshness and the labels of works.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "db/fixture.h"
#include "db/settings.h"
#include "db/read.h"
#include "http/api.h"
#include "meta/tmdb.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/ident/detail/episodemap.h"
#include "server/ident/showfiles.h"
#include "server/ident/episodes.h"
#include "server/ident/films.h"
#include "server/ident/identify.h"
#include "server/ident/identstate.h"
#include "server/library/titlelabels.h"
#include "server/ident/detail/numbering.h"
#include "server/ident/detail/titlematch.h"
#include "server/ident/tmdbimport.h"
#include "server/jobs/queue.h"
#include "server/library/layouts.h"
#include "server/library/titles.h"
#include "support/fakes.h"
#include "support/tempapp.h"

namespace episodes_test {

using namespace brindel;
using testsupport::Answer;
using testsupport::Seen;

// The title has to be nothing but the number, with or without an episode word, and the number has
// to be the one asked about. So "Episode 13" is a real title for episode 3 and "Episode 3" is one
// for episode 4, while case, outer spaces, a dot or a hash sign make no difference.
TEST(Episodes, NumberedTitlesAreAnEpisodeWordAndTheNumber) {
  struct Case {
    const char* title;
    int64_t number;
    bool numbered;
  } cases[] = {
      {"Episode 3", 3, true},    {"第3話", 3, true},     {"3", 3, true},          {"Folge 12", 12, true},
      {" EP. 7 ", 7, true},      {"#4", 4, true},        {"Épisode 2", 2, true},  {"Episode 13", 3, false},
      {"Pilot", 1, false},       {"Episode 3", 4, false}, {"The 3 Doors", 3, false}, {"Серия 5", 5, true},
  };
  for (const auto& c : cases) EXPECT_EQ(server::numberedTitle(c.title, c.number), c.numbered) << c.title;
}

// A token set maps a token to how often it occurs. Case, accents, apostrophes and full-width forms
// are folded away before counting, so one title typed in two ways gives one set.
TEST(TitleMatch, TokensWorkAcrossScripts) {
  using T = server::TokenSet;
  // Kana has no spaces between words, so a run of three characters becomes its two overlapping
  // pairs, while a single Han character is its own token and a digit splits the run around it. The
  // literal with the 3 is cut into pieces because a hex escape takes in every hex digit that
  // follows it.
  struct Case {
    const char* text;
    T tokens;
  } cases[] = {
      {"Don't Look Back", T{{"dont", 1}, {"look", 1}, {"back", 1}}},
      {"dont look back", T{{"dont", 1}, {"look", 1}, {"back", 1}}},
      {"Cafe\xCC\x81 Noir", T{{"cafe", 1}, {"noir", 1}}},  // a combining accent
      {"\xE3\x81\xAA\xE3\x81\xA4\xE3\x81\xB2", T{{"\xE3\x81\xAA\xE3\x81\xA4", 1}, {"\xE3\x81\xA4\xE3\x81\xB2", 1}}},
      {"\xE5\xA4\x8F", T{{"\xE5\xA4\x8F", 1}}},
      {"\xE7\xAC\xAC" "3" "\xE8\xA9\xB1", T{{"\xE7\xAC\xAC", 1}, {"3", 1}, {"\xE8\xA9\xB1", 1}}},
      {"ＦＵＬＬ width, full width", T{{"full", 2}, {"width", 2}}},
      {"", T{}},
  };
  for (const auto& c : cases) EXPECT_EQ(server::titleTokens(c.text), c.tokens) << c.text;

  // The similarity is twice the shared tokens over the sum of both counts, so it runs from 0 to 1
  // and the order of words plays no part.
  EXPECT_EQ(server::titleSim("The Ferry", "the ferry"), 1.0);
  EXPECT_EQ(server::titleSim("The Ferry", "Night Harbour"), 0.0);
  // An empty title shares nothing and scores 0, so it can't win a match.
  EXPECT_EQ(server::titleSim("", "Night Harbour"), 0.0);
  // Repeated words count as often as both sides have them: "the" is there twice on the left but
  // once on the right, so the shared tokens are "the" and "return", 2 of 5 and 2, which gives 4/7.
  EXPECT_DOUBLE_EQ(server::titleSim("the return of the king", "the return"), 2.0 * 2 / (5 + 2));

  using L = std::vector<std::string>;
  // Cyrillic alone can't tell Russian from Ukrainian, so both come back. The order in the list is
  // part of the result and is compared too.
  EXPECT_EQ(server::scriptLangs("\xD0\x9B\xD0\xB5\xD1\x82\xD0\xBE"), (L{"ru", "uk"}));
  EXPECT_EQ(server::scriptLangs("\xE5\xA4\x8F\xE3\x81\xAE\xE6\x97\xA5"), (L{"zh", "ja"})) << "the Han character first";
  EXPECT_EQ(server::scriptLangs("12 \xE3\x81\xAA\xE3\x81\xA4"), (L{"ja"}));
  // Latin letters point to no language, so the list is empty and not a guess such as English.
  EXPECT_EQ(server::scriptLangs("Summer Days"), L{});
}

TEST(TitleMatch, CandidatesOfANameAndTheMatchersVerdicts) {
  using L = std::vector<std::string>;
  // Group and quality tags and the extension go first. The candidates then run from the wider text
  // to the narrower, with the part after the number last, which is why the checks look at the end
  // of the list.
  auto cands = server::nameTitles("Show/[Group] Show - 12 - The Return [1080p].mkv");
  ASSERT_FALSE(cands.empty());
  EXPECT_EQ(std::vector<std::string>(cands.end() - 2, cands.end()), (L{"Show - 12 - The Return", "The Return"}));
  EXPECT_EQ(server::nameTitles("S01E02.mkv").back(), "S01E02") << "a number followed by a letter stays";
  EXPECT_EQ(server::nameTitles("The_Quiet_One.mkv").back(), "The Quiet One");
  // Even an empty name yields one candidate, so back() on the result is valid for it.
  EXPECT_EQ(server::nameTitles("").size(), 1u);

  // The matcher holds a list of token sets for an episode, one for each title it is known by, and
  // its best title counts. That is how a French file name finds 1x02 although the episode also has
  // an English title.
  server::TitleMatcher m;
  m.titles[{1, 1}] = {server::titleTokens("The Quiet Harbour")};
  m.titles[{1, 2}] = {server::titleTokens("The Long Night"), server::titleTokens("La longue nuit")};
  m.titles[{1, 3}] = {server::titleTokens("Storm Warning")};
  EXPECT_EQ(m.episode("Show - 02 - La Longue Nuit.mkv").value(), server::EpNum(1, 2));
  // This name has no number at all; the title alone decides.
  EXPECT_EQ(m.episode("Show/Storm Warning.mkv").value(), server::EpNum(1, 3));
  auto none = m.episode("Show - 04 - Something Else.mkv");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "no episode has a title like this name");

  // Two episodes as close as each other, and a near tie within 0.1.
  server::TitleMatcher tie;
  // "red sky" shares two tokens with both titles, and 2 * 2 / (2 + 3) is 0.8 for each. With no
  // clear winner the matcher fails with its own message instead of taking the first episode.
  tie.titles[{1, 1}] = {server::titleTokens("red sky morning")};
  tie.titles[{1, 2}] = {server::titleTokens("red sky evening")};
  auto both = tie.episode("red sky.mkv");
  ASSERT_FALSE(both);
  EXPECT_EQ(both.error().message(), "several episodes have a title like this name");
}

// A pattern must hold {e} once and may hold {s} once. Mistakes in it come back as an API error
// with status 400, because the pattern is the administrator's input and not a fault of the server.
TEST(Numbering, PatternsOfTheAdministrator) {
  auto missing = server::episodePattern("{s}x*");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "the pattern needs {e} where the episode number is");
  EXPECT_EQ(http::asApiError(missing.error())->status, 400);
  auto twice = server::episodePattern("{s} {s}x{e}");
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().message(), "{s} and {e} can appear only once");

  // The expected values beside the path are those of the record after the read. Season 0 is used
  // in two ways here: with special set it means the Specials folder, and without it that no season
  // was found, in which case the episode number is also stored as the absolute one.
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
    int64_t season, episode, end, absolute;
    bool special;
  } cases[] = {
      // A bare episode with a range and no season anywhere is also the absolute number.
      {"{e}", "Show/Show 12-13.mkv", true, 0, 12, 0, 12, false},
      {"Show {e}", "Show/Season 2/Show 12-13.mkv", true, 2, 12, 13, 0, false},
      {"Show {e}", "Show/Specials/Show 4.mkv", true, 0, 4, 0, 0, true},
      {"Show {s}x{e}", "Show/SHOW_03x07 - e08.mkv", true, 3, 7, 8, 0, false},
      {"*[{e}]", "Show/ep title [0042].mkv", true, 0, 42, 0, 42, false},
      {"x.{s}.{e}", "Show/other.mkv", false, 9, 9, 0, 0, false},
  };
  // The rows show that a pattern's text ignores case, that its space also fits an underscore, and
  // that leading zeros are dropped, so [0042] reads as 42. A season in the pattern or in the
  // folders keeps the absolute number at 0.
  for (const auto& c : cases) {
    auto re = server::episodePattern(c.pattern);
    ASSERT_TRUE(re) << c.pattern << ": " << re.error().message();
    meta::Parsed p;
    p.season = 9;  // a season the record had is replaced only by the pattern or the folders
    p.episode = 9;
    // Rows that match start from an empty record. The row that doesn't match keeps the two nines,
    // and finding them again afterwards proves that a failed read leaves the record as it was.
    if (c.matches) p = meta::Parsed{};
    EXPECT_EQ(server::readPattern(**re, c.path, p), c.matches) << c.pattern;
    EXPECT_EQ(p.season, c.season) << c.pattern << " " << c.path;
    EXPECT_EQ(p.episode, c.episode) << c.pattern << " " << c.path;
    EXPECT_EQ(p.episodeEnd, c.end) << c.pattern << " " << c.path;
    EXPECT_EQ(p.absolute, c.absolute) << c.pattern << " " << c.path;
    EXPECT_EQ(p.special, c.special) << c.pattern << " " << c.path;
  }
  // "Disc 1" names no season, so the search goes on outwards to "Season 3".
  EXPECT_EQ(server::folderSeason("Show/Season 3/Disc 1/x.mkv"), 3) << "the innermost folder that names one";
  // No season is -1 and not 0, since 0 is the season of the specials.
  EXPECT_EQ(server::folderSeason("Season 3.mkv"), -1) << "the file itself is no folder";
}

// GoogleTest builds a new fixture object for each test, so rows, request logs and handlers set in
// one test don't reach the next. The TMDB client talks to the fake server, and tests count its
// logged requests to show when the code asks and when it makes do with the database.
class Series : public ::testing::Test {
 protected:
  // The fake's address is known only at run time, so the client is set up here. The image address
  // comes from the fake as well, which is why tests compare only the end of an artwork's src.
  void SetUp() override {
    ASSERT_TRUE(app);
    tmdb.base = fake.base();
    tmdb.key = fake.key;
    tmdb.imageURL = fake.svc.base() + "/t/p/";
  }
  // Runs a statement and returns the id of the inserted row. A failed statement is reported and
  // gives 0 while the test goes on, and the result has a meaning only after an INSERT.
  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app->db->exec(sql, args...);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  // Reads one number from the first row. It stays -1 when the scan fails, so a count of 0 can't be
  // mistaken for a failed query.
  template <class... A>
  int64_t integer(std::string_view sql, const A&... args) {
    int64_t n = -1;
    EXPECT_TRUE(app->db->queryRow(sql, args...).scan(n)) << sql;
    return n;
  }
  // Reads one string and turns SQL NULL into the word NULL, so that a stored empty title and a
  // missing value compare as different.
  template <class... A>
  std::string text(std::string_view sql, const A&... args) {
    std::optional<std::string> s;
    EXPECT_TRUE(app->db->queryRow(sql, args...).scan(s)) << sql;
    return s.value_or("NULL");
  }
  // A series title with its TMDB cut (tmdb 0: a series of one's own with a main cut).
  int64_t seriesTitle(const std::string& name, int64_t tmdbID) {
    meta::Details d;
    auto id = server::upsertWork(*app, 0, "series", tmdbID, "", name, {"en", 2008, 45, "2008-01-20"}, d);
    EXPECT_TRUE(id) << (id ? "" : id.error().message());
    // The row is first written like a TMDB series and then stripped of its id. NULL together with
    // 'manual' is what makes it a series of one's own for the tests below.
    if (tmdbID == 0) exec("UPDATE works SET tmdb_id = NULL, meta_source = 'manual' WHERE id = ?", *id);
    exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'en', ?)", *id, name);
    return id ? *id : 0;
  }
  // Seasons with details and their episodes in the cut; episode e of season s runs 40 + e
  // minutes and is called "<name> s.e".
  void seasons(int64_t series, int64_t cut, const std::vector<int>& counts, const std::string& name = "Ep") {
    // The index gives the season, so counts {24, 10, 10} make seasons 1, 2 and 3; season 0 is left
    // to the tests that need specials.
    for (size_t i = 0; i < counts.size(); ++i) {
      const int64_t s = static_cast<int64_t>(i) + 1;
      // details_at is set here, unlike in the seasons other tests insert by hand, so these count
      // as seasons whose details are already loaded.
      int64_t row = exec("INSERT INTO works(kind, parent_id, cut_id, season, details_at, created_at, updated_at) "
                         "VALUES ('season', ?, ?, ?, 1, 1, 1)",
                         series, cut, s);
      for (int e = 1; e <= counts[i]; ++e) {
        // An episode hangs from its season by parent_id and also carries the cut's id and the
        // season number itself, so queries can find it by cut, season and episode without a join.
        // Rows added by hand have to keep these columns in step.
        int64_t ep = exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, runtime, created_at, updated_at) "
                          "VALUES ('episode', ?, ?, ?, ?, ?, 1, 1)",
                          row, cut, s, e, 40 + e);
        exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'en', ?)", ep,
             fmt::format("{} {}.{}", name, s, e));
      }
    }
  }
  // A stored layout of the cut: entries (part, pos) → aired (season, episode).
  int64_t layout(int64_t cut, const std::string& name, int type,
                 const std::vector<std::pair<server::EpNum, server::EpNum>>& entries) {
    int64_t id = exec("INSERT INTO layouts(cut_id, origin, ext_id, name, type) VALUES (?, 'tmdb', ?, ?, ?)", cut, name,
                      name, type);
    // The episode's id is looked up by its aired number within the cut. A number the cut doesn't
    // hold selects no row, so that entry is silently left out; add the episodes before the layout.
    for (const auto& [place, aired] : entries)
      exec("INSERT INTO layout_entries(layout_id, part, pos, episode_id) "
           "SELECT ?, ?, ?, id FROM works WHERE cut_id = ? AND kind = 'episode' AND season = ? AND episode = ?",
           id, place.first, place.second, cut, aired.first, aired.second);
    // The app keeps layouts it has read. These rows are written past its own functions, so without
    // this call a mapping done earlier in the test could go on using the old state.
    server::forgetKept(*app, {server::layoutPrefix(cut)});
    return id;
  }
  // Gives either the aired number, such as S02E06, or the reason code of the failure, so that one
  // table can hold both outcomes. Without TMDB the client is a null pointer and only stored rows
  // can answer.
  std::string mapped(int64_t series, int64_t tmdbID, const std::string& order, const meta::Parsed& p, bool withTMDB) {
    auto r = server::mapEpisodeOrderIn(base::background(), *app, withTMDB ? &tmdb : nullptr, series, tmdbID, order, p);
    if (!r) return server::reasonCode(r.error());
    return fmt::format("S{:02}E{:02}", r->first, r->second);
  }
  // Builds what the name parser would have read. Season 0 alone means a special, so sxe(0, 4) is
  // special 4, while sxe(0, 0, 35) is a bare absolute number and no special.
  static meta::Parsed sxe(int64_t s, int64_t e, int64_t absolute = 0) {
    meta::Parsed p;
    p.kind = "episode";
    p.season = s;
    p.special = s == 0 && absolute == 0;
    p.episode = e;
    p.absolute = absolute;
    return p;
  }

  // Members are destroyed in reverse order, so the app goes before the fake server and the client
  // it may still be using. Keep the fake declared first.
  testsupport::FakeTMDB fake;
  meta::TMDB tmdb;
  brindel::testing::TempApp temp{"series", {.clock = &base::realClock()}};
  // Only a short name for the app inside temp; it has to be declared after temp because it binds
  // to a member of it.
  std::unique_ptr<server::App>& app = temp.app;
};

TEST_F(Series, FileNumbersMapToTheAiredEpisodes) {
  // The fixture series 3001 has seasons of 24, 10 and 10 on TMDB; the cut holds them too.
  int64_t s = seriesTitle("Breaking Bad", 3001);
  // The stored episodes and TMDB's counts agree in this test, 44 in total, so a difference in the
  // results comes from the numbering and not from the data.
  int64_t cut = server::tmdbCut(*app->db, s);
  seasons(s, cut, {24, 10, 10});
  struct Case {
    const char* name;
    std::string order;
    meta::Parsed p;
    const char* want;
  } cases[] = {
      {"aired past season 1 counts on", "aired", sxe(1, 30), "S02E06"},
      {"aired past every episode stands", "", sxe(1, 45), "S01E45"},
      {"aired in a later season stands", "aired", sxe(2, 12), "S02E12"},
      {"absolute order", "absolute", sxe(0, 0, 35), "S03E01"},
      {"an absolute number alone", "aired", sxe(0, 0, 25), "S02E01"},
      {"absolute beyond the series", "absolute", sxe(0, 0, 45), "no_absolute:45"},
      {"dvd without a DVD group", "dvd", sxe(2, 3), "S02E03"},
  };
  // Counting runs through the seasons in order: aired 1x30 is 30 - 24 = 6 in season 2, and
  // absolute 35 is 35 - 24 - 10 = 1 in season 3. Past the 44 episodes an aired number is kept as
  // it is, but an absolute one fails, since it has no season to fall back on.
  for (const auto& c : cases) EXPECT_EQ(mapped(s, 3001, c.order, c.p, true), c.want) << c.name;
  EXPECT_EQ(fake.svc.count("GET /3/tv/{id}"), 2u) << "only the numbers past the cut's episodes ask TMDB's count";

  // A group of the first 12 episodes in two parts of 6, and a DVD group.
  std::vector<std::pair<server::EpNum, server::EpNum>> twelve;
  // Index 8 lands in part 8 / 6 + 1 = 2 at place 8 % 6 + 1 = 3 and stands for aired episode 9.
  // That is the layout's 2x03 checked below.
  for (int i = 0; i < 12; ++i) twelve.push_back({{i / 6 + 1, i % 6 + 1}, {1, i + 1}});
  // A stored layout is chosen by its row id written as text, in the same argument that otherwise
  // holds words such as "aired" or "dvd".
  const std::string part = std::to_string(layout(cut, "Arcs", 5, twelve));
  // The first two episodes are swapped, so a result that ignored the DVD group would differ from
  // the expected one.
  layout(cut, "DVD", 3, {{{1, 1}, {1, 2}}, {{1, 2}, {1, 1}}});
  struct LayoutCase {
    const char* name;
    meta::Parsed p;
    const char* want;
  } inLayout[] = {
      {"the layout's own numbers", sxe(2, 3), "S01E09"},
      {"an absolute number counts the layout's parts", sxe(0, 0, 7), "S01E07"},
      {"an absolute number past the layout", sxe(0, 0, 13), "no_absolute:13"},
      {"a season the layout lacks", sxe(3, 2), "not_in_numbering:3:2"},
      {"season 1 past the layout reads absolute", sxe(1, 30), "S02E06"},
      {"a special the layout lacks keeps its number", sxe(0, 4), "S00E04"},
  };
  // The two numbers past the layout end differently. Absolute 13 fails because the layout has 12
  // entries, but 1x30 is taken as a count over the aired seasons and gives S02E06 as before.
  for (const auto& c : inLayout) EXPECT_EQ(mapped(s, 3001, part, c.p, false), c.want) << c.name;
  auto beyond = server::mapEpisodeOrderIn(base::background(), *app, nullptr, s, 3001, part, sxe(0, 0, 13));
  ASSERT_FALSE(beyond);
  // The message shows the layout's name, although the order passed in was its id.
  EXPECT_EQ(beyond.error().message(), "episode 13: beyond the episodes of Arcs");
  EXPECT_TRUE(server::identForGood(beyond.error()));
  EXPECT_EQ(mapped(s, 3001, "dvd", sxe(1, 1), false), "S01E02") << "the DVD group's numbers";
}

TEST_F(Series, ASpecialIsFoundByItsTitle) {
  int64_t s = seriesTitle("Tidewater", 3001);
  int64_t cut = server::tmdbCut(*app->db, s);
  // Season 0 is written by hand because the seasons helper starts at 1.
  int64_t season = exec("INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) "
                        "VALUES ('season', ?, ?, 0, 1, 1)",
                        s, cut);
  for (auto [e, title] : std::vector<std::pair<int, const char*>>{{5, "Behind the Scenes"}, {7, "A Winter Crossing"},
                                                                    {8, "Tidewater: A Winter Night"}}) {
    int64_t ep = exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, created_at, updated_at) "
                      "VALUES ('episode', ?, ?, 0, ?, 1, 1)",
                      season, cut, e);
    exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'en', ?)", ep, title);
  }
  // The record says special 5, but the title is that of 7, and the title wins. The show's name is
  // also part of special 8's title, so counting it would bring 8 closer: by the token measure 6/8
  // with the name against 4/6 without it.
  meta::Parsed p = sxe(0, 5);
  p.title = "Tidewater A Winter Crossing";
  EXPECT_EQ(server::specialByTitle(*app, s, p), 7) << "the show's own name counts for nothing";
  p.title = "Behind the scenes";
  EXPECT_EQ(server::specialByTitle(*app, s, p), 5) << "its own title fits";
  // A title that fits no special leaves the number from the file name in place.
  p.title = "Something else";
  EXPECT_EQ(server::specialByTitle(*app, s, p), 5);
  // There is no special 6 here, so there is no title to weigh against the file's. The number stays
  // even though the title is exactly that of special 7.
  p.episode = 6;
  p.title = "A Winter Crossing";
  EXPECT_EQ(server::specialByTitle(*app, s, p), 6) << "a special without titles keeps its number";
}

TEST_F(Series, ASeasonComesInEveryLanguageWithOriginalTitlesAfter) {
  // TMDB's season 1 of 3001 in the language asked: French names, English names, Japanese names.
  fake.svc.on("GET /3/tv/{id}/season/{n}", [](const Seen& s) {
    // The fixture is read anew for each request, so changes made for one language don't show up in
    // the answer for another.
    auto j = testsupport::fixtureJSON("tmdb/tv_3001_season_1.json");
    const std::string lang = s.param("language").value_or("");
    if (lang == "fr-FR") j["poster_path"] = "/fr-poster.jpg";
    else j["poster_path"] = "/other-poster.jpg";
    // Episode 3 has only a placeholder in both chosen languages, which is what makes the code ask
    // for the original one. The Japanese names have a word after the number, so they count as real
    // titles.
    for (auto& e : j["episodes"]) {
      const int n = e["episode_number"].get<int>();
      if (lang == "ja-JP") e["name"] = "\xE7\xAC\xAC" + std::to_string(n) + "\xE8\xA9\xB1 \xE5\x87\xBA\xE8\x88\xAA";
      else if (n == 3) e["name"] = "Episode 3";  // a placeholder in both languages
      else e["name"] = lang.substr(0, 2) + " " + e["name"].get<std::string>();
      // The first answer has no still for episode 1 and the second has one. This checks that a
      // later language doesn't fill the gap.
      if (lang == "fr-FR" && n == 1) e["still_path"] = nullptr;
      if (lang == "en" && n == 1) e["still_path"] = "/late-still.jpg";
    }
    return Answer::json(j);
  });
  ASSERT_TRUE(db::setSetting(*app->db, "meta", base::Json{{"tmdb_key", "k"}, {"langs", {"fr-FR", "en"}}}));
  int64_t s = seriesTitle("Umi", 3001);
  exec("UPDATE works SET original_lang = 'ja-JP' WHERE id = ?", s);
  int64_t cut = server::tmdbCut(*app->db, s);

  // One episode is asked for, but the whole season is fetched and stored in the languages set,
  // followed by the original language if titles are still missing.
  auto ep = server::ensureEpisode(base::background(), *app, tmdb, s, 3001, 1, 3);
  ASSERT_TRUE(ep) << ep.error().message();
  auto asked = fake.svc.requests("GET /3/tv/{id}/season/{n}");
  ASSERT_EQ(asked.size(), 3u) << "fr-FR, en, then ja for the titles still missing";
  EXPECT_EQ(asked[0].param("language"), "fr-FR") << "the tag as set";
  EXPECT_EQ(asked[2].param("language"), "ja-JP") << "the original language as stored";
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE cut_id = ? AND kind = 'episode'", cut), 24);
  // The placeholder isn't kept as a title, yet the row for the language exists with an empty one.
  // Requests use the full tag, such as fr-FR, while titles are stored under the short one.
  EXPECT_EQ(text("SELECT title FROM localized WHERE work_id = ? AND lang = 'fr'", *ep), "");
  EXPECT_EQ(text("SELECT title FROM localized WHERE work_id = ? AND lang = 'ja'", *ep),
            "\xE7\xAC\xAC" "3\xE8\xA9\xB1 \xE5\x87\xBA\xE8\x88\xAA");
  int64_t second = integer("SELECT id FROM works WHERE cut_id = ? AND season = 1 AND episode = 2", cut);
  EXPECT_EQ(text("SELECT title FROM localized WHERE work_id = ? AND lang = 'fr'", second), "fr Episode 2")
      << "a placeholder of another number is a title";
  // Episode 2 had a usable title, so the Japanese answer adds nothing to it. Original titles fill
  // gaps and don't come on top.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM localized WHERE work_id = ? AND lang = 'ja'", second), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM artwork WHERE kind = 'poster' AND src LIKE '%/fr-poster.jpg'"), 1);
  // The second language's poster isn't stored beside the first one's.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM artwork WHERE kind = 'poster'"), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM artwork WHERE kind = 'still' AND src LIKE '%/late-still.jpg'"), 0)
      << "the still comes from the first answer that lists the episode";

  // Known now: no request. A number below the detailed season's last is refused at once; one
  // past it asks TMDB again.
  fake.svc.clearLog();
  EXPECT_EQ(server::ensureEpisode(base::background(), *app, tmdb, s, 3001, 1, 3).value(), *ep);
  // The season's details are loaded and its last episode is 24, so a missing 7 is a known gap and
  // is refused from the database alone. Number 25 might be newer than the details, which is why it
  // is worth asking for.
  exec("DELETE FROM works WHERE cut_id = ? AND season = 1 AND episode = 7", cut);
  auto gone = server::ensureEpisode(base::background(), *app, tmdb, s, 3001, 1, 7);
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().is(server::errNoSuchEpisode()));
  EXPECT_EQ(fake.svc.log().size(), 0u);
  auto past = server::ensureEpisode(base::background(), *app, tmdb, s, 3001, 1, 25);
  ASSERT_FALSE(past);
  EXPECT_EQ(past.error().message(), "no such episode on TMDB");
  // Two requests, one per language set. Episode 3 still has its Japanese title, so the third
  // language isn't needed this time.
  EXPECT_EQ(fake.svc.count("GET /3/tv/{id}/season/{n}"), 2u);

  // A title set by hand in the original language stays.
  exec("UPDATE localized SET title = '', title_by_hand = 1 WHERE work_id = ? AND lang = 'ja'", *ep);
  server::originalTitles(base::background(), *app, tmdb, s, 3001, 1);
  EXPECT_EQ(fake.svc.count("GET /3/tv/{id}/season/{n}"), 3u) << "its title is missing again";
  EXPECT_EQ(text("SELECT title FROM localized WHERE work_id = ? AND lang = 'ja'", *ep), "");
}

TEST_F(Series, OwnEpisodesAndOwnCuts) {
  int64_t own = seriesTitle("Home Videos", 0);
  // The season row is created along with the episode, and both are marked as manual.
  auto e = server::ownEpisode(*app, own, 2, 5, "The Lake");
  ASSERT_TRUE(e) << e.error().message();
  // A second call finds the same episode instead of adding another, and its empty title doesn't
  // wipe the stored one.
  EXPECT_EQ(server::ownEpisode(*app, own, 2, 5, "").value(), *e);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM works WHERE kind = 'season' AND season = 2 AND meta_source = 'manual' "
                    "AND parent_id = ?",
                    own),
            1);
  EXPECT_EQ(text("SELECT meta_source || ' ' || cut_id FROM works WHERE id = ?", *e),
            "manual " + std::to_string(server::mainCut(*app->db, own)));
  EXPECT_EQ(text("SELECT title FROM localized WHERE work_id = ?", *e), "The Lake");
  // A file of the own series numbered only by an absolute 12, and a two-episode file.
  server::IdentMedia m;
  // A series of one's own has no season counts to spread an absolute number over, so it becomes
  // season 1 with the number unchanged.
  meta::Parsed abs = sxe(0, 0, 12);
  auto read = server::fileEpisode(base::background(), *app, nullptr, m, abs, own, 0, own, std::nullopt, "", "");
  ASSERT_TRUE(read) << read.error().message();
  EXPECT_EQ(std::make_pair(read->season, read->episode), std::make_pair(int64_t{1}, int64_t{12}));
  // A file with several episodes is placed at its first one, and the rest of the range goes into
  // further: 3x04 to 5 leaves {3, 5} there.
  meta::Parsed two = sxe(3, 4);
  two.episodeEnd = 5;
  read = server::fileEpisode(base::background(), *app, nullptr, m, two, own, 0, own, std::nullopt, "", "");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->further, (std::vector<std::pair<int64_t, int64_t>>{{3, 5}}));
  // Episode 0 means that no number was read. The number behind the show's name is then tried, so
  // the plain name fails and "Home Videos 8" gives 8.
  meta::Parsed none = sxe(2, 0);
  none.show = "Home Videos";
  auto noNumber = server::fileEpisode(base::background(), *app, nullptr, m, none, own, 0, own, std::nullopt, "", "");
  ASSERT_FALSE(noNumber);
  EXPECT_EQ(server::reasonCode(noNumber.error()), "no_number");
  none.show = "Home Videos 8";
  read = server::fileEpisode(base::background(), *app, nullptr, m, none, own, 0, own, std::nullopt, "", "");
  ASSERT_TRUE(read) << "the number after the show's name";
  EXPECT_EQ(read->episode, 8);

  auto bad = server::knownEpisode(base::background(), *app, nullptr, own, 0, 1, 0);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().is(server::errNoSuchEpisode()));

  // An own cut of a TMDB series holding season 2's episodes 1 to 6 but not 7.
  int64_t s = seriesTitle("Tidewater", 3001);
  int64_t cut = 0;
  // The cut's id is carried out of the transaction through the captured variable. An error
  // returned from the lambda makes inTx fail as well, and the assertion stops the test.
  ASSERT_TRUE(server::inTx(*app, [&](db::Tx& tx) -> base::Result<void> {
    auto c = server::newCut(tx, s, "own", false, "Mine");
    if (!c) return base::fail(c.error());
    cut = c->cut;
    return {};
  }));
  int64_t season = exec("INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) "
                        "VALUES ('season', ?, ?, 2, 1, 1)",
                        s, cut);
  for (int n = 1; n <= 6; ++n)
    exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, created_at, updated_at) "
         "VALUES ('episode', ?, ?, 2, ?, 1, 1)",
         season, cut, n);
  meta::Parsed p = sxe(2, 7);
  auto missing = server::placeInCut(*app, cut, 0, p);
  ASSERT_FALSE(missing);
  EXPECT_EQ(server::reasonCode(missing.error()), "not_in_cut:2:7");
  EXPECT_EQ(missing.error().message(), "S02E07: its cut has no such episode");
  // The range 5 to 7 reaches one past the cut's last episode. A partly covered range is accepted
  // with the slots that exist, 5 and 6, whereas 2x07 on its own was refused above.
  p = sxe(2, 5);
  p.episodeEnd = 7;
  auto slots = server::placeInCut(*app, cut, 0, p);
  ASSERT_TRUE(slots) << slots.error().message();
  EXPECT_EQ(slots->size(), 2u) << "the third episode is missing: the first two";

  // Which files identification can place: into the TMDB cut all but a manual file without a
  // number; into the own cut only those whose numbers are one of its episodes.
  auto media = [&](const std::string& rel, const std::string& state) {
    // The media row refers to its source file by fp, so that row is written first. The path
    // doubles as fp, which keeps the files distinct without any real content.
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 1)", rel);
    return exec("INSERT INTO media(fp, rel_path, parsed, ident_state, created_at, updated_at) VALUES (?, ?, '', ?, 1, 1)",
                rel, rel, state);
  };
  const int64_t e3 = media("Tidewater/Tidewater.S02E03.mkv", "failed");
  const int64_t e9 = media("Tidewater/Tidewater.S02E09.mkv", "pending");
  const int64_t bonus = media("Tidewater/Making of.mkv", "manual");
  // No episodes were stored for the TMDB cut in this test, so a number in the name is enough
  // there. Once the own cut is chosen its rows decide, and E09 drops out because the cut ends at
  // 6.
  EXPECT_EQ(server::identifiable(*app, s, {e3, e9, bonus}), (std::vector<int64_t>{e3, e9}));
  exec("UPDATE works SET ident_cut = ? WHERE id = ?", cut, s);
  EXPECT_EQ(server::identifiable(*app, s, {e3, e9, bonus}), (std::vector<int64_t>{e3}));
  exec("UPDATE works SET ident_cut = 0 WHERE id = ?", s);

  // identTarget: the own cut once chosen, with a master of it only.
  exec("UPDATE works SET ident_cut = ? WHERE id = ?", cut, s);
  EXPECT_EQ(server::identTarget(*app->db, s).cut, cut);
  // Choosing a cut alone chooses no master; 0 stands for none.
  EXPECT_EQ(server::identTarget(*app->db, s).master, 0);
  exec("UPDATE works SET ident_version = ? WHERE id = ?", server::mainVersion(*app->db, server::tmdbCut(*app->db, s)), s);
  EXPECT_EQ(server::identTarget(*app->db, s).master, 0) << "a master of another cut";
}

TEST_F(Series, TitlesAreFetchedPerLanguageAndSeasonOncePerMonth) {
  int64_t s = seriesTitle("Northern Yards", 2001);
  int64_t cut = server::tmdbCut(*app->db, s);
  // The season has to be in the database before titles are fetched for it.
  seasons(s, cut, {3});
  fake.svc.on("GET /3/tv/{id}/season/{n}", [](const Seen& q) {
    auto j = testsupport::fixtureJSON("tmdb/tv_2001_season_1.json");
    const std::string lang = q.param("language").value_or("");
    // One name becomes a placeholder and one carries the language asked, so the checks can tell
    // which answer a stored title came from.
    j["episodes"][1]["name"] = "Episode 2";
    j["episodes"][0]["name"] = lang + " Keel";
    return Answer::json(j);
  });
  const int64_t day = 24 * 3600;
  // These two rows sit on either side of the month: German at 29 days is still fresh and is
  // skipped, French at 31 days is fetched again. Norwegian has no row and counts as never fetched,
  // so two requests remain.
  exec("INSERT INTO tmdb_title_langs(series_id, lang, season, at) VALUES (?, 'de', 1, ?)", s, db::now() - 29 * day);
  exec("INSERT INTO tmdb_title_langs(series_id, lang, season, at) VALUES (?, 'fr', 1, ?)", s, db::now() - 31 * day);
  server::fetchTitles(base::background(), *app, tmdb, s, 2001, {"de", "fr", "no"});
  auto asked = fake.svc.requests("GET /3/tv/{id}/season/{n}");
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].param("language"), "fr");
  EXPECT_EQ(asked[1].param("language"), "no");
  // Of the three episodes, the second has only its placeholder in French, so two titles are
  // stored.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM tmdb_titles t JOIN works e ON e.id = t.episode_id "
                    "WHERE e.cut_id = ? AND t.lang = 'fr'",
                    cut),
            2)
      << "\"Episode 2\" is not stored";
  // The fetch notes its time so that the next one can be skipped. The 60 seconds leave room for a
  // slow run.
  EXPECT_EQ(integer("SELECT at >= ? FROM tmdb_title_langs WHERE series_id = ? AND lang = 'no'", db::now() - 60, s), 1);

  auto set = server::episodeTitleSet(*app, cut);
  // The titles stored with the episode are joined by the fetched ones. German is absent because
  // its fresh date meant no request, and this test stored no German titles.
  EXPECT_EQ(set[server::EpNum(1, 1)], (std::vector<std::string>{"Ep 1.1", "fr Keel", "no Keel"}));

  // The matcher of the cut: a name in Norwegian finds its episode.
  exec("UPDATE works SET original_lang = 'no' WHERE id = ?", s);
  auto m = server::showTitleMatcher(base::background(), *app, s, cut, {"Yards/no Keel.mkv"});
  EXPECT_EQ(m->episode("Yards/no Keel.mkv").value(), server::EpNum(1, 1));
}

TEST_F(Series, LabelsTellEpisodesAndSeasonsWithTheirSeries) {
  ASSERT_TRUE(db::setSetting(*app->db, "meta", base::Json{{"langs", {"en"}}}));
  int64_t s = seriesTitle("Tidewater", 3001);
  exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'fr', 'Marée')", s);
  int64_t cut = server::tmdbCut(*app->db, s);
  seasons(s, cut, {3, 3});
  int64_t season2 = integer("SELECT id FROM works WHERE cut_id = ? AND kind = 'season' AND season = 2", cut);
  int64_t ep = integer("SELECT id FROM works WHERE cut_id = ? AND season = 2 AND episode = 3", cut);
  exec("UPDATE localized SET title = 'The Ferry' WHERE work_id = ?", ep);

  // An id given twice gets one entry, and an unknown id gets an empty label instead of being left
  // out, so callers find an entry for every id they passed.
  auto labels = server::workTitles(*app, {ep, season2, ep, 999999}, "");
  EXPECT_EQ(labels.size(), 3u);
  // An empty language falls back to the ones in the settings. The escapes are the dash between the
  // series and the rest.
  EXPECT_EQ(labels[ep], "Tidewater \xE2\x80\x94 S02E03 The Ferry");
  EXPECT_EQ(labels[season2], "Tidewater \xE2\x80\x94 season 2");
  EXPECT_EQ(labels[999999], "");
  EXPECT_EQ(server::workTitles(*app, {season2}, "fr")[season2], "Marée \xE2\x80\x94 saison 2");
  // The two parts of the label follow different rules. The series title falls back from fr-CA to
  // the French one, but the word for season doesn't.
  EXPECT_EQ(server::workTitles(*app, {season2}, "fr-CA")[season2], "Marée \xE2\x80\x94 season 2")
      << "only the exact fr changes the word";

  // A layout that numbers the episode otherwise, chosen as the cut's default.
  int64_t l = layout(cut, "Story", 1, {{{1, 1}, {2, 3}}});
  exec("UPDATE cuts SET layout = ? WHERE id = ?", std::to_string(l), cut);
  // The layout helper has already cleared the kept layouts, but the cut's default changed after
  // that, so they have to be cleared once more.
  server::forgetKept(*app, {server::layoutPrefix(cut)});
  EXPECT_EQ(server::workTitles(*app, {ep}, "")[ep], "Tidewater \xE2\x80\x94 S01E01 The Ferry");

  // Posters: an episode shows its series' poster, a bonus its own; an unknown id itself.
  int64_t poster = exec("INSERT INTO artwork(owner, owner_id, kind, lang, position, src, state, created_at) "
                        "VALUES ('work', ?, 'poster', 'en', 0, 'x', 'ready', 1)",
                        s);
  // The poster row belongs to the series, and root tells which work the poster was looked up on.
  // For an unknown id root is the id itself and the poster is 0.
  auto refs = server::titlesPosters(*app, {ep, 424242});
  EXPECT_EQ(refs[ep].title, "Tidewater \xE2\x80\x94 S01E01 The Ferry");
  EXPECT_EQ(refs[ep].root, s);
  EXPECT_EQ(refs[ep].poster, poster);
  EXPECT_EQ(refs[424242].title, "");
  EXPECT_EQ(refs[424242].root, 424242);
  EXPECT_EQ(refs[424242].poster, 0);

  int64_t bonus = 0;
  ASSERT_TRUE(server::inTx(*app, [&](db::Tx& tx) -> base::Result<void> {
    auto id = tx.exec("INSERT INTO works(kind, parent_id, bonus_kind, original_title, created_at, updated_at) "
                      "VALUES ('bonus', ?, 'other', 'On Set', 1, 1)",
                      s);
    if (!id) return base::fail(id.error());
    bonus = id->lastInsertId;
    if (auto c = server::newCut(tx, bonus, "own", true, ""); !c) return base::fail(c.error());
    return {};
  }));
  // A bonus has a cut of its own, and the id looked up here is the playable entry inside that cut.
  // Asking for it must lead back to the bonus and not to the series above it.
  int64_t bonusEp = server::cutEpisode(*app->db, server::mainCut(*app->db, bonus));
  auto b = server::titlesPosters(*app, {bonusEp});
  EXPECT_EQ(b[bonusEp].title, "On Set");
  EXPECT_EQ(b[bonusEp].root, bonus);
  // The series does have a poster by now, so 0 shows that the search stops at the bonus and
  // doesn't climb to its parent.
  EXPECT_EQ(b[bonusEp].poster, 0) << "not its film's poster";
}

// The number has to come straight after the show's name; words behind it do no harm, but a number
// in front of it or behind another show's name gives 0, which means none. The title is read when
// the show is empty, hyphens and case are ignored, and both 0 and 10000 are turned down as episode
// numbers.
TEST_F(Series, TheNumberAfterTheShowsName) {
  int64_t s = seriesTitle("Show Name", 3001);
  struct Case {
    const char* show;
    const char* title;
    int64_t want;
  } cases[] = {
      {"Show Name 12", "", 12}, {"Show Name 2 Pilot", "", 2}, {"12 Show Name", "", 0},
      {"", "show-name 7", 7},   {"Other Show 3", "", 0},      {"Show Name 0", "", 0},
      {"Show Name 10000", "", 0},
  };
  for (const auto& c : cases) {
    meta::Parsed p;
    p.show = c.show;
    p.title = c.title;
    EXPECT_EQ(server::afterShowName(*app, s, p), c.want) << c.show << c.title;
  }
}

}  // namespace episodes_test
