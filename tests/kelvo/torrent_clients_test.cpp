// Torrents with real programs as counterparts: files made by mktorrent and transmission-create
// added from their bytes and over HTTP from nginx (the size limit read whole, one byte more
// refused by its announced length), magnet links written by transmission-show added by address,
// our .torrent bytes read back by transmission-show, and our magnet link taken by
// transmission-daemon inside a network namespace of the test.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "kelvo/bencode.h"
#include "kelvo/torrent/errors.h"
#include "storage_support.h"
#include "support/nginx.h"
#include "swarm/kit.h"
#include "torrent_support.h"

namespace {

namespace fs = std::filesystem;
using storagetest::q;
using storagetest::sh;

bool have(const char* prog) { return kelvoswarm::haveProgram(prog); }

// transmission-show's figures of a .torrent file: its hash, trackers by line and web seeds.
struct Shown {
  std::string hash;
  std::vector<std::string> trackers, webseeds;
};
Shown show(const std::string& file) {
  Shown s;
  std::istringstream in(sh("transmission-show " + q(file)));
  std::string line, section;
  while (std::getline(in, line)) {
    auto text = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    if (line == "TRACKERS" || line == "WEBSEEDS" || line == "FILES" || line == "GENERAL") {
      section = line;
    } else if (text.starts_with("Hash: ")) {
      s.hash = text.substr(6);
    } else if (section == "TRACKERS" && !text.empty() && !text.starts_with("Tier #")) {
      s.trackers.push_back(text);
    } else if (section == "WEBSEEDS" && !text.empty()) {
      s.webseeds.push_back(text);
    }
  }
  return s;
}

class TorrentPrograms : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto prog : {"mktorrent", "transmission-create", "transmission-show"}) {
      if (!have(prog)) GTEST_SKIP() << "missing program " << prog;
    }
    root = fs::path(tmp.path()) / "content";
    storagetest::writeFile((root / "Film" / "film.mkv").string(), std::string(300000, 'f'));
    storagetest::writeFile((root / "Film" / "subs" / "en.srt").string(), std::string(1234, 's'));
    cfg = torrenttest::testConfig(tmp.path());
    session = torrenttest::open(cfg);
    ASSERT_TRUE(session);
  }
  void TearDown() override {
    if (session) {
      EXPECT_TRUE(session->close());
    }
  }
  std::string made(const std::string& name, const std::string& cmd) {
    std::string out = (fs::path(tmp.path()) / name).string();
    int rc = 0;
    std::string log = sh("cd " + q(root.string()) + " && " + cmd + " -o " + q(out) + " Film 2>&1", &rc);
    EXPECT_EQ(rc, 0) << log;
    return out;
  }

  storagetest::TempDir tmp;
  fs::path root;
  kelvo::SessionConfig cfg;
  std::unique_ptr<kelvo::Session> session;
};

TEST_F(TorrentPrograms, TheirFilesAddedAndOursReadBackTheSame) {
  const std::string mk = made("mk.torrent", "mktorrent -l 15 -a http://127.0.0.1:6969/announce,http://127.0.0.1:6970/a "
                                            "-a udp://127.0.0.1:6969 -w http://127.0.0.1:8080/seed/");
  const std::string tc = made("tc.torrent", "transmission-create -s 32 -t http://127.0.0.1:6969/announce "
                                            "-t udp://127.0.0.1:6971");
  for (const auto& file : {mk, tc}) {
    auto theirs = show(file);
    auto a = torrenttest::addBytes(*session, storagetest::readFile(file), {.stopped = true});
    ASSERT_FALSE(a.error) << file << ": " << a.error.message();
    const auto& t = *a.torrent;
    EXPECT_EQ(t.infoHash().string(), theirs.hash) << file;
    EXPECT_EQ(t.name(), "Film");
    auto files = t.files();
    ASSERT_TRUE(files);
    ASSERT_EQ(files->size(), 2u);
    // Ours, written from the same info bytes, reads the same in transmission-show.
    auto bytes = t.torrent();
    ASSERT_TRUE(bytes) << bytes.error().message();
    const std::string ours = file + ".ours";
    storagetest::writeFile(ours, *bytes);
    auto back = show(ours);
    EXPECT_EQ(back.hash, theirs.hash) << file;
    auto sorted = [](std::vector<std::string> v) {
      std::sort(v.begin(), v.end());
      return v;
    };
    EXPECT_EQ(sorted(back.trackers), sorted(theirs.trackers)) << file;
    EXPECT_EQ(back.webseeds, theirs.webseeds) << file;
  }
  EXPECT_EQ(show(mk).webseeds, (std::vector<std::string>{"http://127.0.0.1:8080/seed/"}));

  // transmission-show's magnet link, added by address: the same hash and name.
  std::string link = sh("transmission-show --magnet " + q(mk));
  auto m = session->addURI(link, {.stopped = true});
  ASSERT_FALSE(m.error) << link << ": " << m.error.message();
  EXPECT_EQ(m.torrent->infoHash().string(), show(mk).hash);
  EXPECT_EQ(m.torrent->name(), "Film");
  EXPECT_EQ(m.torrent->record()->trackerURLs()->size(), 3u) << "the link has one tier per tracker";
}

// nginx serves .torrent files: one of exactly the limit is read whole, one announcing a byte
// more is refused by its length.
TEST_F(TorrentPrograms, AddedByAddressFromNginx) {
  const fs::path www = fs::path(tmp.path()) / "www";
  fs::create_directories(www);
  const std::string mk = made("mk.torrent", "mktorrent -l 15 -a http://127.0.0.1:6969/announce");
  fs::copy_file(mk, www / "film.torrent");
  // The same torrent grown to exactly 10 MiB by a key nobody reads, and one byte more.
  std::string body = storagetest::readFile(mk);
  auto grown = [&](size_t n) {
    std::string head = body.substr(0, body.size() - 1) + "5:x-pad";
    for (size_t v = n - head.size() - 10; v < n; ++v) {
      std::string s = head + std::to_string(v) + ":" + std::string(v, 'p') + "e";
      if (s.size() == n) return s;
    }
    return std::string();
  };
  const size_t limit = cfg.maxTorrentSize;
  ASSERT_EQ(limit, 10485760u);
  storagetest::writeFile((www / "exact.torrent").string(), grown(limit));
  storagetest::writeFile((www / "over.torrent").string(), grown(limit + 1));
  ASSERT_EQ(fs::file_size(www / "exact.torrent"), limit);
  if (!fs::exists("/usr/sbin/nginx")) GTEST_SKIP() << "no nginx";
  const fs::path conf = fs::path(tmp.path()) / "nginx";
  fs::create_directories(conf);
  brindel::testsupport::Nginx nginx;
  ASSERT_TRUE(nginx.start(conf, www, "/film.torrent")) << storagetest::readFile((conf / "nginx-error.log").string());

  auto a = session->addURI(nginx.base + "/film.torrent", {.stopped = true});
  ASSERT_FALSE(a.error) << a.error.message();
  EXPECT_EQ(a.torrent->infoHash().string(), show(mk).hash);
  auto exact = session->addURI(nginx.base + "/exact.torrent", {.id = "exact", .stopped = true});
  ASSERT_FALSE(exact.error) << exact.error.message();
  EXPECT_EQ(exact.torrent->infoHash(), a.torrent->infoHash());
  auto over = session->addURI(nginx.base + "/over.torrent", {.stopped = true});
  ASSERT_TRUE(over.error);
  EXPECT_EQ(over.error.message(), "input error: torrent too large: 10485761");
  auto missing = session->addURI("http://127.0.0.1:1/none.torrent", {.stopped = true});
  ASSERT_TRUE(missing.error);
  EXPECT_NE(missing.error.as<kelvo::InputError>(), nullptr) << missing.error.message();
  EXPECT_EQ(session->listTorrents().size(), 2u);
}

// Our magnet link handed to transmission-daemon in a namespace of the test.
TEST_F(TorrentPrograms, TransmissionTakesOurMagnetLink) {
  for (auto prog : {"transmission-daemon", "transmission-remote"}) {
    if (!have(prog)) GTEST_SKIP() << "missing program " << prog;
  }
  brindel::testsupport::NetnsLan lan(1);
  if (!lan.ready()) GTEST_SKIP() << lan.why();
  const std::string ip = lan.ip(0);
  auto a = torrenttest::addBytes(
      *session, torrenttest::torrentBytes({.name = "Our Film", .tiers = {{"http://" + ip + ":6969/announce"}}}),
      {.stopped = true});
  ASSERT_FALSE(a.error);
  auto link = a.torrent->magnet();
  ASSERT_TRUE(link) << link.error().message();
  kelvoswarm::TransmissionDaemon td(lan, 0, fs::path(tmp.path()) / "transmission", false);
  ASSERT_TRUE(td.ready()) << brindel::testsupport::tail(td.child().log());
  std::string out;
  ASSERT_EQ(brindel::testsupport::runIn(lan.ns(0), {"transmission-remote", "127.0.0.1:9091", "-a", *link}, &out), 0)
      << out;
  ASSERT_EQ(brindel::testsupport::runIn(lan.ns(0), {"transmission-remote", "127.0.0.1:9091", "-t", "1", "-i"}, &out), 0)
      << out;
  EXPECT_NE(out.find("Hash: " + a.torrent->infoHash().string()), std::string::npos) << out;
  EXPECT_NE(out.find("Name: Our Film\n"), std::string::npos) << out;
}

}  // namespace
