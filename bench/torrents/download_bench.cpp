// The downloads as the server follows them; a driver of its own that prints its figures.
//   - download: aria2c seeds a 1 GiB torrent (made by transmission-create, announced on
//     opentracker) in one host of a test LAN; in another host the server downloads it (the row
//     added, then passes every 100 ms: placed, downloaded, moved into the folder, told to the
//     scanner, ended) and then aria2c downloads the same torrent from the same seeder; the MB/s
//     of each (from the addition to the row done, and to aria2c's whole file) and their ratio
//     (aim: the server ≥ 0.8× aria2c);
//   - a pass: 1,000 rows of which 200 are downloads in the engine (running, without peers) and
//     800 ended ones; the best of 30 passes, per row of the table and per followed row.
// Needs root (network namespaces), aria2c, opentracker, transmission-create and curl, and about
// 3 GiB in the temporary folder.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "base/atomicfile.h"
#include "db/settings.h"
#include "kelvo/torrent/session.h"
#include "server/acquire/switch.h"
#include "server/core/app.h"
#include "server/torrents/engine.h"
#include "server/torrents/follow.h"
#include "server/torrents/records.h"
#include "support/benchkit.h"
#include "support/tinytorrent.h"
#include "swarm/kit.h"

using namespace brindel;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace kelvoswarm;

enum Host { kOurHost, kSeedHost, kTrackerHost, kHostCount };
constexpr int64_t kSize = int64_t(1) << 30;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
double mbps(int64_t bytes, Clock::duration d) { return double(bytes) / 1e6 / secs(d); }

bool waitUntil(const std::function<bool()>& ok, Clock::duration limit = 10min, Clock::duration step = 20ms) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(step);
  }
  return false;
}

bool ariaDone(const fs::path& file) {
  std::error_code ec;
  return fs::exists(file, ec) && fs::file_size(file, ec) == uint64_t(kSize) && !fs::exists(file.string() + ".aria2", ec);
}

std::string state(server::App& app, const std::string& id) {
  std::string st;
  (void)app.db->queryRow("SELECT state FROM torrents WHERE id = ?", id).scan(st);
  return st;
}

// An App with acquisitions on, its engine on the host and port given (DHT off, no router asked),
// its downloads going to folder and ended at once.
void prepare(server::App& app, const std::string& host, int port, const fs::path& folder) {
  if (!db::setSetting(*app.db, "acquisitions", base::Json{{"on", true}, {"terms", 1}})) std::exit(1);
  server::acqStart(app);
  server::keepTorrentsLocal(app);
  server::engineOf(app).configured = [host, port](kelvo::SessionConfig& c) {
    c.host = host;
    c.portBegin = static_cast<uint16_t>(port);
    c.portEnd = static_cast<uint16_t>(port + 1);
    c.dhtEnabled = false;
    c.dhtBootstrapNodes.clear();
  };
  fs::create_directories(folder);
  server::TorrentSettings ts;
  ts.folders = {folder.string()};
  ts.seed = "stop";
  if (!db::setSetting(*app.db, "torrents", ts)) std::exit(1);
}

// Adds the .torrent's bytes to the engine, stopped, under a row in state metadata, as an
// addition does; its id.
std::string addRow(server::App& app, kelvo::Session& s, const std::string& bytes, bool start, int64_t n,
                   const std::string& rowState = "metadata") {
  std::istringstream in(bytes);
  kelvo::AddTorrentOptions opt;
  opt.stopped = !start;
  auto added = s.addTorrent(in, opt);
  if (!added.torrent) {
    std::fprintf(stderr, "add: %s\n", added.error.message().c_str());
    std::exit(1);
  }
  const std::string id = added.torrent->id();
  benchkit::mustExec(app,
                     "INSERT INTO torrents (id, state, added_at, queued_at, started_at) VALUES (?, ?, ?, ?, "
                     "CAST(strftime('%s') AS INTEGER))",
                     id, rowState, n, n);
  return id;
}

int downloadRace() {
  for (auto prog : {"aria2c", "opentracker", "transmission-create", "curl"})
    if (!haveProgram(prog)) {
      std::fprintf(stderr, "missing program %s\n", prog);
      return 1;
    }
  NetnsLan lan(kHostCount);
  if (!lan.ready()) {
    std::fprintf(stderr, "%s\n", lan.why().c_str());
    return 1;
  }
  const fs::path dir = benchkit::freshDir("download-bench");
  fs::permissions(dir, fs::perms::all);
  const std::string announce = "http://" + lan.ip(kTrackerHost) + ":6969/announce";
  Torrent t = makeTorrent(dir, "Big.mkv", size_t(kSize), announce, Maker::transmissionCreate);
  if (t.infoHash == InfoHash{}) {
    std::fprintf(stderr, "cannot make the torrent\n");
    return 1;
  }
  auto bytes = base::readFile(t.file);
  if (!bytes) return 1;
  OpenTracker tracker(lan, kTrackerHost, dir / "tracker", {t.infoHash});
  Aria2Seeder seeder(lan, kSeedHost, dir / "seeder", t, false);
  if (!tracker.ready() || !seeder.ready()) {
    std::fprintf(stderr, "the tracker or the seeder did not start\n");
    return 1;
  }

  double server = 0, aria = 0;
  {
    benchkit::NewApp made("download-bench-app");
    server::App& app = *made.app;
    const fs::path folder = made.dir / "films";
    prepare(app, lan.ip(kOurHost), 51413, folder);
    auto s = lan.in(kOurHost, [&] { return server::torrentSession(app); });
    if (!s) {
      std::fprintf(stderr, "session: %s\n", s.error().message().c_str());
      return 1;
    }
    const auto start = Clock::now();
    const std::string id = addRow(app, **s, *bytes, false, 1);
    const bool done = waitUntil(
        [&] {
          server::followTorrents(app);
          const std::string st = state(app, id);
          return st == "done" || st == "failed";
        },
        10min, 100ms);
    const auto took = Clock::now() - start;
    std::error_code ec;
    if (!done || state(app, id) != "done" || fs::file_size(folder / "Big.mkv", ec) != uint64_t(kSize)) {
      std::fprintf(stderr, "the server's download did not end whole (%s)\n", state(app, id).c_str());
      return 1;
    }
    server = mbps(kSize, took);
    fs::remove(folder / "Big.mkv", ec);
  }
  {
    const auto start = Clock::now();
    Aria2Seeder leech(lan, kOurHost, dir / "aria2", t, false, dir / "aria2" / "data");
    if (!leech.ready() || !waitUntil([&] { return ariaDone(dir / "aria2" / "data" / "Big.mkv"); })) {
      std::fprintf(stderr, "aria2c's download did not end\n");
      return 1;
    }
    aria = mbps(kSize, Clock::now() - start);
    leech.child().stop();
  }
  seeder.child().stop();
  std::error_code ec;
  fs::remove_all(dir, ec);
  std::printf("download of 1 GiB from an aria2c seeder, MB/s: server %.1f (added to done), aria2c %.1f; "
              "server / aria2c %.2f (aim >= 0.8)\n",
              server, aria, server / aria);
  return 0;
}

int passOverRows() {
  benchkit::NewApp made("follow-pass-bench");
  server::App& app = *made.app;
  prepare(app, "127.0.0.1", 41000, made.dir / "films");
  auto s = server::torrentSession(app);
  if (!s) {
    std::fprintf(stderr, "session: %s\n", s.error().message().c_str());
    return 1;
  }
  constexpr int kRows = 1000, kInEngine = 200;
  for (int i = 0; i < kInEngine; ++i) {
    const std::string name = "Film " + std::to_string(i) + ".mkv";
    addRow(app, **s, testsupport::tinyTorrent(name, "no one has the bytes of " + name), true, i, "downloading");
  }
  for (int i = kInEngine; i < kRows; ++i)
    benchkit::mustExec(app,
                       "INSERT INTO torrents (id, name, state, size, added_at, done_at) VALUES (?, ?, ?, 1000, ?, ?)",
                       "ended" + std::to_string(i), "Old " + std::to_string(i) + ".mkv", i % 5 ? "done" : "failed", i,
                       i);
  server::followTorrents(app);  // the first pass settles what needs it
  double best = 1e9;
  for (int i = 0; i < 30; ++i) {
    const auto t0 = Clock::now();
    server::followTorrents(app);
    best = std::min(best, secs(Clock::now() - t0));
  }
  int64_t running = 0;
  (void)app.db->queryRow("SELECT COUNT(*) FROM torrents WHERE state = 'downloading'").scan(running);
  std::printf("a pass over %d rows (%d downloading in the engine, %lld still so): %.2f ms; %.2f us per row, "
              "%.2f us per followed row\n",
              kRows, kInEngine, static_cast<long long>(running), best * 1e3, best * 1e6 / kRows,
              best * 1e6 / kInEngine);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string only = argc > 1 ? argv[1] : "";
  if (only.empty() || only == "pass")
    if (int rc = passOverRows(); rc != 0) return rc;
  if (only.empty() || only == "download")
    if (int rc = downloadRace(); rc != 0) return rc;
  return 0;
}
