// The administration's catalogue over the generated library of 20,000 titles, timed in the
// server (no HTTP): a page of 100 rows with the match list kept (what GET /api/admin/works
// does, its JSON included), a cold match of a free text against the same full-text query
// issued raw with a sort over keys made beforehand, and the edit of one title with the
// ages of its tree recomputed. Prints the median of each (aims: 20 ms, 1.5 × the raw query,
// 5 ms).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "base/jsonvalue.h"
#include "db/collate.h"
#include "db/read.h"
#include "server/accounts/ages.h"
#include "server/catalog/admin_works.h"
#include "server/core/app.h"
#include "server/core/memo.h"
#include "server/ident/tmdbimport.h"
#include "support/benchkit.h"
#include "support/catalog_seed.h"

using namespace brindel;

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <class F>
double medianOf(int runs, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto at = Clock::now();
    f(i);
    t.push_back(ms(Clock::now() - at));
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

}  // namespace

int main() {
  benchkit::NewApp made("admincat");
  server::App& app = *made.app;
  app.detectCaps = nullptr;
  std::printf("generating the library…\n");
  cattest::CatalogLibrary lib = cattest::makeCatalogLibrary(*app.db);
  server::refreshAges(app);
  if (auto r = app.db->exec("INSERT INTO search(rowid, work_id, text) SELECT id, id, original_title FROM works "
                            "WHERE kind IN ('movie', 'series')");
      !r) {
    std::fprintf(stderr, "search: %s\n", r.error().message().c_str());
    return 1;
  }

  // A page of 100 rows, the match list kept.
  (void)server::adminWorks(app, {}, 0, 100);
  size_t bytes = 0;
  const double page = medianOf(40, [&](int i) {
    auto p = server::adminWorks(app, {}, (i % 20) * 100, 100);
    base::Json items = base::Json::array();
    for (const auto& w : p->items) items.push_back(w);
    bytes = base::Json{{"items", items}, {"total", p->total}, {"counts", p->counts}}.dump().size();
  });

  // A cold match of a free text, against the raw query and a sort over prepared keys.
  const server::CatalogFilter text{"film 1", "", "", ""};
  size_t matched = 0;
  const double cold = medianOf(15, [&](int) {
    server::forgetKept(app, {"catalog "});
    matched = server::catalogMatches(app, text)->ids.size();
  });
  // The same with the filed set kept (it lives 20 s and changes only with the files: a search
  // typed on the list page finds it made).
  const double coldKeptFiled = medianOf(15, [&](int) { matched = server::catalogMatches(app, text)->ids.size(); });
  const db::Clause filed = server::filedIn(app);
  std::vector<db::Value> args;
  filed.appendTo(args);
  const std::string fts = server::ftsQuery(text.q);
  args.emplace_back(std::string_view(fts));
  const double raw = medianOf(15, [&](int) {
    std::vector<std::tuple<std::string, std::string, std::string, int64_t>> keys;
    auto rows = app.db->queryArgs("SELECT w.id, w.original_title FROM works w WHERE w.kind IN ('movie', 'series') AND " +
                                      filed.sql + " AND w.id IN (SELECT work_id FROM search WHERE search MATCH ?)",
                                  db::Args(args));
    std::vector<std::pair<int64_t, std::string>> found;
    while (rows && rows->next()) found.emplace_back(rows->int64(0), rows->str(1));
    // The keys made outside the timed sort would be the fastest possible order.
    for (auto& [id, name] : found) keys.emplace_back(db::fold(name), name, name, id);
    std::sort(keys.begin(), keys.end());
  });

  // One title's edit, its tree's ages recomputed.
  const double edit = medianOf(40, [&](int i) {
    const auto body = base::Json{{"audience", i % 2 ? "kids" : "all"}, {"age", i % 2 ? 7 : 12}};
    if (!server::patchWork(app, lib.firstSeries + i, body)) std::fprintf(stderr, "PATCH failed\n");
  });

  std::printf("GET /api/admin/works?limit=100 (match list kept): %.2f ms p50, %zu bytes (aim 20 ms)\n", page, bytes);
  std::printf("catalogMatches(q=\"film 1\") cold: %.2f ms p50 for %zu titles; raw FTS query + sort: %.2f ms "
              "(ratio %.2f, aim 1.5)\n",
              cold, matched, raw, raw > 0 ? cold / raw : 0.0);
  std::printf("catalogMatches(q=\"film 1\") with the filed set kept: %.2f ms p50 (ratio %.2f)\n", coldKeptFiled,
              raw > 0 ? coldKeptFiled / raw : 0.0);
  std::printf("PATCH /api/admin/works/{id} with refreshAgesOf: %.2f ms p50 (aim 5 ms)\n", edit);
  return 0;
}
