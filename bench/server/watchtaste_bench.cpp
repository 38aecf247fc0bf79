// The watch rules by taste and the watch matches' list, each beside what it stands on: the
// weighted draw of 5 keys from 10,000 weights against building and sampling a
// std::discrete_distribution of the same weights (aim <= 2); GET /api/admin/watch/matches over
// 50,000 matches through the real HTTP stack against its SELECT run by the sqlite3 program on a
// copy (aim <= 1.3); and a taste run of 50 profiles against a fake media-database service
// answering 2,000 titles, with the TMDB requests it made (aim: at most 5 per profile and rule).
// A small driver printing its figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "base/pcg.h"
#include "db/db.h"
#include "db/settings.h"
#include "http/testkit.h"
#include "run_tool.h"
#include "server/acquire/switch.h"
#include "server/acquire/watchapi.h"
#include "server/acquire/detail/watchtaste.h"
#include "server/core/app.h"
#include "support/benchkit.h"
#include "support/catalog_seed.h"
#include "support/envvar.h"
#include "support/fakes.h"

using namespace brindel;

namespace {

void theDraw() {
  std::map<int64_t, double> weights;
  std::mt19937_64 gen(7);
  std::uniform_real_distribution<double> w(0.01, 1.0);
  // The keys run 3, 10, 17 up to 69996, so a key is not the same as its position in the map. The
  // weights lie between 0.01 and 1, so none is zero.
  for (int64_t k = 0; k < 10000; ++k) weights[k * 7 + 3] = w(gen);
  base::Pcg random(1, 2);
  size_t sink = 0;
  const int runs = 2000;
  std::vector<double> ours, std_;
  for (int round = 0; round < 7; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    // Only the size of each result goes into sink, enough to give the draw a used result. Each
    // round times 2,000 calls and divides by that number, as a single draw would be short against
    // the clock.
    for (int i = 0; i < runs; ++i) sink += server::drawn(weights, 5, random).size();
    ours.push_back(benchkit::millis(std::chrono::steady_clock::now() - t0) / runs);
    t0 = std::chrono::steady_clock::now();
    for (int i = 0; i < runs; ++i) {
      // The copy and the distribution are rebuilt inside the timed loop on purpose: the draw also
      // starts from the bare map on each call. The five samples are independent positions, so the
      // same one can come up twice.
      std::vector<double> list;
      list.reserve(weights.size());
      for (const auto& [k, v] : weights) list.push_back(v);
      std::discrete_distribution<size_t> d(list.begin(), list.end());
      for (int n = 0; n < 5; ++n) sink += d(gen);
    }
    std_.push_back(benchkit::millis(std::chrono::steady_clock::now() - t0) / runs);
  }
  const double a = benchkit::median(ours), b = benchkit::median(std_);
  static volatile size_t kept;
  // A write to a volatile must take place, so the compiler cannot discard the loops that fed sink.
  kept = sink;
  std::printf("drawn, 5 of 10000 weights: %.1f us; std::discrete_distribution built and sampled 5 times: %.1f us; "
              "ratio %.2f (aim <= 2)\n",
              a * 1000, b * 1000, a / b);
}

void theMatches() {
  namespace fs = std::filesystem;
  const fs::path dir = benchkit::freshDir("watch-bench");
  auto app = benchkit::benchApp(dir);
  constexpr int kMatches = 50000;
  {
    auto tx = app->db->begin();
    if (!tx) throw std::runtime_error(tx.error().message());
    // Turns a failed statement into an exception, so no figure is printed over a half-filled
    // database.
    auto run = [&](const std::string& sql) {
      if (auto r = tx->exec(sql); !r) throw std::runtime_error(r.error().message());
    };
    // The recursive query counts from 1 to 20 inside SQLite, which spares a round trip for each
    // row. The rule ids 1 to 20 are the ones the matches below refer to.
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 20) INSERT INTO watch_rules(id, "
        "name, created_at) SELECT i, 'Rule ' || i, 0 FROM n");
    // One title in ten is in the library; a third are proposed, the rest in the other states.
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) INSERT INTO works(kind, "
        "tmdb_id, original_title, wanted, created_at, updated_at) SELECT 'movie', i * 10, 'Film ' || i, 1, 0, 0 FROM n");
    // Row 21 shows the pattern: rule 2, 'Title 21', year 2011, proposed, time 1800000003. The
    // integer division i / 7 gives up to seven neighbouring rows the same time, so the list has
    // ties to order. Of the 50,000 rows 16,666 are proposed, and 16,667 each are ignored and
    // wanted.
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " + std::to_string(kMatches) +
        ") INSERT INTO watch_matches(rule_id, kind, tmdb_id, title, year, poster, rating, votes, state, via, at) "
        "SELECT 1 + i % 20, 'movie', i, 'Title ' || (i % 997), 1990 + i % 30, '/p' || i || '.jpg', 6.5, 300, "
        "CASE i % 3 WHEN 0 THEN 'proposed' WHEN 1 THEN 'ignored' ELSE 'wanted' END, 'past', 1800000000 + i / 7 FROM n");
    if (auto c = tx->commit(); !c) throw std::runtime_error(c.error().message());
  }
  // Run after the commit, when the rows are in place, so that SQLite's planner has statistics on
  // the full tables. The copy made below takes the statistics along, so both sides plan with the
  // same ones.
  if (auto r = app->db->exec("ANALYZE"); !r) throw std::runtime_error(r.error().message());
  if (auto r = db::setSetting(*app->db, "acquisitions", server::AcqSwitch{.on = true, .terms = 1, .acceptedAt = 1,
                                                                          .acceptedBy = "bench"});
      !r)
    throw std::runtime_error(r.error().message());
  benchkit::admitTestViewer(*app, "admin");
  benchkit::Served served;
  served.start(*app);
  http::testkit::Client client;
  auto ask = [&](const std::string& path) {
    http::testkit::Call c;
    c.path = path;
    c.headers = {"X-Test-User: a"};
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.call(served.base, c);
    // The time is taken before the status check, so only the round trip counts.
    const double took = benchkit::millis(std::chrono::steady_clock::now() - t0);
    if (r.status != 200) throw std::runtime_error(path + ": status " + std::to_string(r.status) + " " + r.body);
    return took;
  };
  const std::string copy = (dir / "copy.db").string();
  // The copy has to follow the inserts and ANALYZE. It gives the sqlite3 program a file of its
  // own, apart from the database the running server holds open.
  if (auto r = app->db->exec("VACUUM INTO ?", copy); !r) throw std::runtime_error(r.error().message());
  // The list's own statement, its arguments written in.
  auto selectOf = [](const std::string& state, const std::string& limit) {
    std::string sql = server::watchMatchesSQL() + ";";
    const std::pair<std::string, std::string> args[] = {{"?1", "'" + state + "'"}, {"?2", "0"}, {"?3", limit}, {"?4", "0"}};
    for (const auto& [param, value] : args)
      for (size_t at = sql.find(param); at != std::string::npos; at = sql.find(param, at + value.size()))
        sql.replace(at, param.size(), value);
    return sql;
  };
  // Each path stands beside the state and limit its SELECT gets. They have to match what the
  // handler uses for that path, or the ratio compares different work. A limit of -1 means no limit
  // in SQLite, for the request with all=1.
  struct Page {
    std::string path, state, limit;
  } pages[] = {{"/api/admin/watch/matches", "proposed", "100"},
               {"/api/admin/watch/matches?state=ignored&all=1", "ignored", "-1"}};
  // The first request for each page is not timed, so the 20 samples start with the server already
  // warmed up for it.
  for (const auto& p : pages) {
    (void)ask(p.path);
    std::vector<double> handler, tool;
    for (int i = 0; i < 20; ++i) handler.push_back(ask(p.path));
    const std::string sql = selectOf(p.state, p.limit);
    for (int i = 0; i < 20; ++i) tool.push_back(benchkit::millis(benchkit::timeTool({"sqlite3", copy, sql})));
    const double h = benchkit::median(handler), s = benchkit::median(tool);
    std::printf("GET %s over %d matches: p50 %.2f ms; its SELECT through sqlite3: p50 %.2f ms; ratio %.2f (aim <= "
                "1.3)\n",
                p.path.c_str(), kMatches, h, s, h / s);
  }
  served.stop();
  // The app is destroyed once the server has stopped and before its folder is deleted, so nothing
  // still has the database open by then.
  app.reset();
  fs::remove_all(dir);
}

void theTasteRun() {
  testsupport::FakeMediaDB near;
  testsupport::FakeTMDB tmdb;
  // Both addresses are set before the app is made and outlive it, since locals are destroyed in
  // reverse order.
  testsupport::EnvVar nearBase("BRINDEL_MEDIADB_URL", near.base());
  testsupport::EnvVar tmdbBase("BRINDEL_TMDB_BASE", tmdb.base());
  benchkit::NewApp made("watchtaste-bench");
  server::App& app = *made.app;
  if (auto r = db::setSetting(*app.db, "meta", base::Json{{"tmdb_key", tmdb.key}, {"langs", {"en-US"}}}); !r)
    throw std::runtime_error(r.error().message());
  // The handler keeps its own copy of kind, as it is called long after the loop variable is gone.
  // It fills title and release_date for a film, name and first_air_date for a series.
  for (std::string kind : {"movie", "tv"})
    tmdb.svc.on("GET /3/" + kind + "/{id}", [kind](const testsupport::Seen& s) {
      base::Json f = {{"id", std::stoll(s.var("id"))}, {"vote_average", 7.0}, {"vote_count", 300}};
      f[kind == "movie" ? "title" : "name"] = "Title " + s.var("id");
      f[kind == "movie" ? "release_date" : "first_air_date"] = "2001-05-01";
      return testsupport::Answer::json(f);
    });
  cattest::Seed seed(*app.db);
  const int64_t now = base::unixSeconds(app.clock->now());
  constexpr int kProfiles = 50, kTitles = 2000;
  // Each viewer gets a film of their own. The films' TMDB ids, 100000 to 100049, lie outside the 1
  // to 2000 of the answered titles, so no answer names a film that is already in the library.
  for (int p = 0; p < kProfiles; ++p) {
    const int64_t user = seed.exec("INSERT INTO users(username, role, created_at) VALUES (?, 'user', 0)",
                                   "viewer" + std::to_string(p));
    auto f = seed.film();
    seed.exec("UPDATE works SET tmdb_id = ? WHERE id = ?", 100000 + p, f.title);
    seed.measure(f.title, std::string("\x01\x01\x02", 3), {100, 0, 0});
    seed.watchedFor(user, f.media, 7200);
    // The time passed is an hour before the app's own clock, not the machine's.
    seed.progress(user, f.episode, f.media, 100, 6000, now - 3600);
  }
  // Two rules, one for films and one for series: with 50 profiles and 5 requests each, that makes
  // the limit of 500 printed at the end.
  seed.exec("INSERT INTO watch_rules(name, kind, taste, created_at) VALUES ('Films alike', 'movie', 'all', 0)");
  seed.exec("INSERT INTO watch_rules(name, kind, taste, created_at) VALUES ('Series alike', 'series', 'all', 0)");
  base::Json titles = base::Json::array();
  std::mt19937_64 gen(3);
  // Even numbers are films and odd ones series, 1,000 of each. Every title names three seeds from
  // 0 to 49, drawn independently, so one can appear twice, with a likeness from 0.75 to 0.99.
  for (int i = 0; i < kTitles; ++i) {
    base::Json alike = base::Json::array();
    for (int k = 0; k < 3; ++k)
      alike.push_back(base::Json{{"seed", static_cast<int>(gen() % kProfiles)}, {"like", 0.75 + (gen() % 25) / 100.0}});
    const bool film = i % 2 == 0;
    titles.push_back(base::Json{{"kind", film ? "movie" : "series"}, {"tmdb", 1 + i}, {"type", film ? "film" : "series"},
                                {"year", 1990 + i % 30}, {"alike", alike}});
  }
  // The same 2,000 titles answer every request, whichever profile or rule it is for.
  near.svc.on("POST /v1/near", testsupport::Answer::json(base::Json{{"titles", titles}}));
  base::Pcg random(11, 12);
  const auto t0 = std::chrono::steady_clock::now();
  server::watchTaste(base::background(), app, random);
  const double took = benchkit::millis(std::chrono::steady_clock::now() - t0);
  // Starts at -1, which no count can give, because the result of the query is not checked.
  int64_t taken = -1;
  (void)app.db->queryRow("SELECT COUNT(*) FROM watch_matches WHERE via = 'taste'").scan(taken);
  const size_t asked = tmdb.svc.count("GET /3/movie/{id}") + tmdb.svc.count("GET /3/tv/{id}");
  std::printf("taste run, %d profiles, 2 rules, %d titles answered: %.0f ms; %zu TMDB requests for %lld titles taken "
              "(aim: at most %d, 5 per profile and rule)\n",
              kProfiles, kTitles, took, asked, static_cast<long long>(taken), 5 * kProfiles * 2);
}

}  // namespace

int main() {
  // With line buffering each finished line goes out at once, even into a pipe, so earlier figures
  // are kept if a later part throws.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  theDraw();
  theMatches();
  theTasteRun();
  return 0;
}
