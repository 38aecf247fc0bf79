// The worker protocol on loopback: a plain claim (authentication, the slot count and one claim
// attempt over 1,000 queued chunks none of which fits), a long poll woken by the chunk wake-up,
// uploads of 64 MiB streamed into a chunk's folder (with the server's peak memory before and
// after), and 4 MiB ranges of a 256 MiB source through its signed link.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <sys/resource.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "server/assembly/assembly.h"
#include "server/assembly/server.h"
#include "server/accounts/passwords.h"
#include "server/core/app.h"
#include "server/jobs/claims.h"
#include "server/web/http.h"
#include "http/server.h"
#include "norm/caps.h"
#include "wproto/messages.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace workers_bench {

// One keep-alive connection with the worker's token.
struct Client {
  // Owned by this struct and freed in its destructor, so a Client is used in place and not copied.
  CURL* h = curl_easy_init();
  std::string body;
  long status = 0;
  // Only a view: the bytes given to call must live until it returns.
  std::string_view upload;
  size_t sent = 0;
  ~Client() { curl_easy_cleanup(h); }
  static size_t sink(char* p, size_t s, size_t n, void* u) {
    static_cast<std::string*>(u)->append(p, s * n);
    // libcurl aborts the transfer if the callback reports fewer bytes than it was given.
    return s * n;
  }
  static size_t source(char* p, size_t s, size_t n, void* u) {
    auto* c = static_cast<Client*>(u);
    // Hands out at most what is left. Once everything is sent this gives 0, which tells libcurl
    // that the body has ended.
    size_t k = std::min(s * n, c->upload.size() - c->sent);
    std::memcpy(p, c->upload.data() + c->sent, k);
    c->sent += k;
    return k;
  }
  void call(const std::string& method, const std::string& url, const std::string& token, std::string_view put = {},
            const std::string& range = "") {
    body.clear();
    // Clears the options of the last request, so a PUT leaves nothing behind for a following GET,
    // but keeps the open connection, which the benches rely on.
    curl_easy_reset(h);
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Client::sink);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    if (!range.empty()) curl_easy_setopt(h, CURLOPT_RANGE, range.c_str());
    curl_slist* list = nullptr;
    // Without a token no header is sent, as for the signed link, which carries its own proof in
    // the URL.
    if (!token.empty()) list = curl_slist_append(list, ("Authorization: Bearer " + token).c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list);
    if (method == "PUT") {
      upload = put;
      // Back to the start of the bytes; otherwise a second upload would find nothing left to send.
      sent = 0;
      curl_easy_setopt(h, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(h, CURLOPT_READFUNCTION, &Client::source);
      curl_easy_setopt(h, CURLOPT_READDATA, this);
      // With the size known, libcurl can announce the length up front.
      curl_easy_setopt(h, CURLOPT_INFILESIZE_LARGE, curl_off_t(put.size()));
    } else if (method == "POST") {
      // An empty field string makes this a POST with a body of zero bytes. Nothing has to be read
      // from a callback.
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    }
    curl_easy_perform(h);
    // libcurl does not copy the header list, so it may be freed only after the transfer. If no
    // response came, the status read next is 0, which the status checks in the benches catch.
    curl_slist_free_all(list);
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  }
};

// The peak resident size of the whole process, in KiB on Linux. Client and server share the
// process, so it covers both, and it never falls.
int64_t peakKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

struct Fixture {
  fs::path dir;
  std::unique_ptr<server::App> app;
  std::unique_ptr<http::Server> srv;
  std::thread serving;
  std::string base, token, link;
  int64_t worker = 0, chunk = 0;
  wproto::Signature x264 = [] {
    wproto::Signature s;
    s.encoders = {{"h264/8", "libx264"}};
    return s;
  }();
  std::string mine, ownSpec;  // a chunk the worker can take: its signature and spec
  // Starts above the idx values 0 to 1,000 that the constructor uses and goes up with each queued
  // chunk, so none repeats.
  int64_t nextIdx = 5000;

  Fixture() {
    // The process id keeps two runs at the same time out of each other's folder.
    dir = fs::temp_directory_path() / ("brindel-workers-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "films");
    fs::create_directories(dir / "chunk");
    {
      std::ofstream f(dir / "films/film.mkv", std::ios::binary);
      std::string mib(1 << 20, 'f');
      // 256 writes of 1 MiB make the size that the source_files and source_paths rows below state;
      // the three must agree.
      for (int i = 0; i < 256; ++i) f << mib;
    }
    server::Config cfg;
    cfg.dataDir = (dir / "data").string();
    // Port 0 lets the system pick a free one; the real address is read back from the server once
    // it listens.
    cfg.listen = "127.0.0.1:0";
    cfg.noWorker = true;
    auto a = server::makeNew(cfg);
    if (!a) throw std::runtime_error(a.error().message());
    app = std::move(*a);
    app->detectCaps = nullptr;
    // Swallows the console records, so they do not land among the printed figures.
    console::setSink([](const console::Record&) {});
    token = server::randToken(24);
    norm::Capabilities caps;
    caps.encoders = {{"libx264", true}};
    // The table gets only the token's hash; the plain token stays in the fixture for the requests.
    worker = exec("INSERT INTO workers (name, token, caps, created_at) VALUES ('bench', ?, ?, 0)", server::tokenHash(token),
                  norm::capabilitiesJSON(caps));
    int64_t src = exec("INSERT INTO sources (path, mode, created_at) VALUES (?, 'watch', 0)", (dir / "films").string());
    exec("INSERT INTO source_files (fp, size, first_seen) VALUES ('fp', ?, 0)", int64_t(256) << 20);
    exec("INSERT INTO source_paths (source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, 'fp', ?, 0, 0)", src,
         (dir / "films/film.mkv").string(), int64_t(256) << 20);
    exec("INSERT INTO media (id, fp, duration, created_at, updated_at) VALUES (1, 'fp', 3600, 0, 0)");
    exec("INSERT INTO jobs (id, kind, ref, state, created_at) VALUES (1, 'benchwork', 1, 'running', 0)");
    // 1,000 queued chunks for an encoder the worker lacks, and the one it holds.
    wproto::Signature other;
    other.encoders = {{"av1/8", "libsvtav1"}};
    wproto::Task t;
    t.jobID = 1;
    t.mediaID = 1;
    t.range = {0, 120};
    t.rungs = {{.height = 1080, .codec = "h264", .maxKbps = 20000}};
    t.signature = other;
    for (int i = 0; i < 1000; ++i)
      exec("INSERT INTO chunks (job_id, media_id, pass, idx, start, \"end\", signature, spec, dir, created_at) "
           "VALUES (1, 1, 0, ?, 0, 120, ?, ?, ?, 0)",
           i + 1, wproto::marshal(other), wproto::marshal(t), (dir / "chunk").string());
    // Its heartbeat lies ahead, so that the silence check leaves it to the bench.
    const int64_t ahead = base::nowUnix() + 86400;
    // The chunk the worker already holds. Uploads go to it and the source link is made for it, so
    // it stays in place through all the benches.
    chunk = exec("INSERT INTO chunks (job_id, media_id, pass, idx, start, \"end\", state, worker, heartbeat, moved_at, "
                 "signature, spec, dir, created_at, progress) VALUES (1, 1, 0, 0, 0, 120, 'running', ?, ?, ?, ?, ?, ?, 0, 1)",
                 std::to_string(worker), ahead, ahead, wproto::marshal(other), wproto::marshal(t), (dir / "chunk").string());
    mine = wproto::marshal(x264);
    // The same task as the queued ones, but with the signature the worker can meet. It is only
    // prepared here; the long-poll bench inserts it.
    wproto::Task own = t;
    own.signature = x264;
    ownSpec = wproto::marshal(own);
    server::start(*app);
    srv = server::httpServer(*app);
    if (!srv->listen("127.0.0.1:0")) throw std::runtime_error("listen");
    // serve blocks, so it gets a thread of its own. The thread holds this, so the fixture must
    // stay at one address, as the static in fixture() does.
    serving = std::thread([this] { (void)srv->serve(); });
    base = "http://" + srv->addr();
    link = fmt::format("{}/api/worker/source/{}?t={}", base, chunk, server::sourceToken(*app, worker, chunk));
  }
  ~Fixture() {
    // Shutdown comes first, because it lets serve return and the join finish. The folder goes
    // last, when no request can still be using it.
    if (srv) server::shutdown(*app, *srv);
    if (serving.joinable()) serving.join();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  // The returned id means something only after an INSERT; the call that deletes ignores it.
  template <class... A>
  int64_t exec(const std::string& sql, const A&... args) {
    auto r = app->db->exec(sql, args...);
    if (!r) throw std::runtime_error(sql + ": " + r.error().message());
    return r->lastInsertId;
  }
};

Fixture& fixture() {
  // Built on the first call and shared by all benches. Each calls this before its loop, so the
  // set-up, with its 256 MiB file, is never timed.
  static Fixture f;
  return f;
}

void BM_PlainClaim(benchmark::State& state) {
  auto& f = fixture();
  Client c;
  for (auto _ : state) {
    c.call("POST", f.base + "/api/worker/claim", f.token);
    // 204 says that no chunk fitted. The queue is left as it was, so every iteration does the same
    // work.
    if (c.status != 204) state.SkipWithError(fmt::format("claim answered {}", c.status).c_str());
  }
}
BENCHMARK(BM_PlainClaim)->Unit(benchmark::kMicrosecond);

// From a chunk queued and the wake-up fired to the waiting poll's answer with its task. (The
// chunk the worker holds reports progress 1, so it has a free slot.)
void BM_LongPollWakeUp(benchmark::State& state) {
  auto& f = fixture();
  Client c;
  for (auto _ : state) {
    state.PauseTiming();
    // The poll runs on a second thread and writes into c, so c must not be read before
    // answer.get() returns.
    auto answer = std::async(std::launch::async, [&] { c.call("POST", f.base + "/api/worker/claim?wait=30", f.token); });
    std::this_thread::sleep_for(std::chrono::milliseconds(30));  // the poll is waiting by then
    state.ResumeTiming();
    const int64_t id = f.exec("INSERT INTO chunks (job_id, media_id, pass, idx, start, \"end\", signature, spec, dir, created_at) "
                              "VALUES (1, 1, 0, ?, 0, 120, ?, ?, ?, 0)",
                              f.nextIdx++, f.mine, f.ownSpec, (f.dir / "chunk").string());
    // Fired only after the insert, so the woken poll finds the chunk. The insert itself is part of
    // the measured time.
    server::chunkWake(*f.app).fire();
    answer.get();
    state.PauseTiming();
    if (c.status != 200 || c.body.find("\"task\"") == std::string::npos)
      state.SkipWithError(fmt::format("poll answered {}: {}", c.status, c.body).c_str());
    // Leaves only the chunks that do not fit, so the next round's poll has to wait again.
    f.exec("DELETE FROM chunks WHERE id = ?", id);
    state.ResumeTiming();
  }
}
// A fixed count, because each round sleeps 30 ms off the clock: 50 rounds spend about 1.5 s that
// way.
BENCHMARK(BM_LongPollWakeUp)->Unit(benchmark::kMicrosecond)->Iterations(50);

void BM_Upload64MiB(benchmark::State& state) {
  auto& f = fixture();
  Client c;
  const std::string bytes(64 << 20, 'v');
  // Read after the 64 MiB of bytes are filled, so the client's own copy is not counted as growth.
  const int64_t before = peakKiB();
  for (auto _ : state) {
    c.call("PUT", f.base + fmt::format("/api/worker/chunk/{}/file?name=video_0.mp4", f.chunk), f.token, bytes);
    if (c.status != 200) state.SkipWithError(fmt::format("upload answered {}: {}", c.status, c.body).c_str());
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(bytes.size()));
  // Growth of the peak over all uploads; 8,192 KiB would show as 8. A server that gathered a whole
  // upload in memory would show up here with tens of MiB.
  state.counters["peak_rss_growth_MiB"] = double(peakKiB() - before) / 1024;
}
BENCHMARK(BM_Upload64MiB)->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_SourceRange4MiB(benchmark::State& state) {
  auto& f = fixture();
  Client c;
  int64_t at = 0;
  for (auto _ : state) {
    c.call("GET", f.link, "", {}, fmt::format("{}-{}", at, at + (4 << 20) - 1));
    if (c.status != 206) state.SkipWithError(fmt::format("source answered {}", c.status).c_str());
    // Steps through 63 ranges and starts over: the last begins at 248 MiB and ends one byte short
    // of 252 MiB, well inside the 256 MiB file, so every answer is a full 4 MiB.
    at = (at + (4 << 20)) % (252 << 20);
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * (4 << 20));
}
BENCHMARK(BM_SourceRange4MiB)->Unit(benchmark::kMillisecond);

}  // namespace workers_bench
