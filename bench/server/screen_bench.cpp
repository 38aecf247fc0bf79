// Screen time on the media path.
//   BM_ScreenMediaRequest: the same media request (a small subtitle stem under a play token)
//     of a profile under a daily limit and of its account, which no limit touches, asked in
//     turn over one keep-alive loopback connection; the time to the first byte of each and
//     "ratio" (limited / unlimited). Between two refreshes the limited one costs map lookups.
//   BM_ScreenConcurrent: 64 threads, one playback each, of one limited profile calling
//     screenBlocked 50 times per round, the fake clock moved 31 s between rounds so that each
//     round begins with a meter due for its refresh; p50 and p99 of one call in µs.
//
// Run: build/bench/server/server_bench --benchmark_filter=BM_Screen
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/clock.h"
#include "base/json.h"
#include "server/accounts/passwords.h"
#include "server/accounts/screentime.h"
#include "server/core/app.h"
#include "server/playback/plays.h"
#include "server/playback/token.h"
#include "support/benchkit.h"
#include "ttfb.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace screen_bench {

constexpr const char* kRule = R"({"days":[1440,1440,1440,1440,1440,1440,1440]})";

struct Fixture {
  fs::path dir = benchkit::freshDir("screen-bench");
  std::unique_ptr<server::App> app;
  benchkit::Served served;
  std::string limitedToken, accountToken;

  Fixture() {
    fs::create_directories(dir / "store/media/fp");
    std::ofstream(dir / "store/media/fp/sub.vtt") << "WEBVTT\n\n00:00.000 --> 00:01.000\nHello\n";
    app = benchkit::benchApp(dir / "data");
    app->play->mediaAllowed = [](server::App&, const server::User&, int64_t) { return true; };
    exec("INSERT INTO users(id, username, name, role, created_at) VALUES (1, 'viewer', 'Viewer', 'user', 0)");
    exec(std::string("INSERT INTO users(id, username, name, role, created_at, parent_id, screen_time) VALUES (2, "
                     "'viewer~kid', 'Kid', 'user', 0, 1, '") +
         kRule + "')");
    exec("INSERT INTO sessions(token, user_id, created_at, expires_at, last_seen) VALUES ('" +
         server::tokenHash("bench-sign-in") + "', 1, 0, " + std::to_string(int64_t(1) << 40) + ", 0)");
    exec("INSERT INTO stores(id, path, position, created_at) VALUES (1, '" + (dir / "store").string() + "', 0, 0)");
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES ('fp', 1, 0)");
    exec("INSERT INTO media(id, fp, duration, passes_done, analysis, created_at, updated_at) VALUES (1, 'fp', 60, 1, "
         "'{}', 0, 0)");
    exec("INSERT INTO stems(id, media_id, kind, pass, store_id, path, size, codec, created_at) VALUES (1, 1, 'sub', 0, "
         "1, 'media/fp/sub.vtt', 40, 'vtt', 0)");
    served.start(*app);
    limitedToken = token(2);
    accountToken = token(1);
  }
  ~Fixture() {
    served.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::string token(int64_t user) {
    const std::string login = server::tokenHash("bench-sign-in");
    auto s = server::newSession(*app, user, 1, "stream", {server::withLogin(login)}, nullptr);
    return server::signToken(*app, {.user = user, .media = 1, .session = s->id, .kind = "p", .login = login});
  }
  void exec(const std::string& sql) {
    if (auto r = app->db->exec(sql); !r) throw std::runtime_error(r.error().message());
  }
};

double pct(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

void BM_ScreenMediaRequest(benchmark::State& state) {
  auto& f = benchkit::shared<Fixture>();
  benchkit::TtfbClient c;
  const std::string limited = f.served.base + "/s/" + f.limitedToken + "/1";
  const std::string account = f.served.base + "/s/" + f.accountToken + "/1";
  for (int i = 0; i < 50; ++i) c.get(limited), c.get(account);  // warm: meters made, stems placed
  if (c.status != 200) state.SkipWithError("the media request was refused");
  auto p = benchkit::alternate(state, [&] { return c.get(limited); }, [&] { return c.get(account); });
  benchkit::report(state, p, "limited_us", "unlimited_us", 1e6);
}
BENCHMARK(BM_ScreenMediaRequest)->Iterations(4000)->Unit(benchmark::kMicrosecond);

void BM_ScreenConcurrent(benchmark::State& state) {
  auto& f = benchkit::shared<Fixture>();
  base::FakeClock clock{base::realClock().now()};
  base::Clock* was = f.app->clock;
  f.app->clock = &clock;
  std::vector<double> all;
  for (auto _ : state) {
    clock.advance(std::chrono::seconds(31));
    std::vector<std::vector<double>> times(64);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 64; ++t)
      threads.emplace_back([&, t] {
        while (!go.load()) std::this_thread::yield();
        for (int i = 0; i < 50; ++i) {
          const auto t0 = std::chrono::steady_clock::now();
          benchmark::DoNotOptimize(server::screenBlocked(*f.app, 2, 1, 1000 + t, "p"));
          times[t].push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
        }
      });
    go = true;
    for (auto& th : threads) th.join();
    for (auto& v : times) all.insert(all.end(), v.begin(), v.end());
  }
  f.app->clock = was;
  state.counters["p50_us"] = pct(all, 0.5);
  state.counters["p99_us"] = pct(all, 0.99);
}
BENCHMARK(BM_ScreenConcurrent)->Iterations(20)->Unit(benchmark::kMillisecond);

}  // namespace screen_bench
