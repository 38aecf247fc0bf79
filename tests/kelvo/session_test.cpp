// The engine session: its settings as Session::create takes them (ports, the network operations,
// the extension bits, the speed limits, the DHT node on loopback), the resume file (a second
// opener in this and in another process, its mode, a damaged file), the tables with
// startAll/stopAll, close, and the package's errors. Every SessionConfig here turns the DHT off or
// gives it a router on this machine.
#include "kelvo/torrent/session.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <boost/asio/ip/udp.hpp>

#include <filesystem>
#include <fstream>
#include <optional>
#include <random>

#include "kelvo/torrent/errors.h"
#include "storage_support.h"
#include "support.h"
#include "torrent_support.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using kelvo::SessionConfig;
using kelvo::Session;

// A session that stays on this machine: no DHT, no remote control, ports of its own (the
// process's block from +100).
SessionConfig testConfig(const fs::path& dir) {
  SessionConfig c = kelvo::defaultSessionConfig();
  c.database = (dir / "db" / "session.db").string();
  c.dataDir = (dir / "data").string();
  c.dhtEnabled = false;
  c.dhtBootstrapNodes = {};
  c.rpcEnabled = false;
  c.portBegin = uint16_t(brindel::testsupport::ownPortBlock() + 100);
  c.portEnd = uint16_t(c.portBegin + 10);
  return c;
}

std::unique_ptr<Session> openSession(const SessionConfig& c) {
  auto s = Session::create(c);
  EXPECT_TRUE(s) << s.error().message();
  return s ? std::move(*s) : nullptr;
}

TEST(Session, SettingsAsNewSessionTakesThem) {
  storagetest::TempDir tmp;
  const fs::path dir(tmp.path());
  struct Case {
    const char* what;
    std::function<void(SessionConfig&)> change;
    std::string error;  // empty: opens
  };
  const Case cases[] = {
      {"empty port range", [](SessionConfig& c) { c.portBegin = c.portEnd = 30000; }, "invalid port range"},
      {"reversed port range", [](SessionConfig& c) { c.portBegin = 30001, c.portEnd = 30000; }, "invalid port range"},
      {"long peer id prefix", [](SessionConfig& c) { c.privatePeerIDPrefix = std::string(21, 'p'); },
       "peer id prefix longer than 20 bytes"},
      {"user home", [](SessionConfig& c) { c.database = "~other/session.db"; }, "cannot expand user-specific home dir"},
      {"folder over a file",
       [&](SessionConfig& c) {
         std::ofstream(dir / "file") << "x";
         c.database = (dir / "file" / "session.db").string();
       },
       "mkdir " + (dir / "file").string() + ": not a directory"},
  };
  for (const auto& c : cases) {
    SessionConfig cfg = testConfig(dir);
    c.change(cfg);
    auto s = Session::create(cfg);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(s.error().message(), c.error) << c.what;
  }

  SessionConfig one = testConfig(dir);
  one.portEnd = uint16_t(one.portBegin + 1);
  one.speedLimitUpload = 100;
  auto s = openSession(one);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->availablePortCount(), 1u);
  ASSERT_TRUE(s->bucketUpload());
  EXPECT_EQ(s->bucketUpload()->rate(), 102400.0);
  EXPECT_EQ(s->bucketUpload()->capacity(), 102400);
  EXPECT_EQ(s->bucketDownload(), nullptr);
  // Without the DHT: the extension protocol and the fast extension, and no node.
  EXPECT_EQ(s->extensions(), (kelvo::detail::Extensions{0, 0, 0, 0, 0, 0x10, 0, 0x04}));
  EXPECT_EQ(s->dhtNode(), nullptr);
  EXPECT_TRUE(s->listTorrents().empty());
  EXPECT_FALSE(s->getTorrent("nope"));
  EXPECT_TRUE(s->close());
  EXPECT_EQ(s->runningTasks(), 0u);
}

// A Net with its dial unset counts as unset: all six operations become the system's.
TEST(Session, ANetWithoutDialBecomesTheSystemsWhole) {
  storagetest::TempDir tmp;
  const fs::path dir(tmp.path());
  SessionConfig c = testConfig(dir);
  std::atomic<int> ours{0};
  c.net.listenTCP = [&](const std::string&, uint16_t) -> kelvo::Result<kelvo::ListenerPtr> {
    ++ours;
    return kelvo::fail(kelvo::Error("not ours"));
  };
  c.net.listenUDP = [&]() -> kelvo::Result<kelvo::PacketConnPtr> {
    ++ours;
    return kelvo::fail(kelvo::Error("not ours"));
  };
  auto s = openSession(c);
  ASSERT_TRUE(s);
  const auto& n = s->config().net;
  EXPECT_TRUE(n.dial && n.listenTCP && n.listenUDP && n.lookupIPAddr && n.listenPacket && n.resolveUDPAddr);
  auto l = n.listenTCP("127.0.0.1", 0);
  ASSERT_TRUE(l) << l.error().message();
  (*l)->close();
  auto u = n.listenUDP();
  ASSERT_TRUE(u) << u.error().message();
  (*u)->close();
  EXPECT_EQ(ours.load(), 0);
}

// The session's DHT node on a loopback port answers a ping from a socket of the test.
TEST(Session, TheDHTNodeAnswersOnLoopback) {
  storagetest::TempDir tmp;
  const fs::path dir(tmp.path());
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::udp::socket router(io, {asio::ip::make_address("127.0.0.1"), 0});
  SessionConfig c = testConfig(dir);
  c.dhtEnabled = true;
  c.dhtHost = "127.0.0.1";
  c.dhtPort = 0;
  c.dhtBootstrapNodes = {"127.0.0.1:" + std::to_string(router.local_endpoint().port())};
  auto s = openSession(c);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->extensions()[7], 0x05);
  ASSERT_NE(s->dhtNode(), nullptr);
  int port = kelvotest::run(s->executor(), s->dhtNode()->port());
  ASSERT_GT(port, 0);

  asio::ip::udp::socket sock(io, {asio::ip::make_address("127.0.0.1"), 0});
  struct timeval tv {30, 0};  // far from the answer's time
  ::setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string ping = "d1:ad2:id20:abcdefghij0123456789e1:q4:ping1:t2:aa1:y1:qe";
  asio::ip::udp::endpoint node(asio::ip::make_address("127.0.0.1"), uint16_t(port));
  sock.send_to(asio::buffer(ping), node);
  // The node may greet the unknown sender with a ping of its own before it answers.
  std::string reply;
  for (int i = 0; i < 5 && reply.find("1:t2:aa") == std::string::npos; ++i) {
    std::array<char, 1500> buf{};
    asio::ip::udp::endpoint from;
    boost::system::error_code ec;
    size_t n = sock.receive_from(asio::buffer(buf), from, 0, ec);
    ASSERT_FALSE(ec) << ec.message();
    reply.assign(buf.data(), n);
  }
  EXPECT_NE(reply.find("1:t2:aa"), std::string::npos) << reply;
  EXPECT_NE(reply.find("1:y1:r"), std::string::npos) << reply;
  EXPECT_NE(reply.find("2:id20:" + s->dhtNode()->nodeId()), std::string::npos);
  EXPECT_TRUE(s->close());
}

// The path of the resume file as a child process of this test sees it (below).
constexpr const char* kChildDB = "KELVO_SESSION_TEST_DB";

// Run only as the child of ASecondOpenerFailsAfterAboutASecond.
TEST(SessionChild, DISABLED_OpensTheSessionOfTheEnvironment) {
  const char* db = std::getenv(kChildDB);
  ASSERT_NE(db, nullptr);
  SessionConfig c = testConfig(fs::path(db).parent_path().parent_path());
  auto s = Session::create(c);
  std::printf("child: %s\n", s ? "opened" : s.error().message().c_str());
  EXPECT_FALSE(s);
}

TEST(Session, ASecondOpenerFailsAfterAboutASecond) {
  storagetest::TempDir tmp;
  const fs::path dir(tmp.path());
  SessionConfig c = testConfig(dir);
  auto s = openSession(c);
  ASSERT_TRUE(s);
  auto t0 = std::chrono::steady_clock::now();
  auto again = Session::create(c);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "resume database is locked by another process");
  EXPECT_GE(took, 900ms);

  // Another process: this test program, running the child case above.
  fs::path out = dir / "child.out";
  std::string filter = "--gtest_filter=SessionChild.DISABLED_OpensTheSessionOfTheEnvironment";
  std::string disabled = "--gtest_also_run_disabled_tests";
  std::string env = std::string(kChildDB) + "=" + c.database;
  std::vector<std::string> envs{env};
  for (char** e = environ; *e; ++e) envs.emplace_back(*e);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string self = fs::read_symlink("/proc/self/exe");
  char* argv[] = {self.data(), filter.data(), disabled.data(), nullptr};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, self.c_str(), &fa, nullptr, argv, envp.data()), 0);
  posix_spawn_file_actions_destroy(&fa);
  int st = 0;
  ::waitpid(pid, &st, 0);
  std::ifstream in(out);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << text;
  EXPECT_NE(text.find("child: resume database is locked by another process"), std::string::npos) << text;

  ASSERT_TRUE(s->close());
  EXPECT_TRUE(openSession(c));  // let go: the file opens again
}

// A step after the resume file fails (the DHT's port is taken): the file is closed again, so
// the next session gets its lock (a file left open would refuse it).
TEST(Session, AFailedStartClosesTheResumeFile) {
  storagetest::TempDir tmp;
  const fs::path dir(tmp.path());
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ip::udp::socket taken(io, {asio::ip::make_address("127.0.0.1"), 0});
  SessionConfig c = testConfig(dir);
  c.dhtEnabled = true;
  c.dhtHost = "127.0.0.1";
  c.dhtPort = taken.local_endpoint().port();
  c.dhtBootstrapNodes = {"127.0.0.1:1"};
  auto failed = Session::create(c);
  ASSERT_FALSE(failed);
  c.dhtEnabled = false;
  auto s = openSession(c);
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->close());
}

TEST(Session, TheResumeFileAndItsFolderTakeTheModes) {
  storagetest::TempDir tmp;
  const fs::path dir(tmp.path());
  SessionConfig c = testConfig(dir);
  c.filePermissions = 0750;
  mode_t old = ::umask(0);
  auto s = Session::create(c);
  ::umask(old);
  ASSERT_TRUE(s) << s.error().message();
  struct stat file {}, folder {};
  ASSERT_EQ(::stat(c.database.c_str(), &file), 0);
  ASSERT_EQ(::stat((dir / "db").c_str(), &folder), 0);
  EXPECT_EQ(file.st_mode & 0777, 0640u);
  EXPECT_EQ(folder.st_mode & 0777, 0750u);
}

TEST(Session, StartAllAndStopAllWriteTheRecordsThenCommandEveryTorrent) {
  storagetest::TempDir tmp;
  const fs::path dir(tmp.path());
  auto s = openSession(testConfig(dir));
  ASSERT_TRUE(s);
  std::vector<kelvo::Torrent> added;
  for (const char* name : {"aaa", "bbb"}) {
    auto a = torrenttest::addBytes(*s, torrenttest::torrentBytes({.name = name}), {.stopped = true});
    ASSERT_FALSE(a.error) << a.error.message();
    added.push_back(*a.torrent);
  }
  EXPECT_EQ(s->listTorrents().size(), 2u);
  EXPECT_EQ(s->getTorrent(added[1].id()), added[1]);

  ASSERT_TRUE(s->startAll());
  for (auto& t : added) EXPECT_TRUE(s->resumer().read(t.id())->started);
  ASSERT_TRUE(s->stopAll());
  for (auto& t : added) EXPECT_FALSE(s->resumer().read(t.id())->started);

  // A failed transaction sends nothing.
  ASSERT_TRUE(s->db()->close());
  EXPECT_FALSE(s->startAll());

  EXPECT_TRUE(s->close());
  for (auto& t : added) EXPECT_TRUE(t.record()->done().fired());
  EXPECT_TRUE(s->listTorrents().empty());
  EXPECT_EQ(s->runningTasks(), 0u);
}

// Bytes overwritten in the middle of the resume file: the session still opens, and the
// records the damage touched read with the guarded error.
TEST(Session, ADamagedResumeFileStillOpens) {
  storagetest::TempDir tmp;
  const fs::path dir(tmp.path());
  SessionConfig c = testConfig(dir);
  {
    auto s = openSession(c);
    ASSERT_TRUE(s);
    std::mt19937 rng(3);
    for (int i = 0; i < 150; ++i) {
      kelvo::detail::ResumeSpec spec;
      spec.infoHash = std::string(20, char(i));
      spec.info.resize(4000);
      for (auto& ch : spec.info) ch = char(rng());
      ASSERT_TRUE(s->resumer().write("id" + std::to_string(100 + i), spec));
    }
    ASSERT_TRUE(s->close());
  }
  auto size = fs::file_size(c.database);
  {
    std::fstream f(c.database, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(std::streamoff(size / 2));
    std::string junk(12000, '\xA5');
    f.write(junk.data(), std::streamsize(junk.size()));
  }
  auto s = openSession(c);
  ASSERT_TRUE(s);
  int failed = 0;
  for (int i = 0; i < 150; ++i) {
    auto r = s->resumer().read("id" + std::to_string(100 + i));
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with("cannot read torrent ")) << r.error().message();
      ++failed;
    }
  }
  EXPECT_GT(failed, 0);
  EXPECT_LT(failed, 150);
}

// The blocklist's complaints go to the session's log at error level, through the handler of
// its SessionConfig: each session's to its own, the process's handler untouched; debug switches the
// session's handler only.
TEST(Session, EachSessionLogsToTheHandlerOfItsConfig) {
  class Records : public kelvo::LogHandler {
   public:
    void handle(const kelvo::LogRecord& r) override {
      std::lock_guard lk(mu);
      lines.push_back(r);
    }
    void setFormatter(std::shared_ptr<kelvo::LogFormatter>) override {}
    void setLevel(kelvo::LogLevel l) override { level = l; }
    kelvo::Error close() override { return {}; }
    std::vector<std::string> complaints() {
      std::lock_guard lk(mu);
      std::vector<std::string> out;
      for (const auto& r : lines) {
        if (r.message.starts_with("cannot parse blocklist line")) {
          EXPECT_EQ(r.level, kelvo::LogLevel::Error);
          EXPECT_EQ(r.loggerName, "session");
          auto open = r.message.find('('), close = r.message.find(')');
          out.push_back(r.message.substr(open + 1, close - open - 1));
        }
      }
      return out;
    }
    std::mutex mu;
    std::vector<kelvo::LogRecord> lines;
    std::optional<kelvo::LogLevel> level;
  };
  auto before = kelvo::currentLogHandler();
  auto process = std::make_shared<Records>();
  kelvo::setLogHandler(process);
  auto first = std::make_shared<Records>(), second = std::make_shared<Records>();
  storagetest::TempDir tmp;
  const fs::path dir(tmp.path());
  SessionConfig c1 = testConfig(dir / "one"), c2 = testConfig(dir / "two"), c3 = testConfig(dir / "three");
  c1.customLogHandler = first;
  c1.debug = true;
  c2.customLogHandler = second;
  c2.portBegin = uint16_t(c1.portEnd);
  c2.portEnd = uint16_t(c2.portBegin + 10);
  c3.portBegin = uint16_t(c2.portEnd);
  c3.portEnd = uint16_t(c3.portBegin + 10);
  auto one = openSession(c1);
  auto two = openSession(c2);
  auto three = openSession(c3);  // none given: the process's handler current now
  ASSERT_TRUE(one && two && three);
  kelvo::setLogHandler(before);
  EXPECT_EQ(kelvo::currentLogHandler(), before);
  EXPECT_NE(one->random(), two->random()) << "a random source each";

  EXPECT_EQ(one->blocklist().reload("10.0.0.0/8\nfirst\n"), 1);
  EXPECT_EQ(two->blocklist().reload("10.0.0.0/8\nsecond\n"), 1);
  EXPECT_EQ(three->blocklist().reload("10.0.0.0/8\nthird\n"), 1);
  EXPECT_EQ(first->complaints(), std::vector<std::string>{"\"first\""});
  EXPECT_EQ(second->complaints(), std::vector<std::string>{"\"second\""});
  EXPECT_EQ(process->complaints(), std::vector<std::string>{"\"third\""});
  EXPECT_EQ(first->level, kelvo::LogLevel::Debug);
  EXPECT_FALSE(second->level) << "debug is the first session's alone";
  EXPECT_FALSE(process->level);
}

TEST(Session, InputAndAnnounceErrors) {
  auto e = kelvo::makeInputError(kelvo::Error(kelvo::Errc::InvalidPort));
  EXPECT_EQ(e.message(), "input error: invalid port number");
  EXPECT_TRUE(e.is(kelvo::Errc::InvalidPort));
  EXPECT_EQ(e.code(), kelvo::Errc::None) << "the wrapper is not its cause";
  EXPECT_NE(e.as<kelvo::InputError>(), nullptr);
  auto a = kelvo::makeAnnounceError({kelvo::Error(kelvo::Errc::TrackerDecode), "tracker down", true});
  EXPECT_EQ(a.message(), "tracker down");
  EXPECT_TRUE(a.is(kelvo::Errc::TrackerDecode));
  EXPECT_TRUE(a.as<kelvo::AnnounceError>()->unknown());
}

}  // namespace
