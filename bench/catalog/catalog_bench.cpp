// The viewer's front door over the generated library of 20,000 titles, through the real HTTP
// stack on loopback with real sessions and the real suggestions (the adult viewer with 50
// titles in progress): GET /api/home warm, cold (the library and taste models forgotten
// before each request) and cold after a file change (a new film's file placed through the
// change hooks before each request, as an import ends) and cold after a title edit (a film's
// rating set before each request), GET /api/browse/movie?limit=120 with its list cache cold and warm,
// GET /api/search with a prefix shared by thousands of titles, and a film's page
// (GET /api/works/{id}) warm and cold, each for an adult and for a Kids profile, first over
// the library as generated (posters, no backdrop: the hero comes from the library's group)
// and then with a backdrop for every title. Prints the median time to the first byte of each
// answer against the aims (warm at most 20 ms, cold at most 50 ms) and its ratio to 1 s, the
// time a peer media server takes for the same pages.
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
#include "server/assembly/assembly.h"
#include "server/assembly/server.h"
#include "server/accounts/ages.h"
#include "server/accounts/sessions.h"
#include "server/accounts/users.h"
#include "server/catalog/admin_works.h"
#include "server/catalog/cards.h"
#include "server/catalog/home.h"
#include "server/catalog/detail/state.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/library/hooks.h"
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
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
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
  auto forgetModels = [&] { server::forgetKept(app, {"library", "taste:"}); };
  // A film both viewers may see: for kids, with no age.
  int64_t kidsFilm = lib.firstFilm;
  (void)app.db->queryRow("SELECT id FROM works WHERE kind = 'movie' AND audience = 'kids' AND eff_age IS NULL "
                         "ORDER BY id LIMIT 1 OFFSET 100")
      .scan(kidsFilm);
  cattest::Seed seed(*app.db);  // the films placed one by one, their files named apart
  auto pass = [&](const char* library) {
    std::printf("— %s\n", library);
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
      const double homeCold = run("/api/home", 12, forgetModels);
      // Cold after a file change, by turns with the same change followed by a forget of the
      // library model outright (as before the arrivals were kept between models: every title's
      // read again).
      std::vector<double> filed, filedWhole;
      for (int i = 0; i < 12; ++i) {
        filed.push_back(run("/api/home", 1, [&] { server::onMediaChanged(app, {seed.film().media}); }));
        filedWhole.push_back(run("/api/home", 1, [&] {
          server::onMediaChanged(app, {seed.film().media});
          server::forgetKept(app, {"library"});
        }));
      }
      const double homeFiled = median(filed), homeFiledWhole = median(filedWhole);
      // Cold after a title edit (a film's rating set through the catalog's edit), by turns with
      // the same edit followed by a forget of the library model outright.
      std::vector<double> edited, editedWhole;
      for (int i = 0; i < 12; ++i) {
        // Each edit sets a rating the film does not have yet.
        auto edit = [&](double rating) {
          const int64_t film = lib.firstFilm + 100 + i;
          if (auto r = server::patchWork(app, film, {{"rating", rating}}); !r) {
            std::fprintf(stderr, "edit of %lld: %s\n", static_cast<long long>(film), r.error().message().c_str());
            ++failed;
          }
        };
        edited.push_back(run("/api/home", 1, [&] { edit(3.0 + (i % 2)); }));
        editedWhole.push_back(run("/api/home", 1, [&] {
          edit(3.5 + (i % 2));
          server::forgetKept(app, {"library"});
        }));
      }
      const double homeEdited = median(edited), homeEditedWhole = median(editedWhole);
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
      const std::string title = "/api/works/" + std::to_string(kidsFilm);
      const double page = run(title, 40);
      const double pageCold = run(title, 12, forgetModels);
      const double coldMedian = median(cold);
      std::printf("%-12s GET /api/home warm %6.2f ms p50 (%.3f of 1 s), cold %6.2f ms (%.3f of 1 s)\n", v.name, home,
                  home / 1000, homeCold, homeCold / 1000);
      std::printf("%-12s GET /api/home cold after a file %6.2f ms p50 (%.3f of 1 s; the library model forgotten too: %6.2f ms, "
                  "%.2fx)\n",
                  v.name, homeFiled, homeFiled / 1000, homeFiledWhole, homeFiled / homeFiledWhole);
      std::printf("%-12s GET /api/home cold after a title edit %6.2f ms p50 (%.3f of 1 s; the library model forgotten too: "
                  "%6.2f ms, %.2fx)\n",
                  v.name, homeEdited, homeEdited / 1000, homeEditedWhole, homeEdited / homeEditedWhole);
      std::printf("%-12s GET /api/browse/movie?limit=120 cold %6.2f ms p50 (%.3f of 1 s), warm %6.2f ms (%.3f of 1 s)\n",
                  v.name, coldMedian, coldMedian / 1000, warm, warm / 1000);
      std::printf("%-12s GET /api/search?q=Film 1 %6.2f ms p50 (%.3f of 1 s; %zu bytes)\n", v.name, search, search / 1000,
                  found);
      std::printf("%-12s GET /api/works/{film} warm %6.2f ms p50 (%.3f of 1 s), cold %6.2f ms (%.3f of 1 s)\n", v.name,
                  page, page / 1000, pageCold, pageCold / 1000);
    }
  };
  pass("the library as generated: no title has a backdrop");
  exec(app, "INSERT INTO artwork(owner, owner_id, kind, src, state, created_at) SELECT 'work', id, 'backdrop', 'gen', "
            "'ready', 0 FROM works WHERE kind IN ('movie', 'series')");
  forgetModels();
  pass("every title with a backdrop");
  std::printf("aim: each at most 20 ms p50 warm, 50 ms cold\n");
  server::shutdown(app, *srv);
  serving.join();
  srv.reset();  // the server's listeners run on the App's I/O runtime: gone before it
  made->reset();

  // The server's start on the 20,000-title data folder: from New to the first answer of
  // GET /api/status (the aim: at most 1 s).
  {
    const auto t0 = std::chrono::steady_clock::now();
    auto again = server::makeNew(cfg);
    if (!again) {
      std::fprintf(stderr, "New again: %s\n", again.error().message().c_str());
      return 1;
    }
    (*again)->detectCaps = nullptr;
    server::start(**again);
    auto srv2 = server::httpServer(**again);
    if (auto r = srv2->listen("127.0.0.1:0"); !r) return 1;
    std::thread serving2([&] { (void)srv2->serve(); });
    benchkit::TtfbClient c;
    c.get("http://" + srv2->addr() + "/api/status");
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    std::printf("start-up at 20,000 titles: %.0f ms to the first answer (status %ld; aim at most 1000 ms)\n", ms,
                c.status);
    server::shutdown(**again, *srv2);
    serving2.join();
  }
  fs::remove_all(dir);
  return failed ? 1 : 0;
}
