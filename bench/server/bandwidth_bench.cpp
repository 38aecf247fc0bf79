// Upload sharing on loopback.
//   BM_FileThroughWrap: a 1 GiB file answered through wrap with an unlimited bucket (a local
//     player, no budget) against the plain file answer, alternately on one keep-alive
//     connection; the best of five each. Counter ratio = wrapped ÷ plain throughput.
//   BM_SharingUnderLoad/N: N remote readers (X-Forwarded-For through the trusted loopback
//     proxy) of endless streams under a 100 Mb/s budget for 10 s, shared every 2 s; each
//     reader's rate over the last 6 s ÷ its share (0.95 × 12.5 MB/s ÷ N), printed one by
//     one and as worst/best counters, and the sum ÷ the budget.
//   BM_RebalanceThousandSessions: one sharing over 1,000 active sessions (a tenth downloads,
//     a seventh local), the time it holds the bandwidth lock.
//
// Run: build/bench/server/server_bench --benchmark_filter='BM_FileThroughWrap|BM_Sharing|BM_Rebalance'
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "http/files.h"
#include "http/origin.h"
#include "http/request.h"
#include "http/server.h"
#include "server/assembly/assembly.h"
#include "server/assembly/server.h"
#include "server/core/app.h"
#include "server/playback/bandwidth.h"
#include "server/playback/plays.h"
#include "server/web/http.h"
#include "support/benchkit.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace bandwidth_bench {

constexpr int64_t kGiB = int64_t(1) << 30;

// A server with three bench routes in front of its own: /bench/plain answers the file,
// /bench/wrapped the same file through wrap for the session ?s=, /bench/stream endless bytes
// through wrap until the client leaves.
struct Served {
  fs::path dir;
  std::unique_ptr<server::App> app;
  std::unique_ptr<http::Server> srv;
  std::thread serving;
  std::string base;
  int fd = -1;

  // fileSize: the bytes of the file the plain and wrapped routes answer (0: none).
  explicit Served(int64_t fileSize) {
    dir = fs::temp_directory_path() / ("brindel-bw-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    server::Config cfg;
    cfg.dataDir = dir.string();
    app = std::move(*server::makeNew(cfg));
    app->detectCaps = nullptr;
    app->origin->proxies.set({"127.0.0.1"});
    const std::string file = (dir / "blob.bin").string();
    fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
    // Written, not sparse: both answers read the same cached pages.
    std::string chunk(1 << 20, 'x');
    for (int64_t off = 0; off < fileSize; off += int64_t(chunk.size()))
      if (::pwrite(fd, chunk.data(), chunk.size(), off) < 0) break;
    server::App* a = app.get();
    const int f = fd;
    server::chainHooks(*app).withUser = [a, f, fileSize](http::Handler next) {
      return [a, f, fileSize, next](http::ResponseWriter& w, http::Request& r) {
        http::FileContent content(f, fileSize);
        if (r.path == "/bench/plain") return http::serveContent(w, r, "blob.bin", base::SysTime{}, content);
        auto s = server::getSession(*a, std::stoll(r.query("s").value_or("0")));
        if (!s || !r.path.starts_with("/bench/")) return next(w, r);
        s->local.store(http::isLocal(http::clientIP(r, a->origin->proxies)));
        s->touch();
        auto out = a->bw->wrap(w, r, s);
        if (r.path == "/bench/wrapped") return http::serveContent(*out, r, "blob.bin", base::SysTime{}, content);
        out->header().set("Content-Type", "application/octet-stream");
        const std::string bytes(65536, 'b');
        while (out->write(bytes)) {
        }
      };
    };
    srv = server::httpServer(*app);
    (void)srv->listen("127.0.0.1:0");
    serving = std::thread([this] { (void)srv->serve(); });
    base = "http://" + srv->addr();
  }
  ~Served() {
    server::shutdown(*app, *srv);
    serving.join();
    ::close(fd);
    fs::remove_all(dir);
  }
  void budget(int64_t kbps) {
    (void)db::setSetting(*app->db, "bandwidth", base::Json{{"upload_kbps", kbps}});
    app->bw->reload();
  }
};

size_t count(char*, size_t size, size_t n, void* user) {
  static_cast<std::atomic<int64_t>*>(user)->fetch_add(int64_t(size * n), std::memory_order_relaxed);
  return size * n;
}
int stopWhen(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(user)->load() ? 1 : 0;
}

// One GET on the handle (kept alive between calls); the seconds it took.
double fetch(CURL* h, const std::string& url, std::atomic<int64_t>& got) {
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, count);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
  const auto t0 = std::chrono::steady_clock::now();
  (void)curl_easy_perform(h);
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_FileThroughWrap(benchmark::State& st) {
  Served sv(kGiB);
  auto s = server::newSession(*sv.app, 1, 1, "stream", {server::withLocal(true)});
  CURL* h = curl_easy_init();
  double plain = 1e9, wrapped = 1e9;
  for (auto _ : st) {
    for (int i = 0; i < 5; ++i) {
      std::atomic<int64_t> a{0}, b{0};
      plain = std::min(plain, fetch(h, sv.base + "/bench/plain", a));
      wrapped = std::min(wrapped, fetch(h, sv.base + "/bench/wrapped?s=" + std::to_string(s->id), b));
      if (a != kGiB || b != kGiB) st.SkipWithError("short answer");
    }
  }
  curl_easy_cleanup(h);
  st.counters["plain_MBps"] = double(kGiB) / plain / 1e6;
  st.counters["wrapped_MBps"] = double(kGiB) / wrapped / 1e6;
  st.counters["ratio"] = plain / wrapped;
  st.counters["session_bytes"] = double(s->bytes.load());
}
BENCHMARK(BM_FileThroughWrap)->Iterations(1)->Unit(benchmark::kSecond);

void BM_SharingUnderLoad(benchmark::State& st) {
  const int n = int(st.range(0));
  constexpr double kPool = 100'000.0 * 1000 / 8;  // 100 Mb/s in bytes per second
  const double share = 0.95 * kPool / n;
  Served sv(0);
  sv.budget(100'000);
  std::vector<std::shared_ptr<server::PlaySession>> ss;
  for (int i = 0; i < n; ++i) ss.push_back(server::newSession(*sv.app, 1, 1, "stream", {}));
  sv.app->bw->rebalance();  // every reader has its share from its first byte
  std::vector<std::atomic<int64_t>> got(static_cast<size_t>(n));
  std::atomic<bool> stop{false};
  double worst = 1e9, best = 0, sum = 0;
  std::string each;
  for (auto _ : st) {
    std::vector<std::thread> readers;
    for (int i = 0; i < n; ++i)
      readers.emplace_back([&, i] {
        CURL* h = curl_easy_init();
        curl_slist* hd = curl_slist_append(nullptr, ("X-Forwarded-For: 198.51.100." + std::to_string(i + 1)).c_str());
        curl_easy_setopt(h, CURLOPT_HTTPHEADER, hd);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, stopWhen);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &stop);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
        (void)fetch(h, sv.base + "/bench/stream?s=" + std::to_string(ss[size_t(i)]->id), got[size_t(i)]);
        curl_slist_free_all(hd);
        curl_easy_cleanup(h);
      });
    std::vector<int64_t> from(static_cast<size_t>(n)), to(static_cast<size_t>(n));
    std::chrono::steady_clock::time_point t4;
    for (int tick = 1; tick <= 5; ++tick) {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      sv.app->bw->rebalance();
      if (tick == 2) {
        t4 = std::chrono::steady_clock::now();
        for (int i = 0; i < n; ++i) from[size_t(i)] = got[size_t(i)].load();
      }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t4).count();
    for (int i = 0; i < n; ++i) to[size_t(i)] = got[size_t(i)].load();
    stop = true;
    for (auto& t : readers) t.join();
    for (int i = 0; i < n; ++i) {
      const double rate = double(to[size_t(i)] - from[size_t(i)]) / seconds;
      worst = std::min(worst, rate / share);
      best = std::max(best, rate / share);
      sum += rate;
      each += fmt::format("{}{:.3f}", i ? " " : "", rate / share);
    }
  }
  std::fprintf(stderr, "N=%d rate/share: %s\n", n, each.c_str());
  st.counters["worst_rate_per_share"] = worst;
  st.counters["best_rate_per_share"] = best;
  st.counters["sum_per_budget"] = sum / kPool;
}
BENCHMARK(BM_SharingUnderLoad)->Arg(6)->Arg(12)->Arg(24)->Iterations(1)->Unit(benchmark::kSecond);

void BM_RebalanceThousandSessions(benchmark::State& st) {
  benchkit::NewApp made("bw-rebalance");
  auto& app = made.app;
  (void)db::setSetting(*app->db, "bandwidth", base::Json{{"upload_kbps", 100'000}});
  app->bw->reload();
  for (int i = 0; i < 1000; ++i)
    server::newSession(*app, 1, 1, i % 10 == 0 ? "download" : "stream", {server::withLocal(i % 7 == 0)});
  for (auto _ : st) app->bw->rebalance();
}
BENCHMARK(BM_RebalanceThousandSessions)->Unit(benchmark::kMicrosecond);

}  // namespace bandwidth_bench
