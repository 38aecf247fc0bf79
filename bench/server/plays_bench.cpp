// Playback's hot paths: parseToken against a bare HMAC-SHA256 of the same payload under the
// same key; sessionsWithin over 2,000 sessions while 16 threads touch and report; the
// incidents view over 100,000 rows against a plain read of the same rows.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <thread>

#include "db/db.h"
#include "server/core/app.h"
#include "server/jobs/runner.h"
#include "server/library/hooks.h"
#include "server/playback/incidents.h"
#include "server/playback/plays.h"
#include "server/playback/token.h"
#include "support/benchkit.h"

using namespace brindel;

namespace plays_bench {

// BM_HmacOnly passes the key length as a literal 32, so the two must change together.
const std::string kSecret(32, 's');

// The expiry lies far beyond the 1765000000 that BM_ParseToken passes as the current time, so the
// token is still valid there. BM_HmacOnly spells out the same values by hand; a change here must
// be made there too.
server::PlayToken sample() {
  return {.user = 12, .media = 3456, .session = 1765000000123, .exp = 4000000000, .kind = "p",
          .login = "0123456789abcdef", .slot = 77, .part = 1};
}

void BM_ParseToken(benchmark::State& st) {
  // Signed once outside the loop, so only the parsing is timed.
  std::string text = server::signToken(kSecret, sample());
  for (auto _ : st) benchmark::DoNotOptimize(server::parseToken(kSecret, text, 1765000000));
}
BENCHMARK(BM_ParseToken);

void BM_HmacOnly(benchmark::State& st) {
  std::string payload = "p.12.3456.1765000000123.4000000000.0123456789abcdef.77.1";
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  for (auto _ : st) {
    HMAC(EVP_sha256(), kSecret.data(), 32, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(),
         sum, &n);
    benchmark::DoNotOptimize(sum);
  }
}
BENCHMARK(BM_HmacOnly);

struct Data : benchkit::TempApp {
  Data() : TempApp("plays-bench") {
    server::installJobs(app);
    server::installTitleFiles(app);
    server::installPlayback(app);
    auto run = [&](std::string_view sql) {
      if (auto r = app.db->exec(sql); !r) throw std::runtime_error(r.error().message());
    };
    run("INSERT INTO users(id, username, name, role, created_at) VALUES (1, 'a', 'Ann', 'admin', 0), "
        "(2, 'b', 'Bob', 'user', 0)");
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 500) "
        "INSERT INTO source_files(fp, size, first_seen) SELECT 'fp' || i, 1, 0 FROM n");
    // Each media takes the rowid of its source file as its id, giving 1 to 500, the range that the
    // incidents and sessions below compute.
    run("INSERT INTO media(id, fp, rel_path, created_at, updated_at) "
        "SELECT rowid, fp, 'Films/' || fp || '.mkv', 0, 0 FROM source_files");
    // Row i = 7 is media 8, user 2, 'device 7', cause 'no_live', seven minutes ago. Since 40 and
    // 500 are multiples of 5, a device or a media always has the same single cause. The
    // subtraction turns strftime's text into a number.
    run("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 100000) "
        "INSERT INTO playback_incidents(media_id, user_id, device, cause, detail, at) "
        "SELECT 1 + i % 500, 1 + i % 2, 'device ' || (i % 40), "
        "CASE i % 5 WHEN 0 THEN 'player' WHEN 1 THEN 'streams' WHEN 2 THEN 'no_live' WHEN 3 THEN 'offline' "
        "ELSE 'hdr_as_is' END, 'detail ' || i, strftime('%s', 'now') - i * 60 FROM n");
    for (int i = 0; i < 2000; ++i)
      server::newSession(app, 2, 1 + i % 500, "stream", {server::withLogin(std::to_string(i % 300))});
  }
};

void BM_SessionsWithinUnderReports(benchmark::State& st) {
  auto& a = benchkit::shared<Data>().app;
  std::atomic<bool> stop{false};
  std::vector<std::thread> ts;
  for (int k = 0; k < 16; ++k)
    ts.emplace_back([&, k] {
      int64_t n = 0;
      while (!stop.load(std::memory_order_relaxed)) {
        // Thread k steps back from the newest id by k, k + 16, k + 32 and so on, modulo 2000. As
        // 16 divides 2000, it keeps to its own 125 sessions and no two threads share an offset
        // while the id counter stands still.
        auto s = server::getSession(a, a.play->ids.load() - (n++ * 16 + k) % 2000);
        if (!s) continue;
        s->touch();
        s->setHead(false, false, double(n), 5);
      }
    });
  for (auto _ : st) benchmark::DoNotOptimize(server::sessionsWithin(a, st.range(0) != 0));
  // The threads use stop and the app by reference, and destroying a joinable std::thread ends the
  // program, so all are joined before the function returns. Relaxed order is enough because the
  // flag guards no other data.
  stop = true;
  for (auto& t : ts) t.join();
}
// Real time is used so that time spent waiting on the 16 threads counts, which the CPU time of the
// measuring thread would leave out.
BENCHMARK(BM_SessionsWithinUnderReports)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_PlaybackIncidents(benchmark::State& st) {
  auto& a = benchkit::shared<Data>().app;
  for (auto _ : st) benchmark::DoNotOptimize(server::playbackIncidents(a));
}
BENCHMARK(BM_PlaybackIncidents)->Unit(benchmark::kMillisecond);

void BM_IncidentRowsPlain(benchmark::State& st) {
  auto& a = benchkit::shared<Data>().app;
  for (auto _ : st) {
    auto r = a.db->query(
        "SELECT p.cause, COALESCE(p.media_id, 0), p.device, p.detail, p.at, COALESCE(u.name, '') "
        "FROM playback_incidents p LEFT JOIN users u ON u.id = p.user_id ORDER BY p.at DESC, p.id DESC");
    // Adding up the time and the detail's length makes the loop read columns of every row: 'detail
    // 7' adds 8 to its timestamp.
    int64_t n = 0;
    if (r)
      while (r->next()) n += r->int64(4) + static_cast<int64_t>(r->text(3).size());
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_IncidentRowsPlain)->Unit(benchmark::kMillisecond);

}  // namespace plays_bench
