// The engine against the clients a household would use instead; a driver of its own that
// prints one table.
//   - download: in a test LAN of network namespaces, opentracker in one host, one or three
//     seeders of one kind (aria2c, qbittorrent-nox or transmission-daemon) in hosts of their
//     own, and in the leechers' host, in turn: the real session (a process of its own, set up
//     as the server sets it up), aria2c and qbittorrent-nox, each fetching the same torrent from
//     seeders of its own, started for it, into an empty folder; for each, the time from its
//     start (qBittorrent: from the addition) to the whole file, its CPU seconds over that time
//     and its peak RSS, and its first byte: the moment the leechers' host has received a block
//     beyond the handshakes and bitfields (its interfaces' counters), from the torrent's hand-in
//     (the engine), the program's start (aria2c) or the addition (qBittorrent), so that a
//     seeder's own wait (aria2c's one-second tick, transmission's unchoke round) shows in every
//     column alike; then the engine's time over the faster client's, its CPU per GiB over the
//     lighter's and its first byte as its own counters saw it. Seeders of its own:
//     transmission unchokes in rounds 10 s apart from its start, so a leecher that met seeders
//     running for a while began at another point of their round than the first one did, and
//     it remembers the leechers' address as a seed once one finished (refusing the next);
//   - upload (--upload): the engine seeding alone against qbittorrent-nox seeding alone, to an
//     aria2c and then a transmission-daemon leecher; each leecher's time from each seeder.
// Every torrent is made by mktorrent over one file of random bytes, at every piece size asked.
// Options (each a comma-separated list; default: all): --sizes 100M,1G --pieces
// 32K,64K,256K,1M,4M --seeders 1,3 --kinds aria2c,qbittorrent,transmission --leechers
// engine,aria2c,qbittorrent; --upload; --limit SECONDS (per leecher, default 600); --keep (the
// folders and logs stay). KELVO_BENCH_DEBUG=1 logs the engine at debug level (engine.log);
// KELVO_BENCH_TRACE=1 prints its quiet spells and its last 5 % (ReceiveTrace).
// Needs root (network namespaces), aria2c, qbittorrent-nox, transmission-daemon,
// transmission-remote, opentracker, mktorrent, openssl and curl; about three times the largest
// size in the temporary folder.
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "kelvo/torrent/session.h"
#include "swarm/kit.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace kelvoswarm;
using brindel::testsupport::runIn;
using kelvo::TorrentStatus;

enum Host { kTrackerHost, kLeechHost, kSeedHost0, kHostCount = kSeedHost0 + 3 };
constexpr int kEnginePort = 51420;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
bool shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

std::vector<std::string> split(const std::string& s) {
  std::vector<std::string> out;
  std::stringstream in(s);
  for (std::string item; std::getline(in, item, ',');)
    if (!item.empty()) out.push_back(item);
  return out;
}

// "32K", "1M", "1G" in bytes.
int64_t bytesOf(const std::string& s) {
  int64_t n = std::stoll(s);
  switch (s.back()) {
    case 'K': return n << 10;
    case 'M': return n << 20;
    case 'G': return n << 30;
    default: return n;
  }
}

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

bool waitUntil(const std::function<bool()>& ok, Clock::duration limit, Clock::duration step = 20ms) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(step);
  }
  return false;
}

// What one leecher used: wall time, CPU seconds over that time, peak RSS; its first byte as
// the host's counters saw it and, for the engine, as its own counters saw it.
struct Usage {
  bool ok = false;
  double secs = 0, cpu = 0, rssMB = 0, firstByte = -1, ownFirstByte = -1;
};

// CPU seconds (user + system) of a running process and its peak RSS in MB, from /proc.
std::pair<double, double> procUsage(pid_t pid) {
  std::string stat = slurp(fmt::format("/proc/{}/stat", pid));
  double cpu = 0, rss = 0;
  if (auto close = stat.rfind(')'); close != std::string::npos) {
    std::istringstream in(stat.substr(close + 2));
    std::string field;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && in >> field; ++i) {
      if (i == 14) utime = std::stoll(field);
      if (i == 15) stime = std::stoll(field);
    }
    cpu = double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
  }
  std::istringstream status(slurp(fmt::format("/proc/{}/status", pid)));
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) rss = std::stod(line.substr(6)) / 1024.0;
  return {cpu, rss};
}

bool fileWhole(const fs::path& f, int64_t size) {
  std::error_code ec;
  return fs::exists(f, ec) && int64_t(fs::file_size(f, ec)) == size;
}

// The number of complete peers opentracker counts for the torrent.
int seedersOnTracker(NetnsLan& lan, const Torrent& t) {
  std::string q;
  for (auto b : t.infoHash) q += fmt::format("%{:02X}", b);
  std::string out;
  runIn(lan.ns(kTrackerHost),
        {"curl", "-s", "-m", "5", "http://" + lan.ip(kTrackerHost) + ":6969/scrape?info_hash=" + q}, &out);
  auto at = out.find("8:completei");
  return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + 11);
}

bool qbtDone(NetnsLan& lan, int host) {
  std::string out;
  runIn(lan.ns(host), {"curl", "-s", "-m", "5", "http://127.0.0.1:8080/api/v2/torrents/info"}, &out);
  return out.find("\"progress\":1,") != std::string::npos;
}

bool transmissionDone(NetnsLan& lan, int host) {
  std::string out;
  runIn(lan.ns(host), {"transmission-remote", "127.0.0.1:9091", "-t", "all", "-i"}, &out);
  return out.find("Percent Done: 100%") != std::string::npos;
}

// Whether text has been appended to a growing file, reading only what is new.
class Watch {
 public:
  Watch(fs::path file, std::string text) : file_(std::move(file)), text_(std::move(text)) {}
  bool seen() {
    std::ifstream in(file_, std::ios::binary);
    in.seekg(std::streamoff(from_));
    std::string more(std::istreambuf_iterator<char>(in), {});
    tail_ += more;
    from_ += more.size();
    if (tail_.find(text_) != std::string::npos) return true;
    if (tail_.size() > text_.size()) tail_.erase(0, tail_.size() - text_.size());
    return false;
  }

 private:
  fs::path file_;
  std::string text_, tail_;
  size_t from_ = 0;
};

// Bytes received so far by the interfaces of the calling thread's network namespace, the
// loopback left out (the engine's dial of itself, the clients' Web APIs).
int64_t receivedBytes() {
  std::istringstream in(slurp("/proc/thread-self/net/dev"));
  int64_t total = 0;
  std::string line;
  for (int n = 0; std::getline(in, line); ++n) {
    auto colon = line.find(':');
    if (n < 2 || colon == std::string::npos) continue;  // the two heading lines
    std::string name = line.substr(0, colon);
    name.erase(0, name.find_first_not_of(' '));
    if (name == "lo") continue;
    total += std::stoll(line.substr(colon + 1));
  }
  return total;
}

// The moment a host received its first block: a thread in the host's namespace reads its
// counters every millisecond until they have grown by more than the handshakes, bitfields and
// extension handshakes of every seeder could make up, plus one block.
class FirstByte {
 public:
  FirstByte(NetnsLan& lan, int host, int64_t beyond) {
    thread_ = lan.thread(host, [this, beyond] {
      const int64_t from = receivedBytes();
      based_ = true;
      while (!stop_) {
        if (receivedBytes() - from > beyond) {
          at_ = Clock::now();
          return;
        }
        std::this_thread::sleep_for(1ms);
      }
    });
    while (!based_) std::this_thread::sleep_for(1ms);
  }
  ~FirstByte() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Seconds from start to the first block; -1 when none came (yet).
  double since(Clock::time_point start) {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return at_ ? secs(*at_ - start) : -1;
  }

 private:
  std::atomic<bool> based_{false}, stop_{false};
  std::optional<Clock::time_point> at_;
  std::thread thread_;
};

// ---- the engine's own process: the real session as the server sets it up ----

kelvo::SessionConfig engineConfig(const fs::path& dir) {
  auto c = kelvo::defaultSessionConfig();
  c.database = (dir / "session.db").string();
  c.dataDir = (dir / "data").string();
  c.dataDirIncludesTorrentID = true;
  c.resumeOnStartup = true;
  c.rpcEnabled = false;
  c.maxOpenFiles = 0;
  c.sharedPort = true;
  c.portBegin = kEnginePort;
  c.portEnd = kEnginePort + 1;
  c.dhtEnabled = false;
  c.dhtBootstrapNodes = {};
  c.maxPeers = 300;
  c.debug = std::getenv("KELVO_BENCH_DEBUG") != nullptr;  // the engine's lines at debug level
  return c;
}

// KELVO_BENCH_TRACE=1: the leecher samples its received bytes every 5 ms and prints, once done,
// "trace" lines: the longest time without a received byte after the first one (with what was
// left then), the bytes received in vain (the end game's spare copies, duplicates), and the
// bytes received per 100 ms over the last 5 % of the download.
class ReceiveTrace {
 public:
  ReceiveTrace(const std::atomic<int64_t>& bytes, const std::atomic<int64_t>& wasted)
      : bytes_(bytes), wasted_(wasted) {
    thread_ = std::thread([this] {
      while (!stop_) {
        samples_.emplace_back(Clock::now(), bytes_.load());
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  ~ReceiveTrace() { finish(); }
  void print() {
    finish();
    if (samples_.empty()) return;
    const int64_t total = samples_.back().second;
    Clock::time_point lastMove{};
    int64_t lastBytes = 0;
    double longest = 0, longestLeftMB = 0;
    for (const auto& [t, b] : samples_) {
      if (b == lastBytes) continue;
      if (lastBytes > 0 && secs(t - lastMove) > longest) {
        longest = secs(t - lastMove);
        longestLeftMB = double(total - lastBytes) / 1e6;
      }
      lastMove = t;
      lastBytes = b;
    }
    std::printf("trace quiet %.3f s with %.1f MB left, %.1f MB wasted\n", longest, longestLeftMB,
                double(wasted_.load()) / 1e6);
    const int64_t from = total - total / 20;
    size_t i = 0;
    while (i < samples_.size() && samples_[i].second < from) ++i;
    if (i == samples_.size()) return;
    std::string line = "trace last5% KB/100ms:";
    const auto t0 = samples_[i].first;
    int64_t b0 = samples_[i].second;
    for (int slot = 1; i < samples_.size(); ++slot) {
      while (i < samples_.size() && samples_[i].first < t0 + slot * 100ms) ++i;
      const int64_t b = samples_[std::min(i, samples_.size() - 1)].second;
      line += fmt::format(" {}", (b - b0) >> 10);
      b0 = b;
    }
    std::printf("%s\n", line.c_str());
  }

 private:
  void finish() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  const std::atomic<int64_t>& bytes_;
  const std::atomic<int64_t>& wasted_;
  std::atomic<bool> stop_{false};
  std::vector<std::pair<Clock::time_point, int64_t>> samples_;
  std::thread thread_;
};

// --leech DIR TORRENT: downloads the torrent into DIR/data/t, printing "handed N" as it hands
// the torrent in (the steady clock's nanoseconds, which every process of the machine shares),
// "first S" at its first byte (from the hand-in) and "done S CPU RSSKB" once seeding (from the
// process's start), then ends.
// --seed DIR TORRENT CONTENT: seeds the content (linked into DIR/data/t), printing "seeding".
int engineProcess(bool seed, const fs::path& dir, const fs::path& torrentFile, const fs::path& content) {
  const auto start = Clock::now();
  auto c = engineConfig(dir);
  if (seed) {
    fs::create_directories(fs::path(c.dataDir) / "t");
    fs::create_hard_link(content, fs::path(c.dataDir) / "t" / content.filename());
  }
  auto s = kelvo::Session::create(c);
  if (!s) {
    std::printf("error %s\n", s.error().message().c_str());
    return 1;
  }
  std::ifstream in(torrentFile, std::ios::binary);
  const auto handedIn = Clock::now();
  std::printf("handed %lld\n", static_cast<long long>(handedIn.time_since_epoch().count()));
  std::fflush(stdout);
  auto a = (*s)->addTorrent(in, {.id = "t"});
  if (a.error) {
    std::printf("error %s\n", a.error.message().c_str());
    return 1;
  }
  // Watched through the counter and the status the loop publishes, read without asking the
  // loop: stats() every 20 ms is a round trip through the torrent's loop and its threads,
  // which the engine's CPU figure would count as its own.
  const auto& record = *a.torrent->record();
  std::optional<ReceiveTrace> trace;
  if (!seed && std::getenv("KELVO_BENCH_TRACE")) trace.emplace(record.state.bytesDownloaded, record.state.bytesWasted);
  bool first = false;
  for (;;) {
    if (!first && record.state.bytesDownloaded.load() > 0) {
      first = true;
      std::printf("first %.3f\n", secs(Clock::now() - handedIn));
      std::fflush(stdout);
    }
    if (record.lastStatus() == TorrentStatus::seeding) break;
    std::this_thread::sleep_for(20ms);
  }
  if (seed) {
    std::printf("seeding\n");
    std::fflush(stdout);
    for (;;) std::this_thread::sleep_for(1h);
  }
  const double took = secs(Clock::now() - start);
  if (trace) trace->print();
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  auto tv = [](timeval t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
  std::printf("done %.3f %.3f %ld\n", took, tv(ru.ru_utime) + tv(ru.ru_stime), ru.ru_maxrss);
  std::fflush(stdout);
  (void)(*s)->close();
  return 0;
}

std::string selfPath() { return fs::read_symlink("/proc/self/exe").string(); }

// The last line of the log that starts with word.
std::optional<std::string> lineOf(const fs::path& log, const std::string& word) {
  std::istringstream in(slurp(log));
  std::optional<std::string> found;
  for (std::string line; std::getline(in, line);)
    if (line.starts_with(word + " ")) found = line.substr(word.size() + 1);
  return found;
}

// ---- the runs ----

struct Options {
  std::vector<std::string> sizes{"100M", "1G"}, pieces{"32K", "64K", "256K", "1M", "4M"}, seeders{"1", "3"},
      kinds{"aria2c", "qbittorrent", "transmission"}, leechers{"engine", "aria2c", "qbittorrent"};
  bool upload = false, keep = false;
  Clock::duration limit = 600s;
};

class Bench {
 public:
  Bench(NetnsLan& lan, fs::path dir, Options o) : lan_(lan), dir_(std::move(dir)), o_(std::move(o)) {}

  int run();

 private:
  struct Case {
    std::string size, piece;
    int64_t bytes = 0;
    Torrent t;
  };

  bool makeTorrents();
  // Seeders of the kind in the seeders' hosts, each seeding the case's file; waits until the
  // tracker counts them all.
  bool startSeeders(const Case& c, const std::string& kind, int count);
  void stopSeeders();
  Usage leech(const Case& c, const std::string& who, int seeders);
  Usage leechEngine(const Case& c, const fs::path& dir, FirstByte& first);
  Usage leechAria(const Case& c, const fs::path& dir, FirstByte& first);
  Usage leechQbt(const Case& c, const fs::path& dir, FirstByte& first);
  Usage leechTransmission(const Case& c, const fs::path& dir, FirstByte& first);
  void downloadTable();
  void uploadTable();

  NetnsLan& lan_;
  fs::path dir_;
  Options o_;
  std::vector<Case> cases_;
  std::unique_ptr<OpenTracker> tracker_;
  std::vector<std::unique_ptr<Aria2Seeder>> arias_;
  std::vector<std::unique_ptr<TransmissionDaemon>> daemons_;
  std::vector<std::unique_ptr<QBittorrent>> qbts_;
  std::unique_ptr<Child> engineSeed_;
  int runNo_ = 0;
};

bool Bench::makeTorrents() {
  const std::string announce = "http://" + lan_.ip(kTrackerHost) + ":6969/announce";
  for (const auto& size : o_.sizes) {
    const int64_t bytes = bytesOf(size);
    const fs::path content = dir_ / ("content-" + size) / ("film-" + size + ".mkv");
    fs::create_directories(content.parent_path());
    if (!shell(fmt::format("openssl enc -aes-128-ctr -pass pass:{} -nosalt -pbkdf2 < /dev/zero 2>/dev/null | head -c "
                           "{} > '{}'",
                           size, bytes, content.string())))
      return false;
    for (const auto& piece : o_.pieces) {
      Case c{size, piece, bytes, {}};
      c.t.name = content.filename().string();
      c.t.dataDir = content.parent_path();
      c.t.file = dir_ / fmt::format("{}-{}.torrent", size, piece);
      int exp = 0;
      while ((int64_t(1) << exp) < bytesOf(piece)) ++exp;
      if (!shell(fmt::format("mktorrent -l {} -a '{}' -o '{}' '{}' > /dev/null", exp, announce, c.t.file.string(),
                             content.string())))
        return false;
      auto ih = infoHashOf(slurp(c.t.file));
      if (!ih) return false;
      c.t.infoHash = *ih;
      cases_.push_back(std::move(c));
    }
  }
  return true;
}

bool Bench::startSeeders(const Case& c, const std::string& kind, int count) {
  stopSeeders();
  std::vector<InfoHash> hashes;
  for (const auto& k : cases_) hashes.push_back(k.t.infoHash);
  // A tracker of the case's own, so that no seeder of an earlier case is handed out.
  tracker_ = std::make_unique<OpenTracker>(lan_, kTrackerHost, dir_ / fmt::format("tracker{}", ++runNo_), hashes);
  if (!tracker_->ready()) return false;
  for (int i = 0; i < count; ++i) {
    const int host = kSeedHost0 + i;
    const fs::path d = dir_ / fmt::format("seed{}-{}", runNo_, i);
    if (kind == "aria2c") {
      arias_.push_back(std::make_unique<Aria2Seeder>(lan_, host, d, c.t, false));
      if (!arias_.back()->ready()) return false;
    } else if (kind == "qbittorrent") {
      qbts_.push_back(std::make_unique<QBittorrent>(lan_, host, d, QBittorrent::Encryption::allowed));
      if (!qbts_.back()->ready() || !qbts_.back()->add(c.t, c.t.dataDir)) return false;
    } else if (kind == "transmission") {
      daemons_.push_back(std::make_unique<TransmissionDaemon>(lan_, host, d, false));
      if (!daemons_.back()->ready() || !daemons_.back()->add(c.t, c.t.dataDir)) return false;
    } else if (kind == "engine") {
      fs::create_directories(d);
      engineSeed_ = std::make_unique<Child>(
          lan_.ns(host), std::vector<std::string>{selfPath(), "--seed", d.string(), c.t.file.string(),
                                                  (c.t.dataDir / c.t.name).string()},
          d / "engine.log");
      if (!waitUntil([&] { return slurp(d / "engine.log").find("seeding") != std::string::npos; }, o_.limit))
        return false;
    } else {
      std::fprintf(stderr, "unknown seeder kind %s\n", kind.c_str());
      return false;
    }
  }
  return waitUntil([&] { return seedersOnTracker(lan_, c.t) >= count; }, o_.limit, 100ms);
}

void Bench::stopSeeders() {
  for (auto& a : arias_) a->child().stop();
  for (auto& q : qbts_) q->child().stop();
  for (auto& d : daemons_) d->child().stop();
  if (engineSeed_) engineSeed_->stop();
  arias_.clear();
  qbts_.clear();
  daemons_.clear();
  engineSeed_.reset();
  if (tracker_) tracker_->child().stop();
  tracker_.reset();
}

Usage Bench::leechEngine(const Case& c, const fs::path& dir, FirstByte& first) {
  Usage u;
  const auto start = Clock::now();
  Child engine(lan_.ns(kLeechHost), {selfPath(), "--leech", dir.string(), c.t.file.string()}, dir / "engine.log");
  if (!waitUntil([&] { return lineOf(dir / "engine.log", "done") || !engine.running(); }, o_.limit)) {
    u.secs = secs(Clock::now() - start);
    return u;
  }
  auto done = lineOf(dir / "engine.log", "done");
  if (!done) return u;
  long rssKB = 0;
  if (std::sscanf(done->c_str(), "%lf %lf %ld", &u.secs, &u.cpu, &rssKB) != 3) return u;
  u.rssMB = double(rssKB) / 1024.0;
  if (auto f = lineOf(dir / "engine.log", "first")) u.ownFirstByte = std::atof(f->c_str());
  if (std::getenv("KELVO_BENCH_TRACE")) {
    std::istringstream in(slurp(dir / "engine.log"));
    for (std::string line; std::getline(in, line);)
      if (line.starts_with("trace ")) std::fprintf(stderr, "%s\n", line.c_str());
  }
  if (auto h = lineOf(dir / "engine.log", "handed"))
    u.firstByte = first.since(Clock::time_point(Clock::duration(std::stoll(*h))));
  u.ok = fileWhole(dir / "data" / "t" / c.t.name, c.bytes);
  engine.stop();
  return u;
}

Usage Bench::leechAria(const Case& c, const fs::path& dir, FirstByte& first) {
  Usage u;
  const fs::path data = dir / "data", file = data / c.t.name;
  const auto start = Clock::now();
  Aria2Seeder leech(lan_, kLeechHost, dir, c.t, false, data);
  // A seeding aria2c keeps its control file: the whole file is the announce of completion.
  Watch completed(dir / "aria2.debug.log", "event=completed");
  const bool done = leech.ready() && waitUntil([&] { return completed.seen(); }, o_.limit) && fileWhole(file, c.bytes);
  u.secs = secs(Clock::now() - start);
  u.firstByte = first.since(start);
  std::tie(u.cpu, u.rssMB) = procUsage(leech.child().pid());
  u.ok = done;
  leech.child().stop();
  return u;
}

Usage Bench::leechQbt(const Case& c, const fs::path& dir, FirstByte& first) {
  Usage u;
  // Its Web API's progress lags by up to seconds: the program it runs at the end marks it.
  const fs::path mark = dir / "finished";
  QBittorrent leech(lan_, kLeechHost, dir, QBittorrent::Encryption::allowed, false,
                    "\n[AutoRun]\nenabled=true\nprogram=/usr/bin/touch " + mark.string() + "\n");
  if (!leech.ready()) return u;
  const double cpu0 = procUsage(leech.child().pid()).first;
  const auto start = Clock::now();
  std::error_code ec;
  const bool done = leech.add(c.t, dir / "data") && waitUntil([&] { return fs::exists(mark, ec); }, o_.limit) &&
                    qbtDone(lan_, kLeechHost);
  u.secs = secs(Clock::now() - start);
  u.firstByte = first.since(start);
  std::tie(u.cpu, u.rssMB) = procUsage(leech.child().pid());
  u.cpu -= cpu0;
  u.ok = done && fileWhole(dir / "data" / c.t.name, c.bytes);
  leech.child().stop();
  return u;
}

Usage Bench::leechTransmission(const Case& c, const fs::path& dir, FirstByte& first) {
  Usage u;
  TransmissionDaemon leech(lan_, kLeechHost, dir, false);
  if (!leech.ready()) return u;
  const double cpu0 = procUsage(leech.child().pid()).first;
  const auto start = Clock::now();
  const bool done =
      leech.add(c.t, dir / "data") && waitUntil([&] { return transmissionDone(lan_, kLeechHost); }, o_.limit);
  u.secs = secs(Clock::now() - start);
  u.firstByte = first.since(start);
  std::tie(u.cpu, u.rssMB) = procUsage(leech.child().pid());
  u.cpu -= cpu0;
  u.ok = done && fileWhole(dir / "data" / c.t.name, c.bytes);
  leech.child().stop();
  return u;
}

Usage Bench::leech(const Case& c, const std::string& who, int seeders) {
  const fs::path d = dir_ / fmt::format("leech{}-{}", runNo_, who);
  fs::create_directories(d);
  // Per seeder: the handshakes (at most 700 bytes encrypted), the bitfield, the extension
  // handshake and the packets' headers, well within a bitfield and 4 KiB; then one block.
  const int64_t pieces = (c.bytes + bytesOf(c.piece) - 1) / bytesOf(c.piece);
  FirstByte first(lan_, kLeechHost, seeders * ((pieces + 7) / 8 + 4096) + 16384);
  Usage u = who == "engine"         ? leechEngine(c, d, first)
            : who == "aria2c"       ? leechAria(c, d, first)
            : who == "qbittorrent"  ? leechQbt(c, d, first)
            : who == "transmission" ? leechTransmission(c, d, first)
                                    : Usage{};
  std::error_code ec;
  if (u.ok && !o_.keep) fs::remove_all(d, ec);  // a failed leecher's folder stays, with its log
  return u;
}

std::string cell(const Usage& u) {
  if (!u.ok)
    return fmt::format("{:>7} {:>6} {:>6} {:>5}", u.secs > 0 ? fmt::format(">{:.0f}", u.secs) : "fail", "-", "-", "-");
  return fmt::format("{:7.2f} {:6.2f} {:6.0f} {:5.2f}", u.secs, u.cpu, u.rssMB, u.firstByte);
}

void Bench::downloadTable() {
  std::string head = fmt::format("{:>5} {:>5} {:>13} {:>2}", "size", "piece", "seeder", "n");
  for (const auto& l : o_.leechers) head += fmt::format(" | {:^28}", l + " s/cpu/MB/first");
  head += " | time/fast cpu/light first";
  std::printf("%s\n", head.c_str());
  std::fflush(stdout);
  for (const auto& c : cases_)
    for (const auto& kind : o_.kinds)
      for (const auto& n : o_.seeders) {
        std::string row = fmt::format("{:>5} {:>5} {:>13} {:>2}", c.size, c.piece, kind, n);
        std::map<std::string, Usage> got;
        for (const auto& l : o_.leechers) {
          if (!startSeeders(c, kind, std::stoi(n))) {
            row += fmt::format(" | {:^28}", "no seeders");
            std::fprintf(stderr, "the seeders did not start (logs in %s)\n", dir_.c_str());
            continue;
          }
          got[l] = leech(c, l, std::stoi(n));
          row += " | " + cell(got[l]);
        }
        const Usage& e = got["engine"];
        double fast = 0, light = 0;
        for (const auto& [who, u] : got)
          if (who != "engine" && u.ok) {
            fast = fast == 0 ? u.secs : std::min(fast, u.secs);
            light = light == 0 ? u.cpu : std::min(light, u.cpu);
          }
        if (e.ok && fast > 0)
          row += fmt::format(" | {:9.2f} {:9.2f} {:5.2f}", e.secs / fast, light > 0 ? e.cpu / light : 0.0,
                             e.ownFirstByte);
        std::printf("%s\n", row.c_str());
        std::fflush(stdout);
      }
  stopSeeders();
}

void Bench::uploadTable() {
  std::printf("%5s %5s %13s | %-28s | %-28s | ratio\n", "size", "piece", "leecher", "from engine s/cpu/MB/first",
              "from qbittorrent");
  for (const auto& c : cases_)
    for (const std::string leecher : {"aria2c", "transmission"}) {
      std::map<std::string, Usage> got;
      for (const std::string seeder : {"engine", "qbittorrent"}) {
        if (!startSeeders(c, seeder, 1)) continue;
        got[seeder] = leech(c, leecher, 1);
      }
      std::string row = fmt::format("{:>5} {:>5} {:>13} | {} | {}", c.size, c.piece, leecher, cell(got["engine"]),
                                    cell(got["qbittorrent"]));
      if (got["engine"].ok && got["qbittorrent"].ok)
        row += fmt::format(" | {:.2f}", got["engine"].secs / got["qbittorrent"].secs);
      std::printf("%s\n", row.c_str());
      std::fflush(stdout);
    }
  stopSeeders();
}

int Bench::run() {
  if (!makeTorrents()) {
    std::fprintf(stderr, "cannot make the torrents\n");
    return 1;
  }
  if (o_.upload)
    uploadTable();
  else
    downloadTable();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 4 && std::string(argv[1]) == "--leech") return engineProcess(false, argv[2], argv[3], {});
  if (argc >= 5 && std::string(argv[1]) == "--seed") return engineProcess(true, argv[2], argv[3], argv[4]);
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const std::string v = i + 1 < argc ? argv[i + 1] : "";
    if (a == "--upload" || a == "--keep") {
      (a == "--upload" ? o.upload : o.keep) = true;
      continue;
    }
    if (a == "--sizes") o.sizes = split(v);
    else if (a == "--pieces") o.pieces = split(v);
    else if (a == "--seeders") o.seeders = split(v);
    else if (a == "--kinds") o.kinds = split(v);
    else if (a == "--leechers") o.leechers = split(v);
    else if (a == "--limit") o.limit = std::chrono::seconds(std::stoi(v));
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
    ++i;
  }
  for (auto prog : {"aria2c", "qbittorrent-nox", "transmission-daemon", "transmission-remote", "opentracker",
                    "mktorrent", "openssl", "curl"})
    if (!haveProgram(prog)) {
      std::fprintf(stderr, "missing program %s\n", prog);
      return 1;
    }
  NetnsLan lan(kHostCount);
  if (!lan.ready()) {
    std::fprintf(stderr, "%s\n", lan.why().c_str());
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("clients-bench-{}", ::getpid());
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  int rc = Bench(lan, dir, o).run();
  std::error_code ec;
  if (rc == 0 && !o.keep) fs::remove_all(dir, ec);
  return rc;
}
