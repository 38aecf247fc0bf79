// The title page over the generated library of 20,000 titles, with one series of 20 seasons
// × 20 episodes added: a small driver that prints the median time of titleDetail (the page of
// GET /api/works/{id} without its HTTP framing) for that series and for a film (the aim is at
// most 20 ms each), and seasonsOf of the series against its fixed reads issued raw (the aim
// is at most 2×); and POST /api/progress of a live playback against GET /api/status, both
// through the server's whole handler chain into a recorded answer (the report must touch
// memory only: the aim is at least half the requests per second of the status answer).
#include <chrono>
#include <cstdio>
#include <string>

#include <fmt/format.h>

#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/recorder.h"
#include "http/request.h"
#include "server/assembly/server.h"
#include "server/accounts/ages.h"
#include "server/accounts/users.h"
#include "server/catalog/progress.h"
#include "server/catalog/detail/seasons.h"
#include "server/catalog/detail/title.h"
#include "server/core/app.h"
#include "server/playback/plays.h"
#include "server/playback/token.h"
#include "server/web/http.h"
#include "support/benchkit.h"
#include "support/catalog_seed.h"

using namespace brindel;

using benchkit::drain;
using benchkit::medianTime;

int main() {
  benchkit::NewApp made("title-bench");
  server::App& app = *made.app;
  benchkit::admitTestViewer(app);
  app.detectCaps = nullptr;
  std::printf("generating the library…\n");
  cattest::CatalogLibrary lib = cattest::makeCatalogLibrary(*app.db);
  cattest::Series big;
  {
    auto tx = app.db->begin();
    cattest::Seed seed(*tx);
    big = seed.series(20, 20, 0, "all", {}, "Long");
    (void)tx->commit();
  }
  server::refreshAges(app);
  (void)app.db->exec("INSERT INTO users(id, username, role, created_at) VALUES (1, 'viewer', 'user', 0)");
  server::User viewer = *server::getUser(app, 1);
  const std::string today = "2030-01-01";
  for (int i = 0; i < 3; ++i) {
    (void)server::titleDetail(app, big.title, 0, &viewer, today);
    (void)server::titleDetail(app, lib.firstFilm + 1, 0, &viewer, today);
  }
  const double series = medianTime(50, [&] { (void)server::titleDetail(app, big.title, 0, &viewer, today); });
  const double film = medianTime(200, [&] { (void)server::titleDetail(app, lib.firstFilm + 1, 0, &viewer, today); });
  std::printf("titleDetail of a series of 400 episodes %.2f ms p50; of a film %.2f ms p50 (aim ≤ 20 ms each)\n",
              series * 1e3, film * 1e3);

  const double seasons = medianTime(50, [&] { (void)server::seasonsOf(app, big.cut, &viewer, today); });
  const double raw = medianTime(50, [&] {
    drain(app.db->query("SELECT id, COALESCE(season, 0) FROM works WHERE cut_id = ? AND kind = 'season'", big.cut));
    drain(app.db->query("SELECT id, COALESCE(parent_id, 0), COALESCE(episode, 0), COALESCE(air_date, ''), playable "
                        "FROM works WHERE cut_id = ? AND kind = 'episode' ORDER BY parent_id, episode, id",
                        big.cut));
    drain(app.db->query("SELECT s.episode_id, v.name, s.id, s.copy, COALESCE(c.min_age, e.eff_age), COALESCE((SELECT "
                        "SUM(COALESCE(p.to_s, pm.duration) - COALESCE(p.from_s, 0)) FROM placements p JOIN media pm "
                        "ON pm.id = p.media_id WHERE p.slot_id = s.id AND p.copy = s.copy), 0) FROM works e JOIN "
                        "slots s ON s.episode_id = e.id JOIN versions v ON v.id = s.version_id JOIN cuts c ON c.id = "
                        "e.cut_id JOIN media m ON m.id = s.copy WHERE e.cut_id = ? AND e.kind = 'episode' AND "
                        "m.passes_done >= 1",
                        big.cut));
    drain(app.db->query("SELECT work_id, lang, title, overview FROM localized WHERE work_id IN (SELECT id FROM works "
                        "WHERE cut_id = ?)",
                        big.cut));
    drain(app.db->query("SELECT work_id FROM watched WHERE user_id = 1 AND work_id IN (SELECT id FROM works WHERE "
                        "cut_id = ?)",
                        big.cut));
    drain(app.db->query("SELECT episode_id, position FROM progress WHERE user_id = 1 AND episode_id IN (SELECT id FROM "
                        "works WHERE cut_id = ?)",
                        big.cut));
  });
  std::printf("seasonsOf of 400 episodes %.2f ms p50; its reads raw %.2f ms; ratio %.2f (aim ≤ 2)\n", seasons * 1e3,
              raw * 1e3, seasons / raw);

  // A live playback of the film by user 1, the one the chain admits, reporting as a player does.
  const int64_t filmTitle = lib.firstFilm + 1;
  server::SlotPlay at;
  at.episode = db::queryCol<int64_t>(*app.db, "SELECT id FROM works WHERE parent_id = ? AND kind = 'episode'",
                                     filmTitle).at(0);
  at.slot = db::queryCol<int64_t>(*app.db, "SELECT id FROM slots WHERE episode_id = ?", at.episode).at(0);
  at.part = at.parts = 1;
  at.end = at.length = 5400;
  const int64_t media = db::queryCol<int64_t>(*app.db, "SELECT copy FROM slots WHERE id = ?", at.slot).at(0);
  auto session = server::newSession(app, 1, media, "stream", {server::withAt(at)});
  server::PlayToken tok;
  tok.user = 1;
  tok.media = media;
  tok.session = session->id;
  tok.kind = "p";
  const std::string token = server::signToken(app, tok);
  const http::Handler chain = server::handler(app);
  int position = 0;
  auto serve = [&](http::Request r) {
    r.headers.set("X-Test-User", "1");
    r.headers.set("X-Brindel", "1");
    http::Recorder w;
    chain(w, r);
    w.finish();
    return w.status;
  };
  auto report = [&] {
    return serve(http::Request::make(
        "POST", "/api/progress",
        fmt::format(R"({{"media_id":{},"position":{},"token":"{}","buffer":12}})", media, ++position % 5000, token)));
  };
  auto status = [&] { return serve(http::Request::make("GET", "/api/status")); };
  const bool recorded = report() == 200 && server::progressesOf(app, 1, {at.episode})[at.episode].position == 1;
  if (!recorded || status() != 200) {
    std::printf("the progress report or the status answer failed\n");
    return 1;
  }
  using Clk = std::chrono::steady_clock;
  const int n = 20000;
  double reportS = 1e9, statusS = 1e9;
  for (int round = 0; round < 3; ++round) {
    auto t = Clk::now();
    for (int i = 0; i < n; ++i) (void)report();
    reportS = std::min(reportS, std::chrono::duration<double>(Clk::now() - t).count());
    t = Clk::now();
    for (int i = 0; i < n; ++i) (void)status();
    statusS = std::min(statusS, std::chrono::duration<double>(Clk::now() - t).count());
  }
  std::printf("POST /api/progress %.0f/s; GET /api/status %.0f/s; ratio %.2f (aim ≥ 0.5)\n", n / reportS,
              n / statusS, statusS / reportS);
  return 0;
}
