// The engine among real clients: a driver of its own that prints its figures side by side.
//   - download: qbittorrent-nox seeds a 1 GiB torrent of 1 MiB pieces in one host of a test
//     LAN; the engine, aria2c and a second qbittorrent-nox each leech it alone, in turn, from
//     another host over the veth pair, three rounds; the best MB/s of each and the engine's
//     ratio to the faster of the two;
//   - upload: the engine seeding the torrent to aria2c against aria2c seeding it to aria2c;
//   - memory per peer: the RSS growth of a helper process (this program with --helper)
//     holding one session that seeds to 200 scripted peers (handshake, interest, requests of
//     blocks), divided by 200.
// Needs root (network namespaces), qbittorrent-nox, aria2c, opentracker, mktorrent and curl,
// and about 4 GiB in the temporary folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "kelvo/torrent/session.h"
#include "swarm/kit.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace kelvoswarm;
using brindel::testsupport::runIn;
using kelvo::TorrentStatus;

// The values index the hosts of the NetnsLan, and kHostCount is the number of hosts main asks it
// for, so a new host goes before kHostCount.
enum Host { kTrackerHost, kSeedHost, kLeechHost, kHostCount };
constexpr int64_t kSize = int64_t(1) << 30;
constexpr int kRounds = 3;
constexpr int kHelperPeers = 200;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
// Decimal megabytes, not MiB: 1 GiB in 10 s gives 107.4.
double mbps(int64_t bytes, Clock::duration d) { return double(bytes) / 1e6 / secs(d); }
bool shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

kelvo::SessionConfig config(const fs::path& dir) {
  auto c = kelvo::defaultSessionConfig();
  c.database = (dir / "db" / "session.db").string();
  c.dataDir = (dir / "data").string();
  c.dhtEnabled = false;
  c.dhtBootstrapNodes = {};
  c.rpcEnabled = false;
  c.sharedPort = true;
  c.portBegin = 6881;
  c.portEnd = 6882;
  c.trackerMinAnnounceInterval = 1s;
  return c;
}

// Polls ok() about every 20 ms, so a timed run can read long by one sleep plus the cost of a
// check. The limit is looked at between checks and does not interrupt ok(); running out of time
// gives false.
bool waitUntil(const std::function<bool()>& ok, Clock::duration limit = 10min) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// aria2c has the whole file once its control file is gone.
bool ariaDone(const fs::path& file) {
  std::error_code ec;
  // The error_code overloads turn a file that is absent or vanishes between the checks into "not
  // done" instead of an exception.
  return fs::exists(file, ec) && fs::file_size(file, ec) == uint64_t(kSize) &&
         !fs::exists(file.string() + ".aria2", ec);
}

bool qbtDone(NetnsLan& lan, int host) {
  std::string out;
  runIn(lan.ns(host), {"curl", "-s", "-m", "5", "http://127.0.0.1:8080/api/v2/torrents/info"}, &out);
  // The comma after the 1 ends the number, so a fraction such as 0.98 does not match. One finished
  // torrent in the list is enough, which suits clients that are given a single torrent.
  return out.find("\"progress\":1,") != std::string::npos;
}

// ---- the helper: one session seeding, its RSS on request ----

int64_t rssBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  in >> pages >> resident;
  // statm counts in pages, hence the multiplication; its second field is the resident size.
  return resident * int64_t(::sysconf(_SC_PAGESIZE));
}

// Talks to main over stdin and stdout: first a line "port N", then one number for each "peers" or
// "rss" line read. The two sides must keep in step, one answer per question.
int helper(const fs::path& dir, const fs::path& torrentFile, const fs::path& dataFile) {
  auto c = kelvo::defaultSessionConfig();
  c.database = (dir / "db" / "session.db").string();
  c.dataDir = (dir / "data").string();
  c.dhtEnabled = false;
  c.dhtBootstrapNodes = {};
  c.rpcEnabled = false;
  c.portBegin = 33000;
  c.portEnd = 33100;
  // Ten places more than the scripted peers, so that the accept limit does not turn any of them
  // away.
  c.maxPeerAccept = kHelperPeers + 10;
  fs::create_directories(fs::path(c.dataDir) / "helper");
  // The data is put in a folder named like the torrent's id before the torrent is added, so the
  // session finds it complete and goes to seeding without a download.
  fs::copy_file(dataFile, fs::path(c.dataDir) / "helper" / dataFile.filename(), fs::copy_options::overwrite_existing);
  auto s = kelvo::Session::create(c);
  if (!s) return 1;
  std::ifstream in(torrentFile, std::ios::binary);
  auto a = (*s)->addTorrent(in, {.id = "helper"});
  if (a.error) return 1;
  waitUntil([&] { return a.torrent->stats().status == TorrentStatus::seeding && a.torrent->port() > 0; });
  std::printf("port %d\n", a.torrent->port());
  // stdout is a pipe here and therefore fully buffered: without the flush main would wait for the
  // port forever.
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
    if (line == "peers") {
      std::printf("%zu\n", a.torrent->peers().size());
    } else if (line == "rss") {
      std::printf("%lld\n", static_cast<long long>(rssBytes()));
    } else {
      // Any other line ends the loop, "quit" among them, and so does the end of stdin when main
      // goes away.
      break;
    }
    std::fflush(stdout);
  }
  (void)(*s)->close();
  return 0;
}

std::string be32(uint32_t v) {
  std::string s(4, '\0');
  // Takes the bytes from the highest down, with shifts of 24, 16, 8 and 0: 16384 becomes 00 00 40
  // 00.
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char(v >> (24 - 8 * i));
  return s;
}

// A scripted peer from its own loopback address: handshake, interest, a few block requests.
int scriptedPeer(int port, int n, const std::array<uint8_t, 20>& infoHash) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl((127u << 24) | (3u << 16) | uint32_t(n + 1));
  ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(uint16_t(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) return -1;
  // The literal is split because a hex escape runs on over hex digits and would swallow the B of
  // BitTorrent. The 20 bytes are the length byte 19 and the 19 characters of the name.
  std::string hs("\x13" "BitTorrent protocol", 20);
  // Eight zero reserved bytes: the peer announces no protocol extensions.
  hs += std::string(8, '\0');
  hs.append(reinterpret_cast<const char*>(infoHash.data()), 20);
  // A peer id must be 20 bytes: 8 of prefix and 12 digits, so peer 7 is -BN0001-000000000007.
  hs += fmt::format("-BN0001-{:012d}", n);
  // Length 1 and id 2 make the "interested" message.
  std::string msgs = hs + be32(1) + char(2);
  // A request is 13 bytes long: the id 6 and three 32-bit numbers for piece, offset and length.
  // The small torrent has 8 pieces, hence n % 8: peer 10 asks for piece 2, at offsets 0, 16384,
  // 32768 and 49152.
  for (uint32_t b = 0; b < 4; ++b) msgs += be32(13) + char(6) + be32(uint32_t(n % 8)) + be32(b * 16384) + be32(16384);
  (void)::send(fd, msgs.data(), msgs.size(), MSG_NOSIGNAL);
  // The socket is returned open because the connection must last until the helper's memory has
  // been read; the caller closes it.
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  // Comes before the program checks and the LAN, as the helper is this same binary started again
  // and needs neither.
  if (argc == 5 && std::string(argv[1]) == "--helper") return helper(argv[2], argv[3], argv[4]);
  for (auto prog : {"aria2c", "qbittorrent-nox", "opentracker", "mktorrent", "curl"}) {
    if (!haveProgram(prog)) {
      std::fprintf(stderr, "missing program %s\n", prog);
      return 1;
    }
  }
  NetnsLan lan(kHostCount);
  if (!lan.ready()) {
    std::fprintf(stderr, "%s\n", lan.why().c_str());
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("kelvo-swarm-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir / "content");
  fs::permissions(dir, fs::perms::all);
  const std::string announce = "http://" + lan.ip(kTrackerHost) + ":6969/announce";
  const fs::path content = dir / "content" / "big.bin";
  const fs::path torrentFile = dir / "big.torrent";
  // Encrypting zeros gives incompressible data quickly, and the fixed passphrase without salt
  // gives the same bytes on each run. head cuts the endless stream at kSize; the shell takes the
  // pipeline's status from head, so openssl dying on the closed pipe is no failure.
  if (!shell("openssl enc -aes-128-ctr -pass pass:bench -nosalt -pbkdf2 < /dev/zero 2>/dev/null | head -c " +
             std::to_string(kSize) + " > '" + content.string() + "'") ||
      !shell("cd '" + content.parent_path().string() + "' && mktorrent -l 20 -a '" + announce + "' -o '" +
             torrentFile.string() + "' big.bin > /dev/null")) {
    std::fprintf(stderr, "cannot make the torrent\n");
    return 1;
  }
  const std::string bytes = [&] {
    std::ifstream in(torrentFile, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  Torrent t{torrentFile, content.parent_path(), "big.bin", *infoHashOf(bytes)};
  OpenTracker tracker(lan, kTrackerHost, dir / "tracker", {t.infoHash});
  if (!tracker.ready()) return 1;

  auto seeder = std::make_unique<QBittorrent>(lan, kSeedHost, dir / "qbt-seed", QBittorrent::Encryption::allowed);
  // The seeder must report the whole file before the first round, or its own check of the data
  // would count in the first leech's time.
  if (!seeder->ready() || !seeder->add(t, t.dataDir) || !waitUntil([&] { return qbtDone(lan, kSeedHost); })) {
    std::fprintf(stderr, "the seeder did not start\n");
    return 1;
  }
  double engine = 0, aria = 0, qbt = 0;
  for (int round = 0; round < kRounds; ++round) {
    // A new folder per round and client makes each leech start from nothing; removing it
    // afterwards keeps the disk use to one copy at a time.
    const fs::path r = dir / ("round" + std::to_string(round));
    {
      auto cfg = config(r / "engine");
      auto s = lan.in(kLeechHost, [&] { return kelvo::Session::create(cfg); });
      if (!s) return 1;
      std::istringstream in(bytes);
      auto start = Clock::now();
      auto a = (*s)->addTorrent(in, {.id = "big"});
      if (a.error || !waitUntil([&] { return a.torrent->stats().status == TorrentStatus::seeding; })) return 1;
      engine = std::max(engine, mbps(kSize, Clock::now() - start));
      (void)(*s)->close();
      fs::remove_all(r / "engine");
    }
    {
      // The clock starts before the constructor, which already takes the torrent, so this figure
      // includes starting aria2c. The session and the qBittorrent leech are constructed before
      // their clocks start.
      auto start = Clock::now();
      Aria2Seeder leech(lan, kLeechHost, r / "aria2", t, false, r / "aria2" / "data");
      if (!waitUntil([&] { return ariaDone(r / "aria2" / "data" / "big.bin"); })) return 1;
      aria = std::max(aria, mbps(kSize, Clock::now() - start));
      leech.child().stop();
      fs::remove_all(r / "aria2");
    }
    {
      QBittorrent leech(lan, kLeechHost, r / "qbt", QBittorrent::Encryption::allowed);
      auto start = Clock::now();
      if (!leech.add(t, r / "qbt" / "data") || !waitUntil([&] { return qbtDone(lan, kLeechHost); })) return 1;
      qbt = std::max(qbt, mbps(kSize, Clock::now() - start));
      leech.child().stop();
      fs::remove_all(r / "qbt");
    }
  }
  // The upload runs use the same host for their seeders, and this client would be a second source
  // for the leech.
  seeder->child().stop();
  seeder.reset();
  std::printf("download MB/s (best of %d, from qbittorrent-nox): engine %.1f, aria2c %.1f, qBittorrent %.1f; "
              "engine / faster %.2f\n",
              kRounds, engine, aria, qbt, engine / std::max(aria, qbt));

  // Upload: the engine seeds its copy to aria2c; then aria2c seeds the same to aria2c.
  double engineUp = 0, ariaUp = 0;
  {
    auto cfg = config(dir / "engine-seed");
    fs::create_directories(fs::path(cfg.dataDir) / "big");
    // As in the helper, the folder carries the torrent's id, and the wait for seeding below keeps
    // the check of this copy out of the timed part.
    fs::copy_file(content, fs::path(cfg.dataDir) / "big" / "big.bin");
    auto s = lan.in(kSeedHost, [&] { return kelvo::Session::create(cfg); });
    if (!s) return 1;
    std::istringstream in(bytes);
    auto a = (*s)->addTorrent(in, {.id = "big"});
    if (a.error || !waitUntil([&] { return a.torrent->stats().status == TorrentStatus::seeding; })) return 1;
    auto start = Clock::now();
    Aria2Seeder leech(lan, kLeechHost, dir / "up-aria2", t, false, dir / "up-aria2" / "data");
    if (!waitUntil([&] { return ariaDone(dir / "up-aria2" / "data" / "big.bin"); })) return 1;
    engineUp = mbps(kSize, Clock::now() - start);
    leech.child().stop();
    (void)(*s)->close();
    fs::remove_all(dir / "up-aria2");
    fs::remove_all(dir / "engine-seed");
  }
  {
    Aria2Seeder seed(lan, kSeedHost, dir / "aria2-seed", t, false);
    if (!seed.ready()) return 1;
    auto start = Clock::now();
    Aria2Seeder leech(lan, kLeechHost, dir / "up-aria2b", t, false, dir / "up-aria2b" / "data");
    if (!waitUntil([&] { return ariaDone(dir / "up-aria2b" / "data" / "big.bin"); })) return 1;
    ariaUp = mbps(kSize, Clock::now() - start);
    leech.child().stop();
    seed.child().stop();
    fs::remove_all(dir / "up-aria2b");
  }
  std::printf("upload MB/s (to aria2c): engine %.1f, aria2c %.1f; engine / aria2c %.2f\n", engineUp, ariaUp,
              engineUp / ariaUp);

  // Memory per peer: a helper process seeding a small torrent to 200 scripted peers.
  const fs::path small = dir / "small" / "small.bin", smallTorrent = dir / "small.torrent";
  fs::create_directories(small.parent_path());
  // 8388608 bytes in pieces of 2^20 make the 8 pieces that scriptedPeer counts on. No announce
  // address is given, as the peers connect to the helper's port directly.
  if (!shell("head -c 8388608 /dev/urandom > '" + small.string() + "' && cd '" + small.parent_path().string() +
             "' && mktorrent -l 20 -o '" + smallTorrent.string() + "' small.bin > /dev/null")) {
    return 1;
  }
  const std::string smallBytes = [&] {
    std::ifstream in(smallTorrent, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  int toChild[2], fromChild[2];
  if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0) return 1;
  // The helper is a process started afresh with exec, so its RSS holds nothing left over from the
  // transfers above. Its stdin and stdout become the two pipes, and the parent closes its copies
  // of the child's ends, so that a read here ends if the helper dies.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(toChild[0], 0);
    ::dup2(fromChild[1], 1);
    ::close(toChild[1]);
    ::close(fromChild[0]);
    ::execl("/proc/self/exe", argv[0], "--helper", (dir / "helper").c_str(), smallTorrent.c_str(), small.c_str(),
            nullptr);
    ::_exit(127);
  }
  ::close(toChild[0]);
  ::close(fromChild[1]);
  FILE* out = ::fdopen(toChild[1], "w");
  FILE* in = ::fdopen(fromChild[0], "r");
  auto ask = [&](const char* what) {
    std::fprintf(out, "%s\n", what);
    std::fflush(out);
    long long v = 0;
    // %lld skips the newline left by the previous answer. A helper that has gone away gives -1.
    if (std::fscanf(in, "%lld", &v) != 1) return -1LL;
    return v;
  };
  int port = 0;
  // Blocks until the helper is seeding, since it prints its port after that.
  if (std::fscanf(in, "port %d", &port) != 1) return 1;
  std::this_thread::sleep_for(1s);
  const long long before = ask("rss");
  std::vector<int> fds;
  for (int i = 0; i < kHelperPeers; ++i) fds.push_back(scriptedPeer(port, i, *infoHashOf(smallBytes)));
  // A timeout is not an error: the run goes on with the peers that are there, and their count is
  // asked again below for the division.
  waitUntil([&] { return ask("peers") >= kHelperPeers; }, 60s);
  // Time for the requested blocks to be served, so that the buffers they take are part of the
  // second reading.
  std::this_thread::sleep_for(2s);
  const long long peers = ask("peers");
  const long long after = ask("rss");
  std::fprintf(out, "quit\n");
  std::fflush(out);
  for (int fd : fds) ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Growth over the peers counted: 20,480,000 bytes over 200 peers print as 100.0 KiB each. The
  // max keeps the divisor at 1 or more when the count is 0 or -1.
  std::printf("memory per peer: %lld peers, RSS %lld -> %lld bytes, %.1f KiB each\n", peers, before, after,
              double(after - before) / 1024.0 / double(std::max(1LL, peers)));
  fs::remove_all(dir);
  return 0;
}
