// The viewer's front door over the generated library of 20,000 titles, through the real HTTP
// stack on loopback with real sessions: GET /api/home (a suggestions stand-in giving 60 titles
// per row and five pinned rows of 40, the adult viewer with 50 titles in progress), GET
// /api/browse/movie?limit=120 with its list cache cold and warm, and GET /api/search with a
// prefix shared by thousands of titles, each for an adult and for a Kids profile. Prints the
// median time to the first byte of each answer (the aim is at most 20 ms) and its ratio to 1 s,
// the time a peer media server takes for the same pages.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "db/db.h"
#include "db/read.h"
#include "server/accounts/ages.h"
#include "server/accounts/sessions.h"
#include "server/accounts/users.h"
#include "server/catalog/cards.h"
#include "server/catalog/home.h"
#include "server/catalog/detail/state.h"
#include "server/core/app.h"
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
void exec(server::App& app, std::string_view sql, const A&... a) {
  if (auto r = app.db->exec(sql, a...); !r) {
    std::fprintf(stderr, "%s: %s\n", std::string(sql).c_str(), r.error().message().c_str());
    std::exit(1);
  }
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("brindel-catalog-bench-" + std::to_string(::getpid()));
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
  // The search entries as identification writes them for titles without other names.
  exec(app, "INSERT INTO search(rowid, work_id, text) SELECT id, id, original_title FROM works "
            "WHERE kind IN ('movie', 'series')");
  exec(app, "INSERT INTO users(id, username, name, role, created_at) VALUES (1, 'adult', 'adult', 'user', 0), "
            "(2, 'parent', 'parent', 'user', 0)");
  exec(app, "INSERT INTO users(id, username, name, role, created_at, parent_id, kids) VALUES (3, 'kid', 'kid', 'user', 0, 2, 1)");
  // 50 films in progress for the adult, a minute apart.
  exec(app, "INSERT INTO progress(user_id, episode_id, media_id, position, duration, updated_at) "
            "SELECT 1, e.id, s.copy, 2000, 5400, 1000 + e.id FROM works e JOIN slots s ON s.episode_id = e.id "
            "WHERE e.kind = 'episode' AND e.parent_id BETWEEN ? AND ?",
       lib.firstFilm, lib.firstFilm + 49);

  // The suggestions stand-in: 60 titles per row from fixed places of the library, five pinned rows of 40.
  auto idsFrom = [&](int64_t first, int n, int step) {
    std::vector<int64_t> v;
    for (int i = 0; i < n; ++i) v.push_back(first + int64_t(i) * step);
    return v;
  };
  server::HomeSeams& seams = server::homeSeamsOf(app);
  seams.suggestRows = [&](server::App& a, const server::User& u, bool) {
    server::Suggestions s;
    s.forYou = server::loadCards(a, idsFrom(lib.firstFilm + 100, 60, 7), &u);
    s.fresh.push_back({.id = "new", .title = "Recently added", .kind = "new",
                       .items = server::loadCards(a, idsFrom(lib.lastFilm - 600, 60, 3), &u)});
    s.best = server::loadCards(a, idsFrom(lib.firstSeries, 60, 11), &u);
    s.discover = server::loadCards(a, idsFrom(lib.firstFilm + 3000, 60, 13), &u);
    if (!s.forYou.empty()) s.hero = s.forYou.front();
    return s;
  };
  seams.pinnedGroupRows = [&](server::App& a, const server::User& u) {
    std::vector<server::Row> rows;
    for (int g = 0; g < 5; ++g)
      rows.push_back({.id = "group-" + std::to_string(g + 1), .title = "Pinned", .kind = "group",
                      .link = "/collection/" + std::to_string(g + 1),
                      .items = server::loadCards(a, idsFrom(lib.firstFilm + 5000 + g * 400, 40, 9), &u)});
    return rows;
  };

  auto adultToken = server::createSession(app, 1);
  auto parentToken = server::createSession(app, 2);
  if (!adultToken || !parentToken) {
    std::fprintf(stderr, "sessions\n");
    return 1;
  }
  exec(app, "UPDATE sessions SET profile_id = 3 WHERE user_id = 2");

  server::start(app);
  auto srv = server::httpServer(app);
  if (auto r = srv->listen("127.0.0.1:0"); !r) {
    std::fprintf(stderr, "listen: %s\n", r.error().message().c_str());
    return 1;
  }
  std::thread serving([&] { (void)srv->serve(); });
  const std::string base = "http://" + srv->addr();

  struct Viewer {
    const char* name;
    std::string token;
  };
  int failed = 0;
  for (const Viewer& v : {Viewer{"adult", *adultToken}, Viewer{"Kids profile", *parentToken}}) {
    benchkit::TtfbClient c;
    const std::vector<std::string> headers = {"Cookie: brindel_session=" + v.token, "X-Brindel: 1"};
    auto run = [&](const std::string& path, int runs, const std::function<void()>& before = {}) {
      std::vector<double> t;
      for (int i = 0; i < runs; ++i) {
        if (before) before();
        t.push_back(c.get(base + path, "", true, headers));
        if (c.status != 200) {
          std::fprintf(stderr, "%s: %ld %s\n", path.c_str(), c.status, c.body.substr(0, 200).c_str());
          ++failed;
          return 0.0;
        }
      }
      return median(t);
    };
    run("/api/home", 3);  // warms the picture cache and the statements
    const double home = run("/api/home", 40);
    // A cold list: the cache emptied before each run, the four orders by turns.
    int turn = 0;
    const char* sorts[] = {"title", "added", "year", "rating"};
    std::vector<double> cold;
    for (int i = 0; i < 12; ++i) {
      {
        std::lock_guard lk(app.catalog->browse.mu);
        app.catalog->browse.lists.clear();
      }
      cold.push_back(run(std::string("/api/browse/movie?limit=120&sort=") + sorts[turn++ % 4], 1));
    }
    const double warm = run("/api/browse/movie?limit=120&offset=240", 40);
    const double search = run("/api/search?q=Film%201", 40);
    const size_t found = c.body.size();
    const double coldMedian = median(cold);
    std::printf("%-12s GET /api/home %6.2f ms p50 (%.3f of 1 s)\n", v.name, home, home / 1000);
    std::printf("%-12s GET /api/browse/movie?limit=120 cold %6.2f ms p50 (%.3f of 1 s), warm %6.2f ms (%.3f of 1 s)\n",
                v.name, coldMedian, coldMedian / 1000, warm, warm / 1000);
    std::printf("%-12s GET /api/search?q=Film 1 %6.2f ms p50 (%.3f of 1 s; %zu bytes)\n", v.name, search, search / 1000,
                found);
  }
  std::printf("aim: each at most 20 ms p50\n");
  server::shutdown(app, *srv);
  serving.join();
  made->reset();
  fs::remove_all(dir);
  return failed ? 1 : 0;
}
