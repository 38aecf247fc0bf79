// The Maintenance page over a generated library of about 20,000 titles grown to 40,000 media and
// 120,000 stems, with about 2,000 rows in each populated kind: maintenanceIssues cold against
// the sum of its own statements run alone by the sqlite3 program on a copy of the database
// (aim <= 1.3; rounds alternating the two, medians), and the warm answer with 500 rows through
// the real HTTP stack (p50, aim <= 5 ms).
// First it prints the query plan of each kind's statement and stops, failing, when one scans
// stems or media whole where an index serves. A small driver printing its figures.
#include <algorithm>
#include <chrono>
#include <functional>
#include <cstdio>
#include <string>
#include <vector>

#include "db/db.h"
#include "db/read.h"
#include "http/testkit.h"
#include "run_tool.h"
#include "server/accounts/users.h"
#include "server/admin/detail/maintenance.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/web/http.h"
#include "support/benchkit.h"
#include "support/catalog_seed.h"

using namespace brindel;

namespace {

// One kind's own statement as the finder runs it (arguments written in), and the tables it
// reads whole by nature (every media or stem is a candidate); any other whole scan of media or
// stems fails the run.
struct Statement {
  const char* kind;
  std::string sql;
  std::vector<std::string> whole;
};

const std::string kBonus =
    "EXISTS (SELECT 1 FROM placements p JOIN slots sl ON sl.id = p.slot_id JOIN works e ON e.id = sl.episode_id "
    "JOIN works b ON b.id = e.parent_id WHERE p.media_id = m.id AND b.kind = 'bonus')";

std::vector<Statement> statements() {
  return {
      {"text subtitles",
       "SELECT DISTINCT s.media_id FROM stems s WHERE s.kind = 'sub' AND s.codec = 'vtt' AND COALESCE(json_extract("
       "s.info, '$.forced'), 0) = 0 AND COALESCE(json_extract(s.info, '$.for_audio'), 0) = 0 AND "
       "COALESCE(json_extract(s.info, '$.machine'), 0) = 0",
       {"stems"}},
      {"sources gone",
       "SELECT m.id, m.rel_path, m.delivery, m.passes_done, m.passes_total, m.inbox_done FROM media m WHERE NOT "
       "EXISTS (SELECT 1 FROM source_paths sp WHERE sp.fp = m.fp) ORDER BY m.id",
       {"media"}},
      {"left_on_disk",
       "SELECT sp.path, sp.size FROM source_paths sp WHERE NOT EXISTS (SELECT 1 FROM media m WHERE m.fp = sp.fp) "
       "ORDER BY sp.path",
       {}},
      {"obsolete",
       "SELECT m.id, m.rel_path, NOT EXISTS (SELECT 1 FROM source_paths sp WHERE sp.fp = m.fp), (SELECT "
       "MIN(s.profile) FROM stems s WHERE s.media_id = m.id AND s.obsolete = 1) FROM media m WHERE m.id IN (SELECT "
       "media_id FROM stems WHERE obsolete = 1) ORDER BY m.id",
       {}},
      {"qa",
       "SELECT s.media_id, m.rel_path, s.height, s.codec, s.vmaf FROM stems s JOIN media m ON m.id = s.media_id "
       "WHERE s.vmaf IS NOT NULL AND s.vmaf < 85.0 ORDER BY s.media_id, s.height DESC, s.id",
       {}},
      {"unmeasured",
       "SELECT s.media_id, m.rel_path, s.height, s.codec FROM stems s JOIN media m ON m.id = s.media_id WHERE "
       "s.kind = 'video' AND s.vmaf IS NULL AND s.origin <> 'offline' AND s.dynamic IN ('', 'sdr') AND "
       "COALESCE(m.norm_error, '') = '' AND m.passes_total > 0 AND m.passes_done >= m.passes_total AND NOT EXISTS "
       "(SELECT 1 FROM jobs j WHERE j.kind = 'qa' AND j.ref = m.id AND j.state IN ('queued', 'running')) ORDER BY "
       "s.media_id, s.id",
       {}},
      {"missing_subs",
       "SELECT m.id, m.rel_path FROM media m WHERE m.passes_done >= 1 AND NOT " + kBonus +
           " AND NOT EXISTS (SELECT 1 FROM stems s WHERE s.media_id = m.id AND (s.lang = 'en' OR substr(s.lang, 1, 3) "
           "= 'en-') AND (s.kind = 'audio' OR (s.kind = 'sub' AND COALESCE(json_extract(s.info, '$.forced'), 0) = 0 "
           "AND COALESCE(json_extract(s.info, '$.for_audio'), 0) = 0))) AND NOT EXISTS (SELECT 1 FROM external_subs x "
           "WHERE x.fp = m.fp AND (x.lang = 'en' OR substr(x.lang, 1, 3) = 'en-') AND x.forced = 0 AND x.audio IS "
           "NULL) ORDER BY m.id",
       {"media"}},
      {"extra_subs",
       "SELECT DISTINCT media_id FROM (SELECT s.media_id, COALESCE(json_extract(s.info, '$.forced'), 0) AS f, CASE "
       "WHEN instr(s.lang, '-') > 0 THEN substr(s.lang, 1, instr(s.lang, '-') - 1) ELSE s.lang END AS b, CASE WHEN "
       "s.origin = 'source' THEN 't' || COALESCE(json_extract(s.info, '$.track'), s.id) ELSE 'x' || "
       "COALESCE(s.ext_sub, s.id) END AS tr FROM stems s WHERE s.kind = 'sub' AND s.lang NOT IN ('', 'und') AND "
       "COALESCE(json_extract(s.info, '$.for_audio'), 0) = 0) GROUP BY media_id, f, b HAVING COUNT(DISTINCT tr) > 1 "
       "ORDER BY media_id",
       {"stems"}},
      {"unknown_lang",
       "SELECT s.media_id, s.kind, s.codec, s.channels, COALESCE(s.info, '{}'), COALESCE(s.ext_sub, 0) FROM stems s "
       "WHERE s.kind IN ('audio', 'sub') AND (s.lang = '' OR s.lang = 'und') AND (s.obsolete = 0 OR s.ext_sub IS "
       "NOT NULL) AND (1) ORDER BY s.media_id, s.kind, s.id",
       {"stems"}},
      {"unnamed_chapters",
       "SELECT id, rel_path, chapters, chapter_names FROM media WHERE passes_done >= 1 AND substr(chapters, 1, 2) = "
       "'[{' ORDER BY id",
       {"media"}},
      {"no_chapters",
       "SELECT m.id, m.rel_path, m.chapters, m.chapter_names FROM media m WHERE m.passes_done >= 1 AND m.duration >= "
       "900 AND NOT " + kBonus + " ORDER BY m.id",
       {"media"}},
      {"no_frames",
       "SELECT w.id, m.id, m.rel_path, (SELECT j.state || ':' || COALESCE(j.error, '') FROM jobs j WHERE j.kind = "
       "'autoframes' AND j.ref = w.id AND j.state IN ('queued', 'running', 'failed') ORDER BY j.id DESC LIMIT 1) FROM "
       "works w JOIN media m ON m.id = (SELECT s.copy FROM cuts c JOIN versions v ON v.cut_id = c.id JOIN slots s ON "
       "s.version_id = v.id JOIN works e ON e.id = s.episode_id AND e.kind = 'episode' WHERE c.title_id = w.id AND "
       "c.main = 1 AND s.copy IS NOT NULL ORDER BY v.main DESC, v.position, v.id, s.id LIMIT 1) WHERE w.kind = "
       "'movie' AND NOT EXISTS (SELECT 1 FROM artwork a WHERE a.owner = 'work' AND a.owner_id = w.id AND a.kind = "
       "'frame') AND EXISTS (SELECT 1 FROM stems t WHERE t.media_id = m.id AND t.kind = 'trick') ORDER BY w.id",
       {}},
      {"no_art",
       "SELECT w.id, EXISTS (SELECT 1 FROM artwork a WHERE a.owner = 'work' AND a.owner_id = w.id AND a.state IN "
       "('ready', 'stale') AND a.kind = 'poster'), EXISTS (SELECT 1 FROM artwork a WHERE a.owner = 'work' AND "
       "a.owner_id = w.id AND a.state IN ('ready', 'stale') AND a.kind IN ('backdrop', 'frame')), EXISTS (SELECT 1 "
       "FROM jobs j WHERE j.kind = 'autoframes' AND j.ref = w.id AND j.state IN ('queued', 'running')), CASE WHEN "
       "w.kind = 'movie' THEN (SELECT s.copy FROM cuts c JOIN versions v ON v.cut_id = c.id JOIN slots s ON "
       "s.version_id = v.id JOIN works e ON e.id = s.episode_id AND e.kind = 'episode' WHERE c.title_id = w.id AND "
       "c.main = 1 AND s.copy IS NOT NULL ORDER BY v.main DESC, v.position, v.id, s.id LIMIT 1) END FROM works w "
       "WHERE w.kind IN ('movie', 'series') AND w.playable = 1 ORDER BY w.id",
       {}},
      {"store_copies",
       "SELECT m.id, m.rel_path, st.path, sc.size FROM store_copies sc JOIN media m ON m.fp = sc.fp JOIN stores st ON "
       "st.id = sc.store_id WHERE NOT EXISTS (SELECT 1 FROM stems x WHERE x.media_id = m.id AND x.store_id IN (SELECT "
       "value FROM json_each('[]'))) ORDER BY m.id, st.position",
       {}},
      {"norm_failed and unidentified",
       "SELECT m.id, m.rel_path, COALESCE(m.norm_error, ''), m.ident_error, m.series_hint IS NOT NULL, EXISTS "
       "(SELECT 1 FROM placements p WHERE p.media_id = m.id), EXISTS (SELECT 1 FROM jobs j WHERE j.ref = m.id AND "
       "j.kind IN ('probe', 'identify') AND j.state IN ('queued', 'running')), EXISTS (SELECT 1 FROM jobs j WHERE "
       "j.ref = m.id AND j.kind = 'identify' AND j.state IN ('queued', 'running')) FROM media m WHERE "
       "COALESCE(m.norm_error, '') <> '' OR NOT EXISTS (SELECT 1 FROM placements p WHERE p.media_id = m.id) ORDER BY "
       "m.id",
       {"media"}},
      {"incomplete",
       "SELECT id, rel_path, track_errors FROM media WHERE track_errors IS NOT NULL AND track_errors <> '' ORDER BY "
       "id",
       {"media"}},
      {"damaged", "SELECT id FROM media WHERE source_damage IS NOT NULL", {}},
  };
}

// The plan's lines; whole scans of media or stems not allowed to the statement are named.
std::vector<std::string> plan(server::App& app, const Statement& s, bool& bad) {
  std::vector<std::string> out;
  for (db::Rows& r : db::rowsOf(*app.db, "EXPLAIN QUERY PLAN " + s.sql)) {
    std::string detail;
    if (!r.get(3, detail)) continue;
    for (const char* table : {"media", "stems"}) {
      const bool whole = detail.starts_with(std::string("SCAN ") + table) &&
                         detail.find("USING") == std::string::npos &&
                         (detail.size() == 5 + std::string(table).size() || detail[5 + std::string(table).size()] == ' ');
      if (whole && std::find(s.whole.begin(), s.whole.end(), table) == s.whole.end()) {
        bad = true;
        detail += "   <- a whole scan where an index serves";
      }
    }
    out.push_back(detail);
  }
  return out;
}

}  // namespace

int main() {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  namespace fs = std::filesystem;
  const fs::path dir = benchkit::freshDir("maintenance-bench");
  auto app = benchkit::benchApp(dir);
  // 18,600 films and 714 series of 30 episodes: 19,314 titles, 40,020 media.
  cattest::makeCatalogLibrary(*app->db, 18600, 714);
  {
    auto tx = app->db->begin();
    if (!tx) throw std::runtime_error(tx.error().message());
    cattest::Seed seed(*tx);
    int64_t store = seed.exec("INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)", (dir / "store").string());
    int64_t src = seed.exec("INSERT INTO sources(path, mode, created_at) VALUES (?, 'watch', 0)", (dir / "lib").string());
    // Three stems a media: two video renditions measured and an English audio track; every
    // 20th media has a weak 720p, every 20th (shifted) an obsolete one, an unknown subtitle,
    // no English, a failed encode, track errors, 1,200 s without chapters, an extra copy.
    seed.exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, created_at, codec, height, vmaf, obsolete, "
              "profile) SELECT id, 'video', 0, ?, 'v1', 1, 0, 'avc1.640028', 1080, 95, 0, 'film@1' FROM media",
              store);
    seed.exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, created_at, codec, height, vmaf, obsolete, "
              "profile) SELECT id, 'video', 0, ?, 'v2', 1, 0, 'avc1.640028', 720, CASE WHEN id % 20 = 0 THEN 70 ELSE 92 "
              "END, id % 20 = 1, CASE WHEN id % 20 = 1 THEN 'film@0' ELSE 'film@1' END FROM media",
              store);
    seed.exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, created_at, codec, lang) SELECT id, "
              "CASE WHEN id % 20 = 2 THEN 'sub' ELSE 'audio' END, 0, ?, 'a', 1, 0, CASE WHEN id % 20 = 2 THEN 'vtt' "
              "ELSE 'aac' END, CASE WHEN id % 20 = 2 THEN 'und' WHEN id % 20 = 3 THEN 'fr' ELSE 'en' END FROM media",
              store);
    seed.exec("UPDATE media SET rel_path = fp || '.mkv'");
    // Every title but every tenth has a backdrop beside its poster.
    seed.exec("INSERT INTO artwork(owner, owner_id, kind, src, state, created_at) SELECT 'work', id, 'backdrop', "
              "'gen', 'ready', 0 FROM works WHERE kind IN ('movie', 'series') AND id % 10 <> 0");
    seed.exec("UPDATE media SET norm_error = 'ffmpeg: exit 1' WHERE id % 20 = 4");
    seed.exec("UPDATE media SET track_errors = '{\"1\":[\"audio 2: no decoder\"]}' WHERE id % 20 = 5");
    seed.exec("UPDATE media SET duration = 1200 WHERE id % 20 = 6");
    seed.exec("INSERT INTO store_copies(store_id, fp, size) SELECT ?, fp, 5 FROM media WHERE id % 20 = 7", store);
    // Every source present but those of every 20th media (shifted); 2,000 files left behind.
    seed.exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) SELECT ?, ? || '/' || fp, fp, 1, "
              "0, 0 FROM media WHERE id % 20 <> 8",
              src, (dir / "lib").string());
    seed.exec("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) INSERT INTO "
              "source_paths(source_id, path, fp, size, mtime, seen_at) SELECT ?, ? || '/left' || i, 'left' || i, 1, 0, "
              "0 FROM n",
              src, (dir / "lib").string());
    if (auto c = tx->commit(); !c) throw std::runtime_error(c.error().message());
  }
  if (auto r = app->db->exec("ANALYZE"); !r) throw std::runtime_error(r.error().message());
  // A running server checkpoints every 10 s: its readers find no page of the library's making
  // in the write-ahead log, which without this holds every one of them (each page looked up in
  // the log's index and copied into a reader's small cache).
  if (auto r = app->db->checkpoint(true); !r) throw std::runtime_error(r.error().message());

  // 1. The plans.
  bool bad = false;
  for (const Statement& s : statements()) {
    std::printf("%s:\n", s.kind);
    for (const std::string& line : plan(*app, s, bad)) std::printf("  %s\n", line.c_str());
  }
  if (bad) {
    std::printf("a kind's statement scans media or stems whole where an index serves\n");
    return 1;
  }

  // 2. maintenanceIssues against its statements through sqlite3, in rounds that alternate the
  // two: the medians of each and of each round's ratio (the best of five of each apart swung
  // from 1.21 to 1.78 for the same binary).
  const std::string copy = (dir / "copy.db").string();
  if (auto r = app->db->exec("VACUUM INTO ?", copy); !r) throw std::runtime_error(r.error().message());
  std::string all;
  for (const Statement& s : statements()) all += s.sql + ";\n";
  constexpr int kRounds = 9;
  size_t rows = 0;
  std::vector<double> cold, tool, ratios;
  for (int i = 0; i < kRounds + 1; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    auto g = server::maintenanceIssues(*app);
    const double ms = benchkit::millis(std::chrono::steady_clock::now() - t0);
    const double alone = benchkit::millis(benchkit::timeTool({"sqlite3", copy, all}));
    rows = 0;
    for (const auto& [kind, items] : g) rows += items.size();
    if (i == 0) {
      for (const auto& [kind, items] : g) std::printf("  %-24s %zu rows\n", kind.c_str(), items.size());
      continue;  // the first round warms both
    }
    cold.push_back(ms);
    tool.push_back(alone);
    ratios.push_back(ms / alone);
  }
  std::printf("maintenanceIssues: %.1f ms (%zu rows); its statements through sqlite3: %.1f ms; ratio %.2f (aim <= "
              "1.3; medians of %d alternated rounds)\n",
              benchkit::median(cold), rows, benchkit::median(tool), benchkit::median(ratios), kRounds);

  // 3. The warm answer with 500 rows through the real server.
  benchkit::admitTestViewer(*app, "admin");
  benchkit::Served served;
  served.start(*app);
  http::testkit::Client client;  // one kept-alive connection
  auto ask = [&](const std::string& path) {
    http::testkit::Call c;
    c.path = path;
    c.headers = {"X-Test-User: a"};
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.call(served.base, c);
    if (r.status != 200) throw std::runtime_error(path + ": status " + std::to_string(r.status) + " " + r.error);
    return benchkit::millis(std::chrono::steady_clock::now() - t0);
  };
  (void)ask("/api/admin/maintenance?show=qa");
  std::vector<double> warm;
  for (int i = 0; i < 100; ++i) warm.push_back(ask("/api/admin/maintenance?show=qa"));
  std::vector<double> ids;
  for (int i = 0; i < 20; ++i) ids.push_back(ask("/api/admin/maintenance/ids?show=qa,missing_subs"));
  std::printf("GET /api/admin/maintenance?show=qa warm (500 rows): p50 %.2f ms (aim <= 5); GET …/ids p50 %.2f ms\n",
              benchkit::median(warm), benchkit::median(ids));
  // What the warm answer is made of, each alone.
  auto piece = [&](const char* what, const std::function<void()>& fn) {
    std::vector<double> t;
    for (int i = 0; i < 20; ++i) {
      auto t0 = std::chrono::steady_clock::now();
      fn();
      t.push_back(benchkit::millis(std::chrono::steady_clock::now() - t0));
    }
    std::printf("  %s: p50 %.2f ms\n", what, benchkit::median(t));
  };
  auto kept = server::maintenanceKept(*app);
  std::vector<server::MaintItem> five(kept->at("qa").begin(), kept->at("qa").begin() + 500);
  piece("the kept groups", [&] { (void)server::maintenanceKept(*app); });
  piece("withRefs of 500 rows", [&] { (void)server::withRefs(*app, five); });
  piece("attentionNow", [&] { (void)server::attentionNow(*app); });
  piece("the whole answer in process", [&] { (void)server::maintenancePage(*app, false, "qa", 1); });
  served.stop();
  app.reset();
  fs::remove_all(dir);
  return 0;
}
