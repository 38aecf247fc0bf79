// The import run over a seeded library and a read made in the test: the real backup first,
// accounts, profiles and merges with their links, the viewing state, collections, importing
// twice, a backup that cannot be taken, and the edge cases of one item's viewing state and of
// one user's account as tables.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/tx.h"
#include "server/import/detail/import.h"
#include "support/catalog_seed.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
using base::Json;
using server::JfChoice;
using server::JfData;
using server::JfItem;

// A library and a server model that a test fills by hand, so that an import runs without a server.
// The order of the members matters: seed uses the App's database from t, and source is inserted
// through seed.
struct RunLib {
  brindel::testing::TempApp t{"jfrun"};
  cattest::Seed seed{*t.app->db};
  int64_t source = seed.source("/srv/lib");
  server::JfRaw raw;

  // The first value is the server's id, under which jellyfin_links records the users.
  RunLib() { raw.info = {"srv", "Home", "10.9.0"}; }
  // Gives a seeded media file a path. The fp is copied from the media row, since it is what joins
  // a path to its file.
  void at(int64_t media, const std::string& path) {
    seed.exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) "
              "SELECT ?, ?, fp, 1, 0, 0 FROM media WHERE id = ?",
              source, path, media);
  }
  // Without a parent the row is an account, with one it is a profile of that account. Returns the
  // new row's id.
  int64_t user(const std::string& name, std::optional<int64_t> parent = std::nullopt) {
    return seed.exec("INSERT INTO users(username, name, role, created_at, parent_id) VALUES (?, ?, 'user', 0, ?)", name,
                     name, parent);
  }
  // std::move alone moves nothing, so it.id is still whole when the key is looked up. The item is
  // moved by the assignment after that.
  void item(JfItem it) { raw.items[it.id] = std::move(it); }
  // The fixed "de" is the interface language that newly created accounts get, while profiles take
  // their account's.
  base::Result<server::JfReport> run(const std::vector<JfChoice>& choices, const std::vector<std::string>& cols = {}) {
    return server::jfImport(base::background(), *t.app, raw, choices, std::nullopt, {}, cols, "de");
  }
  template <class... A>
  int64_t n(const std::string& sql, const A&... a) {
    // Starts at -1, which no count gives, so a query without a row cannot pass for a result of 0.
    int64_t v = -1;
    EXPECT_TRUE(t.app->db->queryRow(sql, a...).scan(v)) << sql;
    return v;
  }
  template <class... A>
  std::string text(const std::string& sql, const A&... a) {
    std::string v;
    EXPECT_TRUE(t.app->db->queryRow(sql, a...).scan(v)) << sql;
    return v;
  }
  // Every row of every table, as text.
  std::string dump() {
    // The tables come in name order and NULL is written out, so two dumps of an unchanged database
    // are equal and a NULL turned into an empty text shows up.
    std::string out;
    std::vector<std::string> tables;
    for (db::Rows& r : db::rowsOf(*t.app->db, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name"))
      tables.push_back(r.str(0));
    for (const std::string& table : tables) {
      out += "# " + table + "\n";
      for (db::Rows& r : db::rowsOf(*t.app->db, "SELECT * FROM \"" + table + "\"")) {
        for (int i = 0; i < r.columns(); ++i) out += (r.isNull(i) ? std::string("NULL") : r.str(i)) + "|";
        out += "\n";
      }
    }
    return out;
  }
};

// The parent of a profile is written "jf:" and a server user's id for an account of the same run,
// or "u:" and a local id for an existing one. The target is the local user of a merge.
JfChoice choice(std::string id, std::string action, std::string parent = "", int64_t target = 0,
                std::string username = "") {
  return JfChoice{std::move(id), std::move(action), std::move(parent), target, std::move(username)};
}

JfItem movie(std::string id, std::string path) {
  return JfItem{.id = std::move(id), .type = "Movie", .name = "M", .paths = {std::move(path)}, .sizes = {0}};
}

// Opens the copy with SQLite directly and read-only, apart from the App, and returns the first row
// of the check, which is "ok" for a sound file.
std::string integrity(const std::string& path) {
  sqlite3* db = nullptr;
  std::string out = "cannot open";
  if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
      out = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    // The statement must be finalized before the close, which otherwise refuses with SQLITE_BUSY.
    // Finalizing a null statement does nothing.
    sqlite3_finalize(st);
  }
  // Also needed after a failed open, since SQLite usually hands out a handle then too. Closing a
  // null handle does nothing.
  sqlite3_close(db);
  return out;
}

TEST(ImportRun, BackupFirstThenEverythingAndTwiceOnlyWhatIsMissing) {
  RunLib l;
  auto heat = l.seed.film(std::nullopt, std::nullopt, "Heat");
  l.at(heat.media, "/srv/lib/Heat.mkv");
  auto show = l.seed.series(1, 2, std::nullopt, std::nullopt, {}, "Show");
  l.at(show.media[1], "/srv/lib/Show/S01E02.mkv");
  const int64_t carol = l.user("carol");
  const int64_t crime = l.seed.exec("INSERT INTO groups(name, created_at) VALUES ('Crime Classics', 0)");
  // The show already stands at position 3, so a work added at the end must get 4.
  l.seed.exec("INSERT INTO group_items(group_id, item_type, item_id, position) VALUES (?, 'work', ?, 3)", crime,
              show.title);

  l.item(movie("heat", "/srv/lib/Heat.mkv"));
  l.item({.id = "e2", .type = "Episode", .name = "Two", .seriesID = "show", .season = 1, .episode = 2,
          .paths = {"/srv/lib/Show/S01E02.mkv"}, .sizes = {0}});
  // No local file has this path and the item has no ids, so whatever refers to it is left waiting.
  l.item(movie("gone", "/nowhere/Gone.mkv"));
  l.raw.users = {{.id = "a", .name = "Alice", .admin = true, .audio = "fre", .subMode = "None"},
                 {.id = "b", .name = "Bob"},
                 {.id = "c", .name = "Carol"},
                 {.id = "d", .name = "Dan"}};
  // One played film, one position and one item that cannot be found, so that each counter of the
  // report gets its own cause.
  l.raw.data["a"] = {{"heat", {.played = true, .at = 1000}}, {"e2", {.pos = 100, .at = 2000}}, {"gone", {.played = true}}};
  l.raw.data["b"] = {{"heat", {.at = 3000, .fav = true}}, {"gone", {.fav = true}}};
  l.raw.data["c"] = {{"e2", {.played = true, .at = 10}}, {"heat", {.pos = 300, .at = 500}}};
  l.raw.data["d"] = {{"heat", {.played = true}}};
  // Four cases: a name that differs from a local group only in case, a collection with nothing
  // found, one to create, and one left out of the chosen ids.
  l.raw.collections = {{"c1", "crime classics", 0, {"heat", "gone"}},
                       {"c2", "Nothing here", 0, {"gone"}},
                       {"c3", "Saga", 77, {"heat"}},
                       {"c4", "Not chosen", 0, {"heat"}}};

  // The name is given with spaces, which the import trims. The profile names its account as jf:a,
  // an account that exists only once the choice before it has been carried out.
  auto first = l.run({choice("a", "new", "", 0, " alice "), choice("b", "profile", "jf:a"), choice("c", "merge", "", carol)},
                     {"c1", "c2", "c3"});
  ASSERT_TRUE(first) << first.error().message();
  const server::JfReport& r = *first;
  EXPECT_TRUE(r.errors.empty()) << r.errors.front();
  EXPECT_EQ(std::tuple(r.accounts, r.profiles, r.merged), std::tuple(1, 1, 1));
  // Alice: Heat (its main cut's episode too, uncounted); Carol: the episode. Positions: Alice's
  // episode, Carol's film. Bob's favourite. Gone is left behind for two users, counted once.
  EXPECT_EQ(std::tuple(r.watched, r.progress, r.favorites, r.waiting), std::tuple(2, 2, 1, 1));
  EXPECT_EQ(r.collections, 2);
  EXPECT_EQ(r.identified, 0);
  EXPECT_GT(r.at, 0);

  // The backup: a sound copy, named in the report, taken before anything changed.
  const std::filesystem::path copy = l.t.dir / "backups" / r.backup;
  ASSERT_TRUE(std::filesystem::exists(copy)) << copy;
  EXPECT_EQ(integrity(copy.string()), "ok");
  // The report is also stored as the last one, in the same form in which the routes show it.
  EXPECT_EQ(server::jfStored(*l.t.app).last, server::jfReportJSON(r));
  // An empty error list is left out of the JSON.
  EXPECT_FALSE(server::jfReportJSON(r).contains("errors"));

  const int64_t alice = l.n("SELECT user_id FROM jellyfin_links WHERE server_id = 'srv' AND jellyfin_user = 'a'");
  const int64_t bob = l.n("SELECT user_id FROM jellyfin_links WHERE server_id = 'srv' AND jellyfin_user = 'b'");
  EXPECT_EQ(l.n("SELECT user_id FROM jellyfin_links WHERE jellyfin_user = 'c'"), carol);
  EXPECT_EQ(l.n("SELECT COUNT(*) FROM jellyfin_links"), 3);
  // The server's values arrive converted: fre becomes fr, the mode None becomes off, and an
  // administrator stays one. No password comes along.
  EXPECT_EQ(l.text("SELECT username || ' ' || role || ' ' || audio_langs || ' ' || sub_mode || ' ' || ui_lang || ' ' || "
                   "COALESCE(pass_hash, 'none') FROM users WHERE id = ?",
                   alice),
            "alice admin [\"fr\"] off de none");
  // Without a password Alice can only get in through an invitation, so one unused must exist.
  EXPECT_EQ(l.n("SELECT COUNT(*) FROM invitations WHERE user_id = ? AND used_by IS NULL", alice), 1);
  EXPECT_EQ(l.n("SELECT parent_id FROM users WHERE id = ?", bob), alice);
  EXPECT_EQ(l.text("SELECT name || ' ' || role || ' ' || color FROM users WHERE id = ?", bob), "Bob user #2f80ed");
  const std::string bobName = l.text("SELECT username FROM users WHERE id = ?", bob);
  // A profile gets a username made from its account's: "alice~" is 6 characters and 8 more follow,
  // which makes 14.
  EXPECT_TRUE(bobName.starts_with("alice~") && bobName.size() == 14) << bobName;
  EXPECT_EQ(l.n("SELECT COUNT(*) FROM watched WHERE user_id = ?", alice), 2);
  // A film is marked twice, as the title and as the episode of its main cut, although the report
  // counts it once.
  EXPECT_EQ(l.n("SELECT COUNT(*) FROM watched WHERE user_id = " + std::to_string(alice) + " AND work_id = ?",
                heat.episode),
            1);
  // The time of viewing is the server's, not the time of the import.
  EXPECT_EQ(l.n("SELECT at FROM watched WHERE user_id = " + std::to_string(alice) + " AND work_id = ?", heat.title), 1000);
  EXPECT_EQ(l.n("SELECT COUNT(*) FROM users WHERE name = 'Dan'"), 0) << "a user without a choice is skipped";

  // Collections: the existing one of another case filled at its end, a new one for Saga,
  // nothing for a collection none of whose items is found.
  EXPECT_EQ(l.n("SELECT COUNT(*) FROM group_items WHERE group_id = " + std::to_string(crime) + " AND item_id = ?",
                heat.title),
            1);
  EXPECT_EQ(l.n("SELECT position FROM group_items WHERE group_id = " + std::to_string(crime) + " AND item_id = ?",
                heat.title),
            4);
  EXPECT_EQ(l.text("SELECT rules || ' ' || sort FROM groups WHERE name = 'Saga'"), "{\"all\":[]} year");
  // Crime Classics and Saga only: the collection with nothing found and the one not chosen created
  // no group.
  EXPECT_EQ(l.n("SELECT COUNT(*) FROM groups"), 2);

  // The second time, as the preview proposes it: the links merge into the same users, only
  // a later position replaces one.
  l.raw.data["a"]["e2"] = {.pos = 200, .at = 2500};
  // Further along but older: 400 seconds at time 400 must not replace the 300 seconds stored with
  // time 500. Alice's entry is both further and later.
  l.raw.data["c"]["heat"] = {.pos = 400, .at = 400};
  // The empty rule list keeps the paths as they are, since the model already uses the local ones.
  const server::JfPreview p = server::buildPreview(*l.t.app, l.raw, std::vector<server::JfRule>{});
  std::vector<JfChoice> again;
  // Dan has no link and would be proposed again, so he is skipped by hand. The others take the
  // action and the target that the preview found through their links.
  for (const server::JfPlan& plan : p.users)
    again.push_back(choice(plan.id, plan.id == "d" ? "skip" : plan.action, "", plan.target, plan.username));
  ASSERT_EQ(again[0].action, "merge");
  ASSERT_EQ(again[1].target, bob);
  auto second = l.run(again, {"c1", "c3"});
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_EQ(std::tuple(second->accounts, second->profiles, second->merged), std::tuple(0, 0, 3));
  // Only Alice's newer position counts. Marks and favourites that are already there are not
  // counted again.
  EXPECT_EQ(std::tuple(second->watched, second->progress, second->favorites), std::tuple(0, 1, 0));
  EXPECT_EQ(l.n("SELECT COUNT(*) FROM jellyfin_links"), 3);
  EXPECT_EQ(l.n("SELECT user_id FROM jellyfin_links WHERE jellyfin_user = 'b'"), bob);
  EXPECT_EQ(l.n("SELECT CAST(position AS INTEGER) FROM progress WHERE user_id = ?", alice), 200);
  EXPECT_EQ(l.n("SELECT CAST(position AS INTEGER) FROM progress WHERE user_id = ?", carol), 300);
  // Once in Crime Classics and once in Saga: the second run adds no further row to either.
  EXPECT_EQ(l.n("SELECT COUNT(*) FROM group_items WHERE item_id = ?", heat.title), 2) << "a work stays where it is";
  // Each run takes a backup under a name of its own, so the first copy is not overwritten.
  EXPECT_NE(second->backup, r.backup);
}

TEST(ImportRun, ABackupThatCannotBeTakenOrRefusedChoicesChangeNothing) {
  RunLib l;
  auto heat = l.seed.film(std::nullopt, std::nullopt, "Heat");
  l.at(heat.media, "/srv/lib/Heat.mkv");
  l.item(movie("heat", "/srv/lib/Heat.mkv"));
  l.raw.users = {{.id = "a", .name = "Alice"}};
  l.raw.data["a"] = {{"heat", {.played = true}}};
  // A marker in place of an earlier report, to show that a failed run does not replace it.
  ASSERT_TRUE(server::jfUpdate(*l.t.app, [](server::JfSettings& s) { s.last = Json{{"accounts", 7}}; }));
  // A plain file takes the place of the backups folder, so no copy can be written there.
  std::filesystem::remove_all(l.t.dir / "backups");
  std::ofstream(l.t.dir / "backups") << "in the way";
  ASSERT_TRUE(std::filesystem::is_regular_file(l.t.dir / "backups"));
  // Taken after all the preparation, so that a difference later on can only come from the two
  // runs.
  const std::string before = l.dump();

  auto r = l.run({choice("a", "new", "", 0, "alice")});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("no backup could be taken, nothing was imported: ")) << r.error().message();
  auto refused = l.run({choice("a", "new", "", 0, "x")});
  ASSERT_FALSE(refused);
  // The backup is still blocked, yet the error is about the username: the choices are checked
  // before the backup is tried.
  EXPECT_EQ(refused.error().message(), "a username needs at least 2 characters: Alice");
  // The comparison covers the settings table too, so a failed run may leave no trace there either.
  EXPECT_EQ(l.dump(), before);
  EXPECT_EQ(server::jfStored(*l.t.app).last, (Json{{"accounts", 7}}));
}

TEST(ImportRun, ViewingStateOfOneItem) {
  RunLib l;
  auto film = l.seed.film(std::nullopt, std::nullopt, "Film");  // 600 s
  auto show = l.seed.series(1, 5, std::nullopt, std::nullopt, {}, "Show");
  // One file of episodes 3 to 5, a third of it each.
  const int64_t multi = l.seed.media();
  // Episodes 3, 4 and 5 take 0 to 200, 200 to 400 and 400 to 600 seconds of the same file.
  for (int i = 0; i < 3; ++i)
    l.seed.exec("INSERT INTO placements(media_id, slot_id, copy, part, from_s, to_s) VALUES (?, ?, ?, 1, ?, ?)", multi,
                show.slots[2 + i], multi, 200.0 * i, 200.0 * (i + 1));
  // This user has the title marked but not its main cut, for the case where an earlier mark must
  // keep a position out.
  const int64_t seenBefore = l.user("seen");
  l.seed.watched(seenBefore, film.title, 5);
  // Loaded after the rows above are in place, since the matches refer to them.
  const server::BrLib lib = server::loadLib(*l.t.app);
  const int64_t ep3 = show.episodes[2], ep4 = show.episodes[3], ep5 = show.episodes[4];

  const server::JfMatch onFilm{.media = film.media, .work = film.title, .how = "path"};
  // A match by ids has no file, so the episodes come from the item's own numbers, 3 to 5. The
  // match by file can use the placements instead.
  const server::JfMatch multiByIDs{.work = ep3, .how = "tmdb"};
  const server::JfMatch multiByFile{.media = multi, .work = ep3, .how = "path"};
  const JfItem filmItem{.id = "f", .type = "Movie"};
  const JfItem multiItem{.id = "m", .type = "Episode", .season = 1, .episode = 3, .episodeEnd = 5};
  const JfItem series{.id = "s", .type = "Series"};
  // One row of the table: what the server says about an item, what it was matched to, and the
  // counts and rows that must be there afterwards.
  struct Case {
    const char* what;
    JfItem item;
    JfData data;
    server::JfMatch match;
    bool alreadyWatched;
    server::JfStateCounts want;
    std::vector<int64_t> watched;  // the user's watched works afterwards
    std::string progress;          // "episode position duration" of the user's one progress row, or ""
  };
  // The film lasts 600 seconds, so 570 is 95 % and counts as watched while 546 is 91 % and stays a
  // position. In the shared file 250 lies in the second span: 250 - 200 = 50 of the 200 seconds of
  // episode 4.
  const Case cases[] = {
      {"a played film and its main cut", filmItem, {.played = true}, onFilm, false, {1, 0, 0}, {film.title, film.episode}, ""},
      {"95 % marks watched", filmItem, {.pos = 570}, onFilm, false, {1, 0, 0}, {film.title, film.episode}, ""},
      {"91 % is a position", filmItem, {.pos = 546}, onFilm, false, {0, 1, 0}, {},
       std::to_string(film.episode) + " 546 600"},
      {"91 % of a watched title", filmItem, {.pos = 546}, onFilm, true, {0, 0, 0}, {film.title}, ""},
      {"no position", filmItem, {}, onFilm, false, {0, 0, 0}, {}, ""},
      {"episodes 3 to 5 by ids", multiItem, {.played = true}, multiByIDs, false, {3, 0, 0}, {ep3, ep4, ep5}, ""},
      {"episodes 3 to 5 by file", multiItem, {.played = true}, multiByFile, false, {3, 0, 0}, {ep3, ep4, ep5}, ""},
      {"a position in the file's second episode", multiItem, {.pos = 250}, multiByFile, false, {0, 1, 0}, {},
       std::to_string(ep4) + " 50 200"},
      {"a series: its favourite only", series, {.played = true, .pos = 30, .fav = true},
       {.work = show.title, .how = "tmdb"}, false, {0, 0, 1}, {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new user for each case keeps the rows of one case out of the next. Only the case of the
    // watched title uses the prepared one.
    const int64_t u = c.alreadyWatched ? seenBefore : l.user(c.what);
    server::JfStateCounts got;
    ASSERT_TRUE(db::inTx(*l.t.app->db, [&](db::Tx& tx) -> base::Result<void> {
      auto n = server::jfStateIn(tx, u, c.item, c.data, lib, c.match, 99);
      if (!n) return base::fail(n.error());
      got = *n;
      return {};
    }));
    // The counts are titles, not rows: a film adds 1 although two works are marked, while the file
    // of three episodes adds 3.
    EXPECT_EQ(std::tuple(got.watched, got.progress, got.favorites),
              std::tuple(c.want.watched, c.want.progress, c.want.favorites));
    std::vector<int64_t> watched;
    for (db::Rows& r : db::rowsOf(*l.t.app->db, "SELECT work_id FROM watched WHERE user_id = ? ORDER BY work_id", u))
      watched.push_back(r.int64(0));
    std::vector<int64_t> want = c.watched;
    // The query returns the works by id, so the expected ones are put in the same order.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(watched, want);
    std::string progress;
    for (db::Rows& r : db::rowsOf(*l.t.app->db,
                                  "SELECT episode_id || ' ' || CAST(position AS INTEGER) || ' ' || CAST(duration AS INTEGER) "
                                  "FROM progress WHERE user_id = ?",
                                  u))
      progress = r.str(0);
    EXPECT_EQ(progress, c.progress);
  }
}

TEST(ImportRun, AccountsAndProfilesFromTheirChoices) {
  RunLib l;
  // Three accounts for the profile cases: one with four profiles, one with two, and one without
  // profiles but with languages of its own.
  const int64_t four = l.user("four"), two = l.user("two"), none = l.user("none");
  for (int i = 0; i < 4; ++i) l.user("four-p" + std::to_string(i), four);
  for (int i = 0; i < 2; ++i) l.user("two-p" + std::to_string(i), two);
  l.seed.exec("UPDATE users SET audio_langs = '[\"it\"]', sub_langs = '[\"it\"]', ui_lang = 'it' WHERE id = ?", none);
  // The expected text is either the resulting settings of the user or, for a choice that must
  // fail, the error message.
  struct Case {
    const char* what;
    server::JfUser user;
    JfChoice choice;
    std::string want;  // audio sub mode ui parent-max color
  };
  const std::string u4 = "u:" + std::to_string(four), u2 = "u:" + std::to_string(two), u0 = "u:" + std::to_string(none);
  // Two rules meet here. An account without a usable language gets the defaults, and a profile
  // takes what its account has. A language the server does name wins in both: ger gives de, and
  // eng gives en for a profile. The colour follows the number of profiles already there.
  const Case cases[] = {
      {"und falls back to the defaults", {.name = "A", .audio = "und", .subMode = "Always"},
       choice("", "new", "", 0, "acc1"), "[\"en\"] [\"en\"] always ui:de"},
      {"empty, any mode", {.name = "B", .subs = "ger", .subMode = "Smart"}, choice("", "new", "", 0, "acc2"),
       "[\"en\"] [\"de\"] forced ui:de"},
      {"an empty mode", {.name = "C"}, choice("", "new", "", 0, "acc3"), "[\"en\"] [\"en\"] forced ui:de"},
      {"a profile takes its account's languages", {.name = "D", .subMode = "None"}, choice("", "profile", u0),
       "[\"it\"] [\"it\"] off ui:it max:NULL #2f80ed"},
      {"a fifth profile raises the most", {.name = "E", .audio = "eng"}, choice("", "profile", u4),
       "[\"en\"] [] forced ui:en max:6 #eb5757"},
      {"a third keeps it", {.name = "F"}, choice("", "profile", u2), "[] [] forced ui:en max:NULL #f2994a"},
      {"a profile of an account not imported", {.name = "G"}, choice("", "profile", "jf:nobody"),
       "its account was not imported"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    int64_t id = 0;
    // Each case has its own transaction, so the one that fails does not disturb the others.
    auto tx = db::inTx(*l.t.app->db, [&](db::Tx& tx) -> base::Result<void> {
      auto r = server::jfUserIn(tx, *l.t.app, {}, "de", c.user, c.choice);
      if (!r) return base::fail(r.error());
      id = *r;
      return {};
    });
    if (!tx) {
      EXPECT_EQ(tx.error().message(), c.want);
      continue;
    }
    std::string got = l.text("SELECT audio_langs || ' ' || sub_langs || ' ' || sub_mode || ' ui:' || ui_lang FROM users "
                             "WHERE id = ?",
                             id);
    // The most profiles allowed is kept on the account and the colour on the profile, hence the
    // join from the profile to its parent.
    if (c.choice.action == "profile")
      got += " max:" + l.text("SELECT COALESCE(CAST(a.max_profiles AS TEXT), 'NULL') || ' ' || p.color FROM users p "
                              "JOIN users a ON a.id = p.parent_id WHERE p.id = ?",
                              id);
    EXPECT_EQ(got, c.want);
  }
}

TEST(ImportRun, AProfileOfAnAccountWhoseNameWasTakenMeanwhile) {
  RunLib l;
  // Three users for three outcomes: one whose name is taken, one that depends on the first, and
  // one that must go through regardless.
  l.raw.users = {{.id = "z", .name = "Zed"}, {.id = "p", .name = "Pro"}, {.id = "k", .name = "Kept"}};
  // Another account named zed appears once the backup is done, after the choices were checked.
  l.seed.exec("CREATE TRIGGER taken AFTER INSERT ON settings WHEN NEW.key = 'backup_last' BEGIN "
              "INSERT INTO users(username, role, created_at) VALUES ('zed', 'user', 0); END");
  // A settings row that exists already is updated rather than inserted, so the same event needs a
  // second trigger. OR IGNORE keeps it from failing when the account is there.
  l.seed.exec("CREATE TRIGGER taken2 AFTER UPDATE ON settings WHEN NEW.key = 'backup_last' BEGIN "
              "INSERT OR IGNORE INTO users(username, role, created_at) VALUES ('zed', 'user', 0); END");
  // The name zed is still free when the choices are checked, so the run gets past the check and
  // the backup and meets the conflict only when it creates the account.
  auto r = l.run({choice("z", "new", "", 0, "zed"), choice("p", "profile", "jf:z"), choice("k", "new", "", 0, "kept")});
  ASSERT_TRUE(r) << r.error().message();
  // Errors carry the server's user name and follow the order of the choices. Pro fails only
  // because Zed did, and Kept is imported all the same.
  EXPECT_EQ(r->errors, (std::vector<std::string>{"Zed: this username is taken already: zed",
                                                 "Pro: its account was not imported"}));
  EXPECT_EQ(std::tuple(r->accounts, r->profiles), std::tuple(1, 0));
  // Only Kept is linked, as a user that failed leaves no link behind.
  EXPECT_EQ(l.n("SELECT COUNT(*) FROM jellyfin_links"), 1);
  EXPECT_EQ(server::jfReportJSON(*r)["errors"].size(), 2u);
}

TEST(ImportRun, ProgressStateBacksOffWithinAMinuteAndAnHour) {
  RunLib l;
  using namespace std::chrono_literals;
  const base::Error e("Jellyfin cannot be reached: refused");
  // Each failure doubles the wait from 60 seconds on. After 1920 the next would be 3840, which the
  // limit cuts to 3600, and there it stays.
  const base::Duration want[] = {60s, 120s, 240s, 480s, 960s, 1920s, 3600s, 3600s};
  for (base::Duration w : want) {
    server::jfSay(*l.t.app, "unreachable", &e);
    const server::JfProgress p = server::jfProgressOf(*l.t.app);
    EXPECT_EQ(p.backoff, w);
    // The next attempt is counted from the App's clock, which does not move in this loop.
    EXPECT_EQ(p.next, l.t.clock.now() + w);
    EXPECT_EQ(p.error, e.message());
  }
  server::jfSay(*l.t.app, "users");
  EXPECT_EQ(server::jfProgressOf(*l.t.app).backoff, base::Duration(3600s)) << "a step keeps the back-off";
  // A step without an error clears the old message, although the wait stays until the work is
  // done.
  EXPECT_EQ(server::jfProgressOf(*l.t.app).error, "");
  // An empty step ends the work and resets the wait and the time of the next attempt, so a later
  // failure starts at a minute again.
  server::jfSay(*l.t.app, "");
  EXPECT_EQ(server::jfProgressOf(*l.t.app).backoff, base::Duration(0));
  EXPECT_EQ(server::jfProgressOf(*l.t.app).next, base::SysTime{});
  ASSERT_TRUE(server::jfTryImportLock(*l.t.app));
  // The second attempt fails at once instead of waiting, even for the holder itself, so each
  // successful try needs exactly one unlock.
  EXPECT_FALSE(server::jfTryImportLock(*l.t.app));
  server::jfImportUnlock(*l.t.app);
  EXPECT_TRUE(server::jfTryImportLock(*l.t.app));
}

}  // namespace
