// The dial guard of release fetches, inside a network namespace of the test's own with only its
// loopback up, so that a guard that failed to refuse reaches nothing but this test's fake.
#include <gtest/gtest.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <thread>

#include "server/indexers/indexers.h"
#include "server/indexers/torznab.h"
#include "support/faketorznab.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;

// Moves the calling thread into a new network namespace and brings its loopback up; why not.
std::string intoOwnNetwork() {
  if (::unshare(CLONE_NEWNET) != 0) return std::string("unshare: ") + std::strerror(errno);
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return "socket";
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags |= IFF_UP | IFF_RUNNING;
  ok = ok && ::ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
  ::close(s);
  return ok ? "" : "lo up: " + std::string(std::strerror(errno));
}

// Runs fn on a thread of its own inside a namespace of its own.
std::string inOwnNetwork(const std::function<void()>& fn) {
  std::string why;
  std::thread t([&] {
    why = intoOwnNetwork();
    if (why.empty()) fn();
  });
  t.join();
  return why;
}

TEST(ReleaseGuard, LinksIntoTheMachinesNetworksAreRefusedBeforeAnyConnection) {
  brindel::testing::TempApp t{"guard"};
  server::App& app = *t.app;
  const std::string torrent = testsupport::makeTorrentFile();
  ASSERT_FALSE(torrent.empty());
  std::string why = inOwnNetwork([&] {
    testsupport::FakeTorznab fake;  // its server's threads in the namespace too
    fake.serveTorrent(torrent);
    server::Indexer ix;
    ix.id = 1;
    ix.name = "Fake";
    ix.url = fake.api();  // http://127.0.0.1:port/api
    const std::string port = std::to_string(fake.svc.port());
    const std::string magnet = "magnet:?xt=urn:btih:bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
    struct Case {
      std::string link, ip;
    };
    const std::vector<Case> cases = {{"http://10.0.0.5/f.torrent", "10.0.0.5"},
                                     {"http://100.64.1.1:8080/f.torrent", "100.64.1.1"},
                                     {"http://[fe80::1]/f.torrent", "fe80::1"},
                                     {"http://localhost:" + port + "/file/f", ""}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.link);
      t.clock.advance(std::chrono::seconds(2));
      auto got = server::releaseTorrent(app, app.ctx, ix, {.title = "F", .link = c.link});
      ASSERT_FALSE(got);
      const std::string msg = got.error().message();
      EXPECT_TRUE(msg.starts_with("Fake: ")) << msg;
      EXPECT_NE(msg.find(": a release's link never leads to this machine or its network"), std::string::npos) << msg;
      if (!c.ip.empty()) {
        EXPECT_NE(msg.find(c.ip + ": a release's link never leads to this machine or its network"), std::string::npos)
            << msg;
      }
      // With a magnet, the magnet instead.
      t.clock.advance(std::chrono::seconds(2));
      auto instead = server::releaseTorrent(app, app.ctx, ix, {.title = "F", .link = c.link, .magnet = magnet});
      ASSERT_TRUE(instead) << instead.error().message();
      EXPECT_EQ(instead->magnet, magnet);
    }
    // The indexer's own host is fetched, and nothing else reached the fake.
    t.clock.advance(std::chrono::seconds(2));
    auto own = server::releaseTorrent(app, app.ctx, ix, {.title = "F", .link = fake.api().substr(0, fake.api().size() - 4) + "/file/f"});
    ASSERT_TRUE(own) << own.error().message();
    EXPECT_EQ(own->torrent, torrent);
    EXPECT_EQ(fake.svc.count("GET /file/{name}"), 1u);
  });
  if (!why.empty()) GTEST_SKIP() << "no network namespace: " << why;
}

TEST(ReleaseGuard, TheAddressTest) {
  for (const char* bad : {"10.0.0.5:80", "100.64.1.1:1", "127.0.0.1:9", "[fe80::1]:80", "192.168.1.2", "::ffff:10.1.1.1",
                          "0.0.0.0", "fc00::5"})
    EXPECT_FALSE(server::notLocal(bad)) << bad;
  for (const char* good : {"93.184.216.34:80", "[2606:4700::1111]:443", "100.128.0.1"})
    EXPECT_TRUE(server::notLocal(good)) << good;
  auto e = server::notLocal("::ffff:10.1.1.1");
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().message(), "10.1.1.1: a release's link never leads to this machine or its network");
}

}  // namespace
