// Announces to a real tracker, Debian's opentracker, started on a loopback port.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "kelvo/announcer.h"
#include "kelvo/trackermanager.h"
#include "support.h"
#include "support/eventually.h"
#include "support/ports.h"

extern char** environ;

namespace {

using namespace kelvotest;
using namespace kelvo;
using brindel::base::background;

// opentracker on 127.0.0.1, TCP and UDP on one port, serving the listed info hashes only.
class OpenTracker {
 public:
  explicit OpenTracker(const std::vector<std::array<uint8_t, 20>>& hashes) {
    dir_ = std::filesystem::temp_directory_path() / ("kelvo-opentracker-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir_);
    {
      std::ofstream w(dir_ / "whitelist");
      for (auto& h : hashes) {
        std::string& probe = probes_.emplace_back();
        for (auto b : h) probe += fmt::format("%{:02X}", b);
      }
      for (auto& h : hashes) {
        for (auto b : h) w << fmt::format("{:02x}", b);
        w << "\n";
      }
    }
    // opentracker binds its port shared (SO_REUSEPORT): a second tracker started on the same
    // port by another test process binds it too, and the kernel then hands each connection
    // to either of them (one refusing our hashes: "not authorized"). So the port is one of
    // this process's own block, which no other test process takes; and since another
    // program may still hold it, the tracker counts as started only once its own process
    // holds the port's TCP listener and UDP socket; when it exits instead, it is started
    // again on the next port.
    for (int attempt = 0; attempt < 20 && !ready_ && !failed_; ++attempt) {
      port_ = brindel::testsupport::ownPortBlock() + brindel::testsupport::kPortBlock - 20 + attempt;
      if (port_ == 0 || !spawn()) return;
      ready_ = waitUntilHeld() && waitUntilListRead();
      if (!ready_) stop();
    }
  }
  ~OpenTracker() {
    stop();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  bool ready() const { return ready_; }
  std::string http() const { return "http://127.0.0.1:" + std::to_string(port_) + "/announce"; }
  std::string udp() const { return "udp://127.0.0.1:" + std::to_string(port_) + "/announce"; }

 private:
  bool spawn() {
    {
      std::ofstream c(dir_ / "opentracker.conf");
      c << "listen.tcp_udp 127.0.0.1:" << port_ << "\n";
      c << "access.whitelist " << (dir_ / "whitelist").string() << "\n";
    }
    std::string conf = (dir_ / "opentracker.conf").string();
    std::vector<char*> argv{const_cast<char*>("opentracker"), const_cast<char*>("-f"), conf.data(), nullptr};
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    std::string logPath = (dir_ / "opentracker.log").string();
    posix_spawn_file_actions_addopen(&fa, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    int rc = posix_spawnp(&pid_, "opentracker", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
      pid_ = 0;
      failed_ = true;
    }
    return rc == 0;
  }

  void stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st;
    waitpid(pid_, &st, 0);
    pid_ = 0;
  }

  // Waits until the tracker's process holds both sockets of the port; false when it ended
  // first (the port was taken) or never got there.
  bool waitUntilHeld() {
    bool held = false;
    brindel::testsupport::eventually(
        [&] {
          int st;
          if (waitpid(pid_, &st, WNOHANG) == pid_) {
            pid_ = 0;
            return true;
          }
          auto mine = socketsOf(pid_);
          held = holds(mine, "/proc/net/tcp", "0A") && holds(mine, "/proc/net/udp", "07");
          // A tracker left behind by a test process that was killed keeps its port, shared
          // with ours: the port is given up for the next one.
          if (held && (othersBind(mine, "/proc/net/tcp") || othersBind(mine, "/proc/net/udp"))) {
            held = false;
            return true;
          }
          return held;
        },
        std::chrono::seconds(20), 10ms);
    return held;
  }

  // Waits until the tracker has read its list of hashes: it reads the file on a thread of its
  // own once it listens, and refuses a hash ("not authorized") until it has read it. Each
  // listed hash is asked, with a stopped event of a peer it never saw, which adds nobody to
  // the swarm.
  bool waitUntilListRead() {
    for (const auto& probe : probes_) {
      const bool taken = brindel::testsupport::eventually(
          [&] {
            auto body = get("/announce?info_hash=" + probe + "&peer_id=-PROBE-000000000000&port=1&uploaded=0"
                            "&downloaded=0&left=0&event=stopped");
            return !body.empty() && body.find("not authorized") == std::string::npos;
          },
          std::chrono::seconds(20), 10ms);
      if (!taken) return false;
    }
    return true;
  }

  // One HTTP GET of the tracker's; the whole answer, empty when it could not be asked.
  std::string get(const std::string& target) const {
    asio::io_context io;
    asio::ip::tcp::socket sock(io);
    boost::system::error_code ec;
    sock.connect({asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port_)}, ec);
    if (ec) return "";
    std::string req = "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    asio::write(sock, asio::buffer(req), ec);
    if (ec) return "";
    std::string out;
    char buf[4096];
    for (;;) {
      size_t n = sock.read_some(asio::buffer(buf), ec);
      out.append(buf, n);
      if (ec) break;
    }
    return out;
  }

  // The inodes of the process's open sockets.
  static std::set<std::string> socketsOf(pid_t pid) {
    std::set<std::string> out;
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      auto target = std::filesystem::read_symlink(e.path(), ec).string();
      if (target.starts_with("socket:[") && target.ends_with("]")) out.insert(target.substr(8, target.size() - 9));
    }
    return out;
  }

  // Whether a socket of the table that is not one of ours is bound to the port (on any
  // address).
  bool othersBind(const std::set<std::string>& mine, const char* table) const {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    const std::string port = fmt::format(":{:04X}", port_);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, loc, rem, st, queues, timer, retr, uid, timeout, inode;
      if (!(f >> slot >> loc >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      if (loc.ends_with(port) && inode != "0" && !mine.count(inode)) return true;
    }
    return false;
  }

  // Whether a socket of the table (/proc/net/tcp or udp) bound to 127.0.0.1 and the port,
  // in the state given, is one of the sockets.
  bool holds(const std::set<std::string>& sockets, const char* table, const char* state) const {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the column names
    std::string local = fmt::format("0100007F:{:04X}", port_);
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string slot, loc, rem, st, queues, timer, retr, uid, timeout, inode;
      if (!(f >> slot >> loc >> rem >> st >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
      if (loc == local && st == state && sockets.count(inode)) return true;
    }
    return false;
  }

  std::filesystem::path dir_;
  int port_ = 0;
  pid_t pid_ = 0;
  std::vector<std::string> probes_;  // the listed hashes, escaped for a query
  bool ready_ = false;
  bool failed_ = false;  // opentracker could not be started at all
};

std::array<uint8_t, 20> hashOf(uint8_t b) {
  std::array<uint8_t, 20> h;
  h.fill(b);
  return h;
}

detail::AnnounceTorrent client(uint8_t hash, char who, int port, int64_t left) {
  detail::AnnounceTorrent t;
  t.infoHash = hashOf(hash);
  std::string id = std::string("-KV0001-client") + who + "00000";
  std::copy(id.begin(), id.begin() + 20, t.peerID.begin());
  t.port = port;
  t.bytesLeft = left;
  return t;
}

bool hasPeer(const std::vector<kelvo::TCPAddr>& peers, int port) {
  return std::any_of(peers.begin(), peers.end(), [port](auto& p) { return p.string() == "127.0.0.1:" + std::to_string(port); });
}

struct OpenTrackerFixture : ::testing::Test {
  IoThreads io;
  std::unique_ptr<OpenTracker> ot;
  std::unique_ptr<TrackerManager> tm;
  void SetUp() override {
    ot = std::make_unique<OpenTracker>(std::vector{hashOf(0x11), hashOf(0x22), hashOf(0x33), hashOf(0x44)});
    ASSERT_TRUE(ot->ready()) << "opentracker did not start (scripts/deps.sh installs it)";
    tm = std::make_unique<TrackerManager>(io.ex(), nullptr, 2s, false, kelvo::defaultNet(io.ex()));
  }
  void TearDown() override {
    tm.reset();
    ot.reset();
  }
  Result<detail::AnnounceResponse> announce(const std::string& url, detail::AnnounceTorrent t, detail::AnnounceEvent e) {
    auto trk = *tm->get(url, 3s, "Kelvo/test", 2097152);
    detail::AnnounceRequest req{t, e, 50};
    return run(io.ex(), trk->announce(background(), req));
  }
};

TEST_F(OpenTrackerFixture, TwoClientsSeeEachOtherOverHTTPAndUDP) {
  struct {
    std::string name, url;
    uint8_t hash;
  } cases[] = {{"http", ot->http(), 0x11}, {"udp", ot->udp(), 0x22}};
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto a = announce(c.url, client(c.hash, 'A', 7001, 1000), detail::AnnounceEvent::Started);
    ASSERT_TRUE(a) << a.error().message();
    auto b = announce(c.url, client(c.hash, 'B', 7002, 0), detail::AnnounceEvent::Started);
    ASSERT_TRUE(b) << b.error().message();
    EXPECT_TRUE(hasPeer(b->peers, 7001));
    EXPECT_EQ(b->seeders, 1);
    EXPECT_EQ(b->leechers, 1);
    EXPECT_GT(b->interval, 60s);
    if (c.name == "http") {
      EXPECT_GT(b->minInterval, 0s);
    }
    // A stops; B no longer hears of it.
    ASSERT_TRUE(announce(c.url, client(c.hash, 'A', 7001, 1000), detail::AnnounceEvent::Stopped));
    auto again = announce(c.url, client(c.hash, 'B', 7002, 0), detail::AnnounceEvent::None);
    ASSERT_TRUE(again);
    EXPECT_FALSE(hasPeer(again->peers, 7001));
    EXPECT_EQ(again->leechers, 0);
  }
  // A hash the tracker does not serve gets its refusal.
  auto refused = announce(ot->http(), client(0x99, 'A', 7001, 1), detail::AnnounceEvent::Started);
  ASSERT_FALSE(refused);
  auto ae = kelvo::makeAnnounceFailure(refused.error(), ot->http());
  EXPECT_TRUE(ae.message.starts_with("announce error: ")) << ae.message;
}

TEST_F(OpenTrackerFixture, AnnouncerFollowsTheTrackerAndStops) {
  // Another client already seeds the torrent.
  ASSERT_TRUE(announce(ot->udp(), client(0x33, 'S', 7100, 0), detail::AnnounceEvent::Started));

  // A tier whose other member refuses connections: the tier settles on opentracker.
  asio::io_context tmp;
  asio::ip::tcp::acceptor dead(tmp, {asio::ip::make_address("127.0.0.1"), 0});
  std::string deadURL = "http://127.0.0.1:" + std::to_string(dead.local_endpoint().port()) + "/announce";
  dead.close();
  auto tier = detail::makeTrackerTier({*tm->get(deadURL, 2s, "", 2097152), *tm->get(ot->udp(), 2s, "", 2097152)});
  detail::AnnounceRequest probe{client(0x33, 'P', 7200, 5), detail::AnnounceEvent::Started, 10};
  auto first = run(io.ex(), tier->announce(background(), probe));
  if (!first) first = run(io.ex(), tier->announce(background(), probe));
  ASSERT_TRUE(first) << first.error().message();
  EXPECT_EQ(tier->url(), ot->udp());

  std::mutex mu;
  std::vector<kelvo::TCPAddr> peers;
  auto completed = std::make_shared<Signal>();
  auto me = client(0x33, 'L', 7300, 500);
  auto a = kelvo::PeriodicalAnnouncer::makeNew(
      io.ex(), tier, 50, 60s, [me] { return me; }, completed,
      [&](std::vector<kelvo::TCPAddr> p) {
        std::lock_guard lk(mu);
        peers.insert(peers.end(), p.begin(), p.end());
      },
      makeLogger("torrent opentracker"));
  a->run();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return hasPeer(peers, 7100);
  }));
  auto s = a->statsWait();
  EXPECT_EQ(s.status, kelvo::AnnouncerStatus::Working);
  EXPECT_EQ(s.seeders, 1);
  double next = std::chrono::duration<double>(s.nextAnnounce - std::chrono::system_clock::now()).count();
  EXPECT_GT(next, 60);  // opentracker's interval, well past the minimum
  EXPECT_TRUE(a->hasAnnounced);
  a->closeWait();

  // The stop announcer says "stopped" within its time limit, even beside a silent tracker.
  FakeUDP silent([](const std::string&, const asio::ip::udp::endpoint&) { return std::vector<std::string>{}; });
  std::promise<void> stopped;
  auto t0 = std::chrono::steady_clock::now();
  auto stop = kelvo::StopAnnouncer::makeNew(io.ex(), makeLogger("torrent opentracker"), 1s,
                                            {tier, *tm->get("udp://" + silent.hostport() + "/announce", 1s, "", 1)},
                                            me, [&] { stopped.set_value(); });
  stop->run();
  ASSERT_EQ(stopped.get_future().wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  auto seen = announce(ot->http(), client(0x33, 'S', 7100, 0), detail::AnnounceEvent::None);
  ASSERT_TRUE(seen);
  EXPECT_FALSE(hasPeer(seen->peers, 7300));
  EXPECT_TRUE(hasPeer(seen->peers, 7200));
}

TEST_F(OpenTrackerFixture, AnnouncerOverHTTPFollowsIntervalAndMinInterval) {
  auto seed = announce(ot->http(), client(0x44, 'S', 7400, 0), detail::AnnounceEvent::Started);
  ASSERT_TRUE(seed) << seed.error().message();
  auto probe = announce(ot->http(), client(0x44, 'P', 7401, 9), detail::AnnounceEvent::Started);
  ASSERT_TRUE(probe) << probe.error().message();
  ASSERT_GT(probe->minInterval, 60s);
  ASSERT_GT(probe->interval, probe->minInterval);

  std::mutex mu;
  std::vector<kelvo::TCPAddr> peers;
  auto me = client(0x44, 'L', 7402, 500);
  auto a = kelvo::PeriodicalAnnouncer::makeNew(
      io.ex(), *tm->get(ot->http(), 3s, "Kelvo/test", 2097152), 50, 60s, [me] { return me; },
      std::make_shared<Signal>(),
      [&](std::vector<kelvo::TCPAddr> p) {
        std::lock_guard lk(mu);
        peers.insert(peers.end(), p.begin(), p.end());
      },
      makeLogger("torrent opentracker"));
  a->run();
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return hasPeer(peers, 7400) && hasPeer(peers, 7401);
  }));
  auto gap = [&] {
    auto s = a->statsWait();
    return std::chrono::duration<double>(s.nextAnnounce - s.lastAnnounce).count();
  };
  // opentracker's interval and min interval vary a little between answers.
  EXPECT_GT(gap(), static_cast<double>(probe->minInterval.count()));
  a->needMorePeers(true);
  ASSERT_TRUE(eventually([&] { return gap() < static_cast<double>(probe->interval.count()) * 0.8; }));
  EXPECT_GT(gap(), 60);
  EXPECT_LT(gap(), static_cast<double>(probe->interval.count()));
  a->closeWait();
}

TEST_F(OpenTrackerFixture, BlockedTrackerAddressesAreRefused) {
  detail::Blocklist bl;
  ASSERT_TRUE(bl.reload("127.0.0.0/8\n"));
  tm = std::make_unique<TrackerManager>(io.ex(), &bl, 2s, false, kelvo::defaultNet(io.ex()));
  for (auto url : {ot->udp(), ot->http()}) {
    auto r = announce(url, client(0x44, 'A', 7001, 1), detail::AnnounceEvent::Started);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(kelvo::makeAnnounceFailure(r.error(), url).message, "tracker IP is blocked") << r.error().message();
  }
  // Without the blocklist the same announces go through.
  tm = std::make_unique<TrackerManager>(io.ex(), nullptr, 2s, false, kelvo::defaultNet(io.ex()));
  EXPECT_TRUE(announce(ot->udp(), client(0x44, 'A', 7001, 1), detail::AnnounceEvent::Started));
}

}  // namespace
