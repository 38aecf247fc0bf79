// Running torrents: started, allocated, verified, downloaded from nginx as a web seed with no
// peer at all, completed and stopped. Torrents are made by mktorrent over random files that
// nginx serves with ranges; the session keeps its data in the test's folder. Also the parts
// folder of files not wanted, existing and damaged data, the verify command, corrupt and
// failing web seeds, and the listener and announce fields of a run.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "kelvo/torrent/errors.h"
#include "peer_support.h"
#include "storage_support.h"
#include "support/eventually.h"
#include "support/nginx.h"
#include "torrent_support.h"
#include "torrent_access.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brindel::testsupport::eventually;
using kelvo::TorrentStatus;
using kelvo::TorrentRecordTestAccess;
using storagetest::q;
using storagetest::sh;

constexpr int64_t kPiece = 32768;  // mktorrent -l 15
// The first file ends 1000 bytes into piece 4, so piece 4 holds bytes of both.
constexpr int64_t kFileA = 5 * kPiece - 1000, kFileB = 3 * kPiece + 4321;

std::string sha1Of(const fs::path& p) {
  std::string out = sh("sha1sum " + q(p.string()));
  return out.substr(0, 40);
}

class TorrentRun : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!fs::exists("/usr/sbin/nginx") || sh("command -v mktorrent").empty()) {
      GTEST_SKIP() << "nginx or mktorrent is not installed (scripts/deps.sh installs them)";
    }
    www = fs::path(tmp.path()) / "www";
    int rc = 0;
    sh("set -e; mkdir -p " + q(www.string()) + "/Film; cd " + q(www.string()) + "; head -c " +
           std::to_string(kFileA) + " /dev/urandom > Film/a.bin; head -c " + std::to_string(kFileB) +
           " /dev/urandom > Film/b.bin",
       &rc);
    ASSERT_EQ(rc, 0);
    brindel::testsupport::NginxOptions opt;
    opt.http = "  log_format ranges '$request_uri|$http_range|$status';\n";
    // /s1/ … /s9/ serve the same files slowly: runs that stay running while a test looks.
    opt.server = "    access_log " + tmp.path() + "/access.log ranges;\n"
                 "    location ~ ^/s[0-9]/(.*)$ { alias " + www.string() + "/$1; limit_rate 24k; }\n";
    // The probe of nginx's start has a file of its own: the access log counts the seeds' requests.
    storagetest::writeFile((www / "probe").string(), "p");
    ASSERT_TRUE(nginx.start(tmp.path(), www, "/probe", opt)) << sh("cat " + q(tmp.path() + "/nginx-error.log"));
    cfg = torrenttest::testConfig(tmp.path());
    cfg.clock = clock;
    cfg.customLogHandler = log;
    cfg.debug = true;
    session = torrenttest::open(cfg);
    ASSERT_TRUE(session);
  }
  void TearDown() override {
    if (session) { EXPECT_TRUE(session->close()); }
    session.reset();
    kelvo::setLogHandler(before);
  }

  // A torrent of www/Film with these web seeds (addresses under nginx's, "/" first).
  std::string makeTorrent(const std::vector<std::string>& seeds, const std::string& name = "film") {
    std::string list;
    for (const auto& s : seeds) list += (list.empty() ? "" : ",") + nginx.base + s;
    std::string out = (fs::path(tmp.path()) / (name + ".torrent")).string();
    int rc = 0;
    std::string w = seeds.empty() ? "" : " -w " + q(list);
    std::string log = sh("cd " + q(www.string()) + " && mktorrent -l 15" + w + " -o " + q(out) + " Film 2>&1", &rc);
    EXPECT_EQ(rc, 0) << log;
    return storagetest::readFile(out);
  }
  kelvo::Torrent add(const std::string& bytes, kelvo::AddTorrentOptions o = {}) {
    auto a = torrenttest::addBytes(*session, bytes, o);
    EXPECT_FALSE(a.error) << a.error.message();
    return *a.torrent;
  }
  fs::path dest(const kelvo::Torrent& t, const std::string& rel) const {
    return fs::path(cfg.dataDir) / t.id() / rel;
  }
  bool reaches(const kelvo::Torrent& t, TorrentStatus s) {
    return eventually([&] { return t.stats().status == s; });
  }
  // The files at the destination hold the served bytes.
  void expectSameFiles(const kelvo::Torrent& t) {
    for (const char* f : {"Film/a.bin", "Film/b.bin"}) {
      EXPECT_EQ(sha1Of(dest(t, f)), sha1Of(www / f)) << f;
    }
  }
  std::string storedBitfieldHex(const kelvo::Torrent& t) {
    auto spec = session->resumer().read(t.id());
    EXPECT_TRUE(spec);
    std::string hex;
    for (unsigned char c : spec->bitfield) hex += fmt::format("{:02x}", c);
    return hex;
  }
  // Requests nginx logged whose address starts with prefix.
  size_t requests(const std::string& prefix) {
    std::istringstream all(storagetest::readFile(tmp.path() + "/access.log"));
    size_t n = 0;
    for (std::string line; std::getline(all, line);) n += line.starts_with(prefix) ? 1 : 0;
    return n;
  }

  storagetest::TempDir tmp;
  fs::path www;
  brindel::testsupport::Nginx nginx;
  std::shared_ptr<brindel::base::FakeClock> clock = std::make_shared<brindel::base::FakeClock>();
  std::shared_ptr<kelvotest::KeptLog> log = std::make_shared<kelvotest::KeptLog>();
  std::shared_ptr<kelvo::LogHandler> before = kelvo::currentLogHandler();
  kelvo::SessionConfig cfg;
  std::unique_ptr<kelvo::Session> session;
};

// 9 pieces, the last one short: bits 0-8, high bit first.
constexpr const char* kAllPieces = "ff80";

TEST_F(TorrentRun, AWebSeedAloneDownloadsTheWholeTorrent) {
  auto t = add(makeTorrent({"/"}));
  ASSERT_TRUE(reaches(t, TorrentStatus::seeding)) << log->complaints();
  expectSameFiles(t);
  auto st = t.stats();
  EXPECT_EQ(st.pieces.have, 9u);
  EXPECT_EQ(st.pieces.missing, 0u);
  EXPECT_EQ(st.bytes.incomplete, 0);
  EXPECT_EQ(st.bytes.downloaded, kFileA + kFileB);
  EXPECT_EQ(st.bytes.wasted, 0);
  EXPECT_FALSE(st.error);
  EXPECT_EQ(storedBitfieldHex(t), kAllPieces);
  EXPECT_TRUE(t.notifyComplete()->fired());
  EXPECT_TRUE(log->has(kelvo::LogLevel::Debug, "downloading pieces 0-"));
  EXPECT_TRUE(log->has(kelvo::LogLevel::Debug, "downloaded from " + nginx.base + "/"));
  EXPECT_TRUE(log->has(kelvo::LogLevel::Info, "download completed"));
  // Completion closed the run: no web-seed download counts as active.
  EXPECT_EQ(TorrentRecordTestAccess::webseedActiveDownloads(t.record()), 0);
  auto fields = TorrentRecordTestAccess::announcerFields(t.record());
  EXPECT_EQ(fields.bytesLeft, 0);
  EXPECT_EQ(fields.bytesDownloaded, kFileA + kFileB);
  auto files = t.fileStats();
  ASSERT_TRUE(files) << files.error().message();
  EXPECT_EQ((*files)[0].bytesCompleted, kFileA);
  EXPECT_EQ((*files)[1].bytesCompleted, kFileB);

  // Stop: the run's pieces go, the bitfield stays.
  auto runEnd = t.notifyStop();
  ASSERT_TRUE(runEnd);
  ASSERT_TRUE(t.stop());
  ASSERT_TRUE(reaches(t, TorrentStatus::stopped));
  auto reason = kelvo::blockOn(session->executor(), runEnd->recv());
  ASSERT_TRUE(reason);
  EXPECT_FALSE(*reason) << reason->message();
  EXPECT_FALSE(t.fileStats());
  EXPECT_EQ(t.stats().pieces.have, 9u);
  // A second start allocates again and, the stored bitfield being whole and every file there,
  // seeds without fetching or verifying anything.
  size_t before = requests("/Film/a.bin");
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(reaches(t, TorrentStatus::seeding)) << log->complaints();
  EXPECT_EQ(requests("/Film/a.bin"), before);
  EXPECT_EQ(t.stats().pieces.checked, 0u);
}

TEST_F(TorrentRun, OnlyTheWantedFileReachesTheDestination) {
  auto t = add(makeTorrent({"/"}), {.stopped = true});
  ASSERT_TRUE(t.setWanted(std::vector<std::string>{"Film/b.bin"}));
  ASSERT_TRUE(t.start());
  // Pieces 4-8 hold b; piece 4 begins with a's last 1000 bytes, kept in the parts folder.
  ASSERT_TRUE(eventually([&] { return t.stats().bytes.incomplete == 0 && t.stats().status == TorrentStatus::seeding; }))
      << log->complaints();
  auto st = t.stats();
  EXPECT_EQ(st.pieces.have, 5u);
  EXPECT_EQ(st.pieces.missing, 4u);
  EXPECT_FALSE(fs::exists(dest(t, "Film/a.bin")));
  EXPECT_EQ(sha1Of(dest(t, "Film/b.bin")), sha1Of(www / "Film/b.bin"));
  EXPECT_EQ(storedBitfieldHex(t), "0f80");
  const fs::path parts = session->partsDir(t.id());
  EXPECT_TRUE(fs::exists(parts) && !fs::is_empty(parts));
  EXPECT_EQ(requests("/Film/a.bin"), 1u) << "only piece 4's part of a";

  // Wanting a as well: stopped first, then the next run takes the part back and fetches the rest.
  EXPECT_EQ(t.setWanted(std::nullopt).error().message(), "torrent must be stopped");
  ASSERT_TRUE(t.stop());
  ASSERT_TRUE(reaches(t, TorrentStatus::stopped));
  ASSERT_TRUE(t.setWanted(std::nullopt));
  EXPECT_FALSE(t.notifyComplete()->fired()) << "a wanted piece is missing again";
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(reaches(t, TorrentStatus::seeding)) << log->complaints();
  expectSameFiles(t);
  EXPECT_EQ(storedBitfieldHex(t), kAllPieces);
  std::error_code ec;
  EXPECT_TRUE(!fs::exists(parts, ec) || fs::is_empty(parts, ec)) << "the part was taken back";
}

TEST_F(TorrentRun, DataOnDiskIsVerifiedOrTrusted) {
  const std::string bytes = makeTorrent({"/"});
  auto t = add(bytes, {.stopped = true});
  // Every file there without a stored bitfield: verified, then seeding with no request.
  fs::create_directories(dest(t, "Film"));
  for (const char* f : {"Film/a.bin", "Film/b.bin"}) fs::copy_file(www / f, dest(t, f));
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(reaches(t, TorrentStatus::seeding)) << log->complaints();
  EXPECT_EQ(t.stats().pieces.checked, 9u);
  EXPECT_EQ(requests("/Film/a.bin") + requests("/Film/b.bin"), 0u);
  EXPECT_EQ(storedBitfieldHex(t), kAllPieces);

  // A file cut short under a whole stored bitfield: the resized file is checked again, its
  // lost pieces fetched from the web seed.
  ASSERT_TRUE(t.stop());
  ASSERT_TRUE(reaches(t, TorrentStatus::stopped));
  // b's first kPiece bytes reach 1000 bytes into piece 5: pieces 5-8 are lost.
  fs::resize_file(dest(t, "Film/b.bin"), kPiece);
  const int64_t downloaded = t.stats().bytes.downloaded;
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(reaches(t, TorrentStatus::seeding)) << log->complaints();
  EXPECT_EQ(t.stats().pieces.checked, 9u);
  EXPECT_EQ(t.stats().bytes.downloaded - downloaded, (kFileA + kFileB) - 5 * kPiece);
  EXPECT_EQ(requests("/Film/a.bin"), 0u);
  EXPECT_GE(requests("/Film/b.bin"), 1u);
  expectSameFiles(t);

  // Verify while running: the run stops, the data is checked, and the torrent stays Stopped.
  ASSERT_TRUE(t.verify());
  ASSERT_TRUE(eventually([&] { return log->has(kelvo::LogLevel::Info, "verifying"); }));
  ASSERT_TRUE(eventually([&] {
    auto st = t.stats();
    return st.status == TorrentStatus::stopped && st.pieces.have == 9u;
  })) << log->complaints();
  EXPECT_EQ(storedBitfieldHex(t), kAllPieces);
  // A damaged byte is found by the next verification: that piece goes missing, the torrent is
  // no longer complete.
  {
    std::fstream f(dest(t, "Film/a.bin"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(kPiece + 7);
    char c = 0;
    f.read(&c, 1);
    f.seekp(kPiece + 7);
    c = char(c ^ 0x55);
    f.write(&c, 1);
  }
  ASSERT_TRUE(t.verify());
  ASSERT_TRUE(eventually([&] {
    auto st = t.stats();
    return st.status == TorrentStatus::stopped && st.pieces.have == 8u;
  })) << log->complaints();
  EXPECT_EQ(storedBitfieldHex(t), "bf80");
  EXPECT_FALSE(t.notifyComplete()->fired());
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(reaches(t, TorrentStatus::seeding)) << log->complaints();
  expectSameFiles(t);
}

TEST_F(TorrentRun, AVerifyWithNothingOnDiskDownloadsAndIsDone) {
  auto t = add(makeTorrent({"/"}), {.stopped = true});
  // A stopped torrent starts at once; with no file there nothing is checked and it downloads.
  ASSERT_TRUE(t.verify());
  ASSERT_TRUE(reaches(t, TorrentStatus::seeding)) << log->complaints();
  EXPECT_EQ(t.stats().pieces.checked, 0u);
  expectSameFiles(t);
  // The verification counts as done: a stop ends in Stopped instead of starting a check.
  ASSERT_TRUE(t.stop());
  ASSERT_TRUE(eventually([&] { return log->has(kelvo::LogLevel::Info, "torrent has stopped"); }));
  EXPECT_EQ(t.stats().status, TorrentStatus::stopped);
  auto lines = log->lines();
  EXPECT_EQ(std::ranges::count_if(lines, [](const auto& l) { return l.text == "starting torrent"; }), 1)
      << "no run was started to verify";
}

TEST_F(TorrentRun, ACorruptWebSeedIsDroppedForGood) {
  // /bad/ serves the same files with one byte changed in every piece, so that whichever
  // piece it is given first is corrupt.
  fs::create_directories(www / "bad");
  fs::copy(www / "Film", www / "bad" / "Film");
  for (int64_t at = 0; at < kFileA + kFileB; at += kPiece) {
    const bool inA = at < kFileA;
    std::fstream f(www / "bad" / "Film" / (inA ? "a.bin" : "b.bin"), std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(inA ? at : at - kFileA);
    char c = 0;
    f.read(&c, 1);
    f.seekp(inA ? at : at - kFileA);
    c = char(c ^ 0x5a);
    f.write(&c, 1);
  }
  auto t = add(makeTorrent({"/bad/", "/"}));
  ASSERT_TRUE(reaches(t, TorrentStatus::seeding)) << log->complaints();
  expectSameFiles(t);
  auto seeds = t.webseeds();
  ASSERT_EQ(seeds.size(), 2u);
  EXPECT_EQ(seeds[0].error.message(), "corrupt piece");
  EXPECT_FALSE(seeds[1].error);
  // The pieces it sent before the first of them was checked are wasted, each whole: pieces are
  // checked as their batch is written, so more than one may have come by then.
  const int64_t wasted = t.stats().bytes.wasted, last = (kFileA + kFileB) % kPiece;
  EXPECT_TRUE(wasted > 0 && (wasted % kPiece == 0 || (wasted - last) % kPiece == 0)) << wasted << ": whole pieces";
  EXPECT_TRUE(log->has(kelvo::LogLevel::Debug, "received corrupt piece from webseed " + nginx.base + "/bad/"));
  // Never used again by this torrent: a verification that loses a piece and a new run fetch it
  // from the good seed only.
  size_t bad = requests("/bad/Film/a.bin");
  ASSERT_TRUE(t.stop());
  ASSERT_TRUE(reaches(t, TorrentStatus::stopped));
  fs::resize_file(dest(t, "Film/a.bin"), 100);
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(reaches(t, TorrentStatus::seeding)) << log->complaints();
  expectSameFiles(t);
  EXPECT_EQ(requests("/bad/Film/a.bin"), bad);
  EXPECT_EQ(t.webseeds()[0].error.message(), "corrupt piece");
}

TEST_F(TorrentRun, AFailingWebSeedIsTriedAgainAfterAMinute) {
  // /late/ has no files yet: the run's first request gets a 404.
  fs::create_directories(www / "late");
  auto t = add(makeTorrent({"/late/"}));
  ASSERT_TRUE(eventually([&] {
    auto s = t.webseeds();
    return !s.empty() && s[0].error;
  })) << log->complaints();
  EXPECT_EQ(t.webseeds()[0].error.message(), "unexpected status code: 404");
  EXPECT_EQ(t.stats().status, TorrentStatus::downloading);
  EXPECT_EQ(TorrentRecordTestAccess::webseedActiveDownloads(t.record()), 0);
  EXPECT_EQ(requests("/late/"), 1u);
  // Before the minute is over nothing is asked; after it, the source runs again.
  sh("cp -r " + q((www / "Film").string()) + " " + q((www / "late").string()));
  clock->advance(59s);
  EXPECT_EQ(requests("/late/"), 1u);
  clock->advance(1s);
  ASSERT_TRUE(reaches(t, TorrentStatus::seeding)) << log->complaints();
  expectSameFiles(t);
  EXPECT_FALSE(t.webseeds()[0].error);
}

TEST_F(TorrentRun, AtMostFourWebSeedRunsAtOnceAndAgainAfterAStop) {
  auto t = add(makeTorrent({"/s1/", "/s2/", "/s3/", "/s4/", "/s5/"}));
  ASSERT_TRUE(eventually([&] { return TorrentRecordTestAccess::webseedActiveDownloads(t.record()) == 4; }))
      << log->complaints();
  ASSERT_TRUE(t.stop());
  ASSERT_TRUE(reaches(t, TorrentStatus::stopped));
  EXPECT_EQ(TorrentRecordTestAccess::webseedActiveDownloads(t.record()), 0);
  ASSERT_TRUE(t.start());
  int most = 0;
  ASSERT_TRUE(eventually([&] {
    most = std::max(most, TorrentRecordTestAccess::webseedActiveDownloads(t.record()));
    return t.stats().status == TorrentStatus::seeding;
  })) << log->complaints();
  EXPECT_EQ(most, 4) << "the fifth source waits for a free slot";
  expectSameFiles(t);
}

TEST_F(TorrentRun, ClosingTheSessionEndsRunningWebSeedRunsAndAReopenRunsThemAgain) {
  // The close waits for the runs it closed (they use the session's HTTP client).
  auto t = add(makeTorrent({"/s1/", "/s2/"}));
  ASSERT_TRUE(eventually([&] { return TorrentRecordTestAccess::webseedActiveDownloads(t.record()) == 2; }));
  auto record = t.record();
  ASSERT_TRUE(session->close());
  EXPECT_TRUE(record->done().fired());
  session.reset();
  // A new session on the same folder in the same process takes the torrent back, runs its
  // seeds again and closes the same way.
  session = torrenttest::open(cfg);
  ASSERT_TRUE(session);
  auto again = session->getTorrent(t.id());
  ASSERT_TRUE(again);
  ASSERT_TRUE(eventually([&] { return TorrentRecordTestAccess::webseedActiveDownloads(again->record()) == 2; }));
  ASSERT_TRUE(session->close());
  session.reset();
}

TEST_F(TorrentRun, StopAfterDownloadStopsAndClearsTheStoredFlags) {
  auto t = add(makeTorrent({"/"}), {.stopAfterDownload = true});
  ASSERT_TRUE(eventually([&] { return t.notifyComplete()->fired() && t.stats().status == TorrentStatus::stopped; }))
      << log->complaints();
  expectSameFiles(t);
  auto spec = session->resumer().read(t.id());
  ASSERT_TRUE(spec);
  EXPECT_FALSE(spec->started);
  EXPECT_FALSE(spec->stopAfterDownload);
  EXPECT_EQ(storedBitfieldHex(t), kAllPieces);
  // Started again, complete on disk: the torrent flag still stops it right after allocation.
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(reaches(t, TorrentStatus::stopped));
  EXPECT_EQ(t.stats().pieces.checked, 0u);
}

TEST_F(TorrentRun, NothingWantedIsCompleteAtOnce) {
  auto t = add(makeTorrent({"/"}), {.stopped = true});
  ASSERT_TRUE(t.setWanted(std::vector<std::string>{}));
  ASSERT_TRUE(t.start());
  ASSERT_TRUE(reaches(t, TorrentStatus::seeding)) << log->complaints();
  EXPECT_EQ(t.stats().pieces.have, 0u);
  EXPECT_EQ(requests("/Film/"), 0u);
  EXPECT_FALSE(fs::exists(dest(t, "Film/a.bin")));
}

// What a run that cannot do its work does: the listener's port taken, the shared port with no
// shared listener, a start during a stop, a stop before any tracker answered.
TEST_F(TorrentRun, ListenersAndStopsOfARun) {
  const std::string bytes = makeTorrent({}, "plain");
  // The torrent's own port, then one taken by another listener.
  auto t = add(bytes, {.stopped = true});
  EXPECT_EQ(TorrentRecordTestAccess::announcerFields(t.record()).bytesLeft, 4294967295) << "no bitfield yet";
  ASSERT_TRUE(t.start());
  auto runPort = kelvo::blockOn(session->executor(), t.record()->notifyListen());
  ASSERT_TRUE(runPort);
  auto port = kelvo::blockOn(session->executor(), runPort->recv());
  ASSERT_TRUE(port);
  EXPECT_EQ(*port, t.port());
  EXPECT_TRUE(log->has(kelvo::LogLevel::Info, "Listening peers on tcp://"));
  ASSERT_TRUE(reaches(t, TorrentStatus::downloading));
  EXPECT_EQ(TorrentRecordTestAccess::announcerFields(t.record()).bytesLeft, kFileA + kFileB);
  ASSERT_TRUE(t.stop());
  ASSERT_TRUE(reaches(t, TorrentStatus::stopped));

  auto busy = torrenttest::addBytes(*session, torrenttest::torrentBytes({.name = "busy", .salt = "1"}), {.stopped = true});
  ASSERT_FALSE(busy.error);
  auto holder = session->config().net.listenTCP("", uint16_t(busy.torrent->port()));
  ASSERT_TRUE(holder) << holder.error().message();
  ASSERT_TRUE(busy.torrent->start());
  EXPECT_TRUE(eventually([&] {
    return log->has(kelvo::LogLevel::Warning, fmt::format("cannot listen port {}: ", busy.torrent->port()));
  }));
  auto none = kelvo::blockOn(session->executor(), busy.torrent->record()->notifyListen());
  ASSERT_TRUE(none);
  EXPECT_EQ(none->size(), 0u);
  EXPECT_TRUE(reaches(*busy.torrent, TorrentStatus::downloading)) << "the run goes on without a listener";
  (*holder)->close();

  // A tracker that never answers: the stop sends nothing and ends at once, so a start right
  // after it is a fresh run.
  auto tr = add(torrenttest::torrentBytes({.name = "tracked", .tiers = {{"http://127.0.0.1:1/announce"}}, .salt = "2"}),
                {.stopped = true});
  ASSERT_TRUE(tr.start());
  ASSERT_TRUE(tr.stop());
  ASSERT_TRUE(reaches(tr, TorrentStatus::stopped));
  EXPECT_TRUE(log->has(kelvo::LogLevel::Info, "torrent has stopped"));
}

TEST_F(TorrentRun, TheSharedPortWithoutItsListenerTakesNoConnections) {
  session->close();
  // The shared port is taken: the session warns and its torrents only dial.
  int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&at), sizeof at), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof at;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&at), &len);
  cfg.portBegin = ntohs(at.sin_port);
  cfg.portEnd = uint16_t(cfg.portBegin + 1);
  cfg.sharedPort = true;
  session = torrenttest::open(cfg);
  ASSERT_TRUE(session);
  EXPECT_TRUE(log->has(kelvo::LogLevel::Warning, fmt::format("cannot listen port {}: ", cfg.portBegin)));
  ::close(holder);
  auto t = add(makeTorrent({}, "shared"));
  ASSERT_TRUE(reaches(t, TorrentStatus::downloading));
  auto runPort = kelvo::blockOn(session->executor(), t.record()->notifyListen());
  ASSERT_TRUE(runPort);
  EXPECT_EQ(runPort->size(), 0u);
  EXPECT_FALSE(t.record()->accepting.load());
}

}  // namespace
