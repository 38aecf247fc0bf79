// Segment bytes under many players: the stem route of a live playback against nginx serving
// the same file, in one run, on the same 94 KB byte range of the same stored rendition (a
// 16 MiB stem of random bytes behind its rows), both answers checked byte for byte against
// the file first. The server and nginx share the same CPUs, the load driver (keep-alive
// connections over epoll threads, as wrk drives them) runs on others.
//   BM_Segment/<connections>: requests a second with p50 and p99 at 32 and 256 connections;
//     nginx's better port (tcp_nopush off or on, tests/support/nginx.h); rps_ratio is ours over nginx's,
//     p99_ratio ours over nginx's. Also the server's RSS idle and at its peak, and its threads
//     after the load.
//
// Run: build/bench/server/server_bench --benchmark_filter=BM_Segment
// CPUs: BRINDEL_BENCH_SERVER_CPUS (default the first three this process may use) and
// BRINDEL_BENCH_CLIENT_CPUS (default the next three); BRINDEL_BENCH_CLIENT_THREADS (default 3).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "base/jsonvalue.h"
#include "db/migrate.h"
#include "http/server.h"
#include "server/core/app.h"
#include "server/web/http.h"
#include "support/benchkit.h"
#include "support/catalog_seed.h"
#include "support/loaddriver.h"
#include "support/nginx.h"
#include "ttfb.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace serving_bench {

constexpr int64_t kSize = int64_t(16) << 20;
constexpr int64_t kOffset = int64_t(5) << 20;
constexpr int64_t kRange = 96256;  // 94 KB: one segment's worth of a low rung

// The CPUs this process may use, split: the first three for the servers, the next three for
// the driver (each side set unless the environment says otherwise).
void splitCPUs() {
  cpu_set_t mine;
  if (sched_getaffinity(0, sizeof mine, &mine) != 0) return;
  std::vector<int> cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c)
    if (CPU_ISSET(c, &mine)) cpus.push_back(c);
  if (cpus.size() < 6) return;
  auto list = [&](size_t from) {
    return std::to_string(cpus[from]) + "," + std::to_string(cpus[from + 1]) + "," + std::to_string(cpus[from + 2]);
  };
  ::setenv("BRINDEL_BENCH_SERVER_CPUS", list(0).c_str(), 0);
  ::setenv("BRINDEL_BENCH_CLIENT_CPUS", list(3).c_str(), 0);
  ::setenv("BRINDEL_BENCH_CLIENT_THREADS", "3", 0);
}

int64_t statusKiB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string key = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atoll(line.c_str() + key.size());
  return 0;
}

struct Fixture {
  fs::path dir;
  std::unique_ptr<server::App> app;
  benchkit::Served served;
  testsupport::Nginx nginx;
  std::string token, want;
  uint16_t port = 0, nginxPort = 0, nginxPushPort = 0;
  bool same = false;
  int64_t idleKiB = 0;

  Fixture() {
    splitCPUs();
    // The server's threads and nginx's workers start from here and keep these CPUs.
    if (auto cpus = benchkit::cpuList("BRINDEL_BENCH_SERVER_CPUS")) sched_setaffinity(0, sizeof(cpu_set_t), &*cpus);
    dir = benchkit::freshDir("serving-bench");
    fs::create_directories(dir / "store/media/fp");
    fs::create_directories(dir / "www");
    writeStem();
    app = benchkit::benchApp(dir / "data");
    benchkit::admitTestViewer(*app);
    exec("INSERT INTO users(id, username, name, role, created_at) VALUES (1, 'viewer', 'Viewer', 'user', 0)");
    exec("INSERT INTO stores(id, path, position, created_at) VALUES (1, '" + (dir / "store").string() + "', 0, 0)");
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES ('fp', 1, 0)");
    exec("INSERT INTO media(id, fp, duration, passes_done, analysis, created_at, updated_at) VALUES (1, 'fp', 64, 1, "
         "'{\"fps\":\"24\"}', 0, 0)");
    cattest::Seed(*app->db).filmOf(1, "Film", false);
    exec("INSERT INTO stems(id, media_id, kind, pass, store_id, path, size, codec, width, height, bw_peak, bw_avg, "
         "created_at) VALUES (1, 1, 'video', 0, 1, 'media/fp/video.mp4', " +
         std::to_string(kSize) + ", 'avc1.64001f', 640, 360, 900000, 800000, 0)");
    served.start(*app);
    port = portOf(served.base);
    benchkit::TtfbClient c;
    c.get(served.base + "/api/play/file/1", "", true, {"X-Test-User: 1"});
    token = base::parseJSON(c.body).value()["token"];
    fs::create_symlink(dir / "store/media/fp/video.mp4", dir / "www/video.mp4");
    if (nginx.start(dir, dir / "www", "/video.mp4", {.workers = 3})) {
      nginxPort = portOf(nginx.base);
      nginxPushPort = portOf(nginx.basePush);
    }
    same = check(served.base + path()) && (!nginx || (check(nginx.base + "/video.mp4") && check(nginx.basePush + "/video.mp4")));
    idleKiB = statusKiB("VmRSS");
  }
  ~Fixture() {
    served.stop();
    nginx.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static uint16_t portOf(const std::string& base) { return uint16_t(std::stoi(base.substr(base.rfind(':') + 1))); }
  std::string path() const { return "/s/" + token + "/1"; }
  static std::string range() { return std::to_string(kOffset) + "-" + std::to_string(kOffset + kRange - 1); }
  bool check(const std::string& url) {
    benchkit::TtfbClient c;
    c.get(url, range());
    return c.status == 206 && c.body == want;
  }
  void exec(const std::string& sql) {
    if (auto r = app->db->exec(sql); !r) throw std::runtime_error(r.error().message());
  }
  void writeStem() {
    std::string bytes(size_t(kSize), '\0');
    std::mt19937 rng(11);
    for (auto& ch : bytes) ch = char(rng());
    std::ofstream(dir / "store/media/fp/video.mp4", std::ios::binary) << bytes;
    want = bytes.substr(size_t(kOffset), size_t(kRange));
  }
};

benchkit::Load run(uint16_t port, const std::string& path, int conns) {
  const std::string req = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + Fixture::range() + "\r\n\r\n";
  return benchkit::drive(port, conns, benchkit::benchSeconds(), [&](int, int64_t) { return req; });
}

void BM_Segment(benchmark::State& state) {
  auto& f = benchkit::shared<Fixture>();
  const int conns = int(state.range(0));
  for (auto _ : state) {
    auto ours = run(f.port, f.path(), conns);
    state.counters["brindel_rps"] = double(ours.requests) / ours.seconds;
    state.counters["brindel_p50_ms"] = ours.p50ms;
    state.counters["brindel_p99_ms"] = ours.p99ms;
    state.counters["brindel_errors"] = double(ours.errors);
    state.counters["same_bytes"] = f.same ? 1 : 0;
    state.counters["rss_idle_MiB"] = double(f.idleKiB) / 1024;
    state.counters["rss_peak_MiB"] = double(statusKiB("VmHWM")) / 1024;
    state.counters["threads"] = double(statusKiB("Threads"));
    if (!f.nginx) continue;
    auto theirs = run(f.nginxPort, "/video.mp4", conns);
    auto pushed = run(f.nginxPushPort, "/video.mp4", conns);
    state.counters["nginx_nopush_off_rps"] = double(theirs.requests) / theirs.seconds;
    state.counters["nginx_nopush_on_rps"] = double(pushed.requests) / pushed.seconds;
    if (double(pushed.requests) / pushed.seconds > double(theirs.requests) / theirs.seconds) theirs = pushed;
    const double rps = double(theirs.requests) / theirs.seconds;
    state.counters["nginx_rps"] = rps;
    state.counters["nginx_p50_ms"] = theirs.p50ms;
    state.counters["nginx_p99_ms"] = theirs.p99ms;
    state.counters["rps_ratio"] = state.counters["brindel_rps"] / rps;
    state.counters["p99_ratio"] = ours.p99ms / std::max(theirs.p99ms, 0.001);
  }
}
BENCHMARK(BM_Segment)->Arg(32)->Arg(256)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace serving_bench
