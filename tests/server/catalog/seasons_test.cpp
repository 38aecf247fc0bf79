// The seasons and episodes of a series page as a viewer sees them, the extras of a title,
// and the player's episode label.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "server/catalog/catalog_fixture.h"
#include "server/catalog/progress.h"
#include "server/catalog/detail/seasons.h"
#include "server/core/memo.h"
#include "server/library/layouts.h"

namespace {

using namespace brindel;

// Seeds series and films, changes their rows with SQL, and compares what seasonsOf,
// viewerEpisodeLabel and bonusesOf return for a cut, an episode or a title. seasonsOf gives back
// two things at once: the seasons with their episodes, and the set of version names that key each
// episode's slots and files. The current day is passed in as text, so what counts as aired does
// not depend on the machine's clock. Rows have to be in place before the call that reads them, and
// a viewer's limits must be on the User object handed over.
constexpr const char* kToday = "2024-05-10";

class Seasons : public cattest::CatalogTest {
 protected:
  // An episode row of the season that nothing plays, aired on the date.
  int64_t unplayed(const cattest::Series& s, int64_t season, int n, int seasonNumber, const std::string& aired) {
    // No slot is added for the episode, and that is what leaves it without anything to play;
    // compare the special below, which gets one.
    int64_t e = seed.episode(season, s.cut, n, std::nullopt, seasonNumber);
    exec("UPDATE works SET air_date = ? WHERE id = ?", aired, e);
    return e;
  }
  // The pointer leads into the list passed in, so it holds only as long as that list does. Null
  // means the episode is not listed, which several tests expect.
  const server::Episode* find(const std::vector<server::SeasonInfo>& seasons, int64_t id) {
    for (const auto& s : seasons)
      for (const auto& e : s.episodes)
        if (e.id == id) return &e;
    return nullptr;
  }
  // Keeps the order of the page, so one comparison checks both which seasons remain and how they
  // are sorted.
  std::vector<int> numbers(const std::vector<server::SeasonInfo>& seasons) {
    std::vector<int> out;
    for (const auto& s : seasons) out.push_back(s.number);
    return out;
  }
};

TEST_F(Seasons, MissingUpcomingSpecialsAndEmptySeasons) {
  cattest::Series s = seed.series(2, 1);  // S1E1 and S2E1 play
  // The air date equals the day asked for, the boundary case: it counts as aired, so the episode
  // is missing and not upcoming.
  const int64_t today = unplayed(s, s.seasons[1], 2, 2, kToday);
  const int64_t soon = unplayed(s, s.seasons[1], 3, 2, "2024-06-01");
  const int64_t s3 = seed.season(s.title, s.cut, 3);
  // Later than the June episode and alone in season 3. It shows that one upcoming episode is
  // listed for the whole series, not one per season, and it leaves season 3 with nothing to show.
  const int64_t later = unplayed(s, s3, 1, 3, "2024-07-01");
  // Without an air date an episode that nothing plays can be called neither missing nor upcoming,
  // so it is left out.
  const int64_t undated = seed.episode(s.seasons[0], s.cut, 2, std::nullopt, 1);
  const int64_t specials = seed.season(s.title, s.cut, 0);
  const int64_t special = seed.episode(specials, s.cut, 1, std::nullopt, 0);
  seed.slot(s.version, special, seed.media());
  // A numbered season would list an aired episode in this state as missing; season 0 drops it.
  const int64_t oldSpecial = unplayed(s, specials, 2, 0, "2001-01-01");
  const int64_t emptySeason = seed.season(s.title, s.cut, 4);
  (void)emptySeason;

  auto [seasons, keys] = server::seasonsOf(app, s.cut, nullptr, kToday);
  // Seasons 0 to 4 exist. Season 3 loses its one episode, season 4 never had any, and 0 moves
  // behind 2.
  EXPECT_EQ(numbers(seasons), (std::vector<int>{1, 2, 0})) << "specials last; seasons left empty removed";
  // The main version's name is the empty string, so that is the single key while no other version
  // has a slot.
  EXPECT_EQ(keys, (std::set<std::string>{""}));
  struct Row {
    const char* what;
    int64_t id;
    // The missing and upcoming values are compared only when listed is true; in the other rows
    // they are fillers.
    bool listed, missing, upcoming;
  };
  for (const Row& r : std::vector<Row>{{"aired today", today, true, true, false},
                                       {"the first future episode", soon, true, false, true},
                                       {"a second future episode", later, false, false, false},
                                       {"no air date", undated, false, false, false},
                                       {"a playable special", special, true, false, false},
                                       {"an aired special nothing plays", oldSpecial, false, false, false}}) {
    const server::Episode* e = find(seasons, r.id);
    // Compares both ways: an episode that should be absent fails the test when it is found. It has
    // to be fatal, because the lines below read through the pointer.
    ASSERT_EQ(e != nullptr, r.listed) << r.what;
    if (!e) continue;
    EXPECT_EQ(e->missing, r.missing) << r.what;
    EXPECT_EQ(e->upcoming, r.upcoming) << r.what;
    if (r.missing || r.upcoming) { EXPECT_TRUE(e->slots.empty() && e->files.empty()) << r.what; }
  }
  const server::Episode* missing = find(seasons, today);
  ASSERT_TRUE(missing);
  // Compared as text, so the order of the keys counts too. The progress and upcoming keys are
  // absent here, where their values are zero and false.
  EXPECT_EQ(base::dumpJSON(base::Json(*missing)),
            fmt::format(R"({{"id":{},"number":2,"title":"","overview":"","air_date":"2024-05-10","slots":{{}},)"
                        R"("files":{{}},"duration":0,"watched":false,"missing":true}})",
                        today));
}

TEST_F(Seasons, VersionsAgesAndProgress) {
  cattest::Series s = seed.series(1, 3);
  exec("UPDATE media SET duration = 1500 WHERE id = ?", s.media[0]);
  // The second version covers episode 1 alone, so that episode gets two entries in its maps.
  const int64_t uncut = seed.version(s.cut);
  exec("UPDATE versions SET name = 'Uncut' WHERE id = ?", uncut);
  const int64_t uncutFile = file(1800);
  seed.slot(uncut, s.episodes[0], uncutFile);
  // Episode 2 is rated 16 and aired; episode 3's age is unknown.
  exec("UPDATE works SET eff_age = 12 WHERE id = ?", s.episodes[0]);
  // The past air date matters: without one, an episode the viewer may not play would be dropped
  // instead of shown as missing.
  exec("UPDATE works SET eff_age = 16, air_date = '2020-01-01' WHERE id = ?", s.episodes[1]);
  exec("UPDATE works SET eff_age = NULL WHERE id = ?", s.episodes[2]);
  server::User adult = user("adult"), twelve = user("twelve");
  exec("UPDATE users SET limits = '{\"age_allowed\":12}' WHERE id = ?", twelve.id);
  // Read again because seasonsOf works from the User object, and this one was made before its
  // limits were written.
  twelve = *server::getUser(app, twelve.id);
  // Position 750 of 1500 gives the progress of 0.5 expected below.
  ASSERT_TRUE(server::recordWatch(app, adult.id, s.episodes[0], s.media[0], "", 750, 1500));
  // A duration of 0 must give progress 0 and not a division by zero.
  ASSERT_TRUE(server::recordWatch(app, adult.id, s.episodes[2], s.media[2], "", 100, 0));

  auto [seasons, keys] = server::seasonsOf(app, s.cut, &adult, kToday);
  EXPECT_EQ(keys, (std::set<std::string>{"", "Uncut"}));
  const server::Episode* first = find(seasons, s.episodes[0]);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->slots, (std::map<std::string, int64_t>{{"", s.slots[0]}, {"Uncut", slotOf(uncut, s.episodes[0])}}));
  EXPECT_EQ(first->files, (std::map<std::string, int64_t>{{"", s.media[0]}, {"Uncut", uncutFile}}));
  EXPECT_DOUBLE_EQ(first->duration, 1500) << "the main version's length";
  EXPECT_DOUBLE_EQ(first->progress, 0.5);
  ASSERT_TRUE(find(seasons, s.episodes[2]));
  EXPECT_EQ(find(seasons, s.episodes[2])->progress, 0) << "a progress without a duration";

  auto [limited, limitedKeys] = server::seasonsOf(app, s.cut, &twelve, kToday);
  ASSERT_TRUE(find(limited, s.episodes[0]));
  // The episode has a file, but its age of 16 is above the limit of 12. The viewer sees it as if
  // nothing played it.
  ASSERT_TRUE(find(limited, s.episodes[1]));
  EXPECT_TRUE(find(limited, s.episodes[1])->missing) << "aired, playable only above the viewer's age";
  EXPECT_FALSE(find(limited, s.episodes[2])) << "an unknown age is hidden from a limited viewer";
}

TEST_F(Seasons, ALayoutRenumbersThePageAndTheLabel) {
  cattest::Series s = seed.series(2, 2);
  exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'en', 'Pilot')", s.episodes[0]);
  EXPECT_EQ(server::viewerEpisodeLabel(app, s.episodes[0], nullptr), "S01E01 \u00b7 Pilot");
  EXPECT_EQ(server::viewerEpisodeLabel(app, s.episodes[3], nullptr), "S02E02") << "no title: the numbers alone";
  const int64_t one =
      exec("INSERT INTO layouts(cut_id, origin, name, type, parts) VALUES (?, 'own', 'One', 3, '{}')", s.cut);
  // Numbers the four episodes of both seasons 1 to 4 within part 1, so S02E02, at index 3, becomes
  // S01E04.
  for (size_t i = 0; i < s.episodes.size(); ++i)
    exec("INSERT INTO layout_entries(layout_id, part, pos, episode_id) VALUES (?, 1, ?, ?)", one,
         static_cast<int>(i + 1), s.episodes[i]);
  exec("UPDATE cuts SET layout = ? WHERE id = ?", std::to_string(one), s.cut);
  // The labels above were read before the layout existed. What was kept for this cut then could
  // still answer with the old numbering.
  server::forgetKept(app, {server::layoutPrefix(s.cut)});  // as every change of a cut's layouts does
  auto [seasons, keys] = server::seasonsOf(app, s.cut, nullptr, kToday);
  ASSERT_EQ(seasons.size(), 1u);
  // A season that comes from a layout's part has no season row behind it, hence the id 0.
  EXPECT_EQ(seasons[0].id, 0);
  EXPECT_EQ(seasons[0].number, 1);
  ASSERT_EQ(seasons[0].episodes.size(), 4u);
  EXPECT_EQ(seasons[0].episodes[3].id, s.episodes[3]);
  EXPECT_EQ(seasons[0].episodes[3].number, 4);
  EXPECT_EQ(server::viewerEpisodeLabel(app, s.episodes[3], nullptr), "S01E04");
  cattest::Film f = seed.film();
  EXPECT_EQ(server::viewerEpisodeLabel(app, f.episode, nullptr), "") << "a film's episode";
}

TEST_F(Seasons, ExtrasOfTheShownCut) {
  cattest::Film f = seed.film();
  const int64_t other = seed.cut(f.title, std::nullopt, false);
  // An extra is a title of its own under the film, with its own cut, main version, episode and
  // slot, so that it can play. A null cut ties it to no particular cut, and a null season sorts it
  // before the numbered ones.
  auto extra = [&](const std::string& name, std::optional<int64_t> cut, std::optional<int> season) {
    const int64_t b = seed.title("bonus", std::nullopt, std::nullopt, name, f.title);
    exec("UPDATE works SET bonus_kind = CASE WHEN ? = 'Trailer' THEN 'trailer' END, bonus_cut = ?, bonus_season = ? "
         "WHERE id = ?",
         name, cut, season, b);
    const int64_t c = seed.cut(b);
    seed.slot(seed.mainVersion(c), seed.episode(b, c, 1), seed.media());
    return b;
  };
  const int64_t trailer = extra("Trailer", std::nullopt, std::nullopt);
  const int64_t making = extra("Making of", f.cut, std::nullopt);
  const int64_t opening = extra("Opening", std::nullopt, 2);
  // Its id is not kept, since the test only needs it to be absent from the list.
  extra("Elsewhere", other, std::nullopt);
  // In French the trailer would sort before "Making of"; by its original title it comes after. The
  // order checked below therefore shows which title is used.
  exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'fr', 'Bande-annonce')", trailer);
  server::User fr = user("fr");
  fr.uiLang = "fr";
  const auto extras = server::bonusesOf(app, f.title, f.cut, &fr);
  ASSERT_EQ(extras.size(), 3u) << "an extra of another cut is left out";
  // By season, then by original title.
  EXPECT_EQ(extras[0].id, making);
  EXPECT_EQ(extras[1].id, trailer);
  EXPECT_EQ(extras[1].title, "Bande-annonce");
  EXPECT_EQ(extras[1].kind, "trailer");
  EXPECT_EQ(extras[2].id, opening);
  // The kind is NULL in the database for names other than Trailer, and is written as "other".
  EXPECT_NE(base::dumpJSON(base::Json(extras[0])).find(R"("kind":"other","title":"Making of")"), std::string::npos);
  EXPECT_EQ(extras[2].season, 2);
  EXPECT_DOUBLE_EQ(extras[0].duration, 600);
}

}  // namespace
