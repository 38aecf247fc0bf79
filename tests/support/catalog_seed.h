// Titles for the tests and benchmarks of the catalog and of what viewers may see, written
// into a database made by the program's migrations: title → cut → version → episode → slot →
// placement → media, with ages, audiences, pictures and worlds. A slot is written with its
// playing copy (a prepared, identified file), so the database's own triggers mark the
// works playable.
//
// Header-only: include it from suites and benchmarks that link the server library.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/accounts/groups.h"

namespace cattest {

using brindel::db::DB;
using brindel::db::Dbtx;

// A film as seedFilm writes it.
struct Film {
  int64_t title = 0, cut = 0, version = 0, episode = 0, slot = 0, media = 0, poster = 0;
};
// A series as seedSeries writes it: its seasons and episodes in order, each episode with
// its slot and file.
struct Series {
  int64_t title = 0, cut = 0, version = 0, poster = 0;
  std::vector<int64_t> seasons;
  std::vector<int64_t> episodes, slots, media;
};

// Writes titles through any handle or transaction. Every statement must succeed; a failure
// throws std::runtime_error with the statement.
class Seed {
 public:
  explicit Seed(Dbtx& db) : db_(db) {}

  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = db_.exec(sql, args...);
    if (!r) throw std::runtime_error(std::string(sql) + ": " + r.error().message());
    return r->lastInsertId;
  }

  // A works row of a title ("movie", "series", "bonus") with its own age and audience.
  int64_t title(const std::string& kind, std::optional<int> age = std::nullopt,
                std::optional<std::string> audience = std::nullopt, const std::string& name = "",
                std::optional<int64_t> parent = std::nullopt) {
    return exec(
        "INSERT INTO works(kind, parent_id, original_title, original_lang, age, audience, created_at, updated_at) "
        "VALUES (?, ?, ?, 'en', ?, ?, 0, 0)",
        kind, parent, name.empty() ? kind + " " + std::to_string(++n_) : name, age, audience);
  }
  // A cut of the title (the main one by default) with its main version.
  int64_t cut(int64_t title, std::optional<int> minAge = std::nullopt, bool main = true) {
    int64_t c = exec(
        "INSERT INTO cuts(title_id, origin, main, min_age, position, created_at) "
        "VALUES (?, ?, ?, ?, (SELECT COUNT(*) FROM cuts WHERE title_id = ?), 0)",
        title, main ? "tmdb" : "own", main ? 1 : 0, minAge, title);
    version(c, true);
    return c;
  }
  int64_t version(int64_t cut, bool main = false) {
    return exec("INSERT INTO versions(cut_id, main, position, created_at) VALUES (?, ?, "
                "(SELECT COUNT(*) FROM versions WHERE cut_id = ?), 0)",
                cut, main ? 1 : 0, cut);
  }
  int64_t mainVersion(int64_t cut) {
    int64_t v = 0;
    if (!db_.queryRow("SELECT id FROM versions WHERE cut_id = ? AND main = 1", cut).scan(v))
      throw std::runtime_error("no main version");
    return v;
  }
  int64_t season(int64_t series, int64_t cut, int n, std::optional<int> age = std::nullopt) {
    return exec("INSERT INTO works(kind, parent_id, cut_id, season, age, created_at, updated_at) "
                "VALUES ('season', ?, ?, ?, ?, 0, 0)",
                series, cut, n, age);
  }
  // An episode row under a season, a series, a film or a bonus.
  int64_t episode(int64_t parent, int64_t cut, int n, std::optional<int> age = std::nullopt,
                  std::optional<int> season = std::nullopt) {
    return exec("INSERT INTO works(kind, parent_id, cut_id, season, episode, age, runtime, created_at, updated_at) "
                "VALUES ('episode', ?, ?, ?, ?, ?, 45, 0, 0)",
                parent, cut, season, n, age);
  }
  // A prepared, identified file.
  int64_t media() {
    std::string fp = "seed" + std::to_string(++files_);
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
    return exec("INSERT INTO media(fp, rel_path, duration, passes_done, passes_total, ident_state, created_at, "
                "updated_at) VALUES (?, ?, 600, 1, 1, 'matched', 0, 0)",
                fp, fp + ".mkv");
  }
  // The episode's slot in the version, played by the file (placed as its only part).
  int64_t slot(int64_t version, int64_t episode, int64_t media) {
    int64_t s = exec("INSERT INTO slots(version_id, episode_id) VALUES (?, ?)", version, episode);
    place(media, s);
    exec("UPDATE slots SET copy = ? WHERE id = ?", media, s);
    return s;
  }
  void place(int64_t media, int64_t slot) {
    exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1)", media, slot, media);
  }
  int64_t art(const std::string& owner, int64_t ownerID, const std::string& kind = "poster") {
    return exec("INSERT INTO artwork(owner, owner_id, kind, src, state, created_at) VALUES (?, ?, ?, 'seed', 'ready', 0)",
                owner, ownerID, kind);
  }

  // A person and their credit on a title (role "cast").
  int64_t person(const std::string& name) { return exec("INSERT INTO people(name) VALUES (?)", name); }
  void credit(int64_t person, int64_t work) {
    exec("INSERT INTO credits(person_id, work_id, role) VALUES (?, ?, 'cast')", person, work);
  }
  // A source folder, and a file's place in it.
  int64_t source(const std::string& path) {
    return exec("INSERT INTO sources(path, mode, created_at) VALUES (?, 'watch', 0)", path);
  }
  void fileAt(int64_t media, std::optional<int64_t> source, const std::string& relPath) {
    exec("UPDATE media SET source_id = ?, rel_path = ? WHERE id = ?", source, relPath, media);
  }

  // What a viewer did: a watched mark, a favourite, a position, seconds watched of a file.
  void watched(int64_t user, int64_t work, int64_t at) {
    exec("INSERT OR REPLACE INTO watched(user_id, work_id, at) VALUES (?, ?, ?)", user, work, at);
  }
  void favorite(int64_t user, int64_t work, int64_t at) {
    exec("INSERT OR REPLACE INTO favorites(user_id, work_id, at) VALUES (?, ?, ?)", user, work, at);
  }
  void progress(int64_t user, int64_t episode, int64_t media, double position, double duration, int64_t at) {
    exec("INSERT OR REPLACE INTO progress(user_id, episode_id, media_id, position, duration, updated_at) "
         "VALUES (?, ?, ?, ?, ?, ?)",
         user, episode, media, position, duration, at);
  }
  void watchedFor(int64_t user, int64_t media, double seconds) {
    exec("INSERT OR REPLACE INTO watch_media(user_id, media_id, seconds) VALUES (?, ?, ?)", user, media, seconds);
  }
  // When an episode (a film's own episode row included) arrived, and when a file was made.
  void arrived(int64_t episode, int64_t at) { exec("UPDATE works SET arrived_at = ? WHERE id = ?", at, episode); }
  void made(int64_t media, int64_t at) { exec("UPDATE media SET created_at = ? WHERE id = ?", at, media); }
  // A measured title: its sheet (the programme byte, then fact bytes) and story embedding
  // (signed bytes).
  void measure(int64_t title, const std::string& sheet, const std::vector<int8_t>& embedding) {
    std::string emb(embedding.begin(), embedding.end());
    exec("UPDATE works SET mediadb_sheet = CAST(? AS BLOB), mediadb_embedding = CAST(? AS BLOB) WHERE id = ?", sheet,
         emb, title);
  }

  // Makes an existing file the one file of a new film: its title, cut, episode and the slot
  // the file is placed in (the film's copy when `playing`).
  Film filmOf(int64_t media, const std::string& name = "", bool playing = true) {
    Film f;
    f.title = title("movie", std::nullopt, std::nullopt, name);
    f.cut = cut(f.title);
    f.version = mainVersion(f.cut);
    f.episode = episode(f.title, f.cut, 1);
    f.media = media;
    f.slot = exec("INSERT INTO slots(version_id, episode_id) VALUES (?, ?)", f.version, f.episode);
    place(media, f.slot);
    if (playing) exec("UPDATE slots SET copy = ? WHERE id = ?", media, f.slot);
    return f;
  }
  // A film with one cut, its episode, a slot played by a file and a poster.
  Film film(std::optional<int> age = std::nullopt, std::optional<std::string> audience = std::nullopt,
            const std::string& name = "", std::optional<int> minAge = std::nullopt) {
    Film f;
    f.title = title("movie", age, audience, name);
    f.cut = cut(f.title, minAge);
    f.version = mainVersion(f.cut);
    f.episode = episode(f.title, f.cut, 1);
    f.media = media();
    f.slot = slot(f.version, f.episode, f.media);
    f.poster = art("work", f.title);
    return f;
  }
  // A series of seasons × episodes, each episode played by a file of its own; the ages map
  // (index in `episodes` → age) gives some episodes an age of their own.
  Series series(int seasons, int episodes, std::optional<int> age = std::nullopt,
                std::optional<std::string> audience = std::nullopt, const std::map<size_t, int>& episodeAges = {},
                const std::string& name = "") {
    Series s;
    s.title = title("series", age, audience, name);
    s.cut = cut(s.title);
    s.version = mainVersion(s.cut);
    for (int i = 1; i <= seasons; ++i) {
      int64_t season = this->season(s.title, s.cut, i);
      s.seasons.push_back(season);
      for (int e = 1; e <= episodes; ++e) {
        auto it = episodeAges.find(s.episodes.size());
        int64_t ep = episode(season, s.cut, e, it == episodeAges.end() ? std::nullopt : std::optional<int>(it->second),
                             i);
        s.episodes.push_back(ep);
        s.media.push_back(media());
        s.slots.push_back(slot(s.version, ep, s.media.back()));
      }
    }
    s.poster = art("work", s.title);
    return s;
  }

 private:
  Dbtx& db_;
  int n_ = 0;
  int files_ = 0;
};

// A collection source with worlds held in memory: each world holds the titles given.
class FakeGroups : public brindel::server::GroupSource {
 public:
  void add(brindel::server::Group g, std::vector<int64_t> titles) {
    std::lock_guard lk(mu_);
    g.world = true;
    held_[g.id] = std::move(titles);
    groups_.push_back(std::move(g));
  }
  // A collection whose rules do not compile.
  void addBroken(brindel::server::Group g) {
    std::lock_guard lk(mu_);
    g.world = true;
    broken_.push_back(g.id);
    groups_.push_back(std::move(g));
  }
  std::vector<brindel::server::Group> loadGroups(brindel::server::App&, std::string_view suffix,
                                                 const std::vector<brindel::db::Value>&) override {
    std::lock_guard lk(mu_);
    std::vector<brindel::server::Group> out;
    for (const auto& g : groups_)
      if (g.world || suffix.find("world = 1") == std::string_view::npos) out.push_back(g);
    ++loads;
    return out;
  }
  brindel::base::Result<brindel::db::Clause> held(brindel::server::App&, const brindel::server::Group& g) override {
    std::lock_guard lk(mu_);
    for (int64_t b : broken_)
      if (b == g.id) return brindel::base::fail(brindel::base::Error("the rules do not compile"));
    return brindel::db::Clause{"w.id IN (SELECT value FROM json_each(?))", {brindel::db::jsonString(held_[g.id])}};
  }
  int loads = 0;  // calls of loadGroups

 private:
  std::mutex mu_;
  std::vector<brindel::server::Group> groups_;
  std::map<int64_t, std::vector<int64_t>> held_;
  std::vector<int64_t> broken_;
};

// The generated library of the catalog benchmarks: 16,000 films and 4,000 series of 3
// seasons × 10 episodes (in two languages, mixed ages and audiences), each episode with a
// slot played by a file, a poster per title; two worlds of 2,000 titles each, the second
// kept apart.
struct CatalogLibrary {
  int64_t firstFilm = 0, lastFilm = 0, firstSeries = 0, lastSeries = 0;
  std::vector<int64_t> worldA, worldB;  // the titles of the two worlds (B apart)
};

// Writes the library in one transaction; `films` and `series` may be made smaller for tests.
inline CatalogLibrary makeCatalogLibrary(DB& db, int films = 16000, int series = 4000) {
  CatalogLibrary g;
  auto tx = db.begin();
  if (!tx) throw std::runtime_error(tx.error().message());
  Seed s(*tx);
  auto count = [](int n) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) + ") ";
  };
  // Ages by title number: unrated, 0, 7, 12, 16, 18; audiences: kids, all, adults, unset.
  const char* age = "CASE i % 6 WHEN 0 THEN NULL WHEN 1 THEN 0 WHEN 2 THEN 7 WHEN 3 THEN 12 WHEN 4 THEN 16 ELSE 18 END";
  const char* aud = "CASE i % 4 WHEN 0 THEN 'kids' WHEN 1 THEN 'all' WHEN 2 THEN 'adults' ELSE NULL END";
  const char* lang = "CASE i % 2 WHEN 0 THEN 'en' ELSE 'fr' END";
  s.exec(count(films) + "INSERT INTO works(kind, original_title, original_lang, year, age, audience, rating, "
                        "created_at, updated_at) SELECT 'movie', 'Film ' || i, " + lang + ", 1950 + i % 70, " + age +
         ", " + aud + ", (i % 100) / 10.0, i, i FROM n");
  s.exec(count(series) + "INSERT INTO works(kind, original_title, original_lang, year, age, audience, rating, "
                         "created_at, updated_at) SELECT 'series', 'Series ' || i, " + lang + ", 1980 + i % 40, " +
         age + ", " + aud + ", (i % 100) / 10.0, i, i FROM n");
  s.exec("INSERT INTO cuts(title_id, origin, main, created_at) SELECT id, 'tmdb', 1, 0 FROM works");
  s.exec("INSERT INTO versions(cut_id, main, created_at) SELECT id, 1, 0 FROM cuts");
  s.exec("INSERT INTO works(kind, parent_id, cut_id, episode, runtime, created_at, updated_at) "
         "SELECT 'episode', t.id, c.id, 1, 90, 0, 0 FROM works t JOIN cuts c ON c.title_id = t.id "
         "WHERE t.kind = 'movie'");
  s.exec(count(3) + "INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) "
                    "SELECT 'season', t.id, c.id, n.i, 0, 0 FROM works t JOIN cuts c ON c.title_id = t.id JOIN n "
                    "WHERE t.kind = 'series'");
  // Every seventh episode of a series is rated 16 of its own.
  s.exec(count(10) + "INSERT INTO works(kind, parent_id, cut_id, season, episode, age, runtime, created_at, "
                     "updated_at) SELECT 'episode', w.id, w.cut_id, w.season, n.i, "
                     "CASE WHEN (w.id + n.i) % 7 = 0 THEN 16 END, 45, 0, 0 FROM works w JOIN n "
                     "WHERE w.kind = 'season'");
  s.exec("INSERT INTO source_files(fp, size, first_seen) SELECT printf('%040d', id), 1, 0 FROM works "
         "WHERE kind = 'episode'");
  s.exec("INSERT INTO media(fp, duration, passes_done, passes_total, ident_state, created_at, updated_at) "
         "SELECT printf('%040d', id), 600, 1, 1, 'matched', 0, 0 FROM works WHERE kind = 'episode'");
  s.exec("INSERT INTO slots(version_id, episode_id) SELECT v.id, e.id FROM works e JOIN versions v "
         "ON v.cut_id = e.cut_id WHERE e.kind = 'episode'");
  s.exec("INSERT INTO placements(media_id, slot_id, copy, part) SELECT m.id, sl.id, m.id, 1 FROM slots sl "
         "JOIN media m ON m.fp = printf('%040d', sl.episode_id)");
  s.exec("UPDATE slots SET copy = (SELECT p.media_id FROM placements p WHERE p.slot_id = slots.id)");
  s.exec("INSERT INTO artwork(owner, owner_id, kind, src, state, created_at) SELECT 'work', id, 'poster', 'gen', "
         "'ready', 0 FROM works WHERE kind IN ('movie', 'series')");
  auto ids = [&](const char* sql) { return brindel::db::queryCol<int64_t>(*tx, sql); };
  auto films_ = ids("SELECT id FROM works WHERE kind = 'movie' ORDER BY id");
  auto series_ = ids("SELECT id FROM works WHERE kind = 'series' ORDER BY id");
  if (!films_.empty()) g.firstFilm = films_.front(), g.lastFilm = films_.back();
  if (!series_.empty()) g.firstSeries = series_.front(), g.lastSeries = series_.back();
  // World A: every eighth film and every eighth series; world B (apart): the next ones.
  for (size_t i = 0; i < films_.size(); i += 8) {
    g.worldA.push_back(films_[i]);
    if (i + 1 < films_.size()) g.worldB.push_back(films_[i + 1]);
  }
  for (size_t i = 0; i < series_.size(); i += 8) {
    g.worldA.push_back(series_[i]);
    if (i + 1 < series_.size()) g.worldB.push_back(series_[i + 1]);
  }
  if (auto c = tx->commit(); !c) throw std::runtime_error(c.error().message());
  return g;
}

}  // namespace cattest
