// The session's DHT feed on the fake clock, with the node on loopback and no router: the
// waiting torrents' requests leave one a second, and a result reaches the torrent of its hash
// with only its IPv4 contacts.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include "base/digest.h"
#include "peer_support.h"
#include "storage_support.h"
#include "support/eventually.h"
#include "torrent_support.h"

namespace sessionfeeds {

using namespace std::chrono_literals;
using brindel::testsupport::eventually;

class DhtFeed : public ::testing::Test {
 protected:
  void SetUp() override {
    cfg = torrenttest::testConfig(tmp.path());
    cfg.clock = clock;
    cfg.customLogHandler = log;
    cfg.debug = true;
    cfg.dhtEnabled = true;
    cfg.dhtHost = "127.0.0.1";
    cfg.dhtPort = 0;
    session = torrenttest::open(cfg);
    ASSERT_TRUE(session);
  }
  void TearDown() override {
    if (session) EXPECT_TRUE(session->close());
    session.reset();
    kelvo::logger::setHandler(before);
  }
  kelvo::torrent::Torrent addMagnet(char c) {
    auto a = session->addURI("magnet:?xt=urn:btih:" + std::string(40, c));
    EXPECT_FALSE(a.error) << a.error.message();
    return *a.torrent;
  }
  // The node's lines asking for peers so far.
  size_t asked() {
    size_t n = 0;
    for (const auto& l : log->lines()) n += l.text.starts_with("DHT: torrent client asking more peers for");
    return n;
  }

  storagetest::TempDir tmp;
  std::shared_ptr<brindel::base::FakeClock> clock = std::make_shared<brindel::base::FakeClock>();
  std::shared_ptr<kelvotest::KeptLog> log = std::make_shared<kelvotest::KeptLog>();
  std::shared_ptr<kelvo::logger::Handler> before = kelvo::logger::currentHandler();
  kelvo::torrent::Config cfg;
  std::unique_ptr<kelvo::torrent::Session> session;
};

TEST_F(DhtFeed, ThreeWaitingTorrentsAreAskedForOverThreeTicks) {
  std::vector<kelvo::torrent::Torrent> ts{addMagnet('a'), addMagnet('b'), addMagnet('c')};
  // Each torrent's DHT announcer puts it in the waiting set at its start.
  ASSERT_TRUE(eventually([&] { return clock->pendingTimers() > 0; }));
  ASSERT_EQ(asked(), 0u);
  for (size_t tick = 1; tick <= 4; ++tick) {
    clock->advance(1s);
    const size_t want = std::min<size_t>(tick, 3);
    EXPECT_TRUE(eventually([&] { return asked() >= want; })) << "tick " << tick;
    EXPECT_FALSE(eventually([&] { return asked() > want; }, 200ms)) << "one request a tick, tick " << tick;
  }
  std::set<std::string> hashes;
  for (const auto& l : log->lines()) {
    if (l.text.starts_with("DHT: torrent client asking more peers for ")) hashes.insert(l.text.substr(42, 40));
  }
  EXPECT_EQ(hashes, (std::set<std::string>{std::string(40, 'a'), std::string(40, 'b'), std::string(40, 'c')}));
}

TEST_F(DhtFeed, AResultReachesTheTorrentOfItsHashWithItsIPv4ContactsOnly) {
  auto t = addMagnet('d');
  auto other = addMagnet('e');
  const std::string v4("\x7f\x00\x00\x09\x1a\xe1", 6);  // 127.0.0.9:6881
  const std::string v6(18, '\x01');
  dht::PeersResult res;
  res[std::string(t.infoHash().bytes.begin(), t.infoHash().bytes.end())] = {v4, v6, std::string(5, 'x')};
  res[std::string(20, '\x77')] = {v4};  // no torrent of this hash
  kelvo::torrent::blockOn(session->executor(),
                          [](kelvo::torrent::Session& s, dht::PeersResult r) -> kelvo::Awaitable<void> {
                            co_await s.dhtNode()->peersRequestResults.send(std::move(r));
                          }(*session, res));
  // One list, of the one IPv4 contact, for the one torrent of the hash.
  auto lists = [&] {
    std::vector<std::string> out;
    for (const auto& l : log->lines()) {
      if (l.text.starts_with("received ") && l.text.ends_with(" peers from dht")) out.push_back(l.text);
    }
    return out;
  };
  EXPECT_TRUE(eventually([&] { return !lists().empty(); }));
  EXPECT_FALSE(eventually([&] { return lists().size() > 1; }, 300ms));
  EXPECT_EQ(lists(), std::vector<std::string>{"received 1 peers from dht"}) << "the 18-byte and 5-byte contacts are ignored";
  EXPECT_EQ(other.stats().addresses.dht, 0);
}

}  // namespace sessionfeeds
