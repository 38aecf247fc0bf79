// The personal suggestions over the generated library of 20,000 titles, every title with a
// sheet and a story embedding (256 values, in 200 groups of alike stories), and an adult viewer
// with 300 watched titles and 50 favourites: the server time of GET /api/home through the real
// HTTP stack on loopback, cold (the library and taste models forgotten before each request)
// and warm, beside the same answer with the suggestions replaced by the fixed stand-in of the
// catalog's home bench (the baseline); and the parts alone: the library and taste models, the
// viewer model, the visible titles' query, the scoring and the planning. Prints the medians and
// the ratio warm / baseline (the aim: warm at most 20 ms and 2 × the baseline).
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "db/db.h"
#include "db/read.h"
#include "db/tx.h"
#include "server/assembly/assembly.h"
#include "server/assembly/server.h"
#include "server/accounts/ages.h"
#include "server/accounts/sessions.h"
#include "server/catalog/cards.h"
#include "server/catalog/home.h"
#include "server/accounts/users.h"
#include "server/accounts/visibility.h"
#include "server/collections/suggest_models.h"
#include "server/collections/suggest_rows.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/ttfb.h"
#include "server/web/http.h"
#include "support/catalog_seed.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace {

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

template <class... A>
void exec(db::Dbtx& db, std::string_view sql, const A&... a) {
  if (auto r = db.exec(sql, a...); !r) {
    std::fprintf(stderr, "%s: %s\n", std::string(sql).c_str(), r.error().message().c_str());
    std::exit(1);
  }
}

template <class F>
double ms(F&& f) {
  const auto t0 = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

// Sheets and embeddings on every film and series: 200 groups of stories, each story its
// group's centre and some noise of its own.
void measureAll(server::App& app) {
  auto tx = app.db->begin();
  if (!tx) std::exit(1);
  std::mt19937 rng(7);
  std::normal_distribution<double> noise(0, 12);
  std::vector<std::vector<double>> centres(200, std::vector<double>(256));
  for (auto& c : centres)
    for (double& x : c) x = noise(rng) * 4;
  const auto ids = db::queryCol<int64_t>(*tx, "SELECT id FROM works WHERE kind IN ('movie', 'series') ORDER BY id");
  for (int64_t id : ids) {
    const auto& c = centres[static_cast<size_t>(id) % centres.size()];
    std::string emb(256, '\0');
    for (size_t k = 0; k < 256; ++k) emb[k] = static_cast<char>(std::clamp(c[k] + noise(rng), -127.0, 127.0));
    const std::string sheet = {'\x01', static_cast<char>(1 + id % 3), static_cast<char>(1 + id % 5), '\x02', '\x03'};
    exec(*tx, "UPDATE works SET mediadb_sheet = CAST(? AS BLOB), mediadb_embedding = CAST(? AS BLOB), "
              "collection_id = CASE WHEN id % 50 = 0 THEN id / 500 END WHERE id = ?",
         sheet, emb, id);
  }
  if (!tx->commit()) std::exit(1);
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("brindel-suggest-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  server::Config cfg;
  cfg.dataDir = dir.string();
  cfg.listen = "127.0.0.1:0";
  auto made = server::makeNew(cfg);
  if (!made) {
    std::fprintf(stderr, "New: %s\n", made.error().message().c_str());
    return 1;
  }
  server::App& app = **made;
  app.detectCaps = nullptr;
  std::printf("generating the library…\n");
  cattest::CatalogLibrary lib = cattest::makeCatalogLibrary(*app.db);
  server::refreshAges(app);
  measureAll(app);
  const int64_t now = base::unixSeconds(app.clock->now());
  // Arrivals over two years, the latest in the last weeks; a backdrop for nine titles of ten.
  exec(*app.db, "UPDATE works SET arrived_at = ? - (SELECT c.title_id FROM cuts c WHERE c.id = works.cut_id) % 730 * 86400 "
                "WHERE kind = 'episode'",
       now);
  exec(*app.db, "INSERT INTO artwork(owner, owner_id, kind, src, state, created_at) SELECT 'work', id, 'backdrop', 'gen', "
                "'ready', 0 FROM works WHERE kind IN ('movie', 'series') AND id % 10 <> 0");
  exec(*app.db, "INSERT INTO users(id, username, name, role, created_at) VALUES (1, 'adult', 'adult', 'user', 0)");
  // 300 films watched over the last two years (two hours each, finished), 50 favourites.
  exec(*app.db, "INSERT INTO watch_media(user_id, media_id, seconds) SELECT 1, s.copy, 5400 FROM works e "
                "JOIN slots s ON s.episode_id = e.id WHERE e.kind = 'episode' AND e.parent_id BETWEEN ? AND ?",
       lib.firstFilm + 1000, lib.firstFilm + 1299);
  exec(*app.db, "INSERT INTO progress(user_id, episode_id, media_id, position, duration, updated_at) "
                "SELECT 1, e.id, s.copy, 5300, 5400, ? - (e.parent_id % 700) * 86400 FROM works e "
                "JOIN slots s ON s.episode_id = e.id WHERE e.kind = 'episode' AND e.parent_id BETWEEN ? AND ?",
       now, lib.firstFilm + 1000, lib.firstFilm + 1299);
  exec(*app.db, "INSERT INTO watched(user_id, work_id, at) SELECT 1, id, ? - (id % 700) * 86400 FROM works "
                "WHERE id BETWEEN ? AND ?",
       now, lib.firstFilm + 1000, lib.firstFilm + 1299);
  exec(*app.db, "INSERT INTO favorites(user_id, work_id, at) SELECT 1, id, ? - id % 100 * 86400 FROM works "
                "WHERE kind = 'series' AND id BETWEEN ? AND ?",
       now, lib.firstSeries, lib.firstSeries + 49);

  // The models alone.
  std::vector<double> readT, tasteT;
  std::shared_ptr<const server::Library> model;
  for (int i = 0; i < 5; ++i) readT.push_back(ms([&] { model = std::make_shared<const server::Library>(server::readLibrary(app, now)); }));
  for (int i = 0; i < 3; ++i) {
    auto fresh = std::make_shared<const server::Library>(server::readLibrary(app, now));  // an empty alike memo
    tasteT.push_back(ms([&] { (void)server::tasteOf(app, 1, *fresh, now); }));
  }
  std::vector<double> tasteWarm;
  for (int i = 0; i < 5; ++i) tasteWarm.push_back(ms([&] { (void)server::tasteOf(app, 1, *model, now); }));
  size_t likes = server::tasteOf(app, 1, *model, now).likes.size();

  auto token = server::createSession(app, 1);
  if (!token) return 1;
  server::start(app);
  auto srv = server::httpServer(app);
  if (auto r = srv->listen("127.0.0.1:0"); !r) return 1;
  std::thread serving([&] { (void)srv->serve(); });
  const std::string base = "http://" + srv->addr();
  benchkit::TtfbClient c;
  const std::vector<std::string> headers = {"Cookie: brindel_session=" + *token, "X-Brindel: 1"};
  int failed = 0;
  auto run = [&](int runs, const std::function<void()>& before = {}) {
    std::vector<double> t;
    for (int i = 0; i < runs; ++i) {
      if (before) before();
      t.push_back(c.get(base + "/api/home", "", true, headers));
      if (c.status != 200) {
        std::fprintf(stderr, "/api/home: %ld %s\n", c.status, c.body.substr(0, 200).c_str());
        ++failed;
        return 0.0;
      }
    }
    return median(t);
  };
  // Warm first (after the planning alone, which lets the start's own work end): after a forget
  // the models are made again in the background for a while.
  run(3);
  // The planning alone, warm, and the scoring it starts with.
  auto adult = server::getUser(app, 1);
  std::vector<double> scoredT, planT, planVisitT, homeT, viewerT;
  for (int i = 0; i < 10; ++i) {
    viewerT.push_back(ms([&] {
      const int64_t t = base::unixSeconds(app.clock->now());
      (void)server::viewerOf(app, *adult, server::libraryOf(app), t, t);
    }));
    planVisitT.push_back(ms([&] { (void)server::planSuggestions(app, *adult, false); }));
    homeT.push_back(ms([&] { (void)server::homeRows(app, *adult, false); }));
    const int64_t t = base::unixSeconds(app.clock->now());
    scoredT.push_back(ms([&] { (void)server::scoredSuggestions(app, *adult, t, t); }));
    planT.push_back(ms([&] { (void)server::planSuggestions(app, *adult, true); }));
  }

  const double warm = run(40);
  {
    int64_t banners = 0, rows = 0;
    (void)app.db->queryRow("SELECT COALESCE(SUM(heroes), 0), COUNT(*) FROM impressions").scan(banners, rows);
    std::printf("impressions after the warm answers: %lld banners, %lld rows\n", (long long)banners, (long long)rows);
  }
  const size_t answer = c.body.size();
  const bool hero = c.body.find("\"hero\":{") != std::string::npos;
  const bool forYou = c.body.find("\"for_you\"") != std::string::npos;

  // The baseline: the catalog home bench's stand-in, 60 titles a row, on the same library.
  auto idsFrom = [&](int64_t first, int n, int step) {
    std::vector<int64_t> v;
    for (int i = 0; i < n; ++i) v.push_back(first + int64_t(i) * step);
    return v;
  };
  const auto suggested = server::homeSeamsOf(app).suggestRows;
  server::homeSeamsOf(app).suggestRows = [&](server::App& a, const server::User& u, bool) {
    server::Suggestions s;
    s.forYou = server::loadCards(a, idsFrom(lib.firstFilm + 100, 60, 7), &u);
    s.fresh.push_back({.id = "new", .title = "Recently added", .kind = "new", .link = "",
                       .items = server::loadCards(a, idsFrom(lib.lastFilm - 600, 60, 3), &u)});
    s.best = server::loadCards(a, idsFrom(lib.firstSeries, 60, 11), &u);
    s.discover = server::loadCards(a, idsFrom(lib.firstFilm + 3000, 60, 13), &u);
    if (!s.forYou.empty()) s.hero = s.forYou.front();
    return s;
  };
  run(3);
  const double baseline = run(40);
  // Cold last: the suggestions again, the library and taste models forgotten before each answer.
  server::homeSeamsOf(app).suggestRows = suggested;
  const double cold = run(5, [&] { server::forgetKept(app, {"library", "taste:"}); });

  std::printf("readLibrary %.1f ms p50; tasteOf %.1f ms p50 with a new alike memo, %.2f ms once its lists are kept "
              "(%zu liked titles)\n",
              median(readT), median(tasteT), median(tasteWarm), likes);
  {
    auto p1 = server::planSuggestions(app, *adult, false);
    auto p2 = server::planSuggestions(app, *adult, true);
    std::printf("plan: hero from %s, %zu cards, %zu news, %zu best; peek: hero from %s, %zu cards, %zu news\n",
                p1->heroFrom.c_str(), p1->cards.size(), p1->heroNews.size(), p1->heroBest.size(), p2->heroFrom.c_str(),
                p2->cards.size(), p2->heroNews.size());
  }
  std::vector<double> visibleT;
  for (int i = 0; i < 10; ++i)
    visibleT.push_back(ms([&] {
      const db::Clause cond = server::visibleClause(app, &*adult, "w.id");
      std::vector<db::Value> args;
      cond.appendTo(args);
      (void)db::queryCol<int64_t>(*app.db, "SELECT w.id FROM works w WHERE w.kind IN ('movie', 'series') AND w.playable = 1" +
                                               (cond.empty() ? std::string() : " AND " + cond.sql) + " ORDER BY w.id",
                                  db::Args(args));
    }));
  std::vector<double> scoreT;
  {
    auto l = server::libraryOf(app);
    const int64_t t = base::unixSeconds(app.clock->now());
    auto v = server::viewerOf(app, *adult, l, t, t);
    for (int i = 0; i < 10; ++i)
      scoreT.push_back(ms([&] {
        std::vector<server::Scored> all;
        all.reserve(l->titles.size());
        for (const auto& [id, title] : l->titles) {
          server::Scored sc;
          if (server::score(title, *l, v, t, sc)) all.push_back(std::move(sc));
        }
      }));
  }
  std::printf("scoring every title %.1f ms p50\n", median(scoreT));
  std::printf("viewerOf %.1f ms p50; the visible titles' query %.1f ms p50\n", median(viewerT), median(visibleT));
  std::printf("scoredSuggestions %.1f ms p50; planSuggestions %.1f ms p50 (peek: %.1f ms); homeRows %.1f ms p50\n",
              median(scoredT), median(planVisitT), median(planT), median(homeT));
  std::printf("GET /api/home with suggestions: cold %.1f ms p50, warm %.2f ms p50 (%zu bytes, hero %s, For you %s)\n", cold,
              warm, answer, hero ? "yes" : "no", forYou ? "yes" : "no");
  std::printf("GET /api/home with the stand-in (baseline): %.2f ms p50; warm / baseline = %.2f\n", baseline,
              baseline > 0 ? warm / baseline : 0);
  std::printf("aim: warm at most 20 ms p50 and at most 2 x the baseline\n");
  server::shutdown(app, *srv);
  serving.join();
  srv.reset();  // the server's listeners run on the App's I/O runtime: gone before it
  made->reset();
  fs::remove_all(dir);
  return failed || !hero || !forYou ? 1 : 0;
}
