// matchAll and buildPreview of a read of 100,000 items (75,000 films, 5,000 series, 20,000
// episodes, all under another root so that the rule is guessed) against a seeded library of
// 100,000 files and 5,000 series, beside loadLib's four database reads alone (the floor);
// prints the best of three wall times and both ratios.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "base/jsonvalue.h"
#include "server/core/app.h"
#include "server/import/detail/import.h"
#include "support/benchkit.h"

using namespace brindel;

namespace {

// Together these give 75,000 + 5,000 × 4 + 5,000 = 100,000 files. kPerSeries must stay at 9 or
// below, since the seeded ids and the S01E0n file names leave one digit for the episode; kFilms
// must stay below 200,000, where the ids of the series begin.
constexpr int kFilms = 75'000, kSeries = 5'000, kPerSeries = 4, kLoose = 5'000;

// Prints the error with the first 60 characters of the statement, enough to tell which of the long
// seeding statements failed, and leaves stopping to the caller.
bool run(db::Dbtx& d, const std::string& sql) {
  auto r = d.exec(sql);
  if (!r) std::fprintf(stderr, "%s: %s\n", sql.substr(0, 60).c_str(), r.error().message().c_str());
  return bool(r);
}

// Films 1…kFilms (title, cut, version, episode 1000000+n, slot, file); series 200000+s with
// episodes; files past those placed on nothing.
bool seed(server::App& app) {
  // One transaction spans the whole library; a failed statement returns before the commit, and
  // main then ends without measuring.
  auto tx = app.db->begin();
  if (!tx) return false;
  const std::string n = std::to_string(kFilms), s = std::to_string(kSeries), e = std::to_string(kPerSeries),
                    files = std::to_string(kFilms + kSeries * kPerSeries + kLoose);
  // The order matters: the film statements copy from cuts, versions and slots without a filter, so
  // they must run before the series rows exist. Ids are computed from one another instead of
  // looked up. Episode 1 of series 1 is work 2000000 + 1 × 10 + 1 = 2000011 in slot 1000011, and
  // its file is 75000 + (1 - 1) × 4 + 1 = 75001; the last episode, 2050004, gets file 95000. The
  // loose files are those with no placement, here 95001 to 100000, so their statement comes last.
  const std::string sqls[] = {
      "INSERT INTO sources(id, path, mode, created_at) VALUES (1, '/srv/lib', 'watch', 0)",
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + files +
          ") INSERT INTO source_files(fp, size, first_seen) SELECT 'f' || i, i, 0 FROM k",
      "INSERT INTO media(id, fp, ident_state, created_at, updated_at) SELECT CAST(substr(fp, 2) AS INTEGER), fp, "
      "'matched', 0, 0 FROM source_files",
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + n +
          ") INSERT INTO works(id, kind, tmdb_id, created_at, updated_at) SELECT i, 'movie', i, 0, 0 FROM k",
      "INSERT INTO cuts(id, title_id, origin, main, created_at) SELECT id, id, 'tmdb', 1, 0 FROM works WHERE kind = 'movie'",
      "INSERT INTO versions(id, cut_id, main, created_at) SELECT id, id, 1, 0 FROM cuts",
      "INSERT INTO works(id, kind, parent_id, cut_id, episode, created_at, updated_at) SELECT 1000000 + id, 'episode', "
      "id, id, 1, 0, 0 FROM cuts",
      "INSERT INTO slots(id, version_id, episode_id) SELECT id, id, 1000000 + id FROM versions",
      "INSERT INTO placements(media_id, slot_id, copy, part) SELECT id, id, id, 1 FROM slots",
      "UPDATE slots SET copy = id",
      "INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) SELECT 1, '/srv/lib/films/Film ' || id || "
      "'/film ' || id || '.mkv', 'f' || id, id, 0, 0 FROM works WHERE kind = 'movie'",
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + s +
          ") INSERT INTO works(id, kind, tmdb_id, created_at, updated_at) SELECT 200000 + i, 'series', 500000 + i, 0, 0 "
          "FROM k",
      "INSERT INTO cuts(id, title_id, origin, main, created_at) SELECT id, id, 'tmdb', 1, 0 FROM works WHERE kind = "
      "'series'",
      "INSERT INTO versions(id, cut_id, main, created_at) SELECT id, id, 1, 0 FROM cuts WHERE id > 200000",
      "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < " + e +
          ") INSERT INTO works(id, kind, cut_id, season, episode, created_at, updated_at) SELECT 2000000 + (w.id - "
          "200000) * 10 + k.i, 'episode', w.id, 1, k.i, 0, 0 FROM works w, k WHERE w.kind = 'series'",
      "INSERT INTO slots(id, version_id, episode_id, copy) SELECT id - 1000000, cut_id, id, NULL FROM works WHERE id > "
      "2000000",
      "UPDATE slots SET copy = " + n + " + ((episode_id - 2000000) / 10 - 1) * " + e +
          " + (episode_id % 10) WHERE id > 1000000",
      "INSERT INTO placements(media_id, slot_id, copy, part) SELECT copy, id, copy, 1 FROM slots WHERE id > 1000000",
      "INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) SELECT 1, '/srv/lib/tv/Show ' || "
      "((s.episode_id - 2000000) / 10) || '/S01E0' || (s.episode_id % 10) || '.mkv', 'f' || s.copy, s.copy, 0, 0 "
      "FROM slots s WHERE s.id > 1000000",
      "INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) SELECT 1, '/srv/lib/loose/' || fp || "
      "'.mkv', fp, 1, 0, 0 FROM media WHERE id NOT IN (SELECT media_id FROM placements)",
  };
  for (const std::string& q : sqls)
    if (!run(*tx, q)) return false;
  return bool(tx->commit());
}

// Builds the other side of the match in memory, with numbers and path tails that agree with seed;
// a change to names or ids in one has to be made in the other.
server::JfRaw readModel() {
  server::JfRaw raw;
  raw.info = {"bench", "Bench", "10.9.0"};
  raw.users = {{.id = "u1", .name = "One"}, {.id = "u2", .name = "Two"}, {.id = "u3", .name = "Three"}};
  for (int i = 1; i <= kFilms; ++i) {
    server::JfItem it{.id = "m" + std::to_string(i), .type = "Movie", .name = "Film " + std::to_string(i)};
    // Only the root differs from the seeded path: /media here, /srv/lib there.
    it.paths = {"/media/films/Film " + std::to_string(i) + "/film " + std::to_string(i) + ".mkv"};
    // Equals the size that seed stores for the same film's path, which is the film's id.
    it.sizes = {i};
    it.tmdb = std::to_string(i);
    raw.items[it.id] = it;
    // Every seventh film is played by one user: film 7 by u2 and not a favourite, film 14 by u3
    // and a favourite.
    if (i % 7 == 0) raw.data["u" + std::to_string(1 + i % 3)][it.id] = {.played = true, .fav = i % 2 == 0};
  }
  for (int s = 1; s <= kSeries; ++s) {
    server::JfItem series{.id = "s" + std::to_string(s), .type = "Series", .name = "Show " + std::to_string(s)};
    series.paths = {"/media/tv/Show " + std::to_string(s)};
    // The same offset as in seed, which keeps series numbers clear of the films' 1 to 75,000.
    series.tmdb = std::to_string(500000 + s);
    raw.items[series.id] = series;
    for (int e = 1; e <= kPerSeries; ++e) {
      // The id extends the series' own, as in s1e1, so it cannot collide with a series or film key
      // in the shared map. An episode carries no TMDB id, only its series' id with season and
      // number.
      server::JfItem ep{.id = series.id + "e" + std::to_string(e), .type = "Episode", .seriesName = series.name,
                        .seriesID = series.id, .season = 1, .episode = e};
      ep.paths = {"/media/tv/Show " + std::to_string(s) + "/S01E0" + std::to_string(e) + ".mkv"};
      ep.sizes = {0};
      raw.items[ep.id] = ep;
      // Only first episodes get a position, all for u1, which adds 5,000 viewing entries.
      if (e == 1) raw.data["u1"][ep.id] = {.pos = 60};
    }
  }
  return raw;
}

}  // namespace

int main() {
  benchkit::TempApp t("jfmatch");
  if (!seed(t.app)) return 1;
  const server::JfRaw raw = readModel();
  size_t files = 0, matched = 0;
  // Keeping the path count gives the printout its number of files, so a library seeded short would
  // show there.
  const double reads = benchkit::bestWall(3, [&] { files = server::loadLib(t.app).path.size(); });
  // With std::nullopt no path rules are handed over, so guessing the change of root is part of the
  // time. The count of matched items is timed too, one pass over the matches.
  const double matching = benchkit::bestWall(3, [&] {
    auto m = server::matchAll(t.app, raw, std::nullopt);
    matched = size_t(std::count_if(m.matches.begin(), m.matches.end(), [](auto& p) { return p.second.work > 0; }));
  });
  int64_t items = 0;
  const double preview = benchkit::bestWall(3, [&] { items = server::buildPreview(t.app, raw, std::nullopt).items; });
  std::printf("library: %zu files, %d series; read: %zu items, %zu matched to a title, %lld in the preview\n", files,
              kSeries, raw.items.size(), matched, static_cast<long long>(items));
  std::printf("loadLib (the four reads) %.0f ms, matchAll %.0f ms, buildPreview %.0f ms\n", reads, matching, preview);
  // The limits are only printed: a ratio above them still ends with exit code 0, so the reader has
  // to compare.
  std::printf("matching / reads %.2f (at most 1.5), preview / reads %.2f (at most 2.5)\n", matching / reads,
              preview / reads);
  return 0;
}
