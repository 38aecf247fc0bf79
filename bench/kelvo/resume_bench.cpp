// The resume file against plain SQLite, side by side in one run, each on a file of its own
// of the same kind (write-ahead log, synchronous NORMAL):
//   - the statistics write of N torrents (four counters and an 8 KiB bitfield each, one
//     transaction) through Resumer::writeStats, against an UPSERT loop of the same rows;
//   - Read of every record at start, against one SELECT of all the rows;
//   - Session::create and close of an empty session (DHT and remote control off).
// Each figure is the median of several passes after one untimed pass. Prints times and the
// ratio of the writes (plain time / ours: 1.0 is as fast as plain SQLite); asserts nothing.
//
// usage: kelvo_resume_bench [folder (default: the temporary folder)] [torrents (1000)]
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "base/text.h"
#include "kelvo/resumer.h"
#include "kelvo/torrent/session.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr int kPasses = 7;
constexpr size_t kBitfield = 8192;

double medianMs(const std::function<void()>& f) {
  f();  // untimed
  std::vector<double> t;
  for (int i = 0; i < kPasses; ++i) {
    auto t0 = Clock::now();
    f();
    t.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(t.begin(), t.end());
  return t[t.size() / 2];
}

void check(int rc, sqlite3* db) {
  if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
    std::fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(db));
    std::exit(1);
  }
}

// The plain file: the table of ours without the checksums, rows of the same sizes.
struct Plain {
  sqlite3* db = nullptr;
  sqlite3_stmt* upsert = nullptr;
  explicit Plain(const fs::path& p) {
    check(sqlite3_open(p.c_str(), &db), db);
    check(sqlite3_exec(db,
                       "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
                       "CREATE TABLE IF NOT EXISTS kv(torrent INTEGER, key BLOB, value BLOB, PRIMARY KEY(torrent, key))"
                       " WITHOUT ROWID",
                       nullptr, nullptr, nullptr),
          db);
    check(sqlite3_prepare_v2(db,
                             "INSERT INTO kv(torrent, key, value) VALUES(?1, ?2, ?3)"
                             " ON CONFLICT(torrent, key) DO UPDATE SET value = excluded.value",
                             -1, &upsert, nullptr),
          db);
  }
  ~Plain() {
    sqlite3_finalize(upsert);
    sqlite3_close(db);
  }
  void put(int64_t t, const char* k, std::string_view v) {
    sqlite3_bind_int64(upsert, 1, t);
    sqlite3_bind_blob(upsert, 2, k, int(std::strlen(k)), SQLITE_STATIC);
    sqlite3_bind_blob(upsert, 3, v.data(), int(v.size()), SQLITE_STATIC);
    check(sqlite3_step(upsert), db);
    sqlite3_reset(upsert);
  }
};

}  // namespace

int main(int argc, char** argv) {
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  int n = argc > 2 ? std::atoi(argv[2]) : 1000;
  fs::path dir = base / ("kelvo-resume-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);

  std::vector<std::string> ids;
  std::vector<std::string> bitfields;
  for (int i = 0; i < n; ++i) {
    ids.push_back(fmt::format("{:016x}", uint64_t(i) * 0x9e3779b97f4a7c15ULL));
    bitfields.emplace_back(kBitfield, char(i));
  }

  // Ours: records written whole first, as the session has them.
  auto db = *kelvo::detail::openKvDB((dir / "ours.db").string());
  auto res = *kelvo::detail::Resumer::makeNew(db, "torrents");
  for (int i = 0; i < n; ++i) {
    kelvo::detail::ResumeSpec s;
    s.infoHash = std::string(20, char(i));
    s.port = 20000 + i;
    s.name = "torrent " + std::to_string(i);
    s.info = std::string(2000, 'i');
    s.bitfield = bitfields[size_t(i)];
    (void)res.write(ids[size_t(i)], s);
  }
  int64_t tick = 0;
  std::vector<kelvo::detail::StatsRow> rows(static_cast<size_t>(n));
  double ours = medianMs([&] {
    ++tick;
    for (int i = 0; i < n; ++i) {
      auto& r = rows[size_t(i)];
      r.id = ids[size_t(i)];
      r.bytesDownloaded = tick * 1000 + i;
      r.bytesUploaded = tick;
      r.bytesWasted = i;
      r.seededFor = std::chrono::seconds(tick);
      r.bitfield = bitfields[size_t(i)];
    }
    if (auto w = res.writeStats(rows); !w) std::fprintf(stderr, "write: %s\n", w.error().message().c_str());
  });

  Plain plain(dir / "plain.db");
  auto plainWrite = [&] {
    ++tick;
    check(sqlite3_exec(plain.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), plain.db);
    for (int i = 0; i < n; ++i) {
      int64_t t = i + 1;
      plain.put(t, "bytes_downloaded", std::to_string(tick * 1000 + i));
      plain.put(t, "bytes_uploaded", std::to_string(tick));
      plain.put(t, "bytes_wasted", std::to_string(i));
      plain.put(t, "seeded_for", brindel::base::goDuration(std::chrono::seconds(tick)));
      plain.put(t, "bitfield", bitfields[size_t(i)]);
    }
    check(sqlite3_exec(plain.db, "COMMIT", nullptr, nullptr, nullptr), plain.db);
  };
  // The rest of each record, so that both files hold the same.
  check(sqlite3_exec(plain.db, "BEGIN", nullptr, nullptr, nullptr), plain.db);
  for (int i = 0; i < n; ++i) {
    int64_t t = i + 1;
    for (const char* k : {"info_hash", "port", "name", "trackers", "url_list", "fixed_peers", "added_at", "started",
                          "stop_after_download", "stop_after_metadata", "complete_cmd_run", "version"}) {
      plain.put(t, k, std::string(8, 'v'));
    }
    plain.put(t, "info", std::string(2000, 'i'));
  }
  check(sqlite3_exec(plain.db, "COMMIT", nullptr, nullptr, nullptr), plain.db);
  double plainMs = medianMs(plainWrite);

  double readOurs = medianMs([&] {
    for (const auto& id : ids) {
      if (!res.read(id)) std::fprintf(stderr, "read %s failed\n", id.c_str());
    }
  });
  double readPlain = medianMs([&] {
    sqlite3_stmt* st = nullptr;
    check(sqlite3_prepare_v2(plain.db, "SELECT torrent, key, value FROM kv", -1, &st, nullptr), plain.db);
    size_t bytes = 0;
    while (sqlite3_step(st) == SQLITE_ROW) bytes += size_t(sqlite3_column_bytes(st, 2));
    sqlite3_finalize(st);
    if (bytes == 0) std::fprintf(stderr, "no rows\n");
  });
  (void)db->close();

  // An empty session, opened and closed again on the same file.
  auto cfg = kelvo::defaultSessionConfig();
  cfg.database = (dir / "session" / "session.db").string();
  cfg.dataDir = (dir / "data").string();
  cfg.dhtEnabled = false;
  cfg.dhtBootstrapNodes = {};
  cfg.rpcEnabled = false;
  std::vector<double> opens, closes;
  for (int i = 0; i < kPasses + 1; ++i) {
    auto t0 = Clock::now();
    auto s = kelvo::Session::create(cfg);
    auto t1 = Clock::now();
    if (!s) {
      std::fprintf(stderr, "newSession: %s\n", s.error().message().c_str());
      return 1;
    }
    (void)(*s)->close();
    s->reset();
    auto t2 = Clock::now();
    if (i == 0) continue;
    opens.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    closes.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  std::sort(opens.begin(), opens.end());
  std::sort(closes.begin(), closes.end());

  std::printf("statistics write of %d torrents (4 counters + %zu B bitfield, one transaction)\n", n, kBitfield);
  std::printf("  resume store  %8.2f ms\n  plain UPSERT  %8.2f ms\n  ratio (plain / ours) %.2fx\n", ours, plainMs,
              plainMs / ours);
  std::printf("read of %d records at start\n  Read each     %8.2f ms\n  one SELECT    %8.2f ms\n", n, readOurs,
              readPlain);
  std::printf("empty session (median of %d)\n  newSession    %8.2f ms\n  close         %8.2f ms\n", kPasses,
              opens[opens.size() / 2], closes[closes.size() / 2]);
  fs::remove_all(dir);
  return 0;
}
