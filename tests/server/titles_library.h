// A generated library for the title model's plan checks and benchmarks: films and series
// with their cuts, versions, episode rows, one file per episode placed and playing in its
// slot, TMDB layouts of the series, three pictures and two localized rows per title, and a
// long series (10 seasons of 24 episodes) whose episodes one file spans.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/read.h"
#include "server/library/titles.h"

namespace libtest {

struct GeneratedLibrary {
  std::vector<int64_t> titles;  // every title, films first
  int64_t longSeries = 0;       // 10 seasons of 24 episodes
  int64_t longCut = 0;
  int64_t spanning = 0;  // the file placed on every episode of the long series
};

// Builds the library in one transaction on the database: `titles` titles, a tenth of them
// series of two seasons of six episodes, plus the long series. Fails the test on error.
inline GeneratedLibrary makeLibrary(brindel::db::DB& db, int titles) {
  using namespace brindel;
  GeneratedLibrary g;
  int series = titles / 10;
  int films = titles - series - 1;
  auto tx = db.begin();
  if (!tx) throw std::runtime_error(tx.error().message());
  auto run = [&](const std::string& sql) {
    auto r = tx->exec(sql);
    if (!r) throw std::runtime_error(sql + ": " + r.error().message());
  };
  auto count = [](int n) {
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(n) + ") ";
  };
  // Titles, their main TMDB cuts and main versions.
  run(count(films) + "INSERT INTO works(kind, original_title, original_lang, year, runtime, created_at, updated_at) "
                     "SELECT 'movie', 'Film ' || i, 'en', 1950 + i % 70, 80 + i % 70, i, i FROM n");
  run(count(series) + "INSERT INTO works(kind, original_title, original_lang, year, runtime, created_at, updated_at) "
                      "SELECT 'series', 'Series ' || i, 'en', 1980 + i % 40, 45, i, i FROM n");
  run("INSERT INTO works(kind, original_title, created_at, updated_at) VALUES ('series', 'The Long One', 0, 0)");
  run("INSERT INTO cuts(title_id, origin, main, created_at) SELECT id, 'tmdb', 1, 0 FROM works");
  run("INSERT INTO versions(cut_id, main, created_at) SELECT id, 1, 0 FROM cuts");
  // A film's episode row; a series' seasons and episodes.
  run("INSERT INTO works(kind, parent_id, cut_id, episode, runtime, year, created_at, updated_at) "
      "SELECT 'episode', t.id, c.id, 1, t.runtime, t.year, 0, 0 FROM works t JOIN cuts c ON c.title_id = t.id "
      "WHERE t.kind = 'movie'");
  run(count(10) + "INSERT INTO works(kind, parent_id, cut_id, season, created_at, updated_at) "
                  "SELECT 'season', t.id, c.id, n.i, 0, 0 FROM works t JOIN cuts c ON c.title_id = t.id JOIN n "
                  "WHERE t.kind = 'series' AND (n.i <= 2 OR t.original_title = 'The Long One')");
  run(count(24) + "INSERT INTO works(kind, parent_id, cut_id, season, episode, runtime, created_at, updated_at) "
                  "SELECT 'episode', s.id, s.cut_id, s.season, n.i, 45, 0, 0 FROM works s JOIN works t "
                  "ON t.id = s.parent_id JOIN n WHERE s.kind = 'season' AND (n.i <= 6 OR t.original_title = 'The Long One')");
  // One identified, encoded file per episode, placed and playing in the main version's slot.
  run("INSERT INTO source_files(fp, size, first_seen) SELECT printf('%040d', id), 1, 0 FROM works WHERE kind = 'episode'");
  run("INSERT INTO media(fp, duration, passes_done, passes_total, ident_state, created_at, updated_at) "
      "SELECT printf('%040d', id), 2700, 1, 1, 'matched', id, id FROM works WHERE kind = 'episode'");
  run("INSERT INTO slots(version_id, episode_id, copy) SELECT v.id, w.id, m.id FROM works w "
      "JOIN versions v ON v.cut_id = w.cut_id AND v.main = 1 JOIN media m ON m.fp = printf('%040d', w.id) "
      "WHERE w.kind = 'episode'");
  run("INSERT INTO placements(media_id, slot_id, copy) SELECT copy, id, copy FROM slots");
  // TMDB layouts: the series numbered as one part.
  run("INSERT INTO layouts(cut_id, ext_id, name, type, parts) SELECT c.id, 'g' || c.id, 'Absolute', 2, '{\"1\":\"All\"}' "
      "FROM cuts c JOIN works t ON t.id = c.title_id WHERE t.kind = 'series'");
  run("INSERT INTO layout_entries(layout_id, part, pos, episode_id) SELECT l.id, 1, (w.season - 1) * 100 + w.episode, w.id "
      "FROM layouts l JOIN works w ON w.cut_id = l.cut_id WHERE w.kind = 'episode'");
  // Pictures and texts of the titles.
  run("INSERT INTO artwork(owner, owner_id, kind, lang, src, state, width, height, color, position, created_at, "
      "src_w, src_h, hash, made_at) "
      "SELECT 'work', w.id, k.kind, k.lang, 'https://image/' || w.id || k.kind, 'ready', 780, 439, '#203040', k.pos, 1, "
      "3840, 2160, 'AAAAAAAAAAA=', 2 FROM works w JOIN (SELECT 'poster' AS kind, 'en' AS lang, 0 AS pos "
      "UNION ALL SELECT 'backdrop', NULL, 1 UNION ALL SELECT 'logo', 'en', 2) k "
      "WHERE w.kind IN ('movie', 'series')");
  run("INSERT INTO localized(work_id, lang, title, overview, tagline) "
      "SELECT id, l.lang, original_title || ' ' || l.lang, 'An overview.', 'A tagline.' FROM works "
      "JOIN (SELECT 'en' AS lang UNION ALL SELECT 'fr') l WHERE kind IN ('movie', 'series')");

  g.titles = db::queryCol<int64_t>(*tx, "SELECT id FROM works WHERE kind IN ('movie', 'series') ORDER BY id");
  (void)tx->queryRow("SELECT w.id, c.id FROM works w JOIN cuts c ON c.title_id = w.id WHERE w.original_title = "
                     "'The Long One'")
      .scan(g.longSeries, g.longCut);
  // The long series' episodes also spanned by one file, each its own copy with its share.
  run("INSERT INTO source_files(fp, size, first_seen) VALUES ('spanning', 1, 0)");
  auto r = tx->exec("INSERT INTO media(fp, duration, passes_done, ident_state, created_at, updated_at) "
                    "VALUES ('spanning', 648000, 1, 'matched', 0, 0)");
  if (!r) throw std::runtime_error(r.error().message());
  g.spanning = r->lastInsertId;
  int64_t version = server::mainVersion(*tx, g.longCut);
  auto eps = db::queryCol<int64_t>(*tx, "SELECT id FROM works WHERE cut_id = ? AND kind = 'episode' ORDER BY season, episode",
                                   g.longCut);
  auto spans = server::spanShares(std::vector<double>(eps.size(), 45), 648000);
  std::vector<server::Placement> ps;
  for (size_t i = 0; i < eps.size(); ++i) {
    auto slot = server::ensureSlot(*tx, version, eps[i]);
    if (!slot) throw std::runtime_error(slot.error().message());
    ps.push_back({.slot = *slot, .from = spans[i].first, .to = spans[i].second});
  }
  if (auto p = server::placeFile(*tx, g.spanning, ps); !p) throw std::runtime_error(p.error().message());
  if (auto c = tx->commit(); !c) throw std::runtime_error(c.error().message());
  return g;
}

}  // namespace libtest
