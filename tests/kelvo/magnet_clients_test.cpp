// Our magnet links handed to real clients inside a network namespace of the test:
// transmission-daemon shows the same hash and name, qBittorrent lists the hash and its own
// magnet_uri reads back to the same record. The trackers and the peer named in the link are
// addresses of the namespace, so nothing the clients try leaves it.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "base/digest.h"
#include "base/jsonvalue.h"
#include "kelvo/magnet.h"
#include "support/eventually.h"
#include "swarm/kit.h"

namespace {

namespace fs = std::filesystem;
using brindel::testsupport::eventually;
using brindel::testsupport::runIn;
using kelvo::Magnet;

// Flattens the tiers and sorts the URLs, so a comparison ignores how a client groups or orders
// them. Duplicates stay and would show.
std::vector<std::string> sortedTrackers(const Magnet& m) {
  std::vector<std::string> out;
  for (const auto& tier : m.trackers) out.insert(out.end(), tier.begin(), tier.end());
  std::sort(out.begin(), out.end());
  return out;
}

class MagnetClients : public ::testing::Test {
 protected:
  // A skip returns from here before dir is set, and TearDown relies on that empty path to know
  // there is nothing to remove.
  void SetUp() override {
    for (auto prog : {"transmission-daemon", "transmission-remote", "qbittorrent-nox", "curl"}) {
      if (!kelvoswarm::haveProgram(prog)) GTEST_SKIP() << "missing program " << prog;
    }
    lan = std::make_unique<brindel::testsupport::NetnsLan>(1);
    if (!lan->ready()) GTEST_SKIP() << lan->why();
    dir = fs::temp_directory_path() / ("kelvo-magnet-clients-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    // Gives differing bytes: index 0 is 0x5a, index 1 is 0x5a ^ 0x25 = 0x7f. From index 7 the
    // product passes 255 and the cast keeps its low byte.
    for (size_t i = 0; i < m.infoHash.size(); ++i) m.infoHash[i] = uint8_t(0x5a ^ (i * 37));
    // "&" and "#" would end the value or the link if written unescaped, and the accented letter
    // takes two bytes of UTF-8.
    m.name = "Our & name caf\xC3\xA9 #1";
    std::string ip = lan->ip(0);
    m.trackers = {{"http://" + ip + ":6969/announce?k=a&b"}, {"udp://" + ip + ":6969/announce"}};
    m.peers = {ip + ":7001"};
  }
  void TearDown() override {
    // After a failure the directory stays, with what the client wrote into it. The client objects
    // are locals of the test body, so they are gone before this runs.
    if (!dir.empty() && !HasFailure()) fs::remove_all(dir);
  }
  std::string hex() const { return brindel::base::hexLower(m.infoHash.data(), m.infoHash.size()); }

  std::unique_ptr<brindel::testsupport::NetnsLan> lan;
  fs::path dir;
  Magnet m;
};

TEST_F(MagnetClients, TransmissionShowsTheHashAndName) {
  kelvoswarm::TransmissionDaemon td(*lan, 0, dir / "transmission", false);
  ASSERT_TRUE(td.ready()) << brindel::testsupport::tail(td.child().log());
  std::string ns = lan->ns(0), out;
  ASSERT_EQ(runIn(ns, {"transmission-remote", "127.0.0.1:9091", "-a", m.string()}, &out), 0) << out;
  // Asks for torrent 1, which relies on the link just added being the daemon's first.
  ASSERT_EQ(runIn(ns, {"transmission-remote", "127.0.0.1:9091", "-t", "1", "-i"}, &out), 0) << out;
  EXPECT_NE(out.find("Hash: " + hex()), std::string::npos) << out;
  // The line end in the pattern makes a name with anything added after it fail.
  EXPECT_NE(out.find("Name: " + m.name + "\n"), std::string::npos) << out;
}

TEST_F(MagnetClients, QBittorrentListsTheHashAndItsLinkReadsBack) {
  kelvoswarm::QBittorrent qb(*lan, 0, dir / "qbittorrent", kelvoswarm::QBittorrent::Encryption::allowed);
  ASSERT_TRUE(qb.ready()) << brindel::testsupport::tail(qb.child().log());
  std::string ns = lan->ns(0), out;
  // Sent as a form field, so the "&" between the link's parameters does not split the request.
  ASSERT_EQ(runIn(ns, {"curl", "-s", "-m", "20", "-F", "urls=" + m.string(), "http://127.0.0.1:8080/api/v2/torrents/add"},
                  &out),
            0);
  // Without its fail option curl exits with 0 on an HTTP error too, so the body has to be checked
  // as well.
  ASSERT_NE(out.find("Ok"), std::string::npos) << out;
  brindel::base::Json listed;
  // The add request may be answered before the torrent is listed, so the list is polled. A failed
  // request or unreadable JSON counts as "not yet" and is tried again.
  ASSERT_TRUE(eventually(
      [&] {
        std::string info;
        if (runIn(ns, {"curl", "-s", "-m", "10", "http://127.0.0.1:8080/api/v2/torrents/info"}, &info) != 0) return false;
        auto j = brindel::base::parseJSON(info);
        if (!j || !j->is_array()) return false;
        for (const auto& t : *j) {
          // Waits for the link as well as the hash, since the link is parsed below.
          if (t.value("hash", "") == hex() && !t.value("magnet_uri", "").empty()) {
            listed = t;
            return true;
          }
        }
        return false;
      },
      std::chrono::seconds(60), std::chrono::milliseconds(200)))
      << brindel::testsupport::tail(qb.child().log());
  auto back = kelvo::parseMagnet(listed.value("magnet_uri", ""));
  ASSERT_TRUE(back) << listed.dump() << ": " << back.error().message();
  EXPECT_EQ(back->infoHash, m.infoHash);
  EXPECT_EQ(back->name, m.name);
  EXPECT_EQ(sortedTrackers(*back), sortedTrackers(m)) << listed.dump();
}

}  // namespace
