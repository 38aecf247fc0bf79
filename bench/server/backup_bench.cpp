// The database backup on a generated database (1 GiB unless BRINDEL_BENCH_MB says otherwise)
// while a writer commits 200 small transactions a second: the copy's time against Debian's
// `sqlite3 <db> "VACUUM INTO '<copy>'"` on the same file (aim: ≤ 1.1 ×), and the writer's
// commit p99 during the copy against without one (aim: ≤ 2 ×). A small driver.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/settings.h"
#include "run_tool.h"
#include "server/core/backups.h"

namespace {

using namespace brindel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Commits one small transaction every 5 ms until stopped; the commit times.
struct Writer {
  db::DB& d;
  std::atomic<bool> stop{false};
  std::vector<double> ms;
  std::thread t;
  explicit Writer(db::DB& d) : d(d) {
    t = std::thread([this] {
      auto next = Clock::now();
      for (int64_t i = 0; !stop; ++i) {
        next += std::chrono::milliseconds(5);
        auto t0 = Clock::now();
        (void)this->d.exec("INSERT INTO bench_writes(at, note) VALUES (?, 'a small write')", i);
        ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
        std::this_thread::sleep_until(next);
      }
    });
  }
  double p99() {
    stop = true;
    t.join();
    std::sort(ms.begin(), ms.end());
    return ms.empty() ? 0 : ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
  }
};

}  // namespace

int main() {
  const char* mbText = std::getenv("BRINDEL_BENCH_MB");
  const int64_t mb = mbText && *mbText ? std::atoll(mbText) : 1024;
  char tmpl[] = "/tmp/brindel-backup-bench-XXXXXX";
  if (!::mkdtemp(tmpl)) return 1;
  const fs::path dir = tmpl;
  auto opened = db::open((dir / "brindel.db").string());
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().message().c_str());
    return 1;
  }
  db::DB& d = **opened;
  (void)db::setSetting(d, "backups", base::Json{{"keep", 100}});
  (void)d.exec("CREATE TABLE bench_fill(id INTEGER PRIMARY KEY, b BLOB)");
  (void)d.exec("CREATE TABLE bench_writes(id INTEGER PRIMARY KEY, at INTEGER, note TEXT)");
  const int64_t rows = mb * 256;  // 4 KiB each
  for (int64_t done = 0; done < rows; done += 16384)
    (void)d.exec("WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c LIMIT ?) "
                 "INSERT INTO bench_fill(b) SELECT randomblob(4000) FROM c",
                 std::min<int64_t>(16384, rows - done));
  (void)d.checkpoint(true);
  std::printf("database: %lld MB\n", static_cast<long long>(fs::file_size(dir / "brindel.db") >> 20));

  // The writer alone, for as long as a copy takes below.
  Writer quiet(d);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  const double quietP99 = quiet.p99();

  Writer busy(d);
  auto t0 = Clock::now();
  auto copy = server::backupDB(d, dir.string(), "");
  const auto ours = Clock::now() - t0;
  const double busyP99 = busy.p99();
  if (!copy) {
    std::fprintf(stderr, "backup: %s\n", copy.error().message().c_str());
    return 1;
  }
  fs::remove(*copy);

  // sqlite3 knows none of the server's own SQL functions: the tables, indexes, views and
  // triggers that use them are dropped first, from this throwaway file, for both copies below.
  for (int i = 0; i < 32; ++i) {
    const std::string cmd = "sqlite3 '" + (dir / "brindel.db").string() + "' \"VACUUM INTO '" +
                            (dir / "probe.db").string() + "'\" 2>&1";
    std::string out;
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
      char buf[512];
      while (std::fgets(buf, sizeof buf, p)) out += buf;
      ::pclose(p);
    }
    fs::remove(dir / "probe.db");
    auto at = out.find("no such ");
    if (at == std::string::npos) break;
    auto colon = out.find(": ", at);
    std::string name = out.substr(colon + 2);
    name.erase(name.find_last_not_of(" \n\r") + 1);
    auto rows = d.query("SELECT type, name FROM sqlite_master WHERE type IN ('index', 'view', 'trigger', 'table') "
                        "AND sql LIKE ? ORDER BY type = 'table'",
                        "%" + name + "%");
    std::vector<std::pair<std::string, std::string>> drop;
    while (rows && rows->next()) drop.emplace_back(rows->str(0), rows->str(1));
    if (drop.empty()) break;
    for (auto& [type, n] : drop) (void)d.exec("DROP " + type + " IF EXISTS \"" + n + "\"");
  }

  const std::string theirs = (dir / "sqlite3-copy.db").string();
  // Ours again on the same file as sqlite3's.
  t0 = Clock::now();
  auto again = server::backupDB(d, dir.string(), "");
  const auto oursSame = Clock::now() - t0;
  if (again) fs::remove(*again);
  const auto tool = benchkit::timeTool({"sqlite3", (dir / "brindel.db").string(), "VACUUM INTO '" + theirs + "'"});
  std::printf("backup with the writer running: %.2f s\n", seconds(ours));
  std::printf("backup: %.2f s; sqlite3 VACUUM INTO: %.2f s; ratio %.2f (aim <= 1.1)\n", seconds(oursSame), seconds(tool),
              seconds(tool) > 0 ? seconds(oursSame) / seconds(tool) : 0.0);
  std::printf("writer commit p99: %.2f ms during the backup, %.2f ms without; ratio %.2f (aim <= 2)\n", busyP99, quietP99,
              quietP99 > 0 ? busyP99 / quietP99 : 0.0);
  (void)d.close();
  fs::remove_all(dir);
  return 0;
}
