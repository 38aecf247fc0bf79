// A download killed mid-way (kill -9 of the process that runs its session) and opened again
// fetches only what it lacks: a multi-file pack of 64 KiB pieces from a seeder of this test,
// killed before the first statistics write (nothing stored: the restart checks the disk) and
// after one (a stored bitfield older than the data on disk). The seeder counts the bytes it
// sends after the restart.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "peer_support.h"
#include "storage_support.h"
#include "support/eventually.h"
#include "support/ports.h"
#include "torrent_support.h"

extern char** environ;

namespace torrentresume {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brindel::testsupport::eventually;
using kelvo::TorrentStatus;
using storagetest::q;
using storagetest::sh;

constexpr const char* kChildVar = "BRINDEL_TEST_RESUME_LEECHER";
constexpr int64_t kPiece = 64 << 10;
// Three files whose ends fall inside pieces.
constexpr int64_t kSizes[] = {(2 << 20) + 1234, (4 << 20) - 777, (2 << 20) + 4321};
// Fetched again at most: one piece per file and the pieces in flight at the kill (received in
// part, still in the sockets, or waiting for the writer: a sanitizer's build hashes and writes
// many times slower than the seeder sends, so more of them wait there).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr int64_t kInFlight = 40 * kPiece;
#else
constexpr int64_t kInFlight = 8 * kPiece;
#endif
constexpr int64_t kAgainAtMost = int64_t(std::size(kSizes)) * kPiece + kInFlight;

// A session of its own port (free a moment ago: sessions of other programs run beside).
kelvo::SessionConfig configAt(const fs::path& dir, uint16_t port) {
  auto c = torrenttest::testConfig(dir);
  c.portBegin = port, c.portEnd = uint16_t(port + 1);
  return c;
}

// The leecher's session: its folder, port and the resume file's write interval.
kelvo::SessionConfig leecherConfig(const fs::path& dir, uint16_t port, std::chrono::milliseconds every) {
  auto c = configAt(dir, port);
  c.resumeWriteInterval = every;
  return c;
}

// The child: downloads until it is killed.
void runLeecher(const std::string& spec) {
  // dir|port|interval ms|seeder address
  auto bar1 = spec.find('|'), bar2 = spec.find('|', bar1 + 1), bar3 = spec.find('|', bar2 + 1);
  fs::path dir = spec.substr(0, bar1);
  auto port = uint16_t(std::stoi(spec.substr(bar1 + 1, bar2 - bar1 - 1)));
  auto every = std::chrono::milliseconds(std::stoll(spec.substr(bar2 + 1, bar3 - bar2 - 1)));
  auto session = torrenttest::open(leecherConfig(dir, port, every));
  if (!session) ::_exit(2);
  auto a = torrenttest::addBytes(*session, storagetest::readFile((dir / "pack.torrent").string()), {.id = "pack"});
  if (a.error || !a.torrent->addPeer(spec.substr(bar3 + 1))) ::_exit(3);
  for (;;) ::pause();
}

pid_t startLeecher(const std::string& spec) {
  std::string self = fs::read_symlink("/proc/self/exe").string();
  std::string filter = "--gtest_filter=" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->test_suite_name()) +
                       "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("GTEST_TOTAL_SHARDS=") && !std::string_view(*e).starts_with("GTEST_SHARD_"))
      env.emplace_back(*e);
  env.push_back(std::string(kChildVar) + "=" + spec);
  std::vector<char*> envp, argv{self.data(), filter.data(), nullptr};
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, self.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  return pid;
}

TEST(TorrentResume, AKilledDownloadOfAPackFetchesOnlyWhatItLacks) {
  if (const char* spec = std::getenv(kChildVar)) runLeecher(spec);
  if (sh("command -v mktorrent").empty()) GTEST_SKIP() << "mktorrent is not installed";
  storagetest::TempDir tmp;
  const fs::path root(tmp.path());
  const fs::path content = root / "content" / "pack";
  fs::create_directories(content);
  int64_t total = 0;
  for (size_t i = 0; i < std::size(kSizes); ++i) {
    int rc = 0;
    sh("head -c " + std::to_string(kSizes[i]) + " /dev/urandom > " + q((content / ("f" + std::to_string(i))).string()),
       &rc);
    ASSERT_EQ(rc, 0);
    total += kSizes[i];
  }
  int rc = 0;
  const std::string torrentFile = (root / "pack.torrent").string();
  sh("cd " + q(content.parent_path().string()) + " && mktorrent -l 16 -o " + q(torrentFile) + " pack 2>&1", &rc);
  ASSERT_EQ(rc, 0);
  const std::string bytes = storagetest::readFile(torrentFile);

  // The seeder, sending at 1 MiB/s so that the kill falls mid-way.
  auto seedCfg = configAt(root / "seeder", brindel::testsupport::freePort());
  seedCfg.speedLimitUpload = 1024;
  auto seeder = torrenttest::open(seedCfg);
  ASSERT_TRUE(seeder);
  fs::create_directories(fs::path(seedCfg.dataDir) / "seed");
  fs::copy(content, fs::path(seedCfg.dataDir) / "seed" / "pack", fs::copy_options::recursive);
  auto added = torrenttest::addBytes(*seeder, bytes, {.id = "seed"});
  ASSERT_FALSE(added.error) << added.error.message();
  auto seed = *added.torrent;
  ASSERT_TRUE(eventually([&] { return seed.stats().status == TorrentStatus::seeding && seed.port() > 0; }));
  const std::string seedAddr = "127.0.0.1:" + std::to_string(seed.port());

  struct Case {
    std::string name;
    std::chrono::milliseconds every;  // the leecher's statistics writes
    double killAt;                    // the share of the pack sent when the leecher is killed
  } cases[] = {
      {"before any write", 30s, 0.4},
      {"seconds after a write", 3000ms, 0.75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = root / ("leecher-" + std::to_string(&c - cases));
    fs::create_directories(dir);
    fs::copy_file(torrentFile, dir / "pack.torrent");
    const int64_t sentBefore = seed.stats().bytes.uploaded;
    const uint16_t port = brindel::testsupport::freePort();
    pid_t pid = startLeecher(dir.string() + "|" + std::to_string(port) + "|" + std::to_string(c.every.count()) + "|" +
                             seedAddr);
    ASSERT_GT(pid, 0);
    bool midway = eventually([&] { return seed.stats().bytes.uploaded - sentBefore >= int64_t(c.killAt * total); });
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(midway);
    ASSERT_TRUE(eventually([&] { return seed.stats().peers.total == 0; })) << "the seeder saw the leecher go";
    const int64_t sentToKilled = seed.stats().bytes.uploaded - sentBefore;
    ASSERT_LT(sentToKilled, total) << "killed before the end";

    // Opened again in this process: the torrent comes back from the resume file.
    auto leecher = torrenttest::open(leecherConfig(dir, port, c.every));
    ASSERT_TRUE(leecher);
    auto t = leecher->getTorrent("pack");
    ASSERT_TRUE(t);
    const int64_t sentAtRestart = seed.stats().bytes.uploaded;
    ASSERT_TRUE(t->addPeer(seedAddr));
    ASSERT_TRUE(eventually([&] { return t->stats().status == TorrentStatus::seeding; }));
    for (size_t i = 0; i < std::size(kSizes); ++i) {
      const std::string name = "f" + std::to_string(i);
      EXPECT_TRUE(storagetest::readFile((fs::path(leecher->config().dataDir) / "pack" / "pack" / name).string()) ==
                  storagetest::readFile((content / name).string()))
          << name;
    }
    // What the killed leecher received and wrote is kept.
    const int64_t again = seed.stats().bytes.uploaded - sentAtRestart;
    const int64_t lacked = total - sentToKilled;
    EXPECT_LE(again, lacked + kAgainAtMost)
        << "sent " << sentToKilled << " before the kill, " << again << " after, of " << total;
    // The counter of bytes received goes on from what the resume file holds: at most the
    // last second's count before the kill is lost (1 MiB at the seeder's rate).
    EXPECT_GE(t->stats().bytes.downloaded, total - (1 << 20) - kAgainAtMost);
    EXPECT_TRUE(leecher->close());
  }
  EXPECT_TRUE(seeder->close());
}

}  // namespace torrentresume
