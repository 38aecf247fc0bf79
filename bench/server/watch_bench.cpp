// The watch rules of the feeds over 2 000 feed items (1 000 titles in two releases each, half
// films, half series) among a library of 20 000 titles, against the fake TMDB on 127.0.0.1. A
// small driver.
//
// 1. The first pass: the TMDB requests made against the distinct titles (at most one look-up
//    and one facts request each).
// 2. The next passes (every quarter hour brings the same items; the names and judged caches
//    warm): watchFeed against release::parse of the same 2 000 names alone, in the same run
//    (aim: <= 2 x), with 0 TMDB requests. Best of 9 runs each, alternated.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/tx.h"
#include "release/parse.h"
#include "server/acquire/watch.h"
#include "server/acquire/detail/watchfeed.h"
#include "server/core/app.h"
#include "support/envvar.h"
#include "support/fakes.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
using Clock = std::chrono::steady_clock;
using testsupport::Answer;
using testsupport::Seen;

// Distinct titles; feedItems makes two releases of each, hence 2,000 items.
constexpr int kTitles = 1000;
constexpr int kLibrary = 20000;

double millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Ends the program on the spot with status 1, without unwinding the locals of main.
void must(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "%s failed\n", what);
  std::exit(1);
}

// The number must stay the last word: the fake TMDB reads it back from the query to make the
// title's id.
std::string titleOf(int i) { return fmt::format("Bench Harbour {}", i); }
int yearOf(int i) { return 1990 + i % 30; }
bool isSeries(int i) { return i % 2 == 1; }

// The fake TMDB answers every search with the one title asked and every title's facts.
void fakeCatalogue(testsupport::FakeTMDB& fake) {
  // "Bench Harbour 12" gives 50012. The ids run from 50000 to 50999, below the library's, which
  // start at 100000, so no feed title is already in the library by id. A query without a space
  // gives 0, and a last word that is not a number makes stoi throw.
  auto idOf = [](const std::string& query) {
    auto at = query.rfind(' ');
    return at == std::string::npos ? 0 : 50000 + std::stoi(query.substr(at + 1));
  };
  // The year asked for comes back in the release date, so a search for 1990 is answered with
  // 1990-05-01.
  fake.svc.on("GET /3/search/movie", [idOf](const Seen& s) {
    const std::string q = s.param("query").value_or("");
    return Answer::json({{"results",
                          {{{"id", idOf(q)}, {"title", q}, {"release_date", s.param("primary_release_year").value_or("") + "-05-01"}}}}});
  });
  fake.svc.on("GET /3/search/tv", [idOf](const Seen& s) {
    const std::string q = s.param("query").value_or("");
    return Answer::json({{"results", {{{"id", idOf(q)}, {"name", q}, {"first_air_date", "2001-01-01"}}}}});
  });
  // One handler serves both routes, so it fills the film's and the series' field names alike. An
  // even id gets genre 28 and an odd one 18; since films have even numbers and series odd ones,
  // only the 500 films carry the genre that the rule in main asks for.
  auto facts = [](const Seen& s) {
    const int64_t id = std::stoll(s.var("id"));
    return Answer::json({{"id", id}, {"title", fmt::format("T{}", id)}, {"name", fmt::format("T{}", id)},
                         {"release_date", "2001-05-01"}, {"first_air_date", "2001-05-01"},
                         {"original_language", "en"}, {"vote_average", 7.0}, {"vote_count", 100},
                         {"genres", {{{"id", id % 2 == 0 ? 28 : 18}, {"name", "g"}}}}});
  };
  fake.svc.on("GET /3/movie/{id}", facts);
  fake.svc.on("GET /3/tv/{id}", facts);
}

std::vector<server::TorznabItem> feedItems() {
  std::vector<server::TorznabItem> items;
  // All first releases come before all second ones, so the two releases of a title lie 1,000 items
  // apart. Title 1 appears as Bench.Harbour.1.S01E01.1080p.BluRay.x264-GRP and later as
  // Bench.Harbour.1.S01E02 with the other quality; title 0 carries its year, 1990, in both.
  for (int copy = 0; copy < 2; ++copy)
    for (int i = 0; i < kTitles; ++i) {
      std::string name = titleOf(i);
      std::replace(name.begin(), name.end(), ' ', '.');
      const char* quality = copy == 0 ? "1080p.BluRay.x264-GRP" : "2160p.WEB-DL.DDP5.1.H.265-OTHER";
      server::TorznabItem it;
      it.title = isSeries(i) ? fmt::format("{}.S01E0{}.{}", name, 1 + copy, quality)
                             : fmt::format("{}.{}.{}", name, yearOf(i), quality);
      it.cats = {isSeries(i) ? 5040 : 2040};
      items.push_back(std::move(it));
    }
  return items;
}

void libraryOf(server::App& app) {
  // One transaction for all 20,000 rows spares a commit for each. The first failing insert returns
  // its error, which ends the bench through must.
  auto ok = db::inTx(*app.db, [](db::Tx& tx) -> base::Result<void> {
    for (int i = 0; i < kLibrary; ++i) {
      auto r = tx.exec("INSERT INTO works(kind, tmdb_id, original_title, created_at, updated_at, wanted) "
                       "VALUES (?, ?, ?, 0, 0, ?)",
                       i % 3 == 0 ? "series" : "movie", 100000 + i, fmt::format("Library {}", i), i % 5 == 0 ? 1 : 0);
      if (!r) return std::unexpected(r.error());
    }
    return {};
  });
  must(bool(ok), "the library");
}

}  // namespace

int main() {
  testsupport::FakeTMDB fake;
  // Set before the app is made and, as locals go in reverse order, restored only after it is gone,
  // so the app has the fake's address for its whole life.
  testsupport::EnvVar env{"BRINDEL_TMDB_BASE", fake.base()};
  brindel::testing::TempApp t("watch-bench");
  server::App& app = *t.app;
  must(bool(db::setSetting(*app.db, "meta", base::Json{{"tmdb_key", fake.key}, {"langs", base::Json::array({"en"})}})),
       "the TMDB key");
  fakeCatalogue(fake);
  libraryOf(app);
  must(bool(server::saveWatchRule(app, server::WatchRule{.name = "Action", .kind = "both", .genres = {28},
                                                         .enabled = true},
                                  0)),
       "the rule");
  const auto items = feedItems();
  const base::Context ctx = base::background();

  // Requests made during the set-up are dropped, so the counts below belong to the first pass
  // alone.
  fake.svc.clearLog();
  auto t0 = Clock::now();
  server::watchFeed(ctx, app, items);
  const double first = millis(Clock::now() - t0);
  // Counted by route, look-ups apart from facts. One of each per title gives 2.00 a title; asking
  // again for every release would give 4.00.
  const size_t searches = fake.svc.count("GET /3/search/movie") + fake.svc.count("GET /3/search/tv");
  const size_t factsAsked = fake.svc.count("GET /3/movie/{id}") + fake.svc.count("GET /3/tv/{id}");
  int64_t matches = 0;
  must(bool(app.db->queryRow("SELECT count(*) FROM watch_matches").scan(matches)), "the matches");
  std::printf("first pass: %zu items, %d distinct titles: %zu look-ups, %zu facts requests (%.2f a title), "
              "%lld matches, %.0f ms\n",
              items.size(), kTitles, searches, factsAsked, double(searches + factsAsked) / kTitles,
              static_cast<long long>(matches), first);

  // Cleared once for all nine passes together, so a single request in any of them shows in the
  // last figure.
  fake.svc.clearLog();
  double best = 1e18, bestParse = 1e18;
  size_t sink = 0;
  // The two sides alternate within one run and each keeps its fastest time, since other load on
  // the machine can only add to a time.
  for (int run = 0; run < 9; ++run) {
    t0 = Clock::now();
    server::watchFeed(ctx, app, items);
    best = std::min(best, millis(Clock::now() - t0));
    t0 = Clock::now();
    // The lengths are summed so that the parses have a used result; DoNotOptimize below keeps the
    // compiler from dropping the sum and the work behind it.
    for (const auto& it : items) sink += release::parse(it.title).title.size();
    bestParse = std::min(bestParse, millis(Clock::now() - t0));
  }
  // The whole log rather than the four routes, so a request of any other kind counts too.
  const size_t later = fake.svc.log().size();
  benchmark::DoNotOptimize(sink);
  std::printf("next passes: watchFeed %.1f ms, release::parse alone %.1f ms: %.2f x (aim <= 2 x), "
              "%zu TMDB requests (aim 0)\n",
              best, bestParse, best / bestParse, later);
  return 0;
}
