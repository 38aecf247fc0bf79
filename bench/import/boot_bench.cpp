// Identification with Jellyfin's hints beside identification by names: 200 files whose hints
// name their films, and 200 other files read by their names, each run by the identify job
// against the same fake TMDB (which knows every film by id and by title), with the TMDB requests
// each made; best of three rounds, each on films not imported yet. Then a waiting turn of the
// loop "Jellyfin import" (the setting, the library's counts and the job count: a queued probe
// keeps it waiting) over 100,000 more files beside one SELECT count(*) FROM media.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "server/core/app.h"
#include "server/ident/identify.h"
#include "server/import/detail/import.h"
#include "server/jobs/model.h"
#include "server/jobs/queue.h"
#include "support/benchkit.h"
#include "support/fakes.h"

using namespace brindel;
using base::Json;
using testsupport::Answer;
using testsupport::Seen;

namespace {

constexpr int kFiles = 200;
const int kRounds = std::getenv("BOOT_BENCH_ROUNDS") ? std::atoi(std::getenv("BOOT_BENCH_ROUNDS")) : 3;

// The film of an id, shaped as TMDB's details.
Json filmOf(const Json& shape, int64_t id) {
  Json j = shape;
  j["id"] = id;
  j["title"] = j["original_title"] = "Film " + std::to_string(id);
  j["imdb_id"] = "tt" + std::to_string(9000000 + id);
  j["external_ids"] = Json{{"imdb_id", j["imdb_id"]}};
  j["belongs_to_collection"] = nullptr;
  j["release_date"] = "2001-01-01";
  return j;
}

int64_t fileNo = 0;

// A file of the library at /srv/lib/<name>.mkv read as a film called `title`; its media id.
int64_t file(server::App& app, const std::string& name, const std::string& title) {
  const std::string fp = "fp" + std::to_string(++fileNo);
  benchkit::mustExec(app, "INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp);
  benchkit::mustExec(app, "INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (1, ?, ?, 1, 0, 0)",
                     "/srv/lib/" + name + ".mkv", fp);
  const std::string parsed = Json{{"kind", "movie"}, {"title", title}, {"year", 2001}}.dump();
  return benchkit::mustExec(app,
                            "INSERT INTO media(fp, source_id, rel_path, parsed, duration, ident_state, created_at, "
                            "updated_at) VALUES (?, 1, ?, ?, 600, 'pending', 0, 0)",
                            fp, name + ".mkv", parsed);
}

void identify(server::App& app, const std::vector<int64_t>& media) {
  for (int64_t m : media) {
    server::Job j;
    j.kind = "identify";
    j.ref = m;
    if (auto r = server::jobIdentify(app, base::background(), j); !r)
      std::fprintf(stderr, "identify %lld: %s\n", static_cast<long long>(m), r.error().message().c_str());
  }
}

}  // namespace

int main() {
  testsupport::FakeTMDB tmdb;
  ::setenv("BRINDEL_TMDB_BASE", tmdb.base().c_str(), 1);
  const Json shape = testsupport::fixtureJSON("tmdb/movie_1001.json");
  tmdb.svc.on("GET /3/movie/{id}", [&](const Seen& s) { return Answer::json(filmOf(shape, std::stoll(s.var("id")))); });
  tmdb.svc.on("GET /3/search/movie", [&](const Seen& s) {
    const std::string q = s.param("query").value_or("");
    Json results = Json::array();
    if (q.starts_with("Film ")) {
      const int64_t id = std::stoll(q.substr(5));
      results.push_back({{"id", id}, {"title", q}, {"original_title", q}, {"release_date", "2001-01-01"}});
    }
    return Answer::json({{"page", 1}, {"total_pages", 1}, {"total_results", results.size()}, {"results", results}});
  });

  benchkit::NewApp made("jfboot");
  if (!made.app) return 1;
  server::App& app = *made.app;
  benchkit::mustExec(app, "INSERT INTO sources(id, path, mode, created_at) VALUES (1, '/srv/lib', 'watch', 0)");
  if (auto w = db::setSetting(*app.db, "meta", Json{{"tmdb_key", tmdb.key}}); !w) return 1;

  double hinted = 1e100, named = 1e100;
  size_t hintedAsked = 0, namedAsked = 0;
  for (int round = 0; round < kRounds; ++round) {
    const int64_t base = 10000 + round * 2 * kFiles;
    std::vector<int64_t> byHint, byName;
    for (int i = 0; i < kFiles; ++i) {
      const int64_t id = base + i;
      const std::string name = "h" + std::to_string(id);
      byHint.push_back(file(app, name, name));
      benchkit::mustExec(app, "INSERT INTO jellyfin_hints(path, hint) VALUES (?, ?)", "/srv/lib/" + name + ".mkv",
                         base::dumpJSON(server::jfHintJSON({.kind = "movie", .tmdb = std::to_string(id), .label = name})));
      byName.push_back(file(app, "n" + std::to_string(id + kFiles), "Film " + std::to_string(id + kFiles)));
    }
    tmdb.svc.clearLog();
    hinted = std::min(hinted, benchkit::bestWall(1, [&] { identify(app, byHint); }));
    hintedAsked = tmdb.svc.log().size();
    tmdb.svc.clearLog();
    named = std::min(named, benchkit::bestWall(1, [&] { identify(app, byName); }));
    namedAsked = tmdb.svc.log().size();
  }
  int64_t matched = 0;
  (void)app.db->queryRow("SELECT COUNT(*) FROM media WHERE ident_state = 'matched'").scan(matched);
  std::printf("%d files by hints %.0f ms (%zu TMDB requests), by names %.0f ms (%zu TMDB requests): ratio %.2f (at most 0.5); "
              "%lld of %d matched\n",
              kFiles, hinted, hintedAsked, named, namedAsked, hinted / named, static_cast<long long>(matched),
              2 * kFiles * kRounds);

  // A waiting turn: a pending import, every file identified, a probe still queued.
  if (auto w = server::jfUpdate(app, [](server::JfSettings& s) {
        s.url = "http://127.0.0.1:9";
        s.key = "k";
        s.pending = server::JfPending{.ui = "en"};
      });
      !w)
    return 1;
  benchkit::mustExec(app, "UPDATE media SET ident_state = 'matched'");
  // A library of its size: 100,000 files more, identified.
  benchkit::mustExec(app,
                     "WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 100000) "
                     "INSERT INTO source_files(fp, size, first_seen) SELECT 'big' || i, i, 0 FROM k");
  benchkit::mustExec(app,
                     "INSERT INTO media(fp, source_id, rel_path, duration, ident_state, created_at, updated_at) "
                     "SELECT fp, 1, fp || '.mkv', 600, 'matched', 0, 0 FROM source_files WHERE fp LIKE 'big%'");
  (void)app.db->queryRow("SELECT COUNT(*) FROM media").scan(matched);
  (void)server::enqueue(app, "probe", 1, "", 10);
  constexpr int kTurns = 200;
  const double turn = benchkit::bestWall(5, [&] {
    for (int i = 0; i < kTurns; ++i) server::jfPendingRun(app);
  });
  const double count = benchkit::bestWall(5, [&] {
    for (int i = 0; i < kTurns; ++i) {
      int64_t n = 0;
      (void)app.db->queryRow("SELECT count(*) FROM media").scan(n);
    }
  });
  auto each = [&](const std::function<void()>& fn) {
    return benchkit::bestWall(5, [&] {
             for (int i = 0; i < kTurns; ++i) fn();
           }) * 1000 / kTurns;
  };
  const double setting = each([&] { (void)server::jfStored(app); });
  const double library = each([&] { (void)server::jfLibraryRead(app); });
  const double jobs = each([&] {
    int64_t n = 0;
    (void)app.db
        ->queryRow("SELECT COUNT(*) FROM jobs WHERE kind IN ('probe', 'identify', 'episodes') AND state IN ('queued', 'running')")
        .scan(n);
  });
  std::printf("of a turn: the setting %.1f us, the library's counts %.1f us, the job count %.1f us\n", setting, library, jobs);
  std::printf("a waiting turn %.1f us, SELECT count(*) FROM media %.1f us over %lld media: ratio %.2f (at most 2)\n",
              turn * 1000 / kTurns, count * 1000 / kTurns, static_cast<long long>(matched), turn / count);
  return 0;
}
