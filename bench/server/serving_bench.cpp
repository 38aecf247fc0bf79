// What a household meets from the server under many players and screens, beside nginx, in one
// run: the stem route of a live playback against nginx serving the same file, on the same 57 KB
// byte range of the same stored rendition (a 16 MiB stem of random bytes behind its rows), and
// the signed-in JSON routes a screen asks again and again (GET /api/status, GET /api/home)
// through the whole chain, each against nginx serving a static file of the same bytes. Every
// answer is checked byte for byte against its peer's first. The server and nginx share the
// same CPUs, the load driver (keep-alive connections over epoll threads, as wrk drives them)
// runs on others.
//   BM_Segment/<connections> and BM_Status, BM_Home/<connections>: requests a second with p50
//     and p99 beside nginx with sendfile on and tcp_nopush off (tests/support/nginx.h; its
//     tcp_nopush on port is shown beside for the segment); rps_ratio is ours over nginx's,
//     p99_ratio ours over nginx's; cpu_ratio the CPU time a request cost ours (this process
//     less the driver's threads) over nginx's workers (steadier than the rates when the
//     machine is busy); sql_per_request the statements a request of ours ran. Also the
//     server's RSS idle and at its peak under the load (the high-water mark is reset once the
//     set-up is done), its threads idle, right after the load and the seconds they took to come
//     back to the idle count (up to 10 s; -1: not within them).
//
//   BM_SegmentHousehold/<connections>: the segment with the connections spread over eight play
//     sessions, as a household's players are (BM_Segment gives them all one).
// Run: build/bench/server/server_bench --benchmark_filter='BM_Segment|BM_Status|BM_Home'
// CPUs: BRINDEL_BENCH_SERVER_CPUS (default the first three this process may use) and
// BRINDEL_BENCH_CLIENT_CPUS (default the next three); BRINDEL_BENCH_CLIENT_THREADS (default 3).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <fstream>
#include <iterator>
#include <sstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/sqlite.h"
#include "http/server.h"
#include "mp4/indexjson.h"
#include "server/accounts/sessions.h"
#include "server/core/app.h"
#include "server/playback/stems.h"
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
constexpr int64_t kRange = 58368;  // 57 KB: one segment's worth of a low rung
constexpr size_t kHousehold = 8;     // players of BM_SegmentHousehold, a session each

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

// The statements the server runs while a measurement of ours runs: their number, and the
// most frequent texts (printed when the bench ends).
struct Statements {
  std::atomic<int64_t> n{0};
  std::mutex mu;
  std::map<std::string, int64_t> texts;
  std::shared_ptr<db::StatementTiming> timing = std::make_shared<db::StatementTiming>(
      [this](std::string_view sql, std::chrono::nanoseconds) {
        n.fetch_add(1, std::memory_order_relaxed);
        std::lock_guard lk(mu);
        ++texts[std::string(sql.substr(0, 100))];
      });
  void print() {
    std::vector<std::pair<int64_t, std::string>> top;
    for (auto& [t, k] : texts) top.emplace_back(k, t);
    std::sort(top.rbegin(), top.rend());
    for (size_t i = 0; i < std::min<size_t>(top.size(), 8); ++i)
      std::printf("  %8lld × %s\n", (long long)top[i].first, top[i].second.c_str());
  }
};

struct Fixture {
  Statements sql;
  fs::path dir;
  std::unique_ptr<server::App> app;
  benchkit::Served served;
  testsupport::Nginx nginx;
  std::string token, cookie, want;
  std::vector<std::string> household;
  bool householdSame = true;
  std::string statusBody, homeBody;
  uint16_t port = 0, nginxPort = 0, nginxPushPort = 0;
  bool same = false, sameStatus = false, sameHome = false;
  int64_t idleKiB = 0, idleThreads = 0;

  Fixture() {
    splitCPUs();
    // The server's threads and nginx's workers start from here and keep these CPUs.
    if (auto cpus = benchkit::cpuList("BRINDEL_BENCH_SERVER_CPUS")) sched_setaffinity(0, sizeof(cpu_set_t), &*cpus);
    dir = benchkit::freshDir("serving-bench");
    fs::create_directories(dir / "store/media/fp");
    fs::create_directories(dir / "www");
    writeStem();
    app = benchkit::benchApp(dir / "data", sql.timing);
    exec("INSERT INTO users(id, username, name, role, created_at) VALUES (1, 'viewer', 'Viewer', 'user', 0)");
    exec("INSERT INTO stores(id, path, position, created_at) VALUES (1, '" + (dir / "store").string() + "', 0, 0)");
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES ('fp', 1, 0)");
    exec("INSERT INTO media(id, fp, duration, passes_done, analysis, created_at, updated_at) VALUES (1, 'fp', 64, 1, "
         "'{\"fps\":\"24\"}', 0, 0)");
    cattest::Seed(*app->db).filmOf(1, "Film", false);
    exec("INSERT INTO stems(id, media_id, kind, pass, store_id, path, size, codec, width, height, bw_peak, bw_avg, "
         "created_at) VALUES (1, 1, 'video', 0, 1, 'media/fp/video.mp4', " +
         std::to_string(kSize) + ", 'avc1.64001f', 640, 360, 900000, 800000, 0)");
    // Its index, as an encode stores it (the route reads it once to count the seconds served).
    mp4::Index idx{.initSize = 1024, .timescale = 24000, .duration = 64 * 24000, .kind = "vide",
                   .codec = "avc1.64001f", .width = 640, .height = 360};
    if (auto r = server::setStemIdx(*app->db, 1, mp4::indexJSON(idx)); !r) throw std::runtime_error(r.error().message());
    // A real sign-in: the cookie goes through the chain's own session lookup.
    auto session = server::createSession(*app, 1);
    if (!session) throw std::runtime_error(session.error().message());
    cookie = "brindel_session=" + *session;
    served.start(*app);
    port = portOf(served.base);
    benchkit::TtfbClient c;
    c.get(served.base + "/api/play/file/1", "", true, headers());
    token = base::parseJSON(c.body).value()["token"];
    // A household's players: a sign-in and a play session each (the first is the one
    // BM_Segment gives every connection; a second playback of the same sign-in would end it).
    household.push_back(token);
    while (household.size() < kHousehold) {
      auto signIn = server::createSession(*app, 1);
      if (!signIn) throw std::runtime_error(signIn.error().message());
      benchkit::TtfbClient more;
      more.get(served.base + "/api/play/file/1", "", true, {"Cookie: brindel_session=" + *signIn, "X-Brindel: 1"});
      household.push_back(base::parseJSON(more.body).value()["token"]);
    }
    statusBody = body("/api/status");
    homeBody = body("/api/home");
    fs::create_symlink(dir / "store/media/fp/video.mp4", dir / "www/video.mp4");
    std::ofstream(dir / "www/status.json", std::ios::binary) << statusBody;
    std::ofstream(dir / "www/home.json", std::ios::binary) << homeBody;
    if (nginx.start(dir, dir / "www", "/video.mp4", {.workers = 3})) {
      nginxPort = portOf(nginx.base);
      nginxPushPort = portOf(nginx.basePush);
    }
    for (const std::string& t : household) householdSame = householdSame && check(served.base + "/s/" + t + "/1");
    same = check(served.base + path()) && (!nginx || (check(nginx.base + "/video.mp4") && check(nginx.basePush + "/video.mp4")));
    sameStatus = !statusBody.empty() && (!nginx || body(nginx.base + "/status.json", false) == statusBody);
    sameHome = !homeBody.empty() && (!nginx || body(nginx.base + "/home.json", false) == homeBody);
    ::malloc_trim(0);  // the stem's bytes written above are not the server's
    idleKiB = statusKiB("VmRSS");
    idleThreads = statusKiB("Threads");
    // The peak counts from here: the set-up above (the stem's bytes, the rows) is no load.
    std::ofstream("/proc/self/clear_refs") << "5";
  }
  ~Fixture() {
    std::printf("statements while ours was measured, the most frequent:\n");
    sql.print();
    served.stop();
    nginx.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static uint16_t portOf(const std::string& base) { return uint16_t(std::stoi(base.substr(base.rfind(':') + 1))); }
  std::vector<std::string> headers() const { return {"Cookie: " + cookie, "X-Brindel: 1"}; }
  std::string path() const { return "/s/" + token + "/1"; }
  static std::string range() { return std::to_string(kOffset) + "-" + std::to_string(kOffset + kRange - 1); }
  bool check(const std::string& url) {
    benchkit::TtfbClient c;
    c.get(url, range());
    return c.status == 206 && c.body == want;
  }
  // A route's answer, signed in (ours) or a file (nginx's); empty unless 200.
  std::string body(const std::string& url, bool ours = true) {
    benchkit::TtfbClient c;
    c.get(ours ? served.base + url : url, "", true, ours ? headers() : std::vector<std::string>{});
    return c.status == 200 ? c.body : std::string();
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

// A load with the CPU time its server spent on it: this process's less the driver's own
// threads' (ours), or nginx's workers' (theirs). Steadier than the rates on a busy machine.
struct Run {
  benchkit::Load load;
  double cpuSeconds = 0;
  double cpuPerRequestUs() const { return cpuSeconds * 1e6 / double(std::max<int64_t>(load.requests, 1)); }
};

double processCPU() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// The CPU time of nginx's workers (the master's children), from /proc.
double nginxCPU(pid_t master) {
  std::ifstream kids("/proc/" + std::to_string(master) + "/task/" + std::to_string(master) + "/children");
  double sum = 0;
  pid_t kid = 0;
  while (kids >> kid) {
    std::ifstream st("/proc/" + std::to_string(kid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(st)), std::istreambuf_iterator<char>());
    const size_t close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
      if (i == 14) utime = std::atoll(field.c_str());
      if (i == 15) stime = std::atoll(field.c_str());
    }
    sum += double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
  }
  return sum;
}

Run runOn(uint16_t port, const std::string& head, int conns, pid_t nginxPid = 0) {
  const std::string req = head + "\r\n";
  const double before = nginxPid ? nginxCPU(nginxPid) : processCPU();
  Run r;
  r.load = benchkit::drive(port, conns, benchkit::benchSeconds(), [&](int, int64_t) { return req; });
  const double after = nginxPid ? nginxCPU(nginxPid) : processCPU();
  r.cpuSeconds = after - before - (nginxPid ? 0 : r.load.driverCpuSeconds);
  return r;
}

benchkit::Load run(uint16_t port, const std::string& head, int conns) { return runOn(port, head, conns).load; }

std::string segmentHead(const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=" + Fixture::range() + "\r\n";
}

std::string signedInHead(const Fixture& f, const std::string& path) {
  return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: " + f.cookie + "\r\nX-Brindel: 1\r\n";
}

std::string fileHead(const std::string& path) { return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n"; }

// The server's own figures after a run: RSS, threads right after the load and the seconds
// they take to come back to the idle count (a bench may wait; -1 past 10 s).
void serverCounters(benchmark::State& state, const Fixture& f) {
  state.counters["rss_idle_MiB"] = double(f.idleKiB) / 1024;
  state.counters["rss_peak_MiB"] = double(statusKiB("VmHWM")) / 1024;
  state.counters["rss_after_MiB"] = double(statusKiB("VmRSS")) / 1024;
  state.counters["threads_idle"] = double(f.idleThreads);
  state.counters["threads_after"] = double(statusKiB("Threads"));
  const auto t0 = std::chrono::steady_clock::now();
  double back = -1;
  while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(10)) {
    if (statusKiB("Threads") <= f.idleThreads) {
      back = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  state.counters["threads_idle_after_s"] = back;
}

// A run of ours with its statements counted: sql_per_request.
template <class F>
benchkit::Load counted(Fixture& f, F&& run, benchmark::State& state) {
  const int64_t before = f.sql.n.load();
  f.sql.timing->on = true;
  auto load = run();
  f.sql.timing->on = false;
  state.counters["sql_per_request"] = double(f.sql.n.load() - before) / double(std::max<int64_t>(load.requests, 1));
  return load;
}

void compareCPU(benchmark::State& state, const Run& ours, const Run& theirs) {
  state.counters["brindel_cpu_us_per_request"] = ours.cpuPerRequestUs();
  state.counters["nginx_cpu_us_per_request"] = theirs.cpuPerRequestUs();
  state.counters["cpu_ratio"] = ours.cpuPerRequestUs() / std::max(theirs.cpuPerRequestUs(), 1e-9);
}

void compare(benchmark::State& state, const benchkit::Load& ours, const benchkit::Load& theirs) {
  state.counters["brindel_rps"] = double(ours.requests) / ours.seconds;
  state.counters["brindel_p50_ms"] = ours.p50ms;
  state.counters["brindel_p99_ms"] = ours.p99ms;
  state.counters["brindel_errors"] = double(ours.errors);
  const double rps = double(theirs.requests) / theirs.seconds;
  state.counters["nginx_rps"] = rps;
  state.counters["nginx_p50_ms"] = theirs.p50ms;
  state.counters["nginx_p99_ms"] = theirs.p99ms;
  state.counters["rps_ratio"] = state.counters["brindel_rps"] / rps;
  state.counters["p99_ratio"] = ours.p99ms / std::max(theirs.p99ms, 0.001);
}

void BM_Segment(benchmark::State& state) {
  auto& f = benchkit::shared<Fixture>();
  const int conns = int(state.range(0));
  for (auto _ : state) {
    state.counters["same_bytes"] = f.same ? 1 : 0;
    if (!f.nginx) {
      auto ours = run(f.port, segmentHead(f.path()), conns);
      state.counters["brindel_rps"] = double(ours.requests) / ours.seconds;
      continue;
    }
    // Interleaved: nginx, ours, nginx again (its better run counts), so that a change of
    // the machine's load during the run weighs on both sides. The peer is nginx with
    // sendfile on and tcp_nopush off; its tcp_nopush on port is shown beside it.
    auto theirs = runOn(f.nginxPort, segmentHead("/video.mp4"), conns, f.nginx.pid);
    Run ours;
    ours.load = counted(f, [&] {
      ours = runOn(f.port, segmentHead(f.path()), conns);
      return ours.load;
    }, state);
    auto again = runOn(f.nginxPort, segmentHead("/video.mp4"), conns, f.nginx.pid);
    if (again.load.requests * theirs.load.seconds > theirs.load.requests * again.load.seconds) theirs = again;
    auto pushed = run(f.nginxPushPort, segmentHead("/video.mp4"), conns);
    state.counters["nginx_nopush_on_rps"] = double(pushed.requests) / pushed.seconds;
    compare(state, ours.load, theirs.load);
    compareCPU(state, ours, theirs);
  }
  serverCounters(state, f);
}
BENCHMARK(BM_Segment)->Arg(1)->Arg(32)->Arg(256)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The same segment with the connections spread over a household's eight play sessions (a
// player keeps a few connections, never hundreds): BM_Segment's one session shared by every
// connection makes each request touch the same session's counters and bucket from every
// thread, which no household does.
void BM_SegmentHousehold(benchmark::State& state) {
  auto& f = benchkit::shared<Fixture>();
  const int conns = int(state.range(0));
  std::vector<std::string> heads;
  for (const std::string& t : f.household) heads.push_back(segmentHead("/s/" + t + "/1") + "\r\n");
  for (auto _ : state) {
    state.counters["same_bytes"] = f.householdSame ? 1 : 0;
    state.counters["sessions"] = double(heads.size());
    auto spread = [&] {
      Run r;
      const double before = processCPU();
      r.load = benchkit::drive(f.port, conns, benchkit::benchSeconds(),
                               [&](int i, int64_t) { return heads[size_t(i) % heads.size()]; });
      r.cpuSeconds = processCPU() - before - r.load.driverCpuSeconds;
      return r;
    };
    if (!f.nginx) {
      state.counters["brindel_rps"] = double(spread().load.requests) / benchkit::benchSeconds();
      continue;
    }
    auto theirs = runOn(f.nginxPort, segmentHead("/video.mp4"), conns, f.nginx.pid);
    Run ours;
    ours.load = counted(f, [&] {
      ours = spread();
      return ours.load;
    }, state);
    auto again = runOn(f.nginxPort, segmentHead("/video.mp4"), conns, f.nginx.pid);
    if (again.load.requests * theirs.load.seconds > theirs.load.requests * again.load.seconds) theirs = again;
    compare(state, ours.load, theirs.load);
    compareCPU(state, ours, theirs);
  }
  serverCounters(state, f);
}
BENCHMARK(BM_SegmentHousehold)->Arg(32)->Arg(256)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void json(benchmark::State& state, const std::string& route, const std::string& file, bool same) {
  auto& f = benchkit::shared<Fixture>();
  const int conns = int(state.range(0));
  for (auto _ : state) {
    state.counters["same_bytes"] = same ? 1 : 0;
    if (!f.nginx) continue;
    auto theirs = runOn(f.nginxPort, fileHead(file), conns, f.nginx.pid);
    Run ours;
    ours.load = counted(f, [&] {
      ours = runOn(f.port, signedInHead(f, route), conns);
      return ours.load;
    }, state);
    auto again = runOn(f.nginxPort, fileHead(file), conns, f.nginx.pid);
    if (again.load.requests * theirs.load.seconds > theirs.load.requests * again.load.seconds) theirs = again;
    compare(state, ours.load, theirs.load);
    compareCPU(state, ours, theirs);
  }
  serverCounters(state, f);
}

void BM_Status(benchmark::State& state) {
  auto& f = benchkit::shared<Fixture>();
  state.counters["bytes"] = double(f.statusBody.size());
  json(state, "/api/status", "/status.json", f.sameStatus);
}
BENCHMARK(BM_Status)->Arg(1)->Arg(32)->Arg(256)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void BM_Home(benchmark::State& state) {
  auto& f = benchkit::shared<Fixture>();
  state.counters["bytes"] = double(f.homeBody.size());
  json(state, "/api/home", "/home.json", f.sameHome);
}
BENCHMARK(BM_Home)->Arg(1)->Arg(32)->Arg(256)->Arg(1000)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace serving_bench
