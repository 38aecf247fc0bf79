// What the request profiler costs the server, driven by the load driver on loopback: a small
// JSON route with profiling on against off, profiling off against the same chain without the
// profiler's layer, and byte ranges of a 256 MiB file under /s/{tok}/{id} (the playback path,
// which the profiler also hands to the served-request log and the requests in flight) with
// profiling on against off. Each side is measured in turn, three times; the best run of each
// counts, for the machine may be busy with others. Counters ending in _ratio divide the first
// named side by the second.
//
// Run: build/bench/http/profiler_bench [--benchmark_filter=...]
// BRINDEL_BENCH_SECONDS sets the time of each measurement (default 3).

#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "base/jsonvalue.h"
#include "http/api.h"
#include "http/files.h"
#include "http/middleware.h"
#include "http/mux.h"
#include "http/server.h"
#include "server/admin/detail/profiling.h"
#include "server/admin/profiling.h"
#include "server/playback/token.h"
#include "support/benchkit.h"
#include "support/loaddriver.h"

using namespace brindel;
using namespace brindel::http;

namespace {

using namespace brindel::benchkit;

constexpr int64_t kFileSize = int64_t(256) << 20;
constexpr int64_t kRangeSize = 8 << 20;

struct Fixture {
  NewApp made{"profiler-bench"};
  server::App& app = *made.app;
  std::unique_ptr<IoRuntime> io = std::make_unique<IoRuntime>(4);
  Mux mux;
  Handler inner, outer;  // the chain without the profiler's layer, and with it
  std::string token;

  Fixture() {
    std::string file = (made.dir / "big.bin").string();
    makeFile(file);
    mux.route("GET /api/small", handler([](Request&) -> Result<Json> {
                return Json{{"ok", true}, {"version", "0.1.0"}, {"items", Json::array({1, 2, 3})}};
              }));
    mux.route("GET /s/{tok}/{id}", [file](ResponseWriter& w, Request& r) { serveFile(w, r, file); });
    server::PlayToken t;
    t.user = t.media = t.session = 1;
    t.kind = "p";
    token = server::signToken(app, t);
    inner = chain({securityHeaders, compress}, mux.handler());
    outer = server::profileHTTP(app, inner);
  }
  void makeFile(const std::string& p) {
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    std::string block(1 << 20, '\0');
    std::mt19937 rng(5);
    for (auto& c : block) c = char(rng());
    for (int64_t i = 0; i < kFileSize / int64_t(block.size()); ++i)
      if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) std::abort();
    ::close(fd);
  }
  void profiling(bool on) {
    auto& st = server::profilingOf(app);
    st.on = on;
    if (st.timing) st.timing->on = on;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// A server of its own for each measurement, so that threads its pool added for an earlier
// one do not weigh on the next.
struct Listening {
  std::unique_ptr<Server> srv;
  explicit Listening(Handler h) : srv(std::make_unique<Server>(*fixture().io, std::move(h))) {
    if (!srv->listen("127.0.0.1:0")) std::abort();
  }
  ~Listening() { (void)srv->shutdown(std::chrono::seconds(2)); }
  uint16_t port() const { return srv->port(); }
};

// The best of three turns of each side: first a, then b.
template <class A, class B>
std::pair<Load, Load> bestOfTurns(A&& a, B&& b, bool bytes) {
  auto rate = [&](const Load& l) { return (bytes ? double(l.bytes) : double(l.requests)) / l.seconds; };
  std::optional<Load> ba, bb;
  for (int i = 0; i < 3; ++i) {
    Load la = a(), lb = b();
    if (!ba || rate(la) > rate(*ba)) ba = la;
    if (!bb || rate(lb) > rate(*bb)) bb = lb;
  }
  return {*ba, *bb};
}

void report(benchmark::State& state, const char* first, const char* second, const Load& a, const Load& b, bool bytes) {
  auto rate = [&](const Load& l) { return (bytes ? double(l.bytes) : double(l.requests)) / l.seconds; };
  const char* unit = bytes ? "_Bps" : "_rps";
  state.counters[std::string(first) + unit] = rate(a);
  state.counters[std::string(second) + unit] = rate(b);
  state.counters[std::string(first) + "_p99_ms"] = a.p99ms;
  state.counters[std::string(second) + "_p99_ms"] = b.p99ms;
  state.counters["ratio"] = rate(b) > 0 ? rate(a) / rate(b) : 0;
  state.counters["p99_ratio"] = b.p99ms > 0 ? a.p99ms / b.p99ms : 0;
  state.counters["errors"] = double(a.errors + b.errors);
}

const std::string& smallRequest() {
  static const std::string r = "GET /api/small HTTP/1.1\r\nHost: bench\r\nX-Brindel: 1\r\n\r\n";
  return r;
}

// The profiled server with profiling on against off, each side in turn.
template <class Next>
void onVsOff(benchmark::State& state, int conns, Next& next, bool bytes) {
  auto& f = fixture();
  Listening profiled(f.outer);
  auto side = [&](bool on) {
    f.profiling(on);
    return drive(profiled.port(), conns, benchSeconds(), next);
  };
  for (auto _ : state) {
    auto [on, off] = bestOfTurns([&] { return side(true); }, [&] { return side(false); }, bytes);
    report(state, "on", "off", on, off, bytes);
  }
}

// Profiling on against off, the small JSON route.
void BM_SmallJSONOnVsOff(benchmark::State& state) {
  auto next = [&](int, int64_t) -> const std::string& { return smallRequest(); };
  onVsOff(state, int(state.range(0)), next, false);
}
BENCHMARK(BM_SmallJSONOnVsOff)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Profiling off against the chain without the profiler's layer.
void BM_SmallJSONOffVsBare(benchmark::State& state) {
  auto& f = fixture();
  f.profiling(false);
  int conns = int(state.range(0));
  auto next = [&](int, int64_t) -> const std::string& { return smallRequest(); };
  for (auto _ : state) {
    Listening profiled(f.outer), bare(f.inner);
    auto [off, without] = bestOfTurns([&] { return drive(profiled.port(), conns, benchSeconds(), next); },
                                      [&] { return drive(bare.port(), conns, benchSeconds(), next); }, false);
    report(state, "off", "bare", off, without, false);
  }
}
BENCHMARK(BM_SmallJSONOffVsBare)->Arg(16)->Arg(64)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Byte ranges of the playback path, profiling on against off.
void BM_ByteRangesOnVsOff(benchmark::State& state) {
  auto& f = fixture();
  auto next = [&](int i, int64_t k) {
    int64_t pieces = kFileSize / kRangeSize;
    int64_t start = ((k + i * 17) % pieces) * kRangeSize;
    return "GET /s/" + f.token + "/17 HTTP/1.1\r\nHost: bench\r\nRange: bytes=" + std::to_string(start) + "-" +
           std::to_string(start + kRangeSize - 1) + "\r\n\r\n";
  };
  onVsOff(state, int(state.range(0)), next, true);
}
BENCHMARK(BM_ByteRangesOnVsOff)->Arg(1)->Arg(4)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace
