// Judging and keeping releases, each against what it stands on:
// - judge of 100,000 varied items against a film and a series target, against release::parse
//   of their names alone (aim: at most 1.3×);
// - keepReleases of 2,000 candidates against inserting the same rows with one prepared
//   statement in one transaction (aim: at most 2×);
// - titleReleases of a title with 2,000 kept rows against its one query alone (aim: at most 2×).
// Prints the times and the ratios; never asserts.
#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "release/match.h"
#include "release/parse.h"
#include "server/indexers/detail/state.h"
#include "server/indexers/judge.h"
#include "server/indexers/releases.h"
#include "support/benchkit.h"

using namespace brindel;

namespace {

// Items named for the film, the series or neither, with varied marks, sizes and seeders.
std::vector<server::TorznabItem> items(size_t n) {
  const char* titles[] = {"The.Matrix.1999", "Game.of.Thrones.S02E05", "Game.of.Thrones.S02", "Night.Ferry.2011",
                          "The.Matrix.S01E02", "Game.of.Thrones.S03E01"};
  const char* marks[] = {"2160p.UHD.BluRay.REMUX.HDR.HEVC.Atmos", "1080p.WEB-DL.DDP5.1.H.264", "720p.HDTV.x264",
                         "576p.DVDRip.XviD.AC3", "1080p.BluRay.x265.10bit.DTS-HD.MA.5.1.MULTi", "HDCAM.x264.SAMPLE"};
  const char* groups[] = {"-GROUP", "-SPARKS", "-NTb", "", "-FLUX"};
  // The fixed seed makes the generator draw the same sequence in each run, so the times of two
  // runs compare.
  std::mt19937 rng(11);
  std::vector<server::TorznabItem> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    server::TorznabItem it;
    // Six titles, six marks and five groups give at most 180 different names, so 100,000 items
    // repeat them many times; the guid below is what tells two items apart.
    it.title = std::string(titles[rng() % 6]) + "." + marks[rng() % 6] + groups[rng() % 5];
    it.guid = "guid-" + std::to_string(i);
    // Sizes run from 0 to 19.5 GB in steps of half a GB: a draw of 39 gives 19,500,000,000. The
    // cast comes before the product, which needs 64 bits.
    it.size = static_cast<int64_t>(rng() % 40) * 500'000'000;
    // Ranges from -1 to 198. The draw is made signed before 1 is taken off, so that a draw of 0
    // gives -1 rather than wrapping round.
    it.seeders = static_cast<int>(rng() % 200) - 1;
    // Items 0, 7, 14 and so on carry the film target's id whatever their title says, so some named
    // for the series carry it too.
    if (i % 7 == 0) it.tmdb = 603;
    out.push_back(std::move(it));
  }
  return out;
}

}  // namespace

int main() {
  // ---- judge ----
  const auto its = items(100000);
  const double parseMs = benchkit::bestCPU(3, [&] {
    for (const auto& it : its) (void)release::parse(it.title);
  });
  server::Wanted film{.work = 1, .kind = "movie", .tmdb = 603, .names = {"The Matrix"}, .year = 1999, .original = "en",
                      .minutes = 136};
  // Unlike the film, this target has no tmdb id.
  server::Wanted series{.work = 2, .kind = "series", .names = {"Game of Thrones"}, .original = "en", .minutes = 55,
                        .season = 2, .episode = 5, .episodes = 10};
  server::QualityProfile p;
  p.audio = {{"original", true}, {"fr", false}};
  p.minRes = 720;
  p.maxGBHour = 8;
  // NTb is one of the five groups items() draws from, so this entry has names to meet.
  p.banned = {"NTb"};
  p.bannedWords = {"cam"};
  // Done once, ahead of the timed calls, so that its cost stays out of the judge's time.
  server::normalizeProfile(p);
  // Keyed by guid. Both entries exist among the items; as 5 and 77 are odd, the timed loop judges
  // them against the series, while the candidates made further down judge them against the film.
  const server::BlockedMap blocked = {{"guid-5", "bad"}, {"guid-77", "by the administrator"}};
  size_t refused = 0;
  const double judgeMs = benchkit::bestCPU(3, [&] {
    // Started again in each round, so that the count printed is that of one pass and not the sum
    // of the rounds.
    refused = 0;
    for (size_t i = 0; i < its.size(); ++i)
      refused += server::judge(blocked, its[i], i % 2 ? series : film, p).refused.empty() ? 0 : 1;
  });
  std::printf("judge of %zu items: %.1f ms; release::parse of their names: %.1f ms; ratio %.2f (aim <= 1.3); %zu "
              "refused\n",
              its.size(), judgeMs, parseMs, judgeMs / parseMs, refused);

  // Where judge's time goes beyond parsing: the title match and the rank vector of each item.
  std::vector<release::Release> parsed;
  // Parsed once outside the clock, so that the three timings below hold none of the parsing.
  for (const auto& it : its) parsed.push_back(release::parse(it.title));
  size_t matched = 0;
  const double matchMs = benchkit::bestCPU(3, [&] {
    for (size_t i = 0; i < its.size(); ++i) {
      const auto& w = i % 2 ? series : film;
      matched += release::matches(w.names, w.year, parsed[i]) ? 1 : 0;
    }
  });
  // Takes in a number from each rankOf and refusedBy call over all their rounds. It is printed
  // only so that the results are used and the work can't be optimised away; its value means
  // nothing.
  int64_t sum = 0;
  const double rankMs = benchkit::bestCPU(3, [&] {
    // front() needs a rank vector with at least one element.
    for (size_t i = 0; i < its.size(); ++i) sum += server::rankOf("en", 0, parsed[i], its[i], p).front();
  });
  const double refusedMs = benchkit::bestCPU(3, [&] {
    for (size_t i = 0; i < its.size(); ++i) sum += static_cast<int64_t>(server::refusedBy(its[i].title, parsed[i], p).size());
  });
  std::printf("of judge: matches %.1f ms, rankOf %.1f ms, refusedBy %.1f ms (%zu matched, %lld)\n", matchMs, rankMs,
              refusedMs, matched, static_cast<long long>(sum));

  // ---- keepReleases ----
  benchkit::TempApp b("judge");
  server::App& app = b.app;
  app.indexers = std::make_shared<server::IndexersState>();
  int64_t title = 0;
  if (auto r = app.db->exec("INSERT INTO works(kind, original_title, created_at, updated_at) VALUES "
                            "('movie', 'The Matrix', 0, 0)"))
    title = r->lastInsertId;
  // The target was made with a placeholder id. It must name the row just inserted before anything
  // is kept, since titleReleases is later asked for this same id.
  film.work = title;
  std::vector<server::Candidate> cs;
  // All 2,000 are judged against the film, those named for the series included, and refused ones
  // stay in the list. Their guids differ, so no two candidates share one.
  for (size_t i = 0; i < 2000; ++i) cs.push_back(server::judge(blocked, its[i], film, p));
  // Called at the start of each timed round on both sides, so that a round never meets the rows of
  // the one before, and both times include a delete.
  auto clear = [&] { db::bestEffort(app.db->exec("DELETE FROM releases")); };
  const double keepMs = benchkit::bestCPU(5, [&] {
    clear();
    (void)server::keepReleases(app, "new", cs, {}, film);
  });
  // The same rows: their JSON texts made beforehand.
  struct Texts {
    std::string quality, refused, rank;
  };
  // Runs parallel to cs: enc[i] holds the texts of cs[i]. Made here, they leave insertMs with no
  // encoding cost.
  std::vector<Texts> enc;
  for (const auto& c : cs)
    enc.push_back({db::jsonString(c.release), c.refused.empty() ? "[]" : db::jsonString(c.refused),
                   db::jsonString(c.rank)});
  const double insertMs = benchkit::bestCPU(5, [&] {
    clear();
    (void)db::inTx(*app.db, [&](db::Tx& tx) -> base::Result<void> {
      // The bound values must follow the order of the column list; c.order is the one that fills
      // numbering. The fixed values match the call above: reason 'new', and -1 for season and
      // episode.
      for (size_t i = 0; i < cs.size(); ++i) {
        const auto& c = cs[i];
        (void)tx.exec("INSERT INTO releases(work_id, season, episode, reason, via, guid, infohash, title, link, magnet, "
                      "size, seeders, leechers, files, published, quality, refused, unsure, better, rank, numbering, "
                      "found_at, seen_at) VALUES (?, -1, -1, 'new', ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, 0, ?, "
                      "?, 0, 0)",
                      title, c.item.via, c.item.guid, c.item.infoHash, c.item.title, c.item.link, c.item.magnet,
                      c.item.size, c.item.seeders, c.item.leechers, c.item.files, c.item.published, enc[i].quality,
                      enc[i].refused, c.unsure, enc[i].rank, c.order);
      }
      return {};
    });
  });
  std::printf("keepReleases of %zu candidates: %.1f ms; the rows inserted alone: %.1f ms; ratio %.2f (aim <= 2)\n",
              cs.size(), keepMs, insertMs, keepMs / insertMs);

  // ---- titleReleases ----
  clear();
  (void)server::keepReleases(app, "new", cs, {}, film);
  // From here on the table holds rows written by keepReleases itself, not those of the plain
  // insert, as it was just cleared and filled again.
  size_t listed = 0;
  auto list = [&] { listed = server::titleReleases(app, title).size(); };
  // The query titleReleases runs, its rows read without decoding.
  auto query = [&] {
    size_t n = 0;
    // Must stay the same as the query in titleReleases, or the ratio compares two different
    // things. The left joins keep rows without an indexer or a grab, whose missing names, states
    // and languages COALESCE turns into empty texts.
    for (db::Rows& r : db::rowsOf(
             *app.db,
             "SELECT r.id, r.season, r.episode, r.reason, r.title, r.quality, r.size, r.seeders, r.leechers, r.files, "
             "COALESCE(i.name, ''), r.via, r.published, r.refused, r.unsure, r.better, "
             "COALESCE((SELECT CASE WHEN instr(b.reason, 'by the administrator') > 0 THEN 'you' ELSE 'brindel' END "
             "FROM release_blocklist b WHERE b.key = r.guid OR (r.infohash <> '' AND b.key = r.infohash) LIMIT 1), ''), "
             "EXISTS(SELECT 1 FROM grabs g WHERE g.work_id = r.work_id AND g.state = 'done' AND (g.guid = r.guid OR "
             "(r.infohash <> '' AND g.infohash = r.infohash))), COALESCE(gr.state, ''), COALESCE(gr.detail, ''), "
             "r.seen_at, r.rank, r.numbering, "
             "COALESCE(CASE WHEN i.kind = 'prowlarr' THEN (SELECT json_extract(s.value, '$.lang') FROM "
             "json_each(i.subs) s WHERE json_extract(s.value, '$.name') = r.via LIMIT 1) ELSE i.lang END, '') "
             "FROM releases r LEFT JOIN indexers i ON i.id = r.indexer_id LEFT JOIN grabs gr ON gr.id = r.grab_id "
             "WHERE r.work_id = ? ORDER BY r.seen_at DESC, r.id DESC LIMIT 2000",
             title)) {
      int64_t id = 0;
      std::string quality, refused, rank;
      // Column indexes count from 0: 5 is quality, 13 refused, 21 rank. A column added earlier in
      // the SELECT shifts them.
      if (r.scan(id) && r.get(5, quality) && r.get(13, refused) && r.get(21, rank)) ++n;
    }
    listed = std::max(listed, n);
  };
  // Rounds of the call then its query, each timed in the thread's CPU: the medians of each
  // and of each round's ratio (the best of five of each apart swung from 1.6 to 2.8).
  constexpr int kRounds = 31;
  std::vector<double> lists, queries, ratios;
  // One untimed run of each, so that the costs of a first run fall outside the rounds.
  list();
  query();
  for (int i = 0; i < kRounds; ++i) {
    double t0 = benchkit::threadCPUMillis();
    list();
    lists.push_back(benchkit::threadCPUMillis() - t0);
    t0 = benchkit::threadCPUMillis();
    query();
    queries.push_back(benchkit::threadCPUMillis() - t0);
    // Each ratio pairs two neighbouring measurements, so a slow spell of the machine tends to
    // weigh on both.
    ratios.push_back(lists.back() / queries.back());
  }
  // Sorts its own copy. With 31 rounds it takes index 15, with 15 values on either side; an empty
  // vector would have no element to return.
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  // The ratio is the median of the rounds' ratios, so it need not equal the first printed time
  // divided by the second.
  std::printf("titleReleases of %zu rows: %.1f ms; its query alone: %.1f ms; ratio %.2f (aim <= 2; medians of %d "
              "rounds)\n",
              listed, median(lists), median(queries), median(ratios), kRounds);
  auto stored = db::queryCol<std::string>(*app.db, "SELECT quality FROM releases");
  const double decodeMs = benchkit::bestCPU(5, [&] {
    // Times both steps, text to JSON and JSON to record; a text that does not parse skips the
    // second.
    for (const auto& q : stored)
      if (auto j = base::parseJSON(q)) (void)j->get<release::Release>();
  });
  std::printf("of titleReleases: decoding the %zu stored names' records alone %.1f ms\n", stored.size(), decodeMs);
  return 0;
}
