// The status log's costs, each beside what it stands on: a meter reading with 40 sleeping
// children against plainly reading the same files; a whole sample and its recording (p99);
// the history of 64 days against one read of the 2-hour tier over that range; and the rows the
// table holds after 65 simulated days. A small driver printing its figures.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fcntl.h>
#include <string>
#include <vector>

#include "platform/process.h"
#include "server/admin/status_log.h"
#include "server/core/app.h"
#include "support/tempapp.h"
#include "support/turns.h"
#include "sysstat/meter.h"

using namespace brindel;

namespace {

// The plain read of one small file.
size_t slurp(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[4096];
  size_t n = 0;
  ssize_t r;
  while ((r = ::read(fd, buf, sizeof buf)) > 0) n += size_t(r);
  ::close(fd);
  return n;
}

double p99(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

}  // namespace

int main() {
  // 1. The meter with 40 sleeping children.
  std::vector<std::unique_ptr<platform::Child>> kids;
  for (int i = 0; i < 40; ++i) {
    platform::SpawnSpec spec;
    spec.program = "sleep";
    spec.argv = {"sleep", "600"};
    if (auto c = platform::spawn(spec)) kids.push_back(std::move(*c));
  }
  std::vector<std::string> stats = {"/proc/self/stat"};
  for (auto& k : kids) stats.push_back("/proc/" + std::to_string(k->pid()) + "/stat");
  auto meter = sysstat::Meter::New();
  size_t sink = 0;
  auto [readS, plainS] = benchkit::bestInTurn(
      200, [&] { sink += size_t(meter->Read().memSelf); },
      [&] {
        sink += slurp("/proc/stat") + slurp("/proc/meminfo");
        for (const auto& s : stats) sink += slurp(s);
      });
  std::printf("Meter::Read with %zu children: %.1f us a reading; plain read of stat, meminfo and %zu stat files: "
              "%.1f us; ratio %.2f (aim <= 3)\n",
              kids.size(), readS / 200 * 1e6, stats.size(), plainS / 200 * 1e6, readS / plainS);
  for (auto& k : kids) k->kill();
  kids.clear();

  // 2. A whole sample and its recording.
  int64_t start = 1'800'000'000 / 7200 * 7200;
  brindel::testing::TempApp t("status-bench", {.clockAt = base::fromUnixSeconds(start)});
  server::App& app = *t.app;
  app.status = server::newStatusLog(app);
  std::vector<double> took;
  for (int i = 0; i < 600; ++i) {
    t.clock.set(base::fromUnixSeconds(start + 2 * i));
    auto a = std::chrono::steady_clock::now();
    server::sample(app);
    took.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - a).count());
  }
  std::printf("sample + record: p99 %.3f ms over %zu samples (aim <= 2 ms)\n", p99(took), took.size());

  // 3. 65 simulated days: a sample every 5 minutes, then every 2 s over the last 2 hours.
  int64_t end = start + 65 * 86400;
  auto point = [](int64_t at) {
    server::statusPoint p;
    p.t = at;
    p.res = 2;
    p.cpu = double(at % 100);
    p.viewers = at % 7;
    return p;
  };
  for (int64_t at = start + 1200; at < end - 7200; at += 300) {
    t.clock.set(base::fromUnixSeconds(at));
    server::record(app, point(at));
  }
  for (int64_t at = end - 7200; at <= end; at += 2) {
    t.clock.set(base::fromUnixSeconds(at));
    server::record(app, point(at));
  }
  std::printf("rows after 65 simulated days: %lld (about 3,940 at most)\n",
              static_cast<long long>(t.count("SELECT COUNT(*) FROM status_points")));

  // 4. The history of 64 days against one read of tier 5 over the same range.
  int64_t from = end - 5529600;
  auto [histS, levelS] = benchkit::bestInTurn(
      20, [&] { sink += server::history(app, from, end, from, end, 0).first.size(); },
      [&] { sink += server::level(app, 5, from, end).size(); });
  std::printf("history of 64 days: %.2f ms; level of tier 5: %.2f ms; ratio %.2f (aim <= 1.5)\n", histS / 20 * 1e3,
              levelS / 20 * 1e3, histS / levelS);
  return sink == 42 ? 1 : 0;
}
