// The Maintenance page's repairs and the media detail: deleteSources of 1,000 files in 100
// folders against coreutils' rm of the same 1,000 files (the same tree built again; aim <=
// 1.5), and GET /api/admin/media/{id} through the real HTTP stack against GET /api/works/{id}
// of its title on the generated library (server time p50, aim <= 1.5). A small driver
// printing its figures.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "db/db.h"
#include "http/testkit.h"
#include "run_tool.h"
#include "server/accounts/users.h"
#include "server/admin/detail/repairs.h"
#include "server/core/app.h"
#include "server/library/hooks.h"
#include "server/web/http.h"
#include "support/benchkit.h"
#include "support/catalog_seed.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace {

// 100 folders of 10 small files below the source folder; their paths.
std::vector<std::string> buildTree(const fs::path& source) {
  // The paths come out folder by folder. Building over an existing tree works too, since
  // create_directories accepts folders that are there and each file is truncated and written
  // again.
  std::vector<std::string> paths;
  for (int d = 0; d < 100; ++d) {
    const fs::path folder = source / ("Film " + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < 10; ++f) {
      const fs::path p = folder / ("part " + std::to_string(f) + ".mkv");
      std::ofstream(p) << "x";
      paths.push_back(p.string());
    }
  }
  return paths;
}

// Gives every path its source_paths row, all in one transaction. The files share the single
// fingerprint 'left', and OR IGNORE lets that row stay from an earlier round, as this runs five
// times.
void rowsOf(server::App& app, int64_t source, const std::vector<std::string>& paths) {
  auto tx = app.db->begin();
  if (!tx) throw std::runtime_error(tx.error().message());
  cattest::Seed seed(*tx);
  seed.exec("INSERT OR IGNORE INTO source_files(fp, size, first_seen) VALUES ('left', 1, 0)");
  for (const std::string& p : paths)
    seed.exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, 'left', 1, 0, 0)",
              source, p);
  if (auto c = tx->commit(); !c) throw std::runtime_error(c.error().message());
}

// The two measures on a server over the folder; throws on a failed step.
void measure(const fs::path& dir) {
  auto app = benchkit::benchApp(dir);

  // 1. deleteSources against rm.
  const fs::path source = dir / "source";
  fs::create_directories(source);
  int64_t src = 0;
  {
    cattest::Seed seed(*app->db);
    src = seed.source(source.string());
  }
  // Start values above any real time, so the first round always replaces them; the best of five
  // rounds counts for each side.
  double ours = 1e18, tool = 1e18;
  for (int run = 0; run < 5; ++run) {
    // Files and rows are made again each round, because the deletion uses them up. Both steps stay
    // outside the clock.
    auto paths = buildTree(source);
    rowsOf(*app, src, paths);
    auto t0 = std::chrono::steady_clock::now();
    auto left = server::deleteSources(*app, paths);
    ours = std::min(ours, benchkit::millis(std::chrono::steady_clock::now() - t0));
    // A file left behind would mean less work than rm does, so the run stops instead of printing a
    // flattering figure.
    if (!left.empty()) throw std::runtime_error("deleteSources left " + std::to_string(left.size()) + " files");

    // The same tree again, this time without rows, since rm only sees the files.
    paths = buildTree(source);
    std::vector<std::string> rm = {"rm", "-f"};
    rm.insert(rm.end(), paths.begin(), paths.end());
    auto took = benchkit::timeTool(rm);
    // timeTool reports a failed start as zero, which would otherwise win the minimum and make the
    // ratio a division by zero.
    if (took == std::chrono::steady_clock::duration::zero()) throw std::runtime_error("rm could not be started");
    tool = std::min(tool, benchkit::millis(took));
    // rm without -r leaves the 100 emptied folders, so the source is cleared to let the next round
    // start from an empty one.
    fs::remove_all(source);
    fs::create_directories(source);
  }
  std::printf("deleteSources of 1,000 files in 100 folders: %.2f ms (their rows and emptied folders too); rm of the "
              "same files: %.2f ms; ratio %.2f (aim <= 1.5)\n",
              ours, tool, ours / tool);

  // 2. The media detail against its title's page, through the real server.
  auto lib = cattest::makeCatalogLibrary(*app->db);
  int64_t media = 0;
  (void)app->db->queryRow("SELECT MIN(id) FROM media").scan(media);
  // Takes the root work of this very media, so both pages concern the same title.
  const int64_t title = server::rootWork(*app, server::mediaWork(*app, media));
  {
    // Gives the media three video stems, one audio stem and five finished jobs, so that its detail
    // has rows to gather.
    cattest::Seed seed(*app->db);
    int64_t store = seed.exec("INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)", (dir / "store").string());
    for (int h : {2160, 1080, 720})
      seed.exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, created_at, codec, height, vmaf) "
                "VALUES (?, 'video', 0, ?, 'v', 1, 0, 'avc1.640028', ?, 93)",
                media, store, h);
    seed.exec("INSERT INTO stems(media_id, kind, pass, store_id, path, size, created_at, codec, lang, channels) "
              "VALUES (?, 'audio', 0, ?, 'a', 1, 0, 'mp4a.40.2', 'en', 2)",
              media, store);
    for (const char* kind : {"probe", "identify", "normalize", "qa", "subs"})
      seed.exec("INSERT INTO jobs(kind, ref, arg, state, created_at) VALUES (?, ?, '', 'done', 0)", kind, media);
  }
  // The viewer is admitted as admin because one of the two compared paths lies under /api/admin.
  // Both are asked with the same header.
  benchkit::admitTestViewer(*app, "admin");
  benchkit::Served served;
  served.start(*app);
  http::testkit::Client client;  // one kept-alive connection
  // Times a whole request as the client sees it. Any status but 200 throws, so a quick error
  // answer cannot pull the median down.
  auto ask = [&](const std::string& path) {
    http::testkit::Call c;
    c.path = path;
    c.headers = {"X-Test-User: a"};
    auto t0 = std::chrono::steady_clock::now();
    auto r = client.call(served.base, c);
    if (r.status != 200) throw std::runtime_error(path + ": status " + std::to_string(r.status) + " " + r.error);
    return benchkit::millis(std::chrono::steady_clock::now() - t0);
  };
  const std::string detail = "/api/admin/media/" + std::to_string(media);
  const std::string work = "/api/works/" + std::to_string(title);
  // Ten unrecorded requests to each path keep first-use costs out of the samples.
  for (int i = 0; i < 10; ++i) (void)ask(detail), (void)ask(work);
  std::vector<double> a, b;
  // The two paths take turns, so a slow spell of the machine falls on both alike.
  for (int i = 0; i < 200; ++i) {
    a.push_back(ask(detail));
    b.push_back(ask(work));
  }
  std::printf("GET /api/admin/media/{id} p50 %.2f ms; GET /api/works/{id} of its title p50 %.2f ms; ratio %.2f (aim <= "
              "1.5) on %lld films\n",
              benchkit::median(a), benchkit::median(b), benchkit::median(a) / benchkit::median(b), static_cast<long long>(lib.lastFilm - lib.firstFilm + 1));
  // Stops serving while the app still exists; app is declared earlier and so outlives served.
  served.stop();
}

}  // namespace

int main() {
  // Line buffering brings the first figure out before the second measure starts, even when the
  // output goes to a pipe.
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  const fs::path dir = benchkit::freshDir("repairs-bench");
  int rc = 0;
  try {
    // The app and its database are local to measure, so they are gone before the folder is removed
    // below, also after an exception.
    measure(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "repairs_bench: %s\n", e.what());
    rc = 1;
  }
  // With an error code, remove_all does not throw for a file it cannot delete, and the exit status
  // still tells only how the measures went.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return rc;
}
