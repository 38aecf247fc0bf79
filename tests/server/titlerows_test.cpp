// The row readers of the title model: cuts, versions, placements, localized texts, the
// picture cache of artsOf and the placeholder keys of imageHashes.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "server/library/titlerows.h"
#include "server/titles_fixture.h"

using namespace brindel;
using libtest::Statements;

namespace {

// Each test builds its rows through the inherited library helpers and the two members here, calls
// a reader from titlerows.h and compares whole rows, so a changed sort, filter or default shows up
// as a mismatch. Rows are written out of the expected order wherever order matters. The cache
// tests also go by which SQL statements ran and by the single revision number in artwork_rev,
// which triggers on artwork move. Their steps build on one another: what one call leaves in the
// cache decides what the next one reads, so they can't be reordered.
class TitleRows : public libtest::Library {
 protected:
  // A picture: owner, owner id, kind, state, language, position; the rest as given after.
  int64_t picture(const std::string& owner, int64_t ownerID, const std::string& kind, const std::string& state = "ready",
                  std::optional<std::string> lang = std::nullopt, int position = 0) {
    // The new row's id is what callers use to address the picture later. created_at is fixed at 50
    // because the image key test derives a key from it.
    return exec("INSERT INTO artwork(owner, owner_id, kind, src, state, lang, position, created_at) "
                "VALUES (?, ?, ?, 'https://img/x.jpg', ?, ?, ?, 50)",
                owner, ownerID, kind, state, lang, position);
  }
  // Keeps the order of the rows, so comparing ids also checks the sort.
  std::vector<int64_t> ids(const std::vector<server::ArtRow>& rows) {
    std::vector<int64_t> out;
    for (auto& r : rows) out.push_back(r.id);
    return out;
  }
};

TEST_F(TitleRows, CutsAndVersionsListTheMainFirstThenByPosition) {
  auto film = title("movie");
  auto second = server::newCut(*app.db, film.title, "own", false, "Extended");
  ASSERT_TRUE(second);
  exec("UPDATE cuts SET min_age = 16, overrides = '{\"name\":\"x\"}', layout = 'aired' WHERE id = ?", second->cut);
  // The first id in the list becomes the main cut, and positions follow the list: film.cut, second
  // here, ends at position 1, which the JSON below expects.
  ASSERT_TRUE(*server::orderMains(*app.db, "cuts", "title_id", film.title, {second->cut, film.cut}));
  // With 5 against film.cut's 1, a sort by position alone would put this cut last.
  exec("UPDATE cuts SET position = 5 WHERE id = ?", second->cut);  // main still comes first
  auto cuts = server::cutsOf(app, film.title);
  ASSERT_EQ(cuts.size(), 2u);
  EXPECT_EQ(cuts[0].id, second->cut);
  EXPECT_EQ(cuts[0].title, film.title);
  EXPECT_EQ(cuts[0].overrides, "{\"name\":\"x\"}");
  EXPECT_EQ(cuts[1].overrides, "");
  // ordered_json keeps the order in which keys are written, so the exact string also fixes the key
  // order. The overrides set above are in the row but not in its JSON.
  EXPECT_EQ(nlohmann::ordered_json(cuts[0]).dump(),
            R"({"id":)" + std::to_string(second->cut) +
                R"(,"origin":"own","main":true,"name":"Extended","min_age":16,"position":5,"layout":"aired"})");
  // A cut without an age limit leaves min_age out of the JSON altogether instead of writing null.
  EXPECT_EQ(nlohmann::ordered_json(cuts[1]).dump(),
            R"({"id":)" + std::to_string(film.cut) + R"(,"origin":"tmdb","main":false,"name":"","position":1,"layout":""})");

  // Both new versions share position 0, so only their ids can decide between them.
  int64_t v2 = exec("INSERT INTO versions(cut_id, name, position, created_at) VALUES (?, 'Restored', 0, 0)", film.cut);
  int64_t v3 = exec("INSERT INTO versions(cut_id, name, position, created_at) VALUES (?, '4K', 0, 0)", film.cut);
  // Puts the main version behind both others by position, so only its being main can bring it
  // first.
  exec("UPDATE versions SET position = 3 WHERE id = ?", film.version);
  auto versions = server::versionsOfCut(app, film.cut);
  ASSERT_EQ(versions.size(), 3u);
  EXPECT_EQ(versions[0].id, film.version);  // main, whatever its position
  EXPECT_EQ(versions[1].id, v2);            // position 0, lower id
  EXPECT_EQ(versions[2].id, v3);
  EXPECT_EQ(nlohmann::ordered_json(versions[1]).dump(),
            R"({"id":)" + std::to_string(v2) + R"(,"cut":)" + std::to_string(film.cut) +
                R"(,"main":false,"name":"Restored","position":0})");
  EXPECT_TRUE(server::cutsOf(app, 424242).empty());
}

TEST_F(TitleRows, PlacementsOfAFileComeInSpanOrderThenByEpisode) {
  auto series = title("series");
  int64_t s1 = season(series.title, series.cut, 1), s2 = season(series.title, series.cut, 2);
  int64_t e13 = episode(s1, series.cut, 1, 3), e14 = episode(s1, series.cut, 1, 4);
  // 2x01 is created before 1x05, and so are their slots below, so a sort by id instead of season
  // and episode would fail.
  int64_t e21 = episode(s2, series.cut, 2, 1), e15 = episode(s1, series.cut, 1, 5);
  int64_t slot13 = slot(series.version, e13), slot14 = slot(series.version, e14);
  int64_t slot21 = slot(series.version, e21), slot15 = slot(series.version, e15);
  int64_t f = media();
  // Written out of order: 1x04 from 1300 s to the end, 1x03 from the start, and two without
  // spans (taken as starting at 0) that follow by season and episode.
  ASSERT_TRUE(server::placeFile(*app.db, f,
                                {{.slot = slot14, .from = 1300.0},
                                 {.slot = slot21},
                                 {.slot = slot13, .from = 0.0, .to = 1300.0},
                                 {.slot = slot15}}));
  // Three placements start at 0, one by its span and two for lack of one, so season and episode
  // order them: 1x03, 1x05, 2x01. 1x04 starts at 1300 and comes last although its episode number
  // is lower than that of 1x05.
  auto got = server::placementsOf(*app.db, f);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].slot, slot13);
  EXPECT_EQ(got[0].to, 1300.0);
  EXPECT_EQ(got[1].slot, slot15);
  EXPECT_EQ(got[2].slot, slot21);
  EXPECT_EQ(got[3].slot, slot14);
  EXPECT_EQ(got[3].from, 1300.0);
  EXPECT_EQ(got[3].to, std::nullopt);
  EXPECT_EQ(got[3].copy, f);

  // Inside a transaction it sees the transaction's own writes.
  auto r = server::inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    // placeFile replaces the file's whole set of placements, so four become one within the
    // transaction.
    if (auto p = server::placeFile(tx, f, {{.slot = slot21}}); !p) return p;
    EXPECT_EQ(server::placementsOf(tx, f).size(), 1u);
    // Returning an error makes inTx roll back, which is why four placements are found again below.
    return base::fail("rolled back");
  });
  EXPECT_FALSE(r);
  EXPECT_EQ(server::placementsOf(*app.db, f).size(), 4u);
}

TEST_F(TitleRows, LocalizedReadsTheAskedColumnByWorkThenLanguage) {
  int64_t a = work("movie"), b = work("movie"), none = work("movie");
  // French goes in before English for the same work, so the English row can come first only
  // through the sort by language.
  exec("INSERT INTO localized(work_id, lang, title, overview, tagline) VALUES "
       "(?, 'fr', 'Le A', 'ov fr', 'tg fr'), (?, 'en', 'A', 'ov en', 'tg en'), (?, 'de', 'B', 'ov de', '')",
       a, a, b);
  struct Case {
    std::string column;
    std::string thirdOfA;  // the third text of a's first row (en)
  };
  // An empty column name is valid: the rows still come, with an empty third text.
  for (const auto& c : {Case{"overview", "ov en"}, Case{"tagline", "tg en"}, Case{"", ""}}) {
    SCOPED_TRACE(c.column);
    auto got = server::localized(app, {b, a, none}, c.column);
    ASSERT_EQ(got.size(), 2u);
    // A work without texts has no entry at all, unlike in artsOf. This is checked before any use
    // of [], which would itself add a missing key.
    EXPECT_FALSE(got.contains(none));
    ASSERT_EQ(got[a].size(), 2u);
    EXPECT_EQ(got[a][0], (server::LocRow{"en", "A", c.thirdOfA}));
    EXPECT_EQ(got[a][1].lang, "fr");
    EXPECT_EQ(got[b][0].title, "B");
  }
  EXPECT_TRUE(server::localized(app, {}, "overview").empty());
}

TEST_F(TitleRows, ArtsOfListsUsablePicturesOfWorksInPositionOrder) {
  int64_t a = work("movie"), b = work("series"), bare = work("movie");
  // The poster is created first but has the higher position, so the expected order can't come from
  // the ids.
  int64_t poster2 = picture("work", a, "poster", "ready", "en", 2);
  // A stale picture still counts as usable; the pending and failed ones below don't.
  int64_t backdrop = picture("work", a, "backdrop", "stale", std::nullopt, 1);
  picture("work", a, "logo", "pending");
  picture("work", a, "poster", "failed");
  picture("media", a, "chapter");  // owned by a file of the same id
  int64_t poster0 = picture("work", b, "poster", "ready", "fr", 0);
  exec("UPDATE artwork SET width = 500, height = 750, color = '#102030', pin_lang = '' WHERE id = ?", poster2);
  // With both sizes set, the row reports the source size, 3840 by 2160, not 780 by 439. The poster
  // has no source size and so reports its own 500 by 750.
  exec("UPDATE artwork SET width = 780, height = 439, src_w = 3840, src_h = 2160 WHERE id = ?", backdrop);

  // The id given twice yields one entry, so four ids make three.
  auto got = server::artsOf(app, {a, b, bare, a});
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(ids(got[a]), (std::vector<int64_t>{backdrop, poster2}));
  EXPECT_EQ(got[a][0], (server::ArtRow{backdrop, "backdrop", "", "", 1, std::nullopt, 3840, 2160}));
  // A pin_lang of '' arrives as an empty string, distinct from the nullopt of a picture where it
  // was never set.
  EXPECT_EQ(got[a][1], (server::ArtRow{poster2, "poster", "en", "#102030", 2, std::string(""), 500, 750}));
  EXPECT_EQ(ids(got[b]), (std::vector<int64_t>{poster0}));
  // A work without pictures still gets an entry, with an empty list.
  EXPECT_TRUE(got.contains(bare));
  EXPECT_TRUE(got[bare].empty());
  EXPECT_TRUE(server::artsOf(app, {}).empty());
}

TEST_F(TitleRows, ArtsOfServesFromItsCacheUntilAPictureChanges) {
  int64_t a = work("movie"), b = work("movie"), c = work("movie");
  int64_t pa = picture("work", a, "poster");
  int64_t pb = picture("work", b, "poster");
  Statements st(*this);
  EXPECT_EQ(server::artsOf(app, {a, b}).size(), 2u);
  // The trailing space in the filter keeps reads of artwork_rev out of the count. Taking also
  // empties the record, so the counts below cover only later calls.
  EXPECT_EQ(st.take("FROM artwork ").size(), 1u);
  // Warm: only the revision is read; a work not cached yet is read alone.
  EXPECT_EQ(ids(server::artsOf(app, {a, b})[b]), (std::vector<int64_t>{pb}));
  auto warm = st.take();
  EXPECT_EQ(libtest::countWith(warm, "FROM artwork "), 0u);
  EXPECT_EQ(libtest::countWith(warm, "FROM artwork_rev"), 1u);
  EXPECT_TRUE(server::artsOf(app, {a, c})[c].empty());
  EXPECT_EQ(st.take("FROM artwork ").size(), 1u);

  // A change of b's pictures made without moving the revision stays unseen (the cache is
  // used); a change of a's that moves it makes the next call read every work again.
  exec("DROP TRIGGER artwork_rev_update");
  // With the update trigger gone, the revision stays where it was and the cached list still holds
  // pb.
  exec("UPDATE artwork SET state = 'failed' WHERE id = ?", pb);
  EXPECT_EQ(ids(server::artsOf(app, {a, b})[b]), (std::vector<int64_t>{pb}));
  // The insert trigger is still in place, so this moves the revision and the next call drops what
  // was cached for b as well.
  int64_t pa2 = picture("work", a, "backdrop");
  auto got = server::artsOf(app, {a, b});
  // Both pictures have position 0, so the lower id comes first.
  EXPECT_EQ(ids(got[a]), (std::vector<int64_t>{pa, pa2}));
  EXPECT_TRUE(got[b].empty());
  (void)st.take();

  // Every write to a work's picture moves the revision; a file's pictures do not.
  struct Case {
    std::string name, sql;
    int moves;
  };
  // Puts back the trigger dropped above, which the update case needs. Testing both OLD and NEW
  // also counts a picture that passes to or from a work.
  exec("CREATE TRIGGER artwork_rev_update AFTER UPDATE ON artwork WHEN OLD.owner = 'work' OR NEW.owner = 'work' "
       "BEGIN UPDATE artwork_rev SET n = n + 1; END");
  int64_t chapter = picture("media", 7, "chapter");
  const std::vector<Case> cases = {
      {"insert", "INSERT INTO artwork(owner, owner_id, kind, src, created_at) VALUES ('work', 1, 'logo', 'x', 0)", 1},
      {"update", "UPDATE artwork SET position = 9 WHERE id = " + std::to_string(pa), 1},
      {"delete", "DELETE FROM artwork WHERE id = " + std::to_string(pa2), 1},
      {"a file's picture", "UPDATE artwork SET position = 9 WHERE id = " + std::to_string(chapter), 0},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Read anew for each case, since the earlier ones have already moved the revision.
    int64_t before = integer("SELECT n FROM artwork_rev");
    exec(k.sql);
    EXPECT_EQ(integer("SELECT n FROM artwork_rev"), before + k.moves);
  }
}

TEST_F(TitleRows, ArtsOfAfterAFailedRevisionReadAnswersFromTheDatabaseAndCachesNothing) {
  int64_t a = work("movie");
  int64_t p = picture("work", a, "poster");
  EXPECT_EQ(ids(server::artsOf(app, {a})[a]), (std::vector<int64_t>{p}));  // cached at revision 1
  // The triggers go before the table: left in place, they would make the later picture insert
  // fail, as they write to artwork_rev.
  for (auto t : {"artwork_rev_insert", "artwork_rev_update", "artwork_rev_delete"})
    exec(std::string("DROP TRIGGER ") + t);
  exec("DROP TABLE artwork_rev");
  dbtest::LogCapture logs;

  // Each call reads the database: a picture added between them is seen at once.
  EXPECT_EQ(ids(server::artsOf(app, {a})[a]), (std::vector<int64_t>{p}));
  int64_t q = picture("work", a, "backdrop");
  EXPECT_EQ(ids(server::artsOf(app, {a})[a]), (std::vector<int64_t>{p, q}));
  // One logged failure for each of the two calls, so a failed revision read isn't remembered.
  EXPECT_EQ(logs.matching("A read failed").size(), 2u);

  // Once the revision reads again, the cache starts over at it.
  exec("CREATE TABLE artwork_rev (n INTEGER NOT NULL)");
  exec("INSERT INTO artwork_rev VALUES (1)");  // the revision the first call cached [p] at
  // The revision equals the one [p] was cached at, so an entry that had outlived the failed reads
  // would match and hide q.
  EXPECT_EQ(ids(server::artsOf(app, {a})[a]), (std::vector<int64_t>{p, q}));
}

TEST_F(TitleRows, ImageHashesKeyEachUsablePictureByHashAndTime) {
  int64_t hashed = picture("work", 1, "poster");
  int64_t plain = picture("work", 1, "backdrop");
  // Owned by a person: unlike artsOf, imageHashes isn't limited to pictures of works.
  int64_t neverMade = picture("person", 2, "photo");
  int64_t pending = picture("work", 1, "logo", "pending");
  exec("UPDATE artwork SET hash = 'AbC+/=', made_at = 1700000000 WHERE id = ?", hashed);
  // Without a hash the key starts at the tilde. 100 is 2 * 36 + 28, and digit 28 is s, hence ~2s.
  // neverMade has no made_at, so its created_at of 50 is used: 36 + 14 gives ~1e.
  exec("UPDATE artwork SET made_at = 100 WHERE id = ?", plain);
  Statements st(*this);
  // The id 0, the pending picture and the unknown 999 are left out of the result without an error.
  auto got = server::imageHashes(app, {hashed, 0, plain, neverMade, pending, 999});
  EXPECT_EQ(got, (std::map<int64_t, std::string>{
                     {hashed, "AbC+/=~" + server::base36(1700000000)}, {plain, "~2s"}, {neverMade, "~1e"}}));
  EXPECT_EQ(server::base36(1700000000), "s44we8");
  EXPECT_EQ(st.take("FROM artwork").size(), 1u);

  // Zeros are dropped before the query is built, so a list of nothing else costs no more than an
  // empty one.
  EXPECT_TRUE(server::imageHashes(app, {0, 0}).empty());
  EXPECT_TRUE(server::imageHashes(app, {}).empty());
  EXPECT_TRUE(st.take().empty());  // no query at all
}

}  // namespace
