// Password checks and sign-ins under concurrency: the latency of one check (64 MiB, two
// passes) when several run at once, the peak resident memory it costs, and the whole sign-in
// over HTTP against a real server on 127.0.0.1.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "console/console.h"
#include "http/server.h"
#include "server/assembly/assembly.h"
#include "server/assembly/server.h"
#include "server/core/app.h"
#include "server/accounts/auth.h"
#include "server/web/http.h"
#include "server/accounts/passwords.h"

using namespace brindel;
namespace fs = std::filesystem;

namespace {

// The peak resident set since the last reset, in KiB (VmHWM).
int64_t peakKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::stoll(line.substr(6));
  return 0;
}
void resetPeak() {
  std::ofstream f("/proc/self/clear_refs");
  f << "5";
}

const std::string& storedHash() {
  static const std::string h = server::hashPassword("correct horse battery");
  return h;
}

// Threads each check a password in a loop; at most four derivations run at once, so from
// five threads on each check also waits for a slot.
void BM_CheckPassword(benchmark::State& state) {
  const std::string& h = storedHash();
  if (state.thread_index() == 0) resetPeak();
  int64_t base = peakKiB();
  std::chrono::nanoseconds spent{};
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(server::checkPassword("correct horse battery", h));
    spent += std::chrono::steady_clock::now() - t0;
  }
  state.counters["latency_ms"] = benchmark::Counter(
      std::chrono::duration<double, std::milli>(spent).count() / double(state.iterations()),
      benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) {
    state.counters["peak_MiB"] = double(peakKiB()) / 1024;
    state.counters["base_MiB"] = double(base) / 1024;
  }
}
BENCHMARK(BM_CheckPassword)->ThreadRange(1, 16)->UseRealTime()->Unit(benchmark::kMillisecond);

// The limiter's part of one sign-in, keys made from the address and the name included, as a
// successful sign-in leaves it: Arg 0 counts a name under one key ("u:"), Arg 1 also under the
// pair of name and address whose failures alone may lock that address out.
void BM_SignInLimiter(benchmark::State& state) {
  const bool pairs = state.range(0) == 1;
  server::Limiter lim;
  std::vector<std::string> ips, names;
  for (int i = 0; i < 256; ++i) ips.push_back("198.51.100." + std::to_string(i));
  for (int i = 0; i < 64; ++i) names.push_back("user" + std::to_string(i));
  constexpr auto kWindow = std::chrono::minutes(15);
  size_t i = 0;
  for (auto _ : state) {
    const std::string& ip = ips[i % ips.size()];
    const std::string& name = names[i % names.size()];
    ++i;
    if (pairs) {
      const server::SignInKeys keys(ip, name);
      benchmark::DoNotOptimize(lim.take(
          {{keys.address(), 20, kWindow}, {keys.pair(), 10, kWindow}, {keys.name(), 10, kWindow, keys.pair()}}));
      lim.give({keys.address()}, {keys.pair(), keys.name()});
    } else {
      std::string ipKey = "ip:" + ip, userKey = "u:" + name;
      benchmark::DoNotOptimize(lim.take({{ipKey, 20, kWindow}, {userKey, 10, kWindow}}));
      lim.give({ipKey}, {userKey});
    }
  }
}
BENCHMARK(BM_SignInLimiter)->Arg(0)->Arg(1);

// A real server with one administrator.
struct Served {
  fs::path dir;
  std::unique_ptr<server::App> app;
  std::unique_ptr<http::Server> srv;
  std::thread serving;
  std::string base;

  Served() {
    console::setOutput([](std::string_view) {});
    dir = fs::temp_directory_path() / ("brindel-auth-bench-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    server::Config cfg;
    cfg.dataDir = dir.string();
    cfg.listen = "127.0.0.1:0";
    auto a = server::makeNew(cfg);
    if (!a) std::abort();
    app = std::move(*a);
    // One account per client thread: the limiter lets one name have at most ten attempts
    // under way.
    for (int i = 0; i < 16; ++i)
      if (!server::createUser(*app, "user" + std::to_string(i), "", "user", "correct horse battery")) std::abort();
    srv = server::httpServer(*app);
    if (!srv->listen("127.0.0.1:0")) std::abort();
    serving = std::thread([this] { (void)srv->serve(); });
    base = "http://" + srv->addr();
  }
  ~Served() {
    server::shutdown(*app, *srv);
    serving.join();
    fs::remove_all(dir);
  }
};
Served* served = nullptr;
std::mutex servedMu;

size_t discard(char*, size_t n, size_t m, void*) { return n * m; }

// One sign-in per iteration over a kept-alive connection; a successful sign-in gives its
// address attempt back, so the limiter never refuses.
void BM_SignInOverHTTP(benchmark::State& state) {
  {
    std::lock_guard lk(servedMu);
    if (!served) served = new Served;
  }
  CURL* c = curl_easy_init();
  std::string url = served->base + "/api/auth/login";
  std::string body =
      R"({"username":"user)" + std::to_string(state.thread_index()) + R"(","password":"correct horse battery"})";
  curl_slist* hs = curl_slist_append(nullptr, "X-Brindel: 1");
  hs = curl_slist_append(hs, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hs);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  if (state.thread_index() == 0) resetPeak();
  int64_t failed = 0;
  std::chrono::nanoseconds spent{};
  for (auto _ : state) {
    long code = 0;
    auto t0 = std::chrono::steady_clock::now();
    if (curl_easy_perform(c) != CURLE_OK) ++failed;
    spent += std::chrono::steady_clock::now() - t0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
    if (code != 200) ++failed;
  }
  // The time one sign-in takes for its client, averaged over the threads.
  state.counters["latency_ms"] = benchmark::Counter(
      std::chrono::duration<double, std::milli>(spent).count() / double(state.iterations()),
      benchmark::Counter::kAvgThreads);
  curl_slist_free_all(hs);
  curl_easy_cleanup(c);
  state.counters["failed"] = benchmark::Counter(double(failed), benchmark::Counter::kAvgThreads);
  if (state.thread_index() == 0) state.counters["peak_MiB"] = double(peakKiB()) / 1024;
}
BENCHMARK(BM_SignInOverHTTP)->ThreadRange(1, 16)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  delete served;
  curl_global_cleanup();
  return 0;
}
