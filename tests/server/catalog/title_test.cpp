// The title page: its keys and lists, the cut shown, credits and voices, the viewer's marks,
// downloads, a series' seasons, layouts and editions, and who may see it.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "http/api.h"
#include "server/accounts/ages.h"
#include "server/catalog/catalog_fixture.h"
#include "server/catalog/routes.h"
#include "server/catalog/detail/title.h"

namespace {

using namespace brindel;

// Reads the title page mostly as JSON through page(), so the names, order and absence of keys are
// checked along with the values. Tests seed a title, read its page, change rows and read it again;
// the refusals call titleDetail directly to look at the error. A viewer is passed as a User
// object, so after its limits change in the database it must be loaded again. The favourites tests
// share the fixture but go through setFavorite and favoritesOf.
constexpr const char* kPageDay = "2024-05-10";

class TitlePage : public cattest::CatalogTest {
 protected:
  // Cut 0 asks for no particular cut, and a null user stands for nobody signed in. A failure is
  // recorded with EXPECT because ASSERT cannot be used in a function that returns a value; the
  // caller then goes on with a null JSON.
  base::Json page(int64_t title, const server::User* u, int64_t cut = 0) {
    auto d = server::titleDetail(app, title, cut, u, kPageDay);
    EXPECT_TRUE(d) << (d ? "" : d.error().message());
    return d ? base::Json(*d) : base::Json();
  }
  int64_t person(const std::string& name) { return exec("INSERT INTO people(name) VALUES (?)", name); }
  // An empty lang is stored as NULL, which marks a credit that belongs to no dubbing language.
  void credit(int64_t work, int64_t p, const std::string& role, const std::string& lang, int position) {
    exec("INSERT INTO credits(person_id, work_id, role, character, audio_lang, position) VALUES (?, ?, ?, 'Someone', "
         "NULLIF(?, ''), ?)",
         p, work, role, lang, position);
  }
};

TEST_F(TitlePage, AFilmsPageKeysAndLists) {
  cattest::Film f = seed.film(std::nullopt, std::nullopt, "Film");
  // The number in the studios list is there to be skipped: only its text entries may reach the
  // page.
  exec("UPDATE works SET runtime = 101, studios = '[\"Acme\", 3]' WHERE id = ?", f.title);
  exec("INSERT INTO localized(work_id, lang, title, overview, tagline) VALUES (?, 'de', 'Der Film', 'Überblick', "
       "'Nur deutsch')",
       f.title);
  server::User ann = user("ann");
  base::Json j = page(f.title, &ann);
  std::vector<std::string> keys;
  for (const auto& [k, v] : j.items()) keys.push_back(k);
  // The order is part of the check. There is no cuts key while the film has a single cut, and no
  // seasons or layout key for a film.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "kind", "title", "poster", "hashes", "original_title", "runtime",
                                            "studios", "cut", "editions", "cast", "crew", "extras", "favorite",
                                            "watched", "groups", "backdrops", "voices", "voice_lang", "downloadable",
                                            "downloads"}))
      << j.dump();
  EXPECT_EQ(j["studios"], base::Json::array({"Acme"})) << "only the names of the list";
  EXPECT_EQ(j["cut"], f.cut);
  ASSERT_EQ(j["editions"].size(), 1u);
  EXPECT_EQ(j["editions"][0]["slot"], f.slot);
  // downloads tells whether the viewer may download at all, and downloadable lists the media that
  // can be. The two change independently below.
  EXPECT_EQ(j["downloads"], true);
  EXPECT_EQ(j["downloadable"], base::Json::array()) << "no encoded video yet";
  EXPECT_FALSE(j.contains("tagline")) << "a tagline only in a language the viewer does not use";

  // Marks, downloads and a requested cut.
  ASSERT_TRUE(server::setFavorite(app, ann.id, f.title, true));
  exec("INSERT INTO watched(user_id, work_id, at) VALUES (?, ?, 0)", ann.id, f.title);
  // The folder does not exist. The page reports the medium as downloadable from the stems row
  // alone, without looking for the file.
  const int64_t store = exec("INSERT INTO stores(path, position, created_at) VALUES ('/nowhere', 0, 0)");
  exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, codec, created_at) VALUES (?, 'video', 1, ?, "
       "'v.mp4', 1, 'avc1', 0)",
       f.media, store);
  // A second cut needs its own version, episode and slot to be playable.
  const int64_t own = seed.cut(f.title, std::nullopt, false);
  seed.slot(seed.mainVersion(own), seed.episode(f.title, own, 1), seed.media());
  cattest::Film other = seed.film();
  // Asks for this film with the cut of another one; the page falls back to the film's own first
  // cut instead of failing.
  j = page(f.title, &ann, other.cut);
  EXPECT_EQ(j["favorite"], true);
  EXPECT_EQ(j["watched"], true);
  EXPECT_EQ(j["downloadable"], base::Json::array({f.media}));
  EXPECT_EQ(j["cut"], f.cut) << "a cut of another title is ignored";
  // The cuts key appears now that there are two to choose from.
  EXPECT_EQ(j["cuts"].size(), 2u);
  EXPECT_EQ(page(f.title, &ann, own)["cut"], own);
  exec("UPDATE users SET limits = '{\"no_download\":true}' WHERE id = ?", ann.id);
  // The limit was written to the database after ann was made, so her object does not carry it yet.
  server::User noDownload = *server::getUser(app, ann.id);
  j = page(f.title, &noDownload);
  EXPECT_EQ(j["downloads"], false);
  // The encoded video is still there; the missing permission alone empties the list.
  EXPECT_EQ(j["downloadable"], base::Json::array());
  // Without a user the page still opens, with the personal marks off and no downloads.
  j = page(f.title, nullptr);
  EXPECT_EQ(j["favorite"], false);
  EXPECT_EQ(j["downloads"], false);
}

TEST_F(TitlePage, CreditsAndTheVoicesOfTheViewersLanguage) {
  cattest::Film f = seed.film();
  credit(f.title, person("Actor"), "cast", "", 1);
  credit(f.title, person("Narrator"), "voice", "", 2);
  credit(f.title, person("Director"), "director", "", 3);
  // The dubbing language has a region, while the viewers below ask for plain "fr". The match must
  // work on the language part.
  credit(f.title, person("Doubleur"), "voice", "fr-CA", 4);
  struct Row {
    const char* what;
    std::vector<std::string> audio;
    bool none;
    size_t voices;
    std::string lang;
  };
  // The first language in a viewer's list decides: with "en" before "fr" the French voices stay
  // away, although French is on the list.
  for (const Row& r : std::vector<Row>{{"French audio first", {"fr", "en"}, false, 1, "fr-CA"},
                                       {"another language first", {"en", "fr"}, false, 0, ""},
                                       {"no audio languages", {}, false, 0, ""},
                                       {"no user", {}, true, 0, ""}}) {
    // The description is part of the name, which gives each row a user of its own. The audio
    // languages are set on the object and not stored.
    server::User u = user(std::string("u") + std::to_string(r.voices) + r.what);
    u.audioLangs = r.audio;
    base::Json j = page(f.title, r.none ? nullptr : &u);
    // Actor and Narrator. The dubbing voice never moves into the cast, not even when its language
    // is not the viewer's.
    EXPECT_EQ(j["cast"].size(), 2u) << r.what;
    EXPECT_EQ(j["crew"].size(), 1u) << r.what;
    EXPECT_EQ(j["voices"].size(), r.voices) << r.what;
    // The page gives the language as the credit has it, "fr-CA", not the viewer's "fr".
    EXPECT_EQ(j["voice_lang"], r.lang) << r.what;
  }
  base::Json j = page(f.title, nullptr);
  EXPECT_EQ(j["cast"][1]["role"], "voice") << "a voice without a dubbing language is cast";
  // The id is copied from the page itself, so this checks the keys, their order and the texts, but
  // not the number.
  EXPECT_EQ(j["cast"][0].dump(), fmt::format(R"({{"id":{},"name":"Actor","character":"Someone","role":"cast"}})",
                                             j["cast"][0]["id"].get<int64_t>()));
}

TEST_F(TitlePage, ASeriesPage) {
  cattest::Series s = seed.series(2, 2);
  const int64_t uncut = seed.version(s.cut);
  exec("UPDATE versions SET name = 'Uncut' WHERE id = ?", uncut);
  // The Uncut version gets a slot for the second episode of season 1 alone.
  seed.slot(uncut, s.episodes[1], seed.media());
  // A version without a slot, to be left out of the editions.
  const int64_t unused = seed.version(s.cut);
  exec("UPDATE versions SET name = 'Nothing here' WHERE id = ?", unused);
  server::User ann = user("ann");
  // The viewer played episode 2 last, in the Uncut version.
  int64_t uncutFile = 0;
  // The progress row has to name the file of the Uncut version; it is through that file that the
  // page can tell which version was played.
  ASSERT_TRUE(app.db->queryRow("SELECT copy FROM slots WHERE version_id = ?", uncut).scan(uncutFile));
  exec("INSERT INTO progress(user_id, episode_id, media_id, position, duration, updated_at) VALUES (?, ?, ?, 10, 600, 5)",
       ann.id, s.episodes[1], uncutFile);
  base::Json j = page(s.title, &ann);
  ASSERT_EQ(j["seasons"].size(), 2u);
  // One slot from the main version and one from Uncut.
  EXPECT_EQ(j["seasons"][0]["episodes"][1]["slots"].size(), 2u);
  ASSERT_EQ(j["editions"].size(), 2u) << "editions with a listed slot only";
  EXPECT_EQ(j["editions"][1]["name"], "Uncut");
  // The files of a series are given episode by episode, so the edition's own list stays empty.
  EXPECT_EQ(j["editions"][1]["media"], base::Json::array());
  EXPECT_EQ(j["layout"], "aired");
  EXPECT_FALSE(j.contains("layouts")) << "a single layout offered";
  EXPECT_EQ(j["last_version"], "Uncut");
  // Nobody signed in has no progress, so the key is left out instead of sent empty.
  EXPECT_FALSE(page(s.title, nullptr).contains("last_version"));
}

TEST_F(TitlePage, WhoMaySeeIt) {
  cattest::Film adults = seed.film(std::nullopt, "adults");
  // A child's profile that belongs to the account made in the same line.
  server::User kid = user("kid", user("acc").id, true);
  auto hidden = server::titleDetail(app, adults.title, 0, &kid, kPageDay);
  ASSERT_FALSE(hidden);
  auto api = http::asApiError(hidden.error());
  ASSERT_TRUE(api);
  // A title that exists but is hidden answers 403 with a reason; an unknown id answers 404.
  EXPECT_EQ(api->status, 403);
  EXPECT_EQ(api->msg, "This title is not shown to this profile.");
  auto unknown = server::titleDetail(app, 999999, 0, nullptr, kPageDay);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(http::asApiError(unknown.error())->status, 404);
  // A cut above the viewer's age on a title it may see: shown without editions.
  cattest::Film f = seed.film(0, "all");
  const int64_t strict = seed.cut(f.title, 16, false);
  seed.slot(seed.mainVersion(strict), seed.episode(f.title, strict, 1), seed.media());
  // Has to run once the strict cut and its slot are in place and before the page is read, so that
  // the ages checked take them into account.
  server::refreshAges(app);
  server::User seven = user("seven");
  exec("UPDATE users SET limits = '{\"age_allowed\":7}' WHERE id = ?", seven.id);
  seven = *server::getUser(app, seven.id);
  base::Json j = page(f.title, &seven, strict);
  // The cut is rated 16 and the viewer is limited to 7, yet the requested cut is kept. What the
  // limit removes is its editions, not the page.
  EXPECT_EQ(j["cut"], strict);
  EXPECT_EQ(j["editions"], base::Json::array());
}

// Adds nothing to TitlePage; it gives the favourites a suite name of their own with the same
// helpers.
class Favorites : public TitlePage {};

TEST_F(Favorites, EachViewersOwnVisibleAndPlayable) {
  cattest::Film a = seed.film(std::nullopt, "all"), b = seed.film(std::nullopt, "adults");
  server::User acc = user("acc");
  server::User kid = user("kid", acc.id, true);
  t.clock.advance(std::chrono::seconds(1));
  ASSERT_TRUE(server::setFavorite(app, acc.id, a.title, true));
  ASSERT_TRUE(server::setFavorite(app, acc.id, b.title, true));
  ASSERT_TRUE(server::setFavorite(app, kid.id, a.title, true));
  // Marking a title the profile cannot see succeeds. The filter is applied when the list is read.
  ASSERT_TRUE(server::setFavorite(app, kid.id, b.title, true));
  int64_t first = 0, again = 0;
  ASSERT_TRUE(app.db->queryRow("SELECT at FROM favorites WHERE user_id = ? AND work_id = ?", acc.id, a.title).scan(first));
  // Moves the first mark back by 100. A second addition that overwrote the time would show, and
  // the older mark puts this film behind the other in the newest-first list below.
  exec("UPDATE favorites SET at = at - 100 WHERE user_id = ? AND work_id = ?", acc.id, a.title);
  ASSERT_TRUE(server::setFavorite(app, acc.id, a.title, true));
  ASSERT_TRUE(app.db->queryRow("SELECT at FROM favorites WHERE user_id = ? AND work_id = ?", acc.id, a.title).scan(again));
  EXPECT_EQ(again, first - 100) << "a second addition keeps the first time";
  // A limit of -1 means no limit.
  EXPECT_EQ(server::favoritesOf(app, acc, -1, 0), (std::vector<int64_t>{b.title, a.title}));
  // One entry after skipping one: the second of the two.
  EXPECT_EQ(server::favoritesOf(app, acc, 1, 1), (std::vector<int64_t>{a.title}));
  // A negative offset counts as 0, so both entries come back.
  EXPECT_EQ(server::favoritesOf(app, acc, 10, -5).size(), 2u);
  EXPECT_EQ(server::favoritesOf(app, kid, -1, 0), (std::vector<int64_t>{a.title})) << "a hidden favourite";
  // A title that stops playing leaves the list and comes back with its file.
  exec("UPDATE media SET passes_done = 0 WHERE id = ?", b.media);
  EXPECT_EQ(server::favoritesOf(app, acc, -1, 0), (std::vector<int64_t>{a.title}));
  exec("UPDATE media SET passes_done = 1 WHERE id = ?", b.media);
  EXPECT_EQ(server::favoritesOf(app, acc, -1, 0).size(), 2u);
  ASSERT_TRUE(server::setFavorite(app, kid.id, a.title, false));
  ASSERT_TRUE(server::setFavorite(app, kid.id, a.title, false)) << "removing a title that is not a favourite";
  EXPECT_TRUE(server::favoritesOf(app, kid, -1, 0).empty());
  // The marks belong to one user: the profile's removals leave the account's list as it was.
  EXPECT_EQ(server::favoritesOf(app, acc, -1, 0).size(), 2u);
}

}  // namespace
