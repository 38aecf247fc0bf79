// Playback traces and the diagnostic report, each beside what it stands on: storing a 64 KiB
// part of 1,560 F records (its figures summed, in one transaction) against an INSERT of the
// same blob alone into profiling.db (aim ≤ 1.5 ×); the report of a 100 MiB journal streamed
// through the real server on loopback against Debian's `zip -q` of the same journal files
// (aim ≤ 1.2 ×), with the growth of the server's resident memory while it streams (aim ≤
// 16 MiB). BRINDEL_BENCH_MB sets the journal's size. A small driver.
#include <curl/curl.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/settings.h"
#include "http/request.h"
#include "journal/journal.h"
#include "run_tool.h"
#include "server/accounts/users.h"
#include "server/admin/detail/profiling.h"
#include "server/admin/detail/report.h"
#include "server/admin/detail/traces.h"
#include "server/admin/profiling.h"
#include "server/core/app.h"
#include "server/web/http.h"
#include "support/benchkit.h"

namespace {

using namespace brindel;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Runs two measurements in turn, each on an app of its own, and prints a line for each ratio; a
// failed step ends the process with status 1. The first stores generated trace parts and inserts
// the same bytes directly, adding up both times. The second fills a journal, serves the app on
// loopback and downloads the report while a second thread samples the process's memory. It then
// times the journal's export without the server, and zip over the journal's files.
double secondsOf(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Appends the low w bytes of v, least significant first: 0x1234 with w = 2 gives 34 12. Higher
// bits are dropped.
void le(std::string& s, uint64_t v, int w) {
  for (int i = 0; i < w; ++i) s.push_back(char((v >> (8 * i)) & 0xff));
}

// 1,560 picture fragments (65,520 bytes).
std::string fragments() {
  std::string part;
  // 42 is one record's length: the tag byte, 4 bytes for i * 40 and 37 for the fields below. After
  // 1,560 records the part holds 65,520 bytes and one more would pass 65,536. Changing a field's
  // width means changing this number too.
  for (uint32_t i = 0; part.size() + 42 <= 65536; ++i) {
    part.push_back('F');
    le(part, i * 40, 4);
    for (auto [v, w] : {std::pair<uint64_t, int>{0, 1}, {i % 4, 1}, {i, 4}, {i * 2000, 4}, {2000, 4}, {60000 + i, 4},
                        {20, 4}, {120 + i % 50, 4}, {1, 1}, {150, 2}, {150, 2}, {3, 4}, {1, 2}})
      le(part, v, w);
  }
  return part;
}

int64_t rssKiB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  // rfind at position 0 tests for a prefix. atoll then skips the blanks after the colon and stops
  // at the unit. Without such a line the result is 0.
  while (std::getline(f, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  return 0;
}

void storing() {
  server::Config cfg;
  benchkit::NewApp na("traces-bench", cfg);
  server::App& app = *na.app;
  if (!db::setSetting(*app.db, "profiling", base::Json{{"on", true}})) std::exit(1);
  server::applyProfiling(app);
  auto d = server::traces(app);
  if (!d) std::exit(1);
  const std::string part = fragments();
  auto user = std::make_shared<server::User>();
  user->id = 7;
  user->name = "Bench";
  const int kRounds = 300;
  Clock::duration stored{}, inserted{};
  for (int i = 0; i < kRounds; ++i) {
    // 300 rounds make three traces of 100 parts: i = 250 is part 50 of bench-2, so no id and
    // sequence pair comes twice.
    const std::string id = "bench-" + std::to_string(i / 100);
    auto r = http::Request::make("POST", "/api/profile/trace?id=" + id + "&seq=" + std::to_string(i % 100), part);
    server::setRequestUser(r, {user, user, false});
    // The request and its user are ready before the clock starts, so neither counts towards the
    // stored time.
    auto t0 = Clock::now();
    if (!server::addTracePart(app, r, id, i % 100, part)) std::exit(1);
    auto t1 = Clock::now();
    // The bare insert gets its own transaction, commit included, so that both sides pay for one.
    // The "bare-" prefix keeps its keys apart from those of the parts stored above.
    auto tx = (*d)->begin();
    if (!tx || !tx->exec("INSERT INTO trace_parts (trace, seq, data) VALUES (?, ?, ?)", "bare-" + id, int64_t(i % 100),
                         db::Blob{part}) ||
        !tx->commit())
      std::exit(1);
    // t1 ends the first measurement and starts the second.
    inserted += Clock::now() - t1;
    stored += t1 - t0;
  }
  std::printf("trace part of %zu bytes: stored and summed %.3f ms, bare INSERT %.3f ms, ratio %.2f (aim <= 1.5)\n",
              part.size(), secondsOf(stored) * 1e3 / kRounds, secondsOf(inserted) * 1e3 / kRounds,
              secondsOf(stored) / secondsOf(inserted));
}

// curl takes any count other than the full size as a write error and aborts, so the whole block is
// reported as taken.
size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

void report(int64_t mb) {
  server::Config cfg;
  // Port 0 lets the system pick a free port; the request below takes the address from served.base.
  cfg.listen = "127.0.0.1:0";
  benchkit::NewApp na("report-bench", cfg);
  server::App& app = *na.app;
  // For 100 MiB this sets 220, well above the size the filling loop waits for.
  if (!db::setSetting(*app.db, "journal", base::Json{{"max_mb", 2 * mb + 20}})) std::exit(1);
  server::applyJournalSettings(app);
  // A day's lines of about 200 bytes, some with a play token to mask.
  const int64_t now = base::unixMillis(base::realClock().now());
  const int64_t target = mb << 20;
  int64_t n = 0;
  // Adds up the sizes of the files on disk, so a record counts once it has been written there.
  auto written = [&] {
    int64_t sum = 0;
    for (auto& f : app.journal->files()) sum += int64_t(fs::file_size(f));
    return sum;
  };
  while (written() < target) {
    for (int i = 0; i < 20000; ++i, ++n) {
      console::Record r;
      // Times start 80,000 seconds (22 h 13 min 20 s) before now and advance 1 ms a record. The
      // modulo keeps them before now, and all lie inside the 24 hours exported below.
      r.T = now - 80000000 + n % 80000000;
      r.level = n % 7 ? "info" : "warn";
      r.system = n % 3 ? "http" : "encode";
      // Every eleventh record takes the play address. Record 77, for example, is a warning from
      // http with such an address, as 77 divides by 7 and 11 but not by 3.
      r.msg = n % 11 ? "GET /api/catalog/" + std::to_string(n) + " answered 200 in 3.2ms after the catalog's read of the shelf"
                     : "GET /s/PLAYTOKEN" + std::to_string(n) + "/17/" + std::to_string(n) + ".m4s cut by its client";
      app.journal->add(r);
    }
    // Gives added records time to reach the files before their size is read again.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  const int64_t journalBytes = written();

  // Every request comes in as an administrator.
  server::chainHooks(app).withUser = [](http::Handler next) {
    // The handler keeps its own copy of next, since it runs after this hook has returned. The user
    // is set before next sees the request.
    return [next](http::ResponseWriter& w, http::Request& r) {
      auto u = std::make_shared<server::User>();
      u->id = 1;
      u->role = "admin";
      server::setRequestUser(r, {u, u, false});
      next(w, r);
    };
  };
  benchkit::Served served;
  served.start(app);
  CURL* h = curl_easy_init();
  curl_easy_setopt(h, CURLOPT_URL, (served.base + "/api/admin/report?journal=1").c_str());
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, discard);
  std::atomic<bool> done{false};
  std::atomic<int64_t> peak{0};
  // Taken after the journal is filled and the server started, so their memory is not counted as
  // growth.
  const int64_t before = rssKiB();
  // The watcher is the one thread that writes peak, so reading it and storing the maximum need no
  // further locking. Client and server share this process, which is why the download is discarded,
  // not kept.
  std::thread watch([&] {
    while (!done) {
      peak = std::max<int64_t>(peak, rssKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });
  auto t0 = Clock::now();
  CURLcode rc = curl_easy_perform(h);
  auto took = Clock::now() - t0;
  // Ends the watcher's loop; the join makes peak final before it is printed.
  done = true;
  watch.join();
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_off_t size = 0;
  curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &size);
  curl_easy_cleanup(h);
  served.stop();
  // curl reports success for an HTTP error answer too, so the status is tested as well.
  if (rc != CURLE_OK || status != 200) {
    std::fprintf(stderr, "report: curl %d, status %ld\n", int(rc), status);
    std::exit(1);
  }
  // What the report stands on, alone: the journal's export, then the export masked.
  journal::Query day;
  day.since = now - 86400000;
  auto t1 = Clock::now();
  (void)app.journal->exportTo([](std::string_view) { return base::Result<void>{}; }, day);
  auto exported = Clock::now() - t1;
  server::SecretMask mask(server::storedSecrets(app));
  server::MaskedSink masked(mask, [](std::string_view) { return base::Result<void>{}; });
  // The clock restarts after the mask is built, so this time covers the masked export alone.
  t1 = Clock::now();
  (void)app.journal->exportTo([&masked](std::string_view b) { return masked.write(b); }, day);
  auto exportedMasked = Clock::now() - t1;
  std::printf("the last day's export alone %.2f s, masked %.2f s\n", secondsOf(exported), secondsOf(exportedMasked));
  std::vector<std::string> args = {"zip", "-q", (na.dir / "same.zip").string()};
  for (auto& f : app.journal->files()) args.push_back(f.string());
  auto zipTook = benchkit::timeTool(args);
  std::printf("report of a %.1f MiB journal: %.2f s streaming %.1f MiB, zip -q %.2f s, ratio %.2f (aim <= 1.2); "
              "resident memory grew %.1f MiB (aim <= 16)\n",
              double(journalBytes) / 1048576, secondsOf(took), double(size) / 1048576, secondsOf(zipTook),
              secondsOf(took) / secondsOf(zipTook), double(peak - before) / 1024);
}

}  // namespace

int main() {
  const char* mbText = std::getenv("BRINDEL_BENCH_MB");
  // An unset or empty variable means 100 MiB.
  const int64_t mb = mbText && *mbText ? std::atoll(mbText) : 100;
  storing();
  report(mb);
}
