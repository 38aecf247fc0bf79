// Torrents in the session, with 1,000 stopped torrents of 1,000 pieces each:
//   - the heap and RSS growth of holding them, against the bytes of their info dictionaries
//     (the figure: bytes per torrent beyond its metadata);
//   - opening a session that loads them from its resume file, against reading their 1,000
//     records alone (Resumer::read of each), side by side, median of 11 (the reads alone swing
//     by half from one pass to the next on a shared machine: three did not settle the ratio);
//   - Stats of one torrent through its loop, timed one by one while the 999 other loops idle
//     (p50 and p99).
// Prints the figures; asserts nothing.
//
// usage: kelvo_session_bench [folder (default: the temporary folder)] [torrents (1000)]
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kelvo/bencode.h"
#include "kelvo/resumer.h"
#include "kelvo/torrent/session.h"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr uint32_t kPieces = 1000;
constexpr int kPasses = 11;

// A torrent of kPieces pieces of 16 KiB (the hashes are not checked: nothing is verified).
std::string torrentBytes(int i) {
  kelvo::BencodeDict info;
  info["name"] = "torrent " + std::to_string(i);
  info["piece length"] = 16384;
  info["length"] = int64_t(16384) * kPieces;
  std::string pieces(size_t(kPieces) * 20, '\0');
  std::mt19937 rng{uint32_t(i)};
  for (auto& c : pieces) c = char(rng());
  info["pieces"] = pieces;
  kelvo::BencodeDict top{{"info", std::move(info)},
                           {"announce", "http://127.0.0.1:1/announce"}};
  return kelvo::encodeBencode(top);
}

int64_t heapInUse() { return int64_t(mallinfo2().uordblks + mallinfo2().hblkhd); }

int64_t rss() {
  std::ifstream in("/proc/self/statm");
  int64_t size = 0, resident = 0;
  in >> size >> resident;
  return resident * ::sysconf(_SC_PAGESIZE);
}

kelvo::SessionConfig config(const fs::path& dir) {
  auto c = kelvo::defaultSessionConfig();
  c.database = (dir / "db" / "session.db").string();
  c.dataDir = (dir / "data").string();
  c.dhtEnabled = false;
  c.dhtBootstrapNodes = {};
  c.rpcEnabled = false;
  c.portBegin = 40000;
  c.portEnd = 50000;
  c.resumeOnStartup = false;
  return c;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path base = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
  const int n = argc > 2 ? std::atoi(argv[2]) : 1000;
  const fs::path dir = base / ("kelvo-session-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto cfg = config(dir);
  std::vector<std::string> files;
  int64_t infoBytes = 0;
  for (int i = 0; i < n; ++i) {
    files.push_back(torrentBytes(i));
    auto mi = kelvo::detail::parseMetaInfo(files.back());
    infoBytes += int64_t(mi->info.bytes.size());
  }

  std::vector<std::string> ids;
  double p50 = 0, p99 = 0;
  int64_t heapPer = 0, rssPer = 0;
  {
    auto s = kelvo::Session::create(cfg);
    if (!s) {
      std::fprintf(stderr, "newSession: %s\n", s.error().message().c_str());
      return 1;
    }
    malloc_trim(0);
    const int64_t heap0 = heapInUse(), rss0 = rss();
    for (int i = 0; i < n; ++i) {
      std::istringstream in(files[size_t(i)]);
      auto a = (*s)->addTorrent(in, {.stopped = true});
      if (a.error) {
        std::fprintf(stderr, "add: %s\n", a.error.message().c_str());
        return 1;
      }
      ids.push_back(a.torrent->id());
    }
    malloc_trim(0);
    heapPer = (heapInUse() - heap0 - infoBytes) / n;
    rssPer = (rss() - rss0 - infoBytes) / n;

    auto list = (*s)->listTorrents();
    std::mt19937 rng(7);
    std::vector<double> t;
    for (int i = 0; i < 200; ++i) (void)list[rng() % list.size()].stats();  // untimed
    for (int i = 0; i < 5000; ++i) {
      auto& tor = list[rng() % list.size()];
      auto t0 = Clock::now();
      auto st = tor.stats();
      t.push_back(ms(Clock::now() - t0));
      if (st.pieces.total != kPieces) std::fprintf(stderr, "unexpected stats\n");
    }
    std::sort(t.begin(), t.end());
    p50 = t[t.size() / 2];
    p99 = t[t.size() * 99 / 100];
    (void)(*s)->close();
  }

  // Opening a session that loads them, against reading the records alone.
  std::vector<double> open, read;
  for (int pass = 0; pass < kPasses + 1; ++pass) {
    auto t0 = Clock::now();
    auto s = kelvo::Session::create(cfg);
    auto t1 = Clock::now();
    if (!s || (*s)->listTorrents().size() != size_t(n)) {
      std::fprintf(stderr, "reopen failed\n");
      return 1;
    }
    (void)(*s)->close();
    s->reset();
    kelvo::detail::KvOptions o;
    auto db = kelvo::detail::openKvDB(cfg.database, o);
    auto t2 = Clock::now();
    auto res = kelvo::detail::Resumer::makeNew(*db, "torrents");
    for (const auto& id : ids) {
      if (!res->read(id)) std::fprintf(stderr, "read failed\n");
    }
    auto t3 = Clock::now();
    (void)(*db)->close();
    if (pass == 0) continue;  // untimed
    open.push_back(ms(t1 - t0));
    read.push_back(ms(t3 - t2));
  }
  const double o = median(open), r = median(read);
  std::printf("%d stopped torrents of %u pieces (info dictionary %lld bytes each)\n", n, kPieces,
              static_cast<long long>(infoBytes / n));
  std::printf("  beyond the metadata, per torrent   heap %8lld bytes   rss %8lld bytes   (bound 65536)\n",
              static_cast<long long>(heapPer), static_cast<long long>(rssPer));
  std::printf("  open the session        %8.1f ms\n  read the records alone  %8.1f ms\n  ratio %.2f (bound 1.5)\n",
              o, r, o / r);
  std::printf("  Stats through the loop  p50 %.3f ms   p99 %.3f ms (bound 1 ms)\n", p50, p99);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
