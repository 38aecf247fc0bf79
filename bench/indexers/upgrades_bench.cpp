// The films worth upgrading and the typed title search, each against what it stands on:
// - upgradeRows over 5,000 films whose 1080p copies fall short of a 4K profile, with their
//   measures warm, against its queries run alone (the copies with their sizes, the media rows,
//   the better releases, the labels and the pictures), in alternated rounds (aim: at most 2×);
// - the title search route over 4 fake endpoints of 100 items each, the server's time less
//   the slowest endpoint asked alone, against judge, rankCandidates and keepReleases of those
//   400 items (aim: at most 1.5×).
// Prints the times and the ratios; never asserts.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/read.h"
#include "db/tx.h"
#include "db/zdoc.h"
#include "http/testkit.h"
#include "release/parse.h"
#include "server/accounts/users.h"
#include "server/acquire/acquire.h"
#include "server/acquire/switch.h"
#include "server/acquire/upgrades.h"
#include "server/core/app.h"
#include "server/indexers/judge.h"
#include "server/indexers/quality.h"
#include "server/indexers/releases.h"
#include "server/indexers/torznab.h"
#include "server/indexers/wanted.h"
#include "server/library/titles.h"
#include "support/benchkit.h"
#include "support/faketorznab.h"

using namespace brindel;
using Clock = std::chrono::steady_clock;

namespace {

// Both the number of films seeded and the number printed with the result; since every tenth film
// gets a better release, 5,000 films make 500 release rows.
constexpr int kFilms = 5000;

// The same probe document serves every film. Its 7200 seconds and 1920x1080 agree with the media
// row that seedFilms writes, so the probe and the row tell one story about each copy.
std::string probe1080() {
  return R"({"format":{"duration":"7200","bit_rate":"8000000"},"streams":[{"codec_type":"video","codec_name":"h264",)"
         R"("width":1920,"height":1080},{"codec_type":"audio","codec_name":"ac3","channels":6,"tags":{"language":"eng"}}]})";
}

// Wall time rather than the thread's CPU time, because the searches timed with it spend much of
// their time waiting for answers from the endpoints, which a CPU clock of this thread would leave
// out.
double wallMillis(const std::function<void()>& fn) {
  auto t0 = Clock::now();
  fn();
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

// 5,000 films with a TMDB cut and a measured 1080p copy each, a tenth with a better release.
std::vector<int64_t> seedFilms(server::App& app) {
  // Filled inside the transaction and returned after it, with the work ids in the order of
  // insertion.
  std::vector<int64_t> films;
  (void)db::inTx(*app.db, [&](db::Tx& tx) -> base::Result<void> {
    // Emptied at the start of the body, so that running the body again could not leave ids from an
    // earlier pass in the list.
    films.clear();
    for (int i = 0; i < kFilms; ++i) {
      // The number in the title falls while the ids rise: i = 0 gives "Film 5000" and i = 4999
      // gives "Film 1", so rows read in id order do not come in title order.
      auto w = tx.exec("INSERT INTO works(kind, original_title, original_lang, year, created_at, updated_at) "
                       "VALUES ('movie', ?, 'en', 2000, 0, 0)",
                       "Film " + std::to_string(kFilms - i));
      if (!w) return base::fail(w.error());
      // Each step needs the ids of the one before: the cut hangs on the work, and the slot on the
      // cut's version and its episode. A failure here ends the body with its error, as nothing
      // further could be attached.
      auto cut = server::newCut(tx, w->lastInsertId, "tmdb", true, "");
      if (!cut) return base::fail(cut.error());
      auto slot = server::ensureSlot(tx, cut->version, server::cutEpisode(tx, cut->cut));
      if (!slot) return base::fail(slot.error());
      // One key per film ties the source file, its probe and the media row together; the media
      // query in upgradeQueries joins the size through it.
      const std::string fp = "fp" + std::to_string(i);
      (void)tx.exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 8000000000, 0)", fp);
      (void)tx.exec("INSERT INTO source_probes(fp, zprobe) VALUES (?, ?)", fp, db::Blob{db::zProbe(probe1080())});
      // The media id is also used as the copy number, in the placement and then in the slot's copy
      // column, so this file is the one copy of its film and the one the slot points to.
      auto m = tx.exec("INSERT INTO media(fp, rel_path, width, height, duration, ident_state, passes_done, "
                       "passes_total, created_at, updated_at) VALUES (?, ?, 1920, 1080, 7200, 'matched', 1, 1, 0, 0)",
                       fp, "films/Film." + std::to_string(i) + ".2000.1080p.BluRay.x264-GRP.mkv");
      if (!m) return base::fail(m.error());
      (void)tx.exec("INSERT INTO placements(media_id, slot_id, copy, part) VALUES (?, ?, ?, 1)", m->lastInsertId, *slot,
                    m->lastInsertId);
      (void)tx.exec("UPDATE slots SET copy = ? WHERE id = ?", m->lastInsertId, *slot);
      // Films 0, 10, 20 and so on get a release marked better, which is what the release query in
      // upgradeQueries selects on.
      if (i % 10 == 0)
        (void)tx.exec("INSERT INTO releases(work_id, reason, guid, title, better, found_at, seen_at) "
                      "VALUES (?, 'upgrade', ?, ?, 1, 0, 0)",
                      w->lastInsertId, "g" + std::to_string(i), "Film." + std::to_string(i) + ".2160p.BluRay-X");
      films.push_back(w->lastInsertId);
    }
    return {};
  });
  (void)app.db->exec("UPDATE works SET playable = 1 WHERE kind = 'movie'");
  return films;
}

// What upgradeRows reads, each query run alone.
void upgradeQueries(server::App& app, const std::vector<int64_t>& films) {
  // The first query supplies the media ids that the next one is limited to, so it has to run
  // first; the remaining queries are limited by the film ids given by the caller.
  std::vector<int64_t> media;
  for (db::Rows& r : db::rowsOf(*app.db,
                                server::kFilmCopiesQuery)) {
    int64_t title = 0, copy = 0;
    // Only the second column is kept, the copy's media id; a row that does not scan is left out.
    if (r.scan(title, copy)) media.push_back(copy);
  }
  // Each list is bound as one JSON array and unfolded by json_each, so the SQL text stays the same
  // whatever the number of ids. Building the arrays falls within the time measured for the
  // queries.
  const std::string mediaList = db::jsonString(media), filmList = db::jsonString(films);
  size_t n = 0;
  n += benchkit::readAll(*app.db,
                         "SELECT m.id, m.fp, m.rel_path, m.width, m.height, m.duration, COALESCE(f.size, 0) "
                         "FROM media m LEFT JOIN source_files f ON f.fp = m.fp "
                         "WHERE m.id IN (SELECT value FROM json_each(?))",
                         mediaList);
  // DISTINCT gives one row per film, however many better releases it has.
  n += benchkit::readAll(*app.db,
                         "SELECT DISTINCT work_id FROM releases WHERE better = 1 AND refused = '[]' "
                         "AND grab_id IS NULL AND work_id IN (SELECT value FROM json_each(?))",
                         filmList);
  n += benchkit::readAll(*app.db,
                         "SELECT id, kind, parent_id, original_title FROM works "
                         "WHERE id IN (SELECT value FROM json_each(?))",
                         filmList);
  n += benchkit::readAll(*app.db,
                         "SELECT owner_id, id, kind, lang FROM artwork WHERE owner = 'work' "
                         "AND owner_id IN (SELECT value FROM json_each(?))",
                         filmList);
  (void)n;
}

// The result depends only on the endpoint's address and the two numbers, so main can build the
// very same entries again for the judging measured apart from the search.
testsupport::TorznabEntry item(testsupport::FakeTorznab& f, int endpoint, int i) {
  static const char* kinds[] = {"2160p.BluRay.x265", "1080p.BluRay.x264", "1080p.WEB-DL.x264", "720p.HDTV.x264"};
  // Endpoint 2 with i = 5 gives "Heat.1995.1080p.BluRay.x264-G2x5". The endpoint and the index in
  // the name keep the 400 titles and guids distinct, so no two endpoints offer the same item.
  const std::string name = "Heat.1995." + std::string(kinds[i % 4]) + "-G" + std::to_string(endpoint) + "x" +
                           std::to_string(i);
  testsupport::TorznabEntry e;
  e.title = name;
  e.guid = name;
  e.link = f.svc.base() + "/file/" + name;
  e.extra = R"(<torznab:attr name="category" value="2000"/>)";
  // Sizes run from 2,000,000,000 to 2,099,000,000 bytes for i up to 99. The 64-bit product makes
  // the sum 64-bit too; in a 32-bit int it would overflow from i = 148.
  e.size = std::to_string(2000000000 + int64_t(i) * 1000000);
  e.seeders = std::to_string(i % 50);
  return e;
}

}  // namespace

int main() {
  {
    // The inner block ends the first app's life before the second one is set up, so the 5,000
    // films play no part in the title search.
    benchkit::NewApp a("upgrades-bench");
    server::App& app = *a.app;
    server::ensureProfiles(app);  // "4K": a 1080p copy lacks res:2160
    const std::vector<int64_t> films = seedFilms(app);
    server::User admin;
    admin.id = 1;
    admin.role = "admin";
    size_t rows = server::upgradeRows(app, admin).size();  // the measures warm
    // Run once untimed as well, so that the first timed round does not charge the queries for a
    // first read that the call has already had.
    upgradeQueries(app, films);
    // Rounds of the call then its queries, each timed in the thread's CPU: the medians of each
    // and of each round's ratio (the best of five of each apart swung from 1.4 to 3.1 between
    // runs of one binary on a shared machine).
    constexpr int kRounds = 15;
    std::vector<double> calls, queries, ratios;
    for (int i = 0; i < kRounds; ++i) {
      double t0 = benchkit::threadCPUMillis();
      rows = server::upgradeRows(app, admin).size();
      calls.push_back(benchkit::threadCPUMillis() - t0);
      t0 = benchkit::threadCPUMillis();
      upgradeQueries(app, films);
      queries.push_back(benchkit::threadCPUMillis() - t0);
      // Both times come from the same round, so a slow spell of the machine tends to weigh on both
      // sides of the division.
      ratios.push_back(calls.back() / queries.back());
    }
    // Takes the vector by value, so sorting leaves the caller's order alone. With 15 rounds, index
    // 7 is the exact middle; an even count would give the upper of the two middle values.
    auto median = [](std::vector<double> v) {
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    // The ratio shown is the median of the rounds' ratios, so it need not equal the first median
    // divided by the second.
    std::printf("upgradeRows over %d films (%zu listed), measures warm: %.1f ms against its queries alone %.1f ms, "
                "ratio %.2f (aim <= 2; medians of %d rounds)\n",
                kFilms, rows, median(calls), median(queries), median(ratios), kRounds);
  }

  // The title search: 4 endpoints of 100 items each.
  auto dir = benchkit::freshDir("titlesearch-bench");
  auto owned = benchkit::benchApp(dir);
  server::App& app = *owned;
  std::vector<std::unique_ptr<testsupport::FakeTorznab>> fakes;
  for (int k = 0; k < 4; ++k) {
    auto f = std::make_unique<testsupport::FakeTorznab>();
    std::vector<testsupport::TorznabEntry> items;
    for (int i = 0; i < 100; ++i) items.push_back(item(*f, k, i));
    f->setItems(items);
    (void)app.db->exec("INSERT INTO indexers(kind, name, url, caps, subs, created_at) VALUES ('torznab', ?, ?, ?, '[]', 1)",
                       "I" + std::to_string(k), f->api(), R"({"search":true,"movie":["q"],"movie_cats":[2000]})");
    // Moving the pointer leaves the fake endpoint itself where it is on the heap, so the address
    // just stored in the indexers table stays good.
    fakes.push_back(std::move(f));
  }
  (void)db::setSetting(*app.db, "acquisitions", base::Json{{"on", true}, {"terms", 1}});
  auto film = app.db->exec("INSERT INTO works(kind, tmdb_id, original_title, original_lang, year, runtime, "
                           "created_at, updated_at) VALUES ('movie', 949, 'Heat', 'en', 1995, 170, 0, 0)");
  const int64_t id = film ? film->lastInsertId : 0;
  (void)server::newCut(*app.db, id, "tmdb", true, "");
  benchkit::admitTestViewer(app, "admin");
  benchkit::Served served;
  served.start(app);
  http::testkit::Client client;
  const http::testkit::Call call{.method = "POST",
                                 .path = "/api/admin/tracking/titles/" + std::to_string(id) + "/query",
                                 .headers = {"X-Test-User: 1", "X-Brindel: 1", "Content-Type: application/json"},
                                 .body = R"({"queries":["Heat"],"take":false})"};
  // Built by hand with the abilities given to the table's rows. The loop below changes only its
  // url, so every endpoint is asked under the id and name of the first.
  server::Indexer slowest;
  slowest.id = 1;
  slowest.name = "I0";
  slowest.url = fakes[0]->api();
  slowest.caps.search = true;
  slowest.caps.movie = std::vector<std::string>{"q"};
  const server::TorznabQuery q{.kind = "movie", .title = "Heat"};
  // Each run's requests go to addresses last asked more than a second before.
  auto pause = [] { std::this_thread::sleep_for(std::chrono::milliseconds(1100)); };
  double searchMs = 1e100, aloneMs = 1e100;
  size_t found = 0;
  for (int r = 0; r < 5; ++r) {
    pause();
    double one = 0;
    // The endpoints are asked one after another and the longest time is kept, as a search asking
    // them all at once can end no sooner than its slowest one.
    for (auto& f : fakes) {
      slowest.url = f->api();
      one = std::max(one, wallMillis([&] { (void)server::indexerSearch(app, app.ctx, slowest, q); }));
    }
    aloneMs = std::min(aloneMs, one);
    pause();
    http::testkit::Reply reply;
    searchMs = std::min(searchMs, wallMillis([&] { reply = client.call(served.base, call); }));
    // A reply that is not a JSON object leaves the previous count standing, so a printed 0 means
    // that no run reported any item found.
    if (auto j = base::parseJSON(reply.body); j && j->is_object()) found = j->value("found", size_t(0));
  }

  // What the route does with the items once asked: judge, rank and keep them, alone.
  auto w = server::wantedOf(app, id, 0, 0);
  std::vector<server::TorznabItem> items;
  for (int k = 0; k < 4; ++k)
    for (int i = 0; i < 100; ++i) {
      // The entries are rebuilt rather than taken from the reply, with the sizes and seeders
      // turned back from text to numbers, so no parsing of answers enters the time measured below.
      const auto e = item(*fakes[k], k, i);
      server::TorznabItem it;
      it.indexer = k + 1;
      it.title = e.title;
      it.guid = e.guid;
      it.link = e.link;
      it.size = std::stoll(e.size);
      it.seeders = std::stoi(e.seeders);
      items.push_back(std::move(it));
    }
  // The profile and the blocklist are read once, outside the timed body, so the baseline holds
  // only judging, ranking and keeping.
  const server::QualityProfile profile = server::workProfile(app, id);
  const auto blocked = server::blocklist(app);
  const double judgeMs = benchkit::bestCPU(5, [&] {
    // A fresh list for each run, so that every run ranks the candidates from the same starting
    // order.
    std::vector<server::Candidate> cs;
    cs.reserve(items.size());
    for (const auto& it : items) cs.push_back(server::judge(blocked, it, *w, profile));
    server::rankCandidates(cs);
    (void)server::keepReleases(app, "new", cs, {}, *w);
  });
  // The two minimums may come from different runs, so their difference could fall below zero: 310
  // ms against 312 ms counts as 0, not -2.
  const double overMs = std::max(0.0, searchMs - aloneMs);
  std::printf("title search over 4 endpoints of 100 items (%zu judged): %.1f ms, the slowest endpoint alone %.1f ms, "
              "the server's own %.1f ms against judge, rankCandidates and keepReleases of 400 items %.1f ms, ratio %.2f "
              "(aim <= 1.5)\n",
              found, searchMs, aloneMs, overMs, judgeMs, overMs / judgeMs);
  // Stopped while the app and the fake endpoints it relies on are still alive.
  served.stop();
  return 0;
}
