// The collections viewers see over the generated library of 20,000 titles with 200
// collections (50 by rules of which 5 "similar", 150 by hand, sub-collections three levels
// deep, 10 pinned) and an apart world: the collections page (collectionTiles: kept, made afresh
// after a write through the database that the titles' facts do not read, a user's row, and after
// one they read, a title's rating) and the pinned home rows (with their cards) for
// an adult and for a Kids profile. Prints the server time's median, the statements each call
// runs (counted through the database's statement timing), and the ratio to a browse page of
// 120 films on the same library (its list read afresh, then its cards), and the read of the
// titles' facts after a write beside the sqlite3 program's run of the same statement and beside
// that statement stepped here, and those facts brought up to date after a rating; the picker's
// live count beside the sqlite3 program's run of its count. The figures set beside the sqlite3
// program are medians of rounds that alternate the two. A small driver: nothing is asserted.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <curl/curl.h>
#include <fmt/format.h>

#include "run_tool.h"
#include "support/benchkit.h"
#include "ttfb.h"
#include "db/db.h"
#include "server/assembly/assembly.h"
#include "server/assembly/server.h"
#include "server/accounts/ages.h"
#include "server/accounts/users.h"
#include "server/catalog/cards.h"
#include "server/catalog/detail/browse.h"
#include "server/catalog/detail/state.h"
#include "server/catalog/home.h"
#include "server/accounts/sessions.h"
#include "server/web/http.h"
#include "server/collections/detail/rules.h"
#include "server/collections/tree.h"
#include "server/core/app.h"
#include "support/catalog_seed.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace {

std::atomic<int64_t> statements{0};

// The rounds of a figure set beside the sqlite3 program's run, each round one of each.
constexpr int kRounds = 15;

using benchkit::mustExec;

struct Figure {
  double ms = 0;
  int64_t statements = 0;
};

// The median of 30 runs after 3 warming ones, and the statements of the last run; before each,
// untimed, what `before` does.
Figure measure(const db::StatementTiming& timing, const std::function<void()>& fn,
               const std::function<void()>& before = {}) {
  for (int i = 0; i < 3; ++i) {
    if (before) before();
    fn();
  }
  std::vector<double> t;
  Figure f;
  for (int i = 0; i < 30; ++i) {
    if (before) before();
    statements = 0;
    const_cast<db::StatementTiming&>(timing).on = true;
    auto start = std::chrono::steady_clock::now();
    fn();
    t.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    const_cast<db::StatementTiming&>(timing).on = false;
    f.statements = statements;
  }
  f.ms = benchkit::median(t);
  return f;
}

// 200 collections: 45 by year and rating ranges, 5 "similar", 150 by hand in three levels
// (30 at the top, 60 below them, 60 below those), 5 of each kind pinned; and world B apart.
int writeCollections(server::App& app, const cattest::CatalogLibrary& lib) {
  int ruled = 0;
  for (int i = 0; i < 50; ++i) {
    std::string rules;
    if (i < 45) {
      rules = fmt::format(R"({{"all":[{{"field":"year","op":"gte","value":"{}"}},{{"field":"year","op":"lte","value":"{}"}}]}})",
                          1950 + i, 1955 + i);
    } else {
      rules = fmt::format(R"({{"all":[{{"field":"similar","op":"in","value":{{"in":[{},{}],"out":[]}}}}]}})",
                          lib.firstFilm + i * 10, lib.firstFilm + i * 10 + 1);
    }
    mustExec(app, "INSERT INTO groups(name, rules, sort, pinned, landing_pos, created_at) VALUES (?, ?, ?, ?, ?, 0)",
             "Rules " + std::to_string(i), rules, i % 3 == 0 ? "title" : "year", i < 5 ? 1 : 0, i);
    ++ruled;
  }
  std::vector<int64_t> hand;
  for (int i = 0; i < 150; ++i) {
    std::optional<int64_t> parent;
    if (i >= 90) parent = hand[30 + (i - 90)];
    else if (i >= 30) parent = hand[(i - 30) / 2];
    const int64_t id = mustExec(app, "INSERT INTO groups(name, rules, sort, parent_id, pinned, landing_pos, created_at) "
                                     "VALUES (?, '{\"all\":[]}', ?, ?, ?, ?, 0)",
                                "Hand " + std::to_string(i), i % 2 ? "manual" : "year", parent, i < 5 ? 1 : 0, 10 + i);
    hand.push_back(id);
    for (int k = 0; k < 12; ++k)
      mustExec(app, "INSERT INTO group_items(group_id, item_type, item_id, position) VALUES (?, 'work', ?, ?)", id,
               lib.firstFilm + (int64_t(i) * 97 + k * 13) % (lib.lastFilm - lib.firstFilm), k);
  }
  const int64_t world = mustExec(app, "INSERT INTO groups(name, rules, world, apart, created_at) VALUES "
                                      "('World B', '{\"all\":[]}', 1, 1, 0)");
  for (size_t k = 0; k < lib.worldB.size(); ++k)
    mustExec(app, "INSERT INTO group_items(group_id, item_type, item_id, position) VALUES (?, 'work', ?, ?)", world,
             lib.worldB[k], int64_t(k));
  return ruled;
}

// A write through the database that changes no row a page shows, of the kind a household makes
// most (a user's row, as a sign-in or a play position writes one): every answer kept under the
// writer's generation is made again after it; the titles' facts stand.
void touch(server::App& app) { mustExec(app, "UPDATE users SET name = name WHERE id = 2"); }

// A write to what the titles' facts read (a film's rating, as an edit sets it): they are read
// again after it.
void touchFacts(server::App& app) {
  static int n = 0;
  mustExec(app, "UPDATE works SET rating = ? WHERE id = (SELECT MIN(id) FROM works WHERE kind = 'movie')",
           6.0 + (++n % 3) * 0.5);
}

// The API's answers over loopback beside the browse page and the sqlite3 program; 1 when a
// request failed.
int overHTTP(server::App& app, const fs::path& dir) {
  // The year from which the films and series number about 5,000: a collection of that size.
  int64_t from = 0;
  (void)app.db->queryRow("SELECT year FROM works WHERE kind IN ('movie', 'series') AND year IS NOT NULL "
                         "ORDER BY year DESC LIMIT 1 OFFSET 4999")
      .scan(from);
  const std::string rules = fmt::format(R"({{"all":[{{"field":"year","op":"gte","value":{}}}]}})", from);
  const int64_t big = mustExec(app, "INSERT INTO groups(name, rules, sort, created_at) VALUES ('Recent', ?, 'year', 0)", rules);
  mustExec(app, "INSERT INTO users(id, username, name, role, created_at) VALUES (4, 'admin', 'admin', 'admin', 0)");
  auto viewer = server::createSession(app, 1);
  auto admin = server::createSession(app, 4);
  if (!viewer || !admin) {
    std::fprintf(stderr, "sessions\n");
    return 1;
  }
  // The copy the sqlite3 program counts on, made before the server runs.
  const std::string copy = (dir / "copy.db").string();
  mustExec(app, "VACUUM INTO ?", copy);
  auto tool = [&](const std::string& sql) {
    return std::chrono::duration<double, std::milli>(benchkit::timeTool({"sqlite3", copy, sql})).count();
  };
  // The titles' facts that the trees read after a write, beside the sqlite3 program's run of the
  // same statement less that of an empty one: alternated rounds, the medians of each.
  const std::string factsAlone =
      "SELECT COUNT(*), SUM(length(k)) FROM (SELECT w.id, w.year, w.rating, w.created_at, w.kind, "
      "w.original_lang, typeof(w.mediadb_sheet) != 'null', COALESCE((SELECT l.sort_key FROM localized l WHERE "
      "l.work_id = w.id AND l.lang = '' AND l.title != ''), w.sort_key) AS k, w.audience, w.age_any, "
      "(typeof(w.year) IN ('text', 'blob')) + 2 * (typeof(w.rating) IN ('text', 'blob')) FROM works w "
      "WHERE w.kind IN ('movie', 'series') AND w.playable = 1);";
  // sqlite3 counts the rows and sums the keys' lengths, so it reads no other column of them; the
  // statement of the read stepped here over the whole span of ids on one reader, every column of
  // every row read as it comes (no copy, no decoding), is the floor of the read.
  const std::string factsHere =
      "SELECT w.id, w.year, w.rating, w.created_at, w.kind, w.original_lang, typeof(w.mediadb_sheet) != 'null', "
      "COALESCE((SELECT l.sort_key FROM localized l WHERE l.work_id = w.id AND l.lang = '' AND l.title != ''), "
      "w.sort_key), w.audience, w.age_any, (typeof(w.year) IN ('text', 'blob')) + 2 * (typeof(w.rating) IN ('text', "
      "'blob')) FROM works w WHERE w.kind IN ('movie', 'series') AND w.playable = 1 AND w.id BETWEEN ? AND ?";
  auto stepped = [&] {
    size_t n = 0;
    const db::IdRange span = server::playableTitleSpan(app);
    for (db::Rows& r : db::rowsOf(*app.db, factsHere, span.from, span.to)) {
      n += static_cast<size_t>(r.int64(0) + r.int64(3) + r.int64(6) + r.int64(10)) + r.text(4).size() +
           r.text(5).size();
      for (int col : {1, 2}) n += r.isNull(col) ? 0 : static_cast<size_t>(r.real(col));
      n += r.isNull(7) ? 0 : r.text(7).size();
      n += r.isNull(8) ? 0 : r.text(8).size();
      n += r.isNull(9) ? 0 : static_cast<size_t>(r.int64(9));
    }
    return n;
  };
  std::vector<double> reads, factsTools, empties, steps;
  size_t touched = 0;
  for (int i = 0; i < kRounds + 3; ++i) {
    touchFacts(app);
    auto start = std::chrono::steady_clock::now();
    (void)server::readTitleFacts(app, "");
    const double read = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    const double alone = tool(factsAlone), empty = tool("SELECT 1;");
    start = std::chrono::steady_clock::now();
    touched += stepped();
    const double step = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (i < 3) continue;
    reads.push_back(read);
    factsTools.push_back(alone);
    empties.push_back(empty);
    steps.push_back(step);
  }
  const double factsRead = benchkit::median(reads);
  const double factsTool = benchkit::median(factsTools) - benchkit::median(empties);
  const double factsStepped = benchkit::median(steps);
  if (touched == 0) std::fprintf(stderr, "no facts stepped\n");
  // The same facts brought up to date after a rating: only the title written is read again.
  std::vector<double> updates;
  for (int i = 0; i < 33; ++i) {
    const auto kept = server::readKeptFacts(app, "");
    touchFacts(app);
    const auto start = std::chrono::steady_clock::now();
    const auto updated = server::updatedFacts(app, "", *kept);
    if (i >= 3) updates.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!updated) {
      std::fprintf(stderr, "the facts were not brought up to date after a rating\n");
      return 1;
    }
  }
  const double factsUpdated = benchkit::median(updates);
  server::start(app);
  auto srv = server::httpServer(app);
  if (auto r = srv->listen("127.0.0.1:0"); !r) {
    std::fprintf(stderr, "listen: %s\n", r.error().message().c_str());
    return 1;
  }
  std::thread serving([&] { (void)srv->serve(); });
  const std::string base = "http://" + srv->addr();
  int failed = 0;
  auto run = [&](const std::string& who, const std::string& path, int runs, const std::function<void()>& before = {}) {
    benchkit::TtfbClient c;
    const std::vector<std::string> headers = {"Cookie: brindel_session=" + who, "X-Brindel: 1"};
    std::vector<double> t;
    for (int i = 0; i < runs + 3; ++i) {
      if (before) before();
      const double ms = c.get(base + path, "", true, headers);
      if (c.status != 200) {
        std::fprintf(stderr, "%s: %ld %s\n", path.c_str(), c.status, c.body.substr(0, 200).c_str());
        ++failed;
        return 0.0;
      }
      if (i >= 3) t.push_back(ms);
    }
    return benchkit::median(t);
  };
  const double browse = run(*viewer, "/api/browse/movie?limit=120", 20, [&] {
    std::lock_guard lk(app.catalog->browse.mu);
    app.catalog->browse.lists.clear();
  });
  const double browseWritten = run(*viewer, "/api/browse/movie?limit=120", 20, [&] {
    touch(app);
    std::lock_guard lk(app.catalog->browse.mu);
    app.catalog->browse.lists.clear();
  });
  const double browseRated = run(*viewer, "/api/browse/movie?limit=120", 20, [&] {
    touchFacts(app);
    std::lock_guard lk(app.catalog->browse.mu);
    app.catalog->browse.lists.clear();
  });
  const double page = run(*viewer, fmt::format("/api/groups/{}?offset=0&limit=120", big), 20);
  const double tiles = run(*viewer, "/api/collections", 20);
  // A write through the database before each request: the page is made afresh.
  const double written = run(*viewer, "/api/collections", 20, [&] { touch(app); });
  // A write to a title's rating before each request: the titles' facts are read again too.
  const double rated = run(*viewer, "/api/collections", 20, [&] { touchFacts(app); });

  // The live count: POST with the picker's body, its server time beside sqlite3's whole run of
  // the count, alternated rounds: the medians of each and of each round's ratio.
  benchkit::TtfbClient c;
  const std::string body = fmt::format(R"({{"group":{{"rules":{}}},"show":"in","limit":1}})", rules);
  curl_easy_setopt(c.h, CURLOPT_POSTFIELDS, body.c_str());
  const std::string alone = fmt::format(
      "SELECT COUNT(*) FROM works w WHERE w.kind IN ('movie', 'series') AND COALESCE((w.year >= {}), 0);", from);
  std::vector<double> counts, countTools, countRatios;
  for (int i = 0; i < kRounds + 3; ++i) {
    const double ms = c.get(base + "/api/admin/groups/titles", "", true,
                            {"Cookie: brindel_session=" + *admin, "X-Brindel: 1", "Content-Type: application/json"});
    if (c.status != 200) {
      std::fprintf(stderr, "picker: %ld %s\n", c.status, c.body.substr(0, 200).c_str());
      ++failed;
      break;
    }
    const double t = tool(alone);
    if (i < 3) continue;
    counts.push_back(ms);
    countTools.push_back(t);
    countRatios.push_back(t > 0 ? ms / t : 0.0);
  }
  const double count = counts.empty() ? 0 : benchkit::median(counts);
  const double sqlite = countTools.empty() ? 0 : benchkit::median(countTools);
  const double countRatio = countRatios.empty() ? 0 : benchkit::median(countRatios);
  server::shutdown(app, *srv);
  serving.join();

  std::printf("over HTTP (server time p50; a collection of the %s titles from %lld)\n", "5,000", static_cast<long long>(from));
  std::printf("  GET /api/browse/movie?limit=120        %8.2f ms\n", browse);
  std::printf("  GET /api/groups/{id}?offset=0&limit=120 %8.2f ms  %5.2fx (aim <= 1.2)\n", page, page / browse);
  std::printf("  GET /api/collections                   %8.2f ms  %5.2fx (aim <= 1.5)\n", tiles, tiles / browse);
  std::printf("  GET /api/collections after a write     %8.2f ms  %5.2fx (aim <= 1.5)  (a user's row)\n", written,
              written / browse);
  std::printf("  GET /api/browse/movie after a write    %8.2f ms  (the page after a write: %.2fx of it)\n", browseWritten,
              written / browseWritten);
  std::printf("  GET /api/collections after a rating    %8.2f ms  %5.2fx (aim <= 1.5)  (a title's rating: its facts read again)\n",
              rated, rated / browse);
  std::printf("  GET /api/browse/movie after a rating   %8.2f ms  (the page after a rating: %.2fx of it)\n", browseRated,
              rated / browseRated);
  std::printf("  the titles' facts after a write        %8.2f ms  %5.2fx of sqlite3's %.2f ms on one core (medians of %d "
              "alternated rounds)\n",
              factsRead, factsTool > 0 ? factsRead / factsTool : 0.0, factsTool, kRounds);
  std::printf("  the same statement stepped here         %8.2f ms  (one reader, every column read as it comes: the read "
              "%.2fx of it)\n",
              factsStepped, factsStepped > 0 ? factsRead / factsStepped : 0.0);
  std::printf("  the titles' facts after a rating       %8.2f ms  (brought up to date: the title written read again)\n",
              factsUpdated);
  std::printf("  picker count (show in, limit 1)        %8.2f ms  %5.2fx of sqlite3's %.2f ms (aim <= 1.3; the median "
              "of %d alternated rounds' ratios)\n",
              count, countRatio, sqlite, kRounds);
  return failed ? 1 : 0;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("brindel-collections-bench-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  auto timing = std::make_shared<db::StatementTiming>([](std::string_view, std::chrono::nanoseconds) { ++statements; });
  server::Config cfg;
  cfg.dataDir = dir.string();
  cfg.timing = timing;
  auto made = server::makeNew(cfg);
  if (!made) {
    std::fprintf(stderr, "New: %s\n", made.error().message().c_str());
    return 1;
  }
  server::App& app = **made;
  std::printf("generating the library…\n");
  const cattest::CatalogLibrary lib = cattest::makeCatalogLibrary(*app.db);
  server::refreshAges(app);
  const int ruled = writeCollections(app, lib);
  // A running server checkpoints every 10 s: its readers find no page of the library's making
  // in the write-ahead log, which without this holds every one of them.
  if (auto r = app.db->checkpoint(true); !r) {
    std::fprintf(stderr, "checkpoint: %s\n", r.error().message().c_str());
    return 1;
  }
  mustExec(app, "INSERT INTO users(id, username, name, role, created_at) VALUES (1, 'adult', 'adult', 'user', 0), "
                "(2, 'parent', 'parent', 'user', 0)");
  mustExec(app, "INSERT INTO users(id, username, name, role, created_at, parent_id, kids) VALUES (3, 'kid', 'kid', 'user', 0, 2, 1)");

  struct Viewer {
    const char* name;
    server::User u;
  };
  std::vector<Viewer> viewers = {{"adult", *server::getUser(app, 1)}, {"Kids profile", *server::getUser(app, 3)}};
  std::printf("%d collections with rules; a tree costs 3 statements (collections, their hand-held rows, the "
              "hand-held titles), the facts of the playable titles after a write (5 statements, on four readers) "
              "and one per collection whose conditions those facts do not answer\n\n",
              ruled);
  std::printf("%-13s %-16s %9s %11s %7s\n", "viewer", "call", "p50 ms", "statements", "ratio");
  for (Viewer& v : viewers) {
    const Figure browse = measure(*timing, [&] {
      {
        std::lock_guard lk(app.catalog->browse.mu);
        app.catalog->browse.lists.clear();
      }
      const std::vector<int64_t> ids = server::browseIDs(app, &v.u, "movie", "title", 0, 120);
      (void)server::loadCards(app, ids, &v.u);
    });
    size_t tiles = 0, rows = 0;
    const Figure tree = measure(*timing, [&] { (void)server::loadGroupTree(app, &v.u, "WHERE world = 0").listed(); });
    const Figure page = measure(*timing, [&] { tiles = server::collectionTiles(app, &v.u).size(); });
    const Figure written = measure(*timing, [&] { (void)server::collectionTiles(app, &v.u); }, [&] { touch(app); });
    const Figure rated = measure(*timing, [&] { (void)server::collectionTiles(app, &v.u); }, [&] { touchFacts(app); });
    const Figure pinned = measure(*timing, [&] { rows = server::homeSeamsOf(app).pinnedGroupRows(app, v.u).size(); });
    const Figure pinnedWritten =
        measure(*timing, [&] { (void)server::homeSeamsOf(app).pinnedGroupRows(app, v.u); }, [&] { touch(app); });
    const Figure pinnedRated =
        measure(*timing, [&] { (void)server::homeSeamsOf(app).pinnedGroupRows(app, v.u); }, [&] { touchFacts(app); });
    auto line = [&](const char* call, const Figure& f) {
      std::printf("%-13s %-16s %9.2f %11lld %6.2fx\n", v.name, call, f.ms, static_cast<long long>(f.statements),
                  f.ms / browse.ms);
    };
    line("browse 120", browse);
    line("tree", tree);
    line("collectionTiles", page);
    line("  after a write", written);
    line("  after a rating", rated);
    line("pinnedGroupRows", pinned);
    line("  after a write", pinnedWritten);
    line("  after a rating", pinnedRated);
    std::printf("%-13s %zu tiles, %zu pinned rows\n\n", v.name, tiles, rows);
  }
  // The server's shutdown closes the App.
  const int failed = overHTTP(app, dir);
  fs::remove_all(dir);
  return failed;
}
