// Magnet links: a driver of its own that prints its figures.
//   - metadata time: qbittorrent-nox seeds a torrent of 24,000 small files (an info dictionary
//     of about 2 MiB) in one host of a test LAN; from another host the engine (AddURI to
//     metadataCompletion) and aria2c (--bt-metadata-only, start to exit) fetch its metadata by
//     the magnet link, three rounds each; the best of each and their ratio;
//   - memory: a session holding 100 magnet torrents, each connected to a silent peer of this
//     process that announces 30 MiB of metadata and then sends nothing: the RSS growth.
// Needs root (network namespaces), qbittorrent-nox, aria2c, opentracker, mktorrent,
// transmission-show and curl.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/digest.h"
#include "kelvo/bencode.h"
#include "kelvo/torrent/session.h"
#include "swarm/kit.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using namespace kelvoswarm;
using brindel::testsupport::runIn;

// The values index the hosts of the test LAN; kHostCount must stay last, since it gives their
// number.
enum Host { kTrackerHost, kSeedHost, kLeechHost, kHostCount };
constexpr int kRounds = 3;  // KELVO_BENCH_DEBUG=1 logs the engine at debug level
constexpr int kFiles = 24000;
constexpr int kSilentTorrents = 100;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
bool shell(const std::string& cmd) { return std::system(cmd.c_str()) == 0; }

// Polls every 5 ms, so a time measured through it can be about that much too long. Returns false
// once the limit has passed.
bool waitUntil(const std::function<bool()>& ok, Clock::duration limit = 5min) {
  auto end = Clock::now() + limit;
  while (Clock::now() < end) {
    if (ok()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

// Each caller passes a folder of its own, which keeps databases and data apart. DHT is off, so it
// can't bring in peers from outside the test.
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
  return c;
}

// The second field of statm is the resident size in pages, hence the product: 2560 pages of 4096
// bytes are 10 MiB.
int64_t rssBytes() {
  std::ifstream in("/proc/self/statm");
  int64_t pages = 0, resident = 0;
  in >> pages >> resident;
  return resident * int64_t(::sysconf(_SC_PAGESIZE));
}

// Big-endian, the byte order of the peer protocol's length prefix: the shifts are 24, 16, 8 and 0,
// so 258 becomes 00 00 01 02.
std::string be32(uint32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[size_t(i)] = char(v >> (24 - 8 * i));
  return s;
}

// Peers that answer the handshake with the torrent's hash, announce 30 MiB of metadata and
// then only read.
class SilentPeers {
 public:
  SilentPeers() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 512);
    // The address was bound with port 0, so the port the kernel chose has to be read back.
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Only this thread touches conns_ and threads_ while it runs; the destructor reads them after
    // joining it, so they need no lock.
    accept_ = std::thread([this] {
      for (int n = 0;; ++n) {
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        conns_.push_back(c);
        threads_.emplace_back([c, n] { silent(c, n); });
      }
    });
  }
  ~SilentPeers() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    accept_.join();
    // Shutting a connection down ends the recv its thread blocks in, so the join can finish. The
    // descriptors are closed only after the joins; closed earlier, a number could be reused while
    // a thread still reads from it.
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& t : threads_) t.join();
    for (int c : conns_) ::close(c);
  }
  int port() const { return port_; }

 private:
  static void silent(int c, int n) {
    char hs[68];
    size_t got = 0;
    // TCP may deliver the 68 bytes of the handshake in pieces, so read until all are there; a
    // close or an error ends the thread.
    while (got < sizeof hs) {
      ssize_t r = ::recv(c, hs + got, sizeof hs - got, 0);
      if (r <= 0) return;
      got += size_t(r);
    }
    // 48 is 1 length byte + 19 of protocol name + 8 reserved + 20 of hash. Echoing the caller's
    // own hash lets one listener serve every torrent.
    std::string answer(hs, 48);  // protocol, reserved bits, info hash
    // The reserved bytes start at 20, so this is the sixth of them; its bit 0x10 announces the
    // extension protocol, which metadata exchange needs.
    answer[20 + 5] = char(answer[25] | 0x10);
    // The prefix has 8 characters and the number 12 digits, which makes the 20 bytes of a peer ID.
    // Connection 7 gets -SP0001-000000000007, so no two connections share an ID.
    answer += fmt::format("-SP0001-{:012d}", n);
    kelvo::BencodeDict d{{"m", kelvo::BencodeDict{{"ut_metadata", int64_t(3)}}},
                           {"metadata_size", int64_t(30 << 20)}};
    // Extended message 0 is the extension handshake. The length prefix below counts the message
    // type 20 as well as this payload, hence the + 1.
    const std::string ext = std::string(1, '\0') + kelvo::encodeBencode(d);
    answer += be32(uint32_t(ext.size() + 1)) + char(20) + ext;
    (void)::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
    char buf[4096];
    // Requests are read and dropped until the other side closes or the destructor shuts the socket
    // down, so the fetch stays pending.
    while (::recv(c, buf, sizeof buf, 0) > 0) {
    }
  }
  int fd_ = -1, port_ = 0;
  std::thread accept_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
};

// Returns the RSS growth in bytes, or -1 if the session or a torrent can't be made. The peers are
// declared before the session and so outlive it.
int64_t silentMemory(const fs::path& dir) {
  SilentPeers peers;
  auto cfg = config(dir);
  cfg.sharedPort = false;
  cfg.portBegin = 34000;
  // The range is 110 ports wide for 100 torrents, which leaves a few to spare.
  cfg.portEnd = 34000 + kSilentTorrents + 10;
  auto s = kelvo::Session::create(cfg);
  if (!s) return -1;
  // Taken after the session exists, so its fixed cost is left out. The reader threads of
  // SilentPeers live in this process too and count towards the growth.
  const int64_t before = rssBytes();
  std::vector<kelvo::Torrent> ts;
  for (int i = 0; i < kSilentTorrents; ++i) {
    // Hashing a different text for each index gives each torrent an info hash of its own; the x.pe
    // parameter then names the silent peer directly, without a tracker.
    auto h = brindel::base::sha1("silent " + std::to_string(i));
    auto a = (*s)->addURI("magnet:?xt=urn:btih:" + brindel::base::hexLower(h.data(), h.size()) +
                          "&x.pe=127.0.0.1:" + std::to_string(peers.port()));
    if (!a.torrent) return -1;
    ts.push_back(*a.torrent);
  }
  // A torrent counts once it has a metadata download under way. Running out of time only prints a
  // warning, and the growth is still returned.
  const bool fetching = waitUntil([&] {
    for (auto& t : ts) {
      if (t.stats().metadataDownloads.total < 1) return false;
    }
    return true;
  }, 2min);
  // Gives memory that is taken after the start of a fetch time to show in the RSS.
  std::this_thread::sleep_for(2s);
  const int64_t grown = rssBytes() - before;
  if (!fetching) std::fprintf(stderr, "not every torrent started its fetch\n");
  (void)(*s)->close();
  return grown;
}

}  // namespace

int main() {
  for (auto prog : {"aria2c", "qbittorrent-nox", "opentracker", "mktorrent", "transmission-show", "curl"}) {
    if (!haveProgram(prog)) {
      std::fprintf(stderr, "missing program %s\n", prog);
      return 1;
    }
  }
  const fs::path dir = fs::temp_directory_path() / ("kelvo-magnet-bench-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  fs::permissions(dir, fs::perms::all);
  // Runs before the content and the timed sessions are made, so their use of the heap can't blur
  // the figure.
  const int64_t grown = silentMemory(dir / "silent");

  NetnsLan lan(kHostCount);
  if (!lan.ready()) {
    std::fprintf(stderr, "%s\n", lan.why().c_str());
    return 1;
  }
  const std::string announce = "http://" + lan.ip(kTrackerHost) + ":6969/announce";
  const fs::path content = dir / "content" / "many";
  fs::create_directories(content);
  // The long names make the dictionary big: a 62-character name with its length and path keys
  // takes about 87 bytes, and 24,000 of those come to about 2 MiB.
  for (int i = 0; i < kFiles; ++i) {
    std::ofstream(content / fmt::format("a-file-with-a-rather-long-name-to-make-the-info-big-{:06d}.txt", i))
        << "file " << i << "\n";
  }
  const fs::path torrentFile = dir / "many.torrent";
  if (!shell("cd '" + content.parent_path().string() + "' && mktorrent -l 15 -a '" + announce + "' -o '" +
             torrentFile.string() + "' many > /dev/null")) {
    std::fprintf(stderr, "cannot make the torrent\n");
    return 1;
  }
  std::string bytes;
  {
    std::ifstream in(torrentFile, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  Torrent t{torrentFile, content.parent_path(), "many", *infoHashOf(bytes)};
  std::string magnet;
  // The tool ends its output with a newline, which must go before the link is passed on as an
  // argument.
  runIn("", {"transmission-show", "--magnet", torrentFile.string()}, &magnet);
  while (!magnet.empty() && (magnet.back() == '\n' || magnet.back() == '\r')) magnet.pop_back();
  OpenTracker tracker(lan, kTrackerHost, dir / "tracker", {t.infoHash});
  QBittorrent seeder(lan, kSeedHost, dir / "qbt-seed", QBittorrent::Encryption::allowed);
  if (!tracker.ready() || !seeder.ready() || !seeder.add(t, t.dataDir)) {
    std::fprintf(stderr, "the seeder did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(5s);  // the seeder checks its files and announces
  // Starts above any real time, so the first round's result replaces it in std::min.
  double engine = 1e9, aria = 1e9;
  size_t infoSize = 0;
  for (int round = 0; round < kRounds; ++round) {
    // A new folder for each round keeps either program from finding metadata saved by an earlier
    // one.
    const fs::path r = dir / ("round" + std::to_string(round));
    {
      auto cfg = config(r / "engine");
      cfg.maxPieces = 1 << 20;
      cfg.debug = std::getenv("KELVO_BENCH_DEBUG") != nullptr;
      // Created inside the leech host's namespace, so that the session reaches the seeder over the
      // test LAN.
      auto s = lan.in(kLeechHost, [&] { return kelvo::Session::create(cfg); });
      if (!s) return 1;
      // The clock starts once the session is up, so the engine's figure leaves out its start-up,
      // while the one for aria2c includes the start of its process.
      const auto start = Clock::now();
      auto a = (*s)->addURI(magnet, {.stopAfterMetadata = true});
      if (!a.torrent || !waitUntil([&] { return a.torrent->notifyMetadata().fired(); })) {
        std::fprintf(stderr, "the engine did not get the metadata\n");
        return 1;
      }
      engine = std::min(engine, secs(Clock::now() - start));
      if (auto in = a.torrent->record()->info()) infoSize = in->bytes.size();
      (void)(*s)->close();
    }
    {
      // The engine's session is closed by now, which matters because aria2c listens on the same
      // port 6881 in the same host. Its DHT, local discovery and peer exchange are off, so it
      // depends on the tracker.
      fs::create_directories(r / "aria2");
      const auto start = Clock::now();
      std::string out;
      const int rc = runIn(lan.ns(kLeechHost),
                           {"aria2c", "--bt-metadata-only=true", "--bt-save-metadata=true", "--dir=" + (r / "aria2").string(),
                            "--enable-dht=false", "--enable-dht6=false", "--bt-enable-lpd=false",
                            "--enable-peer-exchange=false", "--disable-ipv6=true", "--listen-port=6881",
                            "--summary-interval=0", "--console-log-level=error", magnet},
                           &out);
      if (rc != 0) {
        std::fprintf(stderr, "aria2c failed: %s\n", out.c_str());
        return 1;
      }
      aria = std::min(aria, secs(Clock::now() - start));
    }
  }
  std::printf("info dictionary: %zu bytes (%d files)\n", infoSize, kFiles);
  // A ratio below 1 means the engine was quicker: 0.5 s against 1.0 s prints 0.50.
  std::printf("metadata by magnet, best of %d: engine %.3f s, aria2c %.3f s, ratio %.2f\n", kRounds, engine, aria,
              engine / aria);
  std::printf("%d magnet torrents with silent peers announcing 30 MiB: RSS grew %.1f MiB\n", kSilentTorrents,
              double(grown) / (1 << 20));
  // With an error_code, a failed clean-up doesn't throw after the figures are printed.
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
