// The walk of a source whose 50,000 files are all known and unchanged (what every look at a
// quiet library costs), against find(1) listing the same tree with each file's size and time.
//
// The tree: 500 folders of 100 small video files each (the last of each a symbolic link to
// the one before it), beside a subtitle file every tenth video; every file has its
// source_paths row with its size and time, so the walk only reads the folders, stats the
// videos (resolving the links) and compares. The counters give each side's time per run in
// milliseconds and ratio = walk / find (find's time includes its start).
#include <benchmark/benchmark.h>

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>

#include "db/db.h"
#include "run_tool.h"
#include "server/core/app.h"
#include "server/jobs/runner.h"
#include "server/library/scanner.h"
#include "server/library/sources.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace scan_bench {

using Clock = std::chrono::steady_clock;
constexpr int kFiles = 50000;

struct Library {
  fs::path dir = fs::temp_directory_path() / ("brindel-scan-bench-" + std::to_string(::getpid()));
  std::unique_ptr<server::App> app = std::make_unique<server::App>();
  server::ScanSrc src;
  std::string error;

  Library() {
    fs::remove_all(dir);
    fs::path tree = dir / "library";
    fs::create_directories(dir / "data");
    auto d = db::open((dir / "brindel.db").string());
    if (!d) {
      error = d.error().message();
      return;
    }
    app->db = *d;
    app->cfg.dataDir = (dir / "data").string();
    server::installJobs(*app);
    server::installSources(*app);
    server::installScanner(*app);
    auto id = app->db->exec("INSERT INTO sources(path, mode, created_at) VALUES (?, 'watch', 0)", tree.string());
    src = {id ? id->lastInsertId : 1, tree.string(), "watch"};
    auto tx = app->db->begin();
    if (!tx) {
      error = tx.error().message();
      return;
    }
    for (int i = 0; i < kFiles; ++i) {
      fs::path folder = tree / ("Show " + std::to_string(i / 100)) / "Season 1";
      if (i % 100 == 0) fs::create_directories(folder);
      auto episode = [&](int n) {
        return folder / ("Show " + std::to_string(n / 100) + " S01E" + std::to_string(n % 100) + ".mkv");
      };
      fs::path p = episode(i);
      // The last episode of each folder is a link to the one before it: a linked file inside
      // the library, whose target the walk checks against the sources' folders.
      if (i % 100 == 99)
        fs::create_symlink(episode(i - 1).filename(), p);
      else
        std::ofstream(p, std::ios::binary) << "episode " << i;
      if (i % 10 == 0) std::ofstream(folder / (p.stem().string() + ".en.srt")) << "1";
      struct stat st{};
      ::stat(p.c_str(), &st);
      std::string fp = "fp" + std::to_string(i);
      (void)tx->exec("INSERT INTO source_files(fp, size, first_seen, moviehash) VALUES (?, ?, 0, 'x')", fp,
                     int64_t(st.st_size));
      (void)tx->exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, ?, ?, 0)",
                     src.id, p.string(), fp, int64_t(st.st_size), int64_t(st.st_mtim.tv_sec));
    }
    if (auto c = tx->commit(); !c) error = c.error().message();
  }
  ~Library() {
    if (app->db) (void)app->db->close();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Library& library() {
  static Library lib;
  return lib;
}

void BM_QuietWalkOf50000Files(benchmark::State& state) {
  auto& lib = library();
  if (!lib.error.empty()) {
    state.SkipWithError(lib.error.c_str());
    return;
  }
  // The first look makes the source's state (polled: no watcher here).
  server::scanOne(*lib.app, lib.src);
  Clock::duration walkTime{}, findTime{};
  for (auto _ : state) {
    auto t0 = Clock::now();
    auto [watchErr, err] = server::scanSource(*lib.app, false, lib.src);
    walkTime += Clock::now() - t0;
    if (err) {
      state.SkipWithError(err->message().c_str());
      return;
    }
    auto f = benchkit::timeTool({"find", lib.src.path, "-type", "f", "-printf", "%s %T@\n"});
    if (f == Clock::duration::zero()) {
      state.SkipWithError("find could not be run");
      return;
    }
    findTime += f;
  }
  int64_t pending = server::checking(*lib.app, lib.src.path);
  if (pending != 0) state.SkipWithError("files were taken as changed");
  double n = double(state.iterations());
  double walkMs = std::chrono::duration<double, std::milli>(walkTime).count() / n;
  double findMs = std::chrono::duration<double, std::milli>(findTime).count() / n;
  state.counters["walk_ms"] = walkMs;
  state.counters["find_ms"] = findMs;
  state.counters["ratio"] = walkMs / findMs;
}
BENCHMARK(BM_QuietWalkOf50000Files)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace scan_bench
