// The playback routes against nginx serving the same bytes in the same run, over loopback
// with one keep-alive connection (libcurl), on a 1 GiB stem of a 1080p rendition (random
// bytes behind an index of 4 MiB fragments, 4 s each: what the routes read of it is the
// index and the byte ranges).
//   BM_Seek: 1,000 requests for the byte range of a fragment in the middle of the stem;
//     p50 and p99 of the time to the first body byte.
//   BM_Start: /api/play/file/{id} → master → variant → init range → first fragment range,
//     the five times to the first byte summed (the median of 50 runs); nginx answers the
//     same five answers from files written beforehand.
//   BM_Throughput: 8 MiB byte ranges one after the other for 3 s (no upload budget: the
//     bucket is unlimited); bytes per second and the ratio to nginx.
//   BM_AddressForms: the fragment ranges of BM_Seek asked in turn under the stem's bare
//     address and under the address with its media extension ("/s/<tok>/<id>.mp4", the form
//     the playlists write); p50 of each and their ratio (extension form / bare form).
// Counters: brindel_*, nginx_* and *_ratio (ours divided by nginx's).
//
// Run: build/bench/server/server_bench --benchmark_filter=BM_Seek|BM_Start|BM_Throughput|BM_AddressForms
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <thread>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "mp4/index.h"
#include "mp4/indexjson.h"
#include "server/core/app.h"
#include "server/playback/stems.h"
#include "server/web/http.h"
#include "http/server.h"
#include "support/benchkit.h"
#include "support/catalog_seed.h"
#include "support/nginx.h"
#include "ttfb.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace playback_bench {

constexpr int64_t kSize = int64_t(1) << 30;
constexpr int64_t kInit = 1 << 20;
constexpr int64_t kFragment = 4 << 20;

using Client = benchkit::TtfbClient;

struct Fixture {
  fs::path dir;
  std::unique_ptr<server::App> app;
  benchkit::Served served;
  std::string base;
  testsupport::Nginx nginx;
  int64_t media = 1, stem = 0;
  std::string token;

  Fixture() {
    dir = fs::temp_directory_path() / ("brindel-playback-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "store/media/fp");
    fs::create_directories(dir / "www");
    writeStem();
    app = benchkit::benchApp(dir / "data");
    benchkit::admitTestViewer(*app);
    exec("INSERT INTO users(id, username, name, role, created_at) VALUES (1, 'viewer', 'Viewer', 'user', 0)");
    exec("INSERT INTO stores(id, path, position, created_at) VALUES (1, '" + (dir / "store").string() + "', 0, 0)");
    exec("INSERT INTO source_files(fp, size, first_seen) VALUES ('fp', 1, 0)");
    exec("INSERT INTO media(id, fp, duration, passes_done, analysis, created_at, updated_at) VALUES (1, 'fp', 1024, 1, "
         "'{\"fps\":\"24\"}', 0, 0)");
    // Viewers play files placed in a title.
    cattest::Seed(*app->db).filmOf(media, "Film", false);
    exec("INSERT INTO stems(id, media_id, kind, pass, store_id, path, size, codec, width, height, bw_peak, bw_avg, "
         "created_at) VALUES (1, 1, 'video', 0, 1, 'media/fp/video.mp4', " +
         std::to_string(kSize) + ", 'avc1.640028', 1920, 1080, 8400000, 8000000, 0)");
    stem = 1;
    if (auto r = server::setStemIdx(*app->db, stem, mp4::indexJSON(index())); !r) throw std::runtime_error("index");
    served.start(*app);
    base = served.base;
    Client c;
    c.get(base + "/api/play/file/1", "", true, {"X-Test-User: 1"});
    token = base::parseJSON(c.body).value()["token"];
    fs::create_symlink(dir / "store/media/fp/video.mp4", dir / "www/video.mp4");
    nginx.start(dir, dir / "www", "/video.mp4");
  }
  ~Fixture() {
    served.stop();
    nginx.stop();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  void exec(const std::string& sql) {
    if (auto r = app->db->exec(sql); !r) throw std::runtime_error(r.error().message());
  }
  static mp4::Index index() {
    mp4::Index idx;
    idx.initSize = kInit;
    idx.timescale = 90000;
    idx.kind = "vide";
    idx.codec = "avc1.640028";
    idx.width = 1920;
    idx.height = 1080;
    for (int64_t o = kInit; o + kFragment <= kSize; o += kFragment) {
      mp4::Segment s{.offset = o, .size = kFragment, .start = idx.duration, .duration = 4 * 90000};
      idx.duration += s.duration;
      idx.segments.push_back(s);
    }
    return idx;
  }
  void writeStem() {
    int fd = ::open((dir / "store/media/fp/video.mp4").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    std::string block(1 << 20, '\0');
    std::mt19937 rng(7);
    for (auto& c : block) c = char(rng());
    for (int64_t i = 0; i < kSize / int64_t(block.size()); ++i) {
      block[0] = char(i);
      if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) std::abort();
    }
    ::close(fd);
  }
  // The byte range of fragment i.
  static std::string fragment(int64_t i) {
    int64_t o = kInit + i * kFragment;
    return std::to_string(o) + "-" + std::to_string(o + kFragment - 1);
  }
};

double pct(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(q * double(v.size())))];
}

void BM_Seek(benchmark::State& state) {
  auto& f = benchkit::shared<Fixture>();
  const int64_t n = (kSize - kInit) / kFragment;
  for (auto _ : state) {
    auto seeks = [&](const std::string& url) {
      Client c;
      std::mt19937 rng(3);
      std::vector<double> t;
      for (int i = 0; i < 1000; ++i) t.push_back(c.get(url, Fixture::fragment(n / 4 + int64_t(rng() % (n / 2))), false));
      return t;
    };
    auto ours = seeks(f.base + "/s/" + f.token + "/" + std::to_string(f.stem));
    state.counters["brindel_p50_ms"] = pct(ours, 0.5);
    state.counters["brindel_p99_ms"] = pct(ours, 0.99);
    if (f.nginx) {
      // nginx's better port by its 99th percentile.
      auto theirs = seeks(f.nginx.base + "/video.mp4");
      auto pushed = seeks(f.nginx.basePush + "/video.mp4");
      if (pct(pushed, 0.99) < pct(theirs, 0.99)) theirs = std::move(pushed);
      state.counters["nginx_p50_ms"] = pct(theirs, 0.5);
      state.counters["nginx_p99_ms"] = pct(theirs, 0.99);
      state.counters["p99_ratio"] = pct(ours, 0.99) / pct(theirs, 0.99);
    }
  }
}
BENCHMARK(BM_Seek)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_AddressForms(benchmark::State& state) {
  auto& f = benchkit::shared<Fixture>();
  const int64_t n = (kSize - kInit) / kFragment;
  const std::string bare = f.base + "/s/" + f.token + "/" + std::to_string(f.stem);
  const std::string named = bare + ".mp4";
  for (auto _ : state) {
    Client c;
    std::mt19937 rng(5);
    std::vector<double> plain, ext;
    // In turn, so that both forms meet the same state of the machine.
    for (int i = 0; i < 2000; ++i) {
      const std::string range = Fixture::fragment(n / 4 + int64_t(rng() % (n / 2)));
      (i % 2 ? ext : plain).push_back(c.get(i % 2 ? named : bare, range, false));
    }
    state.counters["bare_p50_ms"] = pct(plain, 0.5);
    state.counters["extension_p50_ms"] = pct(ext, 0.5);
    state.counters["ratio"] = pct(ext, 0.5) / pct(plain, 0.5);
  }
}
BENCHMARK(BM_AddressForms)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Start(benchmark::State& state) {
  auto& f = benchkit::shared<Fixture>();
  for (auto _ : state) {
    std::vector<double> ours, theirs;
    std::vector<std::string> answers;
    for (int run = 0; run < 50; ++run) {
      Client c;
      double t = c.get(f.base + "/api/play/file/1", "", true, {"X-Test-User: 1"});
      const std::string tok = base::parseJSON(c.body).value()["token"];
      if (run == 0) answers.push_back(c.body);
      t += c.get(f.base + "/hls/" + tok + "/master.m3u8");
      if (run == 0) answers.push_back(c.body);
      t += c.get(f.base + "/hls/" + tok + "/v/" + std::to_string(f.stem));
      if (run == 0) answers.push_back(c.body);
      t += c.get(f.base + "/s/" + tok + "/" + std::to_string(f.stem), "0-" + std::to_string(kInit - 1), false);
      t += c.get(f.base + "/s/" + tok + "/" + std::to_string(f.stem), Fixture::fragment(0), false);
      ours.push_back(t);
    }
    state.counters["brindel_ms"] = pct(ours, 0.5);
    if (f.nginx) {
      for (size_t i = 0; i < answers.size(); ++i) std::ofstream(f.dir / "www" / ("a" + std::to_string(i))) << answers[i];
      const double best = f.nginx.better(
          [&](const std::string& b) {
            theirs.clear();
            for (int run = 0; run < 50; ++run) {
              Client c;
              double t = c.get(b + "/a0") + c.get(b + "/a1") + c.get(b + "/a2");
              t += c.get(b + "/video.mp4", "0-" + std::to_string(kInit - 1), false);
              t += c.get(b + "/video.mp4", Fixture::fragment(0), false);
              theirs.push_back(t);
            }
            return pct(theirs, 0.5);
          },
          true);
      state.counters["nginx_ms"] = best;
      state.counters["ratio"] = pct(ours, 0.5) / best;
    }
  }
}
BENCHMARK(BM_Start)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_Throughput(benchmark::State& state) {
  auto& f = benchkit::shared<Fixture>();
  const int64_t n = (kSize - kInit) / kFragment;
  auto drive = [&](const std::string& url) {
    Client c;
    int64_t bytes = 0;
    auto t0 = std::chrono::steady_clock::now();
    int64_t i = 0;
    while (std::chrono::steady_clock::now() - t0 < std::chrono::seconds(3)) {
      const int64_t o = kInit + (i++ % (n / 2)) * 2 * kFragment;  // 8 MiB at a time
      c.get(url, std::to_string(o) + "-" + std::to_string(o + 2 * kFragment - 1), false);
      bytes += 2 * kFragment;
    }
    return double(bytes) / std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  };
  for (auto _ : state) {
    double ours = drive(f.base + "/s/" + f.token + "/" + std::to_string(f.stem));
    state.counters["brindel_Bps"] = ours;
    if (f.nginx) {
      double theirs = f.nginx.better([&](const std::string& b) { return drive(b + "/video.mp4"); });
      state.counters["nginx_Bps"] = theirs;
      state.counters["ratio"] = ours / theirs;
    }
  }
}
BENCHMARK(BM_Throughput)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace playback_bench
