// The targets of wanted titles and the releases kept per title, on an App that New made: a film
// (TMDB 603) and a series with a TMDB cut of specials, aired and unaired episodes and an
// episode layout whose part 1 holds S01E01–E08 and part 2 S01E09–S02E03; copies on slots;
// blocklist entries of both origins; grabs in each state.
#include <gtest/gtest.h>

#include <algorithm>

#include <nlohmann/json.hpp>

#include "base/jsonvalue.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/core/hourly.h"
#include "server/indexers/detail/state.h"
#include "server/indexers/quality.h"
#include "server/indexers/releases.h"
#include "server/indexers/seams.h"
#include "server/indexers/wanted.h"
#include "server/library/titles.h"
#include "support/tempapp.h"

using namespace brindel;
using server::Candidate;
using server::QualityProfile;
using server::TorznabItem;
using server::Wanted;

namespace keptrel {

// Builds the rows that the release functions read, mostly with plain SQL, so a test can set up
// states directly. The App and its clock are new for each test; tests set the clock where stored
// times matter.
class Kept : public ::testing::Test {
 protected:
  brindel::testing::TempApp t{"releases"};
  server::App& app() { return *t.app; }

  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    // A failing statement fails the test with its SQL but does not stop it. The id returned is
    // then 0, so later checks in the same test may fail as a consequence.
    auto r = app().db->exec(sql, args...);
    EXPECT_TRUE(r.has_value()) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  template <class... A>
  std::string text(std::string_view sql, const A&... args) {
    std::string s;
    (void)app().db->queryRow(sql, args...).scan(s);
    return s;
  }
  template <class... A>
  int64_t integer(std::string_view sql, const A&... args) {
    // Starts at -1 so that a query that fails is not mistaken for a count of 0.
    int64_t n = -1;
    (void)app().db->queryRow(sql, args...).scan(n);
    return n;
  }

  // The ids a test needs to reach a title: its row in works, and the cut and version that newCut
  // made for it. Copies are attached to the version, layouts to the cut.
  struct Title {
    int64_t id = 0, cut = 0, version = 0;
  };
  // The names are chosen for wantedOf: padding around the original title, an empty German name,
  // "Matrix" both as a translation and as an alternative, and a spelling that differs by an
  // accent. Calling it again makes another title with the same TMDB id, which some tests use to
  // show that rows belong to the work.
  Title film() {
    Title f;
    f.id = exec("INSERT INTO works(kind, tmdb_id, imdb_id, original_title, original_lang, year, runtime, created_at, "
                "updated_at) VALUES ('movie', 603, 'tt0133093', '  The Matrix ', 'en', 1999, 120, 0, 0)");
    exec("INSERT INTO localized(work_id, lang, title) VALUES (?, 'en', 'The Matrix'), (?, 'fr', 'Matrix'), "
         "(?, 'de', '')",
         f.id, f.id, f.id);
    exec("INSERT INTO alt_titles(work_id, title) VALUES (?, 'Matrix'), (?, 'Mátrix')", f.id, f.id);
    auto c = server::newCut(*app().db, f.id, "tmdb", true, "");
    EXPECT_TRUE(c.has_value());
    f.cut = c->cut, f.version = c->version;
    return f;
  }
  // Seasons 0 (two specials), 1 (ten episodes aired) and 2 (three aired, a fourth to come, a
  // fifth without a date); episode runtimes 45 and 46 alternating.
  Title series() {
    Title s;
    s.id = exec("INSERT INTO works(kind, tmdb_id, imdb_id, original_title, original_lang, year, runtime, created_at, "
                "updated_at) VALUES ('series', 1399, 'tt0944947', 'Game of Thrones', 'en', 2011, 50, 0, 0)");
    auto c = server::newCut(*app().db, s.id, "tmdb", true, "");
    EXPECT_TRUE(c.has_value());
    s.cut = c->cut, s.version = c->version;
    // The index is the season number: 2 specials, 10 episodes, 5 episodes.
    const int sizes[] = {2, 10, 5};
    for (int n = 0; n < 3; ++n) {
      // Episodes hang under their season row, not directly under the series, while both carry the
      // cut.
      int64_t season = exec("INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) VALUES "
                            "('season', ?, ?, ?, 0, 0)",
                            s.id, s.cut, n);
      for (int e = 1; e <= sizes[n]; ++e) {
        std::optional<std::string> air = "2011-01-01";
        if (n == 2 && e == 4) air = "2999-01-01";
        if (n == 2 && e == 5) air = std::nullopt;
        // Remembers the row id under season and episode, so that S02E03 is eps[{2, 3}]. The TMDB
        // id is built from the same numbers, 1000 + 2 * 100 + 3 = 1203, and so differs for each
        // episode.
        eps[{n, e}] = exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, tmdb_id, runtime, air_date, "
                           "created_at, updated_at) VALUES ('episode', ?, ?, ?, ?, ?, ?, ?, 0, 0)",
                           season, s.cut, n, e, 1000 + n * 100 + e, e % 2 ? 45 : 46, air);
      }
    }
    return s;
  }
  // The layout "DVD": part 1 holds S01E01–E08, part 2 S01E09–S02E03.
  int64_t layout(const Title& s) {
    // Needs series() to have run, because the episode ids come from eps, and reading an absent key
    // there would yield 0. The id returned, written as a decimal string, is how acq_order and
    // numbering name this layout.
    int64_t id = exec("INSERT INTO layouts(cut_id, ext_id, name, type) VALUES (?, 'g1', 'DVD', 3)", s.cut);
    int pos = 0;
    for (int e = 1; e <= 10; ++e) {
      const int part = e <= 8 ? 1 : 2;
      // Positions start again with each part: S01E08 is position 8 of part 1, S01E09 position 1
      // and S01E10 position 2 of part 2. Season 2 then goes on at 2 + e, so S02E03 is position 5.
      pos = e == 9 ? 1 : pos + 1;
      exec("INSERT INTO layout_entries(layout_id, part, pos, episode_id) VALUES (?, ?, ?, ?)", id, part, pos,
           eps[{1, e}]);
    }
    for (int e = 1; e <= 3; ++e)
      exec("INSERT INTO layout_entries(layout_id, part, pos, episode_id) VALUES (?, 2, ?, ?)", id, 2 + e,
           eps[{2, e}]);
    return id;
  }
  // A copy of the episode row in the version's slot.
  void copy(int64_t version, int64_t episode) {
    // The counter gives each copy its own fingerprint. The file row comes first, then the media
    // row with the same fingerprint, and finally the slot is pointed at the media row; a title
    // counts as having a copy through that slot.
    const std::string fp = "fp" + std::to_string(++files);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
    int64_t m = exec("INSERT INTO media(fp, created_at, updated_at) VALUES (?, 0, 0)", fp);
    auto slot = server::ensureSlot(*app().db, version, episode);
    ASSERT_TRUE(slot.has_value());
    exec("UPDATE slots SET copy = ? WHERE id = ?", m, *slot);
  }
  // Only makes the grab. It marks no release by itself: the caller has to write the id returned
  // into releases.grab_id.
  int64_t grab(int64_t work, const std::string& guid, const std::string& state) {
    return exec("INSERT INTO grabs(work_id, reason, title, guid, state, added_at) VALUES (?, 'new', 'x', ?, ?, 0)", work,
                guid, state);
  }

  // Judges a made-up indexer item against the target without storing anything, so a test can still
  // change fields before keepReleases. The profile is normalised first, so one given as just
  // {.minRes = 720} has its full lists when it is judged.
  Candidate judged(const Wanted& w, std::string name, std::string guid, QualityProfile p = {}) {
    server::normalizeProfile(p);
    TorznabItem it{.indexer = 0, .title = std::move(name), .guid = std::move(guid), .seeders = 20};
    return server::judge({}, it, w, p);
  }
  // Season and episode 0 ask for the whole title, episode 0 with a season for the whole season. On
  // failure the test is marked failed and an empty target is returned.
  Wanted wanted(int64_t id, int s = 0, int e = 0) {
    auto w = server::wantedOf(app(), id, s, e);
    EXPECT_TRUE(w.has_value());
    return w.value_or(Wanted{});
  }

  std::map<std::pair<int, int>, int64_t> eps;
  int files = 0;
};

std::vector<std::string> titlesOf(const std::vector<server::ReleaseRow>& rows) {
  std::vector<std::string> out;
  for (auto& r : rows) out.push_back(r.title);
  return out;
}

}  // namespace keptrel

using namespace keptrel;

// ---- targets --------------------------------------------------------------------------------

TEST_F(Kept, WantedOfAFilmAndOfASeries) {
  auto f = film();
  Wanted w = wanted(f.id);
  EXPECT_EQ(w.kind, "movie");
  EXPECT_EQ(w.tmdb, 603);
  EXPECT_EQ(w.imdb, "tt0133093");
  // Trimmed, empty names and exact repeats left out; another accent is another name.
  EXPECT_EQ(w.names, (std::vector<std::string>{"The Matrix", "Matrix", "Mátrix"}));
  EXPECT_EQ(w.year, 1999);
  EXPECT_EQ(w.minutes, 120);
  EXPECT_EQ(w.original, "en");

  auto s = series();
  Wanted whole = wanted(s.id, 1, 0);
  // The series row has the year 2011, but a season target carries none.
  EXPECT_EQ(whole.year, 0);
  EXPECT_EQ(whole.episodes, 10);
  // Five episodes of 45 and five of 46 minutes make 455, divided by 10.
  EXPECT_EQ(whole.minutes, 46);  // 45.5 rounded half up
  Wanted one = wanted(s.id, 2, 3);
  // Counts the season's episodes whether or not they have aired: the one dated 2999 and the one
  // without a date are included.
  EXPECT_EQ(one.episodes, 5);
  EXPECT_EQ(one.minutes, 45);
  EXPECT_EQ(wanted(s.id).minutes, 50);  // no season: the series' runtime
  exec("UPDATE works SET runtime = NULL WHERE id = ?", eps[{2, 3}]);
  EXPECT_EQ(wanted(s.id, 2, 3).minutes, 50);  // an episode without runtime keeps the title's

  // The first id exists in works but belongs to an episode, which is not a title; the second does
  // not exist. The product with 0 only gives the number the type int64_t, because the elements of
  // the braced list must have one type.
  for (int64_t bad : {eps[{1, 1}], f.cut * 0 + 999999}) {
    auto e = server::wantedOf(app(), bad, 0, 0);
    ASSERT_FALSE(e.has_value());
    EXPECT_EQ(e.error().kind(), base::ErrorKind::NotFound);
    EXPECT_EQ(e.error().message(), "no such title");
  }
}

TEST_F(Kept, SeriesNamesChoosesTheSearchLayoutAndNumbersAbsolutely) {
  auto s = series();
  const int64_t dvd = layout(s);
  // Nothing chosen, the aired order chosen, and an id that names no layout lead to the same
  // result: no layout, and numbering "aired".
  for (const char* order : {"", "aired", "4242"}) {
    exec("UPDATE works SET acq_order = ? WHERE id = ?", std::string(order), s.id);
    auto n = server::seriesNames(app(), s.id);
    EXPECT_FALSE(n.layout.has_value()) << order;
    EXPECT_EQ(n.numbering, "aired") << order;
    Wanted w = wanted(s.id, 1, 9);
    n.name(w);
    EXPECT_TRUE(w.alts.empty());
    EXPECT_FALSE(w.notAired);
    EXPECT_EQ(w.searched, "aired");
    EXPECT_EQ(w.abs, (std::vector<int>{9}));  // specials are not numbered
  }
  exec("UPDATE works SET acq_order = ? WHERE id = ?", std::to_string(dvd), s.id);
  auto n = server::seriesNames(app(), s.id);
  ASSERT_TRUE(n.layout.has_value());
  EXPECT_EQ(n.numbering, std::to_string(dvd));
  // S02E01 follows S01E09 and S01E10 in part 2, hence the alternative name part 2, position 3. Its
  // absolute number is still counted in the aired order: ten episodes of season 1 and then this
  // one, 11.
  Wanted w = wanted(s.id, 2, 1);
  n.name(w);
  EXPECT_EQ(w.alts, (std::vector<server::AltName>{{2, 3, std::to_string(dvd)}}));
  EXPECT_TRUE(w.notAired);
  EXPECT_EQ(w.abs, (std::vector<int>{11}));
  Wanted outside = wanted(s.id, 2, 4);  // not in the layout: the aired numbering
  n.name(outside);
  EXPECT_TRUE(outside.alts.empty());
  EXPECT_FALSE(outside.notAired);
}

// ---- keeping ---------------------------------------------------------------------------------

TEST_F(Kept, KeepingWritesJudgementsAndUpdatesASecondSighting) {
  auto f = film();
  Wanted w = wanted(f.id);
  // An empty list of candidates is valid input: it returns an empty map and writes no row.
  EXPECT_TRUE(server::keepReleases(app(), "new", {}, {}, w).empty());
  EXPECT_EQ(integer("SELECT COUNT(*) FROM releases"), 0);

  const QualityProfile min720{.minRes = 720};
  auto good = judged(w, "The.Matrix.1999.1080p.BluRay.x264-GRP", "g-good", min720);
  good.item.infoHash = "aaaa", good.item.published = 77, good.item.files = 12, good.item.link = "https://x/dl";
  auto low = judged(w, "The.Matrix.1999.576p.DVDRip.x264-GRP", "g-low", min720);
  // Set before keeping, because found_at and seen_at are taken from this clock.
  t.clock.set(base::fromUnixSeconds(1'000'000));
  // The map returned leads from guid to row id. A refused release is stored as well, with its
  // reasons: 576 is below the least size of 720, which gives res_low with the size found as its
  // argument.
  auto ids = server::keepReleases(app(), "new", {good, low}, {}, w);
  ASSERT_EQ(ids.size(), 2u);
  EXPECT_EQ(db::queryCol<std::string>(*app().db, "SELECT refused FROM releases ORDER BY id"),
            (std::vector<std::string>{"[]", R"([{"code":"res_low","arg":"576"}])"}));
  // A film is stored with -1 for both numbers although its target has 0, since 0 is a real season
  // number, that of the specials.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM releases WHERE season = -1 AND episode = -1"), 2);
  EXPECT_EQ(text("SELECT rank FROM releases WHERE guid = 'g-good'"), db::jsonString(good.rank));
  EXPECT_EQ(text("SELECT quality FROM releases WHERE guid = 'g-good'"), db::jsonString(good.release));

  // Seen again: same id and first sighting, the new judgement, numbers and reason; the name,
  // info hash and publication time as first seen; the file count back to the indexer's.
  t.clock.set(base::fromUnixSeconds(1'000'500));
  // Each field changed here differs from its first value, so the row read back tells which ones
  // the second sighting replaces and which it leaves.
  auto again = good;
  again.item.title = "renamed";
  again.item.infoHash = "bbbb";
  again.item.published = 99;
  again.item.files = -1;
  again.item.seeders = 3;
  // An empty argument is left out of the stored JSON, as the comparison below shows.
  again.refused = {{"dead", ""}};
  auto ids2 = server::keepReleases(app(), "upgrade", {again}, {}, w);
  // The row is found again by target and guid. Its id must not change, since grabs and callers
  // hold on to it.
  EXPECT_EQ(ids2.at("g-good"), ids.at("g-good"));
  db::Row row = app().db->queryRow(
      "SELECT reason, title, infohash, published, files, seeders, refused, found_at, seen_at FROM releases WHERE "
      "guid = 'g-good'");
  std::string reason, title, hash, refused;
  int64_t published = 0, files = 0, seeders = 0, found = 0, seen = 0;
  ASSERT_TRUE(row.scan(reason, title, hash, published, files, seeders, refused, found, seen));
  EXPECT_EQ(reason, "upgrade");
  EXPECT_EQ(title, "The.Matrix.1999.1080p.BluRay.x264-GRP");
  EXPECT_EQ(hash, "aaaa");
  EXPECT_EQ(published, 77);
  EXPECT_EQ(files, -1);
  EXPECT_EQ(seeders, 3);
  EXPECT_EQ(refused, R"([{"code":"dead"}])");
  EXPECT_EQ(found, 1'000'000);
  EXPECT_EQ(seen, 1'000'500);

  // One guid under two targets of a series: two rows.
  auto s = series();
  // A season target is stored with episode -1, an episode target with both numbers. The same pack
  // kept for both therefore makes two rows, and neither sighting overwrites the other.
  Wanted season = wanted(s.id, 1, 0), episode = wanted(s.id, 1, 2);
  auto pack = judged(season, "Game.of.Thrones.S01.1080p.WEB-DL.x264-GRP", "g-pack");
  server::keepReleases(app(), "missing", {pack}, {}, season);
  server::keepReleases(app(), "missing", {pack}, {}, episode);
  EXPECT_EQ(db::queryCol<std::string>(*app().db,
                                      "SELECT season || '/' || episode FROM releases WHERE guid = 'g-pack' ORDER BY id"),
            (std::vector<std::string>{"1/-1", "1/2"}));
  // The string uses the same -1 as the stored rows, so it names exactly one target.
  EXPECT_EQ(server::releaseTarget(w), std::to_string(f.id) + "/-1/-1");
  EXPECT_EQ(server::releaseTarget(season), std::to_string(s.id) + "/1/-1");
  EXPECT_EQ(server::releaseTarget(episode), std::to_string(s.id) + "/1/2");
}

TEST_F(Kept, AReleaseReadsBackAsACandidateWithItsTarget) {
  auto s = series();
  Wanted w = wanted(s.id, 1, 2);
  auto c = judged(w, "Game.of.Thrones.S01E02.1080p.WEB-DL.x264-GRP", "g1");
  // The link has to come back unchanged, key included, because it is what a download needs. The
  // list of a title is different: its JSON leaves the link out.
  c.item.link = "https://tracker/dl?passkey=k";
  c.item.leechers = 9, c.item.files = 4;
  auto ids = server::keepReleases(app(), "missing", {c}, {}, w);
  auto back = server::releaseCandidate(app(), ids.at("g1"));
  ASSERT_TRUE(back.has_value()) << back.error().message();
  EXPECT_EQ(back->c.id, ids.at("g1"));
  EXPECT_EQ(back->c.item.title, c.item.title);
  EXPECT_EQ(back->c.item.link, c.item.link);
  EXPECT_EQ(back->c.release, c.release);
  EXPECT_EQ(back->c.rank, c.rank);
  EXPECT_EQ(back->c.order, "aired");
  // Leechers and the file count do not come back: 9 and 4 went in, and the candidate read has 0
  // for both. Code that needs them cannot take them from here.
  EXPECT_EQ(back->c.item.leechers, 0);
  EXPECT_EQ(back->c.item.files, 0);
  EXPECT_EQ(back->w.season, 1);
  EXPECT_EQ(back->w.episode, 2);
  EXPECT_EQ(back->reason, "missing");

  // Stored JSON that does not decode leaves its field empty.
  exec("UPDATE releases SET quality = 'nope', refused = '{', rank = 'x'");
  auto broken = server::releaseRow(app(), ids.at("g1"));
  ASSERT_TRUE(broken.has_value());
  EXPECT_EQ(broken->c.release, release::Release{});
  EXPECT_TRUE(broken->c.refused.empty());
  EXPECT_TRUE(broken->c.rank.empty());

  auto none = server::releaseRow(app(), 424242);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().kind(), base::ErrorKind::NotFound);
  EXPECT_EQ(none.error().message(), "no such release");
}

// ---- the list of a title --------------------------------------------------------------------

TEST_F(Kept, AFilmsListAcceptableFirstAndBestWhenMissing) {
  auto f = film();
  Wanted w = wanted(f.id);
  const QualityProfile min720{.minRes = 720};
  auto low = judged(w, "The.Matrix.1999.576p.DVDRip.x264-GRP", "g-low", min720);
  auto hd = judged(w, "The.Matrix.1999.1080p.BluRay.x264-GRP", "g-hd", min720);
  auto sd = judged(w, "The.Matrix.1999.720p.BluRay.x264-GRP", "g-720", min720);
  hd.item.link = "https://tracker.example/dl?passkey=SECRET";
  hd.item.magnet = "magnet:?xt=urn:btih:abc&tr=https://private.example/announce";
  // Kept in another order than the one expected below, so the list cannot pass by returning rows
  // as they were stored. Acceptable ones come first, 1080p before 720p, and the refused 576p last.
  server::keepReleases(app(), "new", {low, sd, hd}, {}, w);

  auto rows = server::titleReleases(app(), f.id);
  EXPECT_EQ(titlesOf(rows), (std::vector<std::string>{hd.item.title, sd.item.title, low.item.title}));
  // Only the first acceptable row is marked, and only because the film has no copy yet.
  EXPECT_TRUE(rows[0].best);
  EXPECT_FALSE(rows[1].best);
  for (auto& r : rows) EXPECT_TRUE(r.missing && !r.have);
  base::Json j = rows;
  // The whole text is searched rather than single fields, so a passkey or private announce address
  // would be found under whatever key it appeared.
  const std::string out = j.dump();
  EXPECT_EQ(out.find("SECRET"), std::string::npos);
  EXPECT_EQ(out.find("private.example"), std::string::npos);
  EXPECT_FALSE(j[0].contains("link") || j[0].contains("magnet") || j[0].contains("rank"));
  // The film's stored -1 values are not shown; the two fields are absent.
  EXPECT_FALSE(j[0].contains("season") || j[0].contains("episode"));
  EXPECT_EQ(j[0]["refused"], base::Json::array());
  EXPECT_EQ(j[2]["refused"].dump(), R"([{"code":"res_low","arg":"576"}])");

  // With a copy, the first acceptable one is best only when it is better than the copies.
  copy(f.version, server::cutEpisode(*app().db, f.cut));
  rows = server::titleReleases(app(), f.id);
  EXPECT_TRUE(rows[0].have);
  EXPECT_FALSE(rows[0].best);
  // The column is set by hand here. With a copy in place the mark depends on this flag, not on the
  // rank within the list alone.
  exec("UPDATE releases SET better = 1 WHERE guid = 'g-hd'");
  EXPECT_TRUE(server::titleReleases(app(), f.id)[0].best);

  // It has the same TMDB id as the first film, yet none of its releases, since rows are found by
  // the work. The JSON of an empty list must be [], not null.
  auto none = film();
  EXPECT_TRUE(server::titleReleases(app(), none.id).empty());
  EXPECT_EQ(base::Json(server::titleReleases(app(), none.id)).dump(), "[]");
}

TEST_F(Kept, BlocklistedReleasesAreExcludedUnlessTaken) {
  auto f = film();
  Wanted w = wanted(f.id);
  struct Case {
    const char* guid;
    const char* grabState;  // "" no grab
    bool excluded;
  };
  // A blocklist entry counts unless the release was taken. No grab, a failed one and a rejected
  // one leave it excluded; downloading, checking, review and done lift the exclusion.
  const Case cases[] = {{"g-none", "", true},           {"g-failed", "failed", true},
                        {"g-rejected", "rejected", true}, {"g-downloading", "downloading", false},
                        {"g-checking", "checking", false}, {"g-review", "review", false},
                        {"g-done", "done", false}};
  std::vector<Candidate> cs;
  for (auto& c : cases) {
    // The guid is put at the end of the title so that each listed row can be led back to its case
    // below.
    auto cand = judged(w, std::string("The.Matrix.1999.1080p.BluRay.x264-") + c.guid, c.guid);
    // The stored "blocked" must not reach the list. Excluded rows get a fresh one with "you" as
    // its argument, taken from the blocklist entry, and for the others it is dropped.
    cand.refused = {{"blocked", "stale"}};  // what an earlier judgement stored
    cs.push_back(cand);
    exec("INSERT INTO release_blocklist(key, reason, at) VALUES (?, 'excluded by the administrator', 0)",
         std::string(c.guid));
  }
  auto ids = server::keepReleases(app(), "new", cs, {}, w);
  // Done after keeping because the grab is attached by the row id that keepReleases returned.
  for (auto& c : cases)
    if (*c.grabState)
      exec("UPDATE releases SET grab_id = ? WHERE id = ?", grab(f.id, c.guid, c.grabState), ids.at(c.guid));
  for (auto& r : server::titleReleases(app(), f.id)) {
    const Case* c = nullptr;
    for (auto& k : cases)
      if (r.title.ends_with(k.guid)) c = &k;
    ASSERT_TRUE(c);
    EXPECT_EQ(r.excluded, c->excluded) << c->guid;
    EXPECT_EQ(r.grab, c->grabState) << c->guid;
    if (c->excluded)
      EXPECT_EQ(r.refused, (std::vector<server::Refusal>{{"blocked", "you"}})) << c->guid;
    else
      EXPECT_TRUE(r.refused.empty()) << c->guid;
    EXPECT_EQ(r.inLibrary, std::string(c->grabState) == "done") << c->guid;
  }
  // Another reason is brindel's; a release in the library by its info hash is never excluded.
  exec("UPDATE release_blocklist SET reason = 'failed to download' WHERE key = 'g-none'");
  // The origin is read from the entry's reason each time the list is made: the administrator's own
  // reason gives "you", this other one gives "brindel".
  auto other = server::titleReleases(app(), f.id);
  for (auto& r : other)
    if (r.title.ends_with("g-none")) {
      EXPECT_EQ(r.refused, (std::vector<server::Refusal>{{"blocked", "brindel"}}));
    }
}

TEST_F(Kept, SeriesRowsAreLabelledAndMarkedInTheirNumbering) {
  auto s = series();
  const int64_t dvd = layout(s);
  copy(s.version, eps[{1, 1}]);
  copy(s.version, eps[{1, 2}]);
  // Episodes 1 and 2 have copies, so ep1 is a target already filled, ep3 an open one, and season 1
  // partly filled.
  Wanted ep1 = wanted(s.id, 1, 1), ep3 = wanted(s.id, 1, 3), season1 = wanted(s.id, 1, 0);
  server::keepReleases(app(), "missing", {judged(ep1, "Game.of.Thrones.S01E01.720p.WEB-DL.x264-GRP", "a")}, {}, ep1);
  server::keepReleases(app(), "missing", {judged(ep3, "Game.of.Thrones.S01E03.720p.WEB-DL.x264-GRP", "b")}, {}, ep3);
  // Packs read in the layout: its part 1, its part 2 (across seasons), and an aired pack.
  Wanted part1 = season1;
  // order names the layout the pack's numbers are read in, and packSeason the part. Both packs are
  // still kept under the target season 1, although part 2 reaches into season 2.
  part1.order = std::to_string(dvd), part1.packSeason = 1;
  Wanted part2 = season1;
  part2.order = std::to_string(dvd), part2.packSeason = 2;
  server::keepReleases(app(), "missing", {judged(part1, "Game.of.Thrones.S01.DVD.720p.x264-GRP", "p1")}, {}, part1);
  server::keepReleases(app(), "missing", {judged(part2, "Game.of.Thrones.S02.DVD.720p.x264-GRP", "p2")}, {}, part2);
  server::keepReleases(app(), "missing", {judged(season1, "Game.of.Thrones.S01.720p.WEB-DL.x264-GRP", "aired")}, {},
                       season1);
  exec("UPDATE releases SET numbering = 'aired' WHERE guid = 'aired'");

  // Rows are told apart by a piece of their title that occurs in one of them only. Five names
  // found and five rows listed together mean that each row matched once.
  std::map<std::string, server::ReleaseRow> named;
  for (auto& r : server::titleReleases(app(), s.id)) {
    EXPECT_EQ(r.release.name, r.title);
    if (r.title.find("S01E01") != std::string::npos) named["a"] = r;
    if (r.title.find("S01E03") != std::string::npos) named["b"] = r;
    if (r.title.find("S01.DVD") != std::string::npos) named["p1"] = r;
    if (r.title.find("S02.DVD") != std::string::npos) named["p2"] = r;
    if (r.title.find("S01.720p") != std::string::npos) named["aired"] = r;
  }
  ASSERT_EQ(named.size(), 5u);
  EXPECT_EQ(server::titleReleases(app(), s.id).size(), 5u);
  EXPECT_EQ(named["a"].label, "S01E01");
  EXPECT_TRUE(named["a"].have);
  EXPECT_FALSE(named["a"].missing);
  EXPECT_FALSE(named["a"].best);
  EXPECT_EQ(named["b"].label, "S01E03");
  EXPECT_FALSE(named["b"].have);
  EXPECT_TRUE(named["b"].missing);
  EXPECT_TRUE(named["b"].best);
  // The pack is labelled with the aired episodes it holds. Within one season the second season
  // number is left out; part 2 crosses into season 2 and is written in full.
  EXPECT_EQ(named["p1"].label, "S01E01\u2013E08");
  EXPECT_TRUE(named["p1"].missing);  // S01E03 to E08 have no copy
  EXPECT_EQ(named["p2"].label, "S01E09\u2013S02E03");
  EXPECT_EQ(named["aired"].label, "S01");
  EXPECT_TRUE(named["aired"].missing);

  // Every episode of part 1 with a copy: that pack is no longer missing, the aired one still is.
  for (int e = 3; e <= 8; ++e) copy(s.version, eps[{1, e}]);
  named.clear();
  for (auto& r : server::titleReleases(app(), s.id)) {
    if (r.title.find("S01.DVD") != std::string::npos) named["p1"] = r;
    if (r.title.find("S01.720p") != std::string::npos) named["aired"] = r;
  }
  EXPECT_FALSE(named["p1"].missing);
  EXPECT_FALSE(named["p1"].best);
  EXPECT_TRUE(named["aired"].missing);

  // Searched in the layout, labels follow its parts and positions.
  exec("UPDATE works SET acq_order = ? WHERE id = ?", std::to_string(dvd), s.id);
  // Part 2 now reads S02E01 to E05: two episodes from season 1 and three from season 2. S01E03
  // keeps its label, because it is also position 3 of part 1.
  for (auto& r : server::titleReleases(app(), s.id)) {
    if (r.title.find("S01E03") != std::string::npos) {
      EXPECT_EQ(r.label, "S01E03");
    }
    if (r.title.find("S02.DVD") != std::string::npos) {
      EXPECT_EQ(r.label, "S02E01\u2013E05");
    }
  }
}

TEST(EpisodeLabels, AiredAndInALayout) {
  // A layout is held as two maps that have to agree: at leads from aired numbers to part and
  // position, from leads back. This one has a single entry, aired S01E10 as part 2, position 1.
  server::Layout dvd;
  dvd.id = "9";
  dvd.at = {{{1, 10}, {2, 1}}};
  dvd.from = {{{2, 1}, {1, 10}}};
  struct Case {
    const server::Layout* l;
    int s, e;
    const char* want;
  };
  // Season 0 with episode 0 stands for no season at all and gives an empty label, while season 0
  // with an episode is a special. S01E09 is not in the layout and keeps its aired numbers.
  const Case cases[] = {{nullptr, 1, 5, "S01E05"}, {nullptr, 3, 0, "S03"}, {nullptr, 0, 0, ""},
                        {nullptr, 0, 2, "S00E02"}, {&dvd, 1, 10, "S02E01"}, {&dvd, 1, 9, "S01E09"}};
  for (auto& c : cases) EXPECT_EQ(server::episodeLabel(c.l, c.s, c.e), c.want) << c.s << "x" << c.e;
  server::LayoutList list{server::Layout{.id = "aired"}, dvd};
  // The pack's season 2 is part 2 of layout "9", which holds just S01E10, so the range begins and
  // ends there. No label comes back for a pack in the aired numbering, for one naming two seasons,
  // or for a part the layout lacks.
  EXPECT_EQ(server::packLabel(list, nullptr, "9", release::parse("Show.S02.720p")), "S01E10\u2013E10");
  EXPECT_EQ(server::packLabel(list, nullptr, "aired", release::parse("Show.S02.720p")), "");
  EXPECT_EQ(server::packLabel(list, nullptr, "9", release::parse("Show.S02.S03.720p")), "");
  EXPECT_EQ(server::packLabel(list, nullptr, "9", release::parse("Show.S05.720p")), "");
}

// ---- counts, verdicts, re-judging, pruning ---------------------------------------------------

TEST_F(Kept, VerdictAndCounts) {
  auto f = film();
  Wanted w = wanted(f.id);
  std::vector<Candidate> cs;
  for (int i = 0; i < 6; ++i) {
    auto c = judged(w, "The.Matrix.1999.1080p.BluRay.x264-GRP" + std::to_string(i), "g" + std::to_string(i));
    // Replaces what judge found, to make a tie: three refused for "title" and three for "dead".
    // The verdict names "dead" with a count of 3.
    c.refused = {{i < 3 ? "title" : "dead", ""}};
    cs.push_back(c);
  }
  server::keepReleases(app(), "new", cs, {}, w);
  auto v = server::releasesVerdict(app(), f.id);
  EXPECT_EQ(v.found, 6);
  EXPECT_EQ(v.fits, 0);
  ASSERT_TRUE(v.why.has_value());
  EXPECT_EQ(*v.why, (server::Refusal{"dead", ""}));
  EXPECT_EQ(v.whyN, 3);

  // A release blocklisted now counts its "blocked" refusal once, whatever is stored.
  exec("INSERT INTO release_blocklist(key, reason, at) VALUES ('g0', 'bad', 0), ('g1', 'bad', 0), ('g2', 'bad', 0), "
       "('g3', 'bad', 0)");
  // g0 to g2 were refused for "title" and g3 for "dead"; now the four share "blocked", which
  // outnumbers the other reasons. The blocklist is read along with the rows, so nothing has to be
  // judged again first.
  v = server::releasesVerdict(app(), f.id);
  EXPECT_EQ(*v.why, (server::Refusal{"blocked", "brindel"}));
  EXPECT_EQ(v.whyN, 4);

  auto other = film();
  Wanted ow = wanted(other.id);
  server::keepReleases(app(), "new",
                       {judged(ow, "The.Matrix.1999.1080p.BluRay.x264-GRP", "ok1"),
                        judged(ow, "The.Matrix.1999.1080p.BluRay.x264-GRP", "ok2"),
                        judged(ow, "The.Matrix.1999.1080p.BluRay.x264-GRP", "ok3")},
                       {}, ow);
  exec("INSERT INTO release_blocklist(key, reason, at) VALUES ('ok3', 'bad', 0)");
  v = server::releasesVerdict(app(), other.id);
  // The blocklisted ok3 is still found but does not fit. As soon as one release fits, no reason is
  // given and its count is 0.
  EXPECT_EQ(v.found, 3);
  EXPECT_EQ(v.fits, 2);
  EXPECT_FALSE(v.why.has_value());
  EXPECT_EQ(v.whyN, 0);

  auto found = server::releasesFound(app(), {f.id, other.id, 424242});
  // Checked before the lookups, since the subscripts below would add a missing key. Each entry
  // holds the number found and the number that fit; an id without releases gets no entry.
  EXPECT_EQ(found.size(), 2u);
  EXPECT_EQ(found[f.id], (std::array<int, 2>{6, 0}));
  EXPECT_EQ(found[other.id], (std::array<int, 2>{3, 2}));
  EXPECT_TRUE(server::releasesFound(app(), {}).empty());
}

TEST_F(Kept, RejudgingReplacesOnlyTheProfilesRefusals) {
  auto f = film();
  QualityProfile p{.name = "Strict", .minRes = 720};
  auto id = server::saveQualityProfile(app(), p);
  ASSERT_TRUE(id.has_value()) << id.error().message();
  // Judging again uses the profile stored for the title, so it must be the same one that judged()
  // is given below, or the first run would already change something.
  exec("UPDATE works SET quality_profile = ? WHERE id = ?", *id, f.id);
  Wanted w = wanted(f.id);
  auto low = judged(w, "The.Matrix.1999.576p.DVDRip.x264-GRP", "g-low", p);
  auto named = judged(w, "The.Matrix.1999.576p.DVDRip.x264-GRP", "g-named", p);
  // A refusal that comes from matching the name, not from the profile. It has to survive judging
  // again, because the new run does not repeat the search that found it.
  named.refused.insert(named.refused.begin(), {"title", ""});  // as an earlier search found it
  server::keepReleases(app(), "new", {low, named}, {}, w);
  ASSERT_EQ(text("SELECT refused FROM releases WHERE guid = 'g-low'"), R"([{"code":"res_low","arg":"576"}])");

  // The pair is the number of rows judged and the number acceptable afterwards.
  EXPECT_EQ(server::rejudgeReleases(app(), f.id), (std::pair<int, int>{2, 0}));  // nothing changed yet
  // The id makes the save change the existing profile, which the title points at. Without it a
  // second profile would be added and the title would stay with the strict one.
  p.id = *id, p.minRes = 0;
  ASSERT_TRUE(server::saveQualityProfile(app(), p).has_value());
  exec("INSERT INTO release_blocklist(key, reason, at) VALUES ('g-named', 'by hand', 0)");
  server::rejudgeAll(app());
  EXPECT_EQ(text("SELECT refused FROM releases WHERE guid = 'g-low'"), "[]");
  // res_low is gone with the lower limit, "title" stays in front, and the blocklist adds
  // "blocked". What is stored here is the entry's reason text; the list of a title shows "you" or
  // "brindel" instead.
  EXPECT_EQ(text("SELECT refused FROM releases WHERE guid = 'g-named'"),
            R"([{"code":"title"},{"code":"blocked","arg":"by hand"}])");
  EXPECT_EQ(server::rejudgeReleases(app(), f.id), (std::pair<int, int>{2, 1}));

  // A title gone gives (0, 0).
  EXPECT_EQ(server::rejudgeReleases(app(), 424242), (std::pair<int, int>{0, 0}));
}

TEST_F(Kept, RejudgeAllDuringARunAsksForOneMoreAndReturns) {
  auto f = film();
  Wanted w = wanted(f.id);
  server::keepReleases(app(), "new", {judged(w, "The.Matrix.1999.576p.DVDRip.x264-GRP", "g", {.minRes = 720})}, {},
                       w);
  // This profile sets no least size, so a real run would clear the stored res_low. That makes it
  // visible whether a call judged anything.
  auto any = server::saveQualityProfile(app(), QualityProfile{.name = "Any"});
  ASSERT_TRUE(any.has_value());
  exec("UPDATE works SET quality_profile = ? WHERE id = ?", *any, f.id);
  auto& st = server::indexersOf(app());
  {
    std::lock_guard running(st.rejudgeMu);  // a run holds the lock
    server::rejudgeAll(app());                // returns at once, judging nothing
    EXPECT_EQ(text("SELECT refused FROM releases"), R"([{"code":"res_low","arg":"576"}])");
    // The request is not lost: the flag tells the run under way to go round once more.
    EXPECT_TRUE(st.rejudgeAgain.load());
  }
  // With the lock free the same call does the work and leaves the flag cleared.
  server::rejudgeAll(app());
  EXPECT_EQ(text("SELECT refused FROM releases"), "[]");
  EXPECT_FALSE(st.rejudgeAgain.load());
}

TEST_F(Kept, PruningForgetsOnlyUngrabbedRowsUnseenFor30Days) {
  auto f = film();
  Wanted w = wanted(f.id);
  const int64_t now = 10'000'000, day = 86400;
  struct Case {
    const char* guid;
    int64_t seen;
    bool grabbed;
    bool kept;
  };
  // The limit is 10,000,000 - 30 * 86,400 = 7,408,000. A row last seen at 7,407,999 goes and one
  // seen exactly at the limit stays. A grabbed row stays at any age, even when its grab failed.
  const Case cases[] = {{"old", now - 30 * day - 1, false, false},
                        {"edge", now - 30 * day, false, true},
                        {"old-grabbed", now - 90 * day, true, true},
                        {"fresh", now - day, false, true}};
  for (auto& c : cases) {
    // keepReleases stamps the row from the clock, so the clock is moved to the case's time before
    // each call. Pruning gets its own time as an argument.
    t.clock.set(base::fromUnixSeconds(c.seen));
    auto ids = server::keepReleases(app(), "new", {judged(w, "The.Matrix.1999.1080p", c.guid)}, {}, w);
    if (c.grabbed) exec("UPDATE releases SET grab_id = ? WHERE id = ?", grab(f.id, c.guid, "failed"), ids.at(c.guid));
  }
  server::pruneReleases(app(), now);
  for (auto& c : cases)
    EXPECT_EQ(integer("SELECT COUNT(*) FROM releases WHERE guid = ?", std::string(c.guid)), c.kept ? 1 : 0) << c.guid;
}

TEST_F(Kept, TheLanguageComesFromTheIndexerAndItsChangeRejudgesThroughTheSeam) {
  auto f = film();
  auto fr = server::saveQualityProfile(app(), QualityProfile{.name = "French", .audio = {{"fr", true}}});
  ASSERT_TRUE(fr.has_value());
  exec("UPDATE works SET quality_profile = ? WHERE id = ?", *fr, f.id);
  // A Prowlarr stands for several indexers, listed in subs. "Sub" has no language there yet; the
  // item's via names it.
  const int64_t prowlarr = exec(
      "INSERT INTO indexers(name, url, kind, subs, created_at) VALUES ('Prow', 'http://127.0.0.1:9', 'prowlarr', "
      R"('[{"id":1,"name":"Sub","caps":{"search":true}}]', 0))");
  const int64_t own = exec(
      "INSERT INTO indexers(name, url, kind, lang, created_at) VALUES ('Own', 'http://127.0.0.1:8', 'torznab', 'de', 0)");
  Wanted w = wanted(f.id);
  QualityProfile p{.audio = {{"fr", true}}};
  auto viaSub = judged(w, "The.Matrix.1999.MULTi.1080p.BluRay.x264-GRP", "g-sub", p);
  // Set after judging, so the stored judgement does not yet know the language of either indexer.
  // The list works out the name and language from the indexer rows when it is read.
  viaSub.item.indexer = prowlarr, viaSub.item.via = "Sub";
  auto direct = judged(w, "The.Matrix.1999.MULTi.1080p.BluRay.x264-GRP", "g-own", p);
  direct.item.indexer = own;
  server::keepReleases(app(), "new", {viaSub, direct}, {}, w);
  std::map<std::string, server::ReleaseRow> rows;
  for (auto& r : server::titleReleases(app(), f.id)) rows[r.indexer] = r;
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows["Prow \u00b7 Sub"].lang, "");
  // MULTi alone does not say which languages are inside, and without a language from the indexer
  // the required French remains uncertain.
  EXPECT_TRUE(rows["Prow \u00b7 Sub"].unsure);
  EXPECT_EQ(rows["Own"].lang, "de");

  // The Prowlarr's indexer says French now: the titles of its releases are judged again, every
  // release of them (the German indexer's MULTi holds en and de: refused for fr, its stored
  // "title" kept in front).
  exec(R"(UPDATE indexers SET subs = '[{"id":1,"name":"Sub","lang":"fr"}]' WHERE id = ?)", prowlarr);
  // Gives the other indexer's row a state that judging again must change, so the checks below can
  // tell whether it was reached. The seam is called with the Prowlarr's id only.
  exec("UPDATE releases SET unsure = 1, refused = '[{\"code\":\"title\"}]' WHERE guid = 'g-own'");
  auto& seam = server::indexerSeams(app()).rejudge;
  ASSERT_TRUE(seam);
  seam(app(), prowlarr);
  EXPECT_EQ(integer("SELECT unsure FROM releases WHERE guid = 'g-sub'"), 0);
  EXPECT_EQ(text("SELECT refused FROM releases WHERE guid = 'g-sub'"), "[]");
  EXPECT_EQ(text("SELECT refused FROM releases WHERE guid = 'g-own'"),
            R"([{"code":"title"},{"code":"language","arg":"fr"}])");
  EXPECT_EQ(integer("SELECT unsure FROM releases WHERE guid = 'g-own'"), 0);
  EXPECT_EQ(server::titleReleases(app(), f.id).size(), 2u);
  for (auto& r : server::titleReleases(app(), f.id)) {
    if (r.indexer == "Prow \u00b7 Sub") {
      EXPECT_EQ(r.lang, "fr");
    }
  }
}

TEST_F(Kept, AtMostTheLatest2000RowsAreListedTiesByTheEarlierId) {
  auto f = film();
  // 2001 rows of one target alike in judgement: the one seen first is left out; the rest keep
  // their id order.
  exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2001) "
       "INSERT INTO releases(work_id, reason, guid, title, rank, found_at, seen_at) "
       "SELECT ?, 'new', 'g' || i, 'T' || i, '[1,2]', 0, CASE WHEN i = 1 THEN 5 ELSE 100 + (i % 3) END FROM n",
       f.id);
  // Row 1 was last seen at 5 and the others between 100 and 102, so the cap of 2000 drops row 1.
  // The last-seen time decides which rows are taken, not how they are listed: the ranks are equal,
  // and the ids then give the order from T2 to T2001.
  auto rows = server::titleReleases(app(), f.id);
  ASSERT_EQ(rows.size(), 2000u);
  EXPECT_EQ(rows.front().title, "T2");
  EXPECT_EQ(rows.back().title, "T2001");
  EXPECT_TRUE(std::is_sorted(rows.begin(), rows.end(), [](auto& a, auto& b) { return a.id < b.id; }));
  EXPECT_TRUE(rows.front().best);
  // Equal ranks must not share the mark: with 2000 rows alike, the first one alone is best.
  EXPECT_EQ(std::count_if(rows.begin(), rows.end(), [](auto& r) { return r.best; }), 1);
}
