// The verdicts and the count of titles below their profile, each against what it stands on:
// - copyVerdicts of 5,000 placed media (each the upgrade of a film beside its older copy; half
//   of the slots play the older copy, half the upgrade) with their measures warm, against its
//   two queries run alone (aim: at most 1.5×), against those with the media rows that its
//   warm measuring reads (the work a warm call cannot leave out), and against its two queries
//   as it runs them, those media rows joined in;
// - belowProfile over 5,000 films against its query and release::parse of the file names
//   alone (aim: at most 1.2×).
// Prints the times and the ratios; never asserts.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "db/zdoc.h"
#include "release/parse.h"
#include "server/core/app.h"
#include "server/indexers/detail/verdict_sql.h"
#include "server/indexers/quality.h"
#include "server/indexers/routes.h"
#include "server/indexers/verdict.h"
#include "server/library/titles.h"
#include "support/benchkit.h"

using namespace brindel;

namespace {

std::string probeOf(int w, int h, int kbps) {
  return R"({"format":{"duration":"7200","bit_rate":")" + std::to_string(kbps * 1000) +
         R"("},"streams":[{"codec_type":"video","codec_name":"hevc","width":)" + std::to_string(w) +
         R"(,"height":)" + std::to_string(h) +
         R"(},{"codec_type":"audio","codec_name":"eac3","channels":6,"tags":{"language":"eng"}},)"
         R"({"codec_type":"subtitle","codec_name":"subrip","tags":{"language":"fre"}}]})";
}

}  // namespace

int main() {
  benchkit::NewApp b("verdict");
  server::App& app = *b.app;
  server::ensureProfiles(app);
  constexpr int kFilms = 5000;
  std::vector<int64_t> ids, allCopies;
  (void)db::inTx(*app.db, [&](db::Tx& tx) -> base::Result<void> {
    for (int i = 0; i < kFilms; ++i) {
      auto w = tx.exec("INSERT INTO works(kind, original_lang, playable, created_at, updated_at) "
                       "VALUES ('movie', 'en', 1, 0, 0)");
      if (!w) return base::fail(w.error());
      auto cut = server::newCut(tx, w->lastInsertId, "tmdb", true, "");
      if (!cut) return base::fail(cut.error());
      auto slot = server::ensureSlot(tx, cut->version, server::cutEpisode(tx, cut->cut));
      if (!slot) return base::fail(slot.error());
      int64_t copies[2] = {0, 0};
      for (int k = 0; k < 2; ++k) {
        const std::string fp = "fp" + std::to_string(i) + "-" + std::to_string(k);
        (void)tx.exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 8000000000, 0)", fp);
        (void)tx.exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, ?)", fp,
                      db::Blob{db::zProbe(k ? probeOf(3840, 1600, 18000) : probeOf(1920, 800, 6000))});
        auto m = tx.exec("INSERT INTO media(fp, rel_path, width, height, duration, ident_state, passes_done, "
                         "passes_total, created_at, updated_at) VALUES (?, ?, ?, ?, 7200, 'matched', 1, 1, 0, 0)",
                         fp,
                         "films/Film." + std::to_string(i) + (k ? ".2160p.WEB-DL.HDR.x265-GRP.mkv" : ".1080p.BluRay.x264-GRP.mkv"),
                         k ? 3840 : 1920, k ? 1600 : 800);
        if (!m) return base::fail(m.error());
        copies[k] = m->lastInsertId;
        (void)tx.exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1)", copies[k], *slot,
                      copies[k]);
      }
      (void)tx.exec("UPDATE slots SET copy = ? WHERE id = ?", copies[i % 2], *slot);
      ids.push_back(copies[1]);
      allCopies.insert(allCopies.end(), {copies[0], copies[1]});
    }
    return {};
  });

  (void)app.db->exec("UPDATE works SET playable = 1 WHERE kind = 'movie'");
  size_t judged = server::copyVerdicts(app, ids).size();  // the measures warm
  const double verdictsMs = benchkit::bestCPU(5, [&] { judged = server::copyVerdicts(app, ids).size(); });
  const std::string idList = db::jsonString(ids);
  // Its two queries alone: the files' first placements with their slots' names (the slots
  // to look at taken as copyVerdicts takes them), then the copies that can still play there.
  const double queriesMs = benchkit::bestCPU(5, [&] {
    std::vector<int64_t> slots;
    for (db::Rows& r : db::rowsOf(*app.db,
                                  "SELECT p.media_id, p.slot_id, p.copy, COALESCE(s.copy, 0), s.episode_id, v.cut_id, "
                                  "c.title_id, e.season, e.episode, e.kind, t.quality_profile, t.kind, t.original_lang, "
                                  "c.name, v.name, c.main = 1 AND v.main = 1 "
                                  "FROM placements p JOIN slots s ON s.id = p.slot_id "
                                  "JOIN versions v ON v.id = s.version_id JOIN cuts c ON c.id = v.cut_id "
                                  "JOIN works e ON e.id = s.episode_id JOIN works t ON t.id = c.title_id "
                                  "WHERE p.media_id IN (SELECT value FROM json_each(?)) "
                                  "ORDER BY p.media_id, COALESCE(p.from_s, 0), e.season, e.episode",
                                  idList)) {
      int64_t media = 0, slot = 0, copy = 0, served = 0;
      if (r.scan(media, slot, copy, served) && (!served || served == copy)) slots.push_back(slot);
    }
    const std::string slotList = db::jsonString(slots);
    const size_t n = benchkit::drain(app.db->query("SELECT DISTINCT p.slot_id, p.copy FROM placements p JOIN media m ON m.id = "
                                                   "p.copy WHERE p.slot_id IN (SELECT value FROM json_each(?)) "
                                                   "AND (EXISTS (SELECT 1 FROM source_paths sp WHERE sp.fp = m.fp) "
                                                   "OR (m.delivery <> 'direct' AND m.passes_done >= 1)) ORDER BY p.slot_id, p.copy",
                                                   slotList));
    (void)n;
  });
  // The same two queries as copyVerdicts runs them, with the media rows that measuring reads
  // joined in (the file and the slot's playing copy when that is another copy, else every
  // copy placed on the slot).
  const double ownQueriesMs = benchkit::bestCPU(5, [&] {
    std::vector<int64_t> slots;
    for (db::Rows& r : db::rowsOf(*app.db, server::verdict_detail::kFilesSQL, idList)) {
      int64_t media = 0, slot = 0, copy = 0, served = 0;
      if (r.scan(media, slot, copy, served) && (!served || served == copy)) slots.push_back(slot);
    }
    const std::string slotList = db::jsonString(slots);
    const size_t n = benchkit::drain(app.db->query(server::verdict_detail::kSlotCopiesSQL, slotList));
    (void)n;
  });
  // The ids it measures: every copy (each file, and the other copy of its slot, playing there
  // or able to play); then their media rows as a warm measuring reads them.
  std::sort(allCopies.begin(), allCopies.end());
  const std::string measureList = db::jsonString(allCopies);
  const double rowsMs = benchkit::bestCPU(5, [&] {
    benchkit::drain(app.db->query("SELECT m.id, m.width, m.height, m.duration, COALESCE(f.size, 0), m.fp, m.rel_path "
                                  "FROM media m LEFT JOIN source_files f ON f.fp = m.fp "
                                  "WHERE m.id IN (SELECT value FROM json_each(?))",
                                  measureList));
  });
  std::printf("copyVerdicts of %zu media, measures warm: %.1f ms against its two queries alone %.1f ms, ratio %.2f "
              "(aim <= 1.5)\n",
              judged, verdictsMs, queriesMs, verdictsMs / queriesMs);
  std::printf("against its two queries and the media rows of the %zu copies it measures %.1f ms: ratio %.2f\n",
              allCopies.size(), queriesMs + rowsMs, verdictsMs / (queriesMs + rowsMs));
  std::printf("against its two queries as it runs them, the media rows measuring reads joined in, %.1f ms: ratio %.2f\n",
              ownQueriesMs, verdictsMs / ownQueriesMs);

  int64_t below = 0;
  const double belowMs = benchkit::bestCPU(5, [&] { below = server::belowProfile(app); });
  const double readMs = benchkit::bestCPU(5, [&] {
    size_t n = 0;
    for (db::Rows& r : db::rowsOf(*app.db,
                                  "SELECT c.title_id, t.kind, t.quality_profile, m.rel_path, m.width, m.height "
                                  "FROM slots s JOIN versions v ON v.id = s.version_id AND v.main = 1 "
                                  "JOIN cuts c ON c.id = v.cut_id AND c.origin = 'tmdb' "
                                  "JOIN works t ON t.id = c.title_id JOIN media m ON m.id = s.copy "
                                  "WHERE m.height > 0 AND t.kind IN ('movie', 'series') AND t.playable = 1 "
                                  "AND t.quality_locked = 0")) {
      int64_t title = 0, w = 0, h = 0;
      std::string kind, rel;
      std::optional<int64_t> own;
      if (!r.scan(title, kind, own, rel, w, h)) continue;
      const auto slash = rel.find_last_of("/\\");
      n += release::parse(slash == std::string::npos ? rel : rel.substr(slash + 1)).hdr.size();
    }
    (void)n;
  });
  std::printf("belowProfile over %d films (%lld below): %.1f ms against its query and the names parsed alone %.1f ms, "
              "ratio %.2f (aim <= 1.2)\n",
              kFilms, static_cast<long long>(below), belowMs, readMs, belowMs / readMs);
  return 0;
}
