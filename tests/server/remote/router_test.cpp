// The router ports of remote access and the refresh lock. On loopback: the port lists, the
// reading of "connect_router", free ports, and the lock's discipline (an operation cancels a
// work blocked in an exchange that never answers, a work skips its turn while an operation
// waits, a wait ended by its context gives its count back). In network namespaces (as root;
// skipped otherwise), with Debian's miniupnpd as the router, our code in "home" and upnpc in
// "neighbour": what is given back and kept, a router that answers only later; with the
// scripted router: its 714 and other refusals, and a give-back cancelled halfway.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <thread>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "network/upnp.h"
#include "server/remote/detail/connect.h"
#include "server/remote/detail/refresh.h"
#include "server/remote/detail/router.h"
#include "server/remote/detail/state.h"
#include "server/remote/router.h"
#include "logcapture.h"
#include "support/eventually.h"
#include "support/homerouter.h"
#include "support/tempapp.h"

namespace brindel::server {
namespace {

using namespace std::chrono_literals;

using testsupport::eventually;
using testsupport::HomeLan;
using testsupport::ScriptedIgd;

// A router is given 5 s to answer: a read or an operation held behind a silent one takes about
// that long, where on its own it takes microseconds. The bound sits far from both, so a loaded
// machine does not trip it and a read that waits on the router still does.
constexpr auto kHeldBehindTheRouter = 2500ms;

constexpr const char* kIP1 = "urn:schemas-upnp-org:service:WANIPConnection:1";

// A TCP socket listening on 127.0.0.1 (port 0: any); its port. Nothing accepts on it unless
// the test does, so a request sent to it is never answered.
struct Listener {
  int fd = -1;
  int port = 0;
  explicit Listener(int want = 0) {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(want));
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
};

class Ports : public ::testing::Test {
 protected:
  App& app() { return *t.app; }
  RemoteState& st() { return remote_detail::stateOf(app()); }
  void connectOn(int port, bool on = true) {
    ConnectSettings c;
    c.name = "homer";
    c.token = on ? "t0k3n" : "";
    c.port = port;
    ASSERT_TRUE(db::setSetting(*app().db, "connect", toJSON(c)));
  }
  std::string stored() { return db::settingJSON(*app().db, "connect_router").value_or("(none)"); }
  void describe(const std::string& d) {
    std::lock_guard lk(st().listenerMu);
    st().description = d;
  }
  int holdsNow() {
    std::lock_guard lk(st().stopMu);
    return st().holds;
  }
  bool registered() {
    std::lock_guard lk(st().stopMu);
    return st().runningStop.has_value();
  }
  testing::TempApp t{"router"};
  base::Context bg = base::background();
};

TEST(WithoutPorts, ThePortsNotDroppedInTheirOrder) {
  struct Case {
    std::vector<int> ports, drop, want;
  } cases[] = {
      {{47576, 7576, 27576}, {7576}, {47576, 27576}},
      {{47576, 7576}, {}, {47576, 7576}},
      {{7576, 7576, 1}, {7576}, {1}},
      {{}, {7576}, {}},
      {{1, 2, 3}, {3, 2, 1}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(withoutPorts(c.ports, c.drop), c.want);
}

TEST(ReadRouterPorts, EveryPortIsReadAndTheRestCounted) {
  struct Case {
    const char* text;
    std::vector<int> ports;
    int dropped;
  } cases[] = {
      {"[7576,47576]", {7576, 47576}, 0},
      {R"([7576,"x",70000,47576])", {7576, 47576}, 2},
      {"[0,1,65535,65536,-1,7.5,null,18446744073709551615]", {1, 65535}, 6},
      {"[]", {}, 0},
      {"null", {}, 0},
      {"[7576,475", {7576}, 1},  // cut: the last number may be a piece of one
      {"[7576, 27576,\n47576]x", {7576, 27576, 47576}, 1},
      {R"({"ports":[7576]})", {}, 1},
      {"\"7576\"", {}, 1},
  };
  for (const auto& c : cases) {
    auto r = readRouterPorts(c.text);
    EXPECT_EQ(r.ports, c.ports) << c.text;
    EXPECT_EQ(r.dropped, c.dropped) << c.text;
  }
  EXPECT_EQ(portList({7576, 47576}), "[7576 47576]");
  EXPECT_EQ(portList({7576}), "[7576]");
}

TEST_F(Ports, ABadListIsReadForItsPortsWithOneWarningAndStoredClean) {
  ASSERT_TRUE(app().db->exec("INSERT INTO settings(key, value) VALUES ('connect_router', ?)",
                             std::string(R"([7576,"x",70000,47576])")));
  app().db->settingsChanged();
  libtest::LogCapture log;
  EXPECT_EQ(mappedPorts(app()), (std::vector<int>{7576, 47576}));
  EXPECT_EQ(mappedPorts(app()), (std::vector<int>{7576, 47576}));
  auto warned = log.with("Brindel Connect: the router's ports opened read as [7576 47576], without 2 entries that "
                         "are not ports");
  EXPECT_EQ(warned.size(), 1u);
  EXPECT_EQ(stored(), "[7576,47576]");
  setMapped(app(), {});
  EXPECT_EQ(stored(), "[]");
  EXPECT_TRUE(mappedPorts(app()).empty());
}

TEST_F(Ports, FreeOnThisMachineOrHeldByOurOwnListener) {
  Listener held;
  int released = Listener().port;  // closed at once: free again
  const std::string p = std::to_string(held.port);
  struct Case {
    const char* name;
    std::string description;
    int port;
    bool free;
  } cases[] = {
      {"held by another program", "", held.port, false},
      {"held by our remote-access listener", "connect homer :" + p, held.port, true},
      {"the description names another address", "connect homer 127.0.0.1:" + p, held.port, false},
      {"the description ends in another port", "connect homer :1" + p, held.port, false},
      {"nobody holds it", "", released, true},
      {"port 0 binds anything: never free", "connect homer :0", 0, false},
      {"above 65535", "", 70000, false},
      {"negative", "", -1, false},
  };
  for (const auto& c : cases) {
    describe(c.description);
    EXPECT_EQ(freePort(app(), c.port), c.free) << c.name;
  }
}

// ---- The refresh lock -------------------------------------------------------------------------

TEST_F(Ports, AnOperationCancelsAWorkBlockedInAnExchangeThatNeverAnswers) {
  Listener silent;
  network::Gateway gw{"http://127.0.0.1:" + std::to_string(silent.port) + "/ctl", kIP1, "127.0.0.1"};
  std::promise<base::Result<void>> ended;
  std::thread work([&] {
    auto held = takeRefreshLock(app(), bg);
    auto stop = stoppable(app(), bg);
    if (!held || !stop.ok) return ended.set_value(base::fail("no turn"));
    ended.set_value(gw.unmapProto(stop.ctx, "TCP", 47576));
  });
  // The request is on its way once its connection is taken.
  int conn = ::accept(silent.fd, nullptr, nullptr);
  ASSERT_GE(conn, 0);
  ASSERT_TRUE(registered());
  const auto t0 = std::chrono::steady_clock::now();
  auto hold = holdRefresh(app(), bg);
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_TRUE(hold) << hold.error().message();
  EXPECT_LT(took, kHeldBehindTheRouter);
  auto r = ended.get_future().get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(base::ErrorKind::Canceled)) << r.error().message();
  EXPECT_FALSE(registered());
  EXPECT_EQ(holdsNow(), 0);
  work.join();
  ::close(conn);
}

TEST_F(Ports, AWorkThatGetsTheLockWhileAnOperationWaitsSkipsItsTurn) {
  auto first = takeRefreshLock(app(), bg);
  ASSERT_TRUE(first);
  std::promise<void> gotIt, letGo;
  std::thread op([&] {
    auto hold = holdRefresh(app(), bg);
    EXPECT_TRUE(hold);
    gotIt.set_value();
    letGo.get_future().wait();
  });
  ASSERT_TRUE(eventually([&] { return holdsNow() == 1; }));
  {
    auto stop = stoppable(app(), bg);
    EXPECT_FALSE(stop.ok);
    EXPECT_FALSE(registered());
  }
  first->release();
  gotIt.get_future().wait();
  EXPECT_EQ(holdsNow(), 0);
  letGo.set_value();
  op.join();
  // Nobody waits any more: the next work runs, registered until it stops.
  auto again = takeRefreshLock(app(), bg);
  ASSERT_TRUE(again);
  auto stop = stoppable(app(), bg);
  EXPECT_TRUE(stop.ok);
  EXPECT_TRUE(registered());
  stop.stop();
  EXPECT_FALSE(registered());
  EXPECT_TRUE(stop.ctx.done());
}

TEST_F(Ports, AWaitEndedByItsContextGivesItsCountBack) {
  auto work = takeRefreshLock(app(), bg);
  ASSERT_TRUE(work);
  auto [ctx, cancel] = base::withTimeout(bg, 50ms);
  auto hold = holdRefresh(app(), ctx);
  ASSERT_FALSE(hold);
  EXPECT_TRUE(hold.error().is(base::ErrorKind::Deadline)) << hold.error().message();
  EXPECT_EQ(holdsNow(), 0);
  // A context that ended before the call.
  auto [gone, end] = base::withCancel(bg);
  end();
  EXPECT_FALSE(holdRefresh(app(), gone));
  EXPECT_EQ(holdsNow(), 0);
  EXPECT_TRUE(stoppable(app(), bg).ok);
}

// ---- Against miniupnpd ------------------------------------------------------------------------

class RouterPortsNs : public Ports {
 protected:
  void SetUp() override {
    if (!home.ready()) GTEST_SKIP() << home.why();
    if (!home.startMiniupnpd()) GTEST_FAIL() << home.why();
    t.withRouters();
  }
  template <class F>
  auto atHome(F fn) {
    return home.lan().in(HomeLan::kHome, std::move(fn));
  }
  // A mapping of the port to the host, made by upnpc there.
  void mapFor(int host, int port) {
    std::string out, p = std::to_string(port);
    ASSERT_EQ(home.upnpc(host, {"-e", "Brindel", "-a", home.ip(host), p, p, "TCP"}, &out), 0) << out;
  }
  // The router's mappings as "port->address".
  std::vector<std::string> listed() {
    std::vector<std::string> out;
    const std::regex entry(R"(TCP\s+([0-9]+)->([0-9.]+):)");
    for (const auto& l : home.mappings(HomeLan::kHome)) {
      std::smatch m;
      if (std::regex_search(l, m, entry)) out.push_back(m[1].str() + "->" + m[2].str());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string at(int port, int host = HomeLan::kHome) { return std::to_string(port) + "->" + home.ip(host); }
  HomeLan home;
};

TEST_F(RouterPortsNs, CloseLeftGivesBackEveryPortButTheOneInUse) {
  connectOn(7576);
  mapFor(HomeLan::kHome, 47576);
  mapFor(HomeLan::kHome, 7576);
  setMapped(app(), {47576, 7576});
  atHome([&] { closeLeft(app(), bg); });
  EXPECT_EQ(listed(), std::vector<std::string>{at(7576)});
  EXPECT_EQ(stored(), "[7576]");
  // Nothing else left: the router is not asked.
  atHome([&] { closeLeft(app(), bg); });
  EXPECT_EQ(listed(), std::vector<std::string>{at(7576)});

  // Remote access turned off: its port goes too.
  connectOn(7576, false);
  atHome([&] { closeLeft(app(), bg); });
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(stored(), "[]");
}

TEST_F(RouterPortsNs, ARouterThatAnswersOnlyLaterGetsItsPortsBackThen) {
  connectOn(7576);
  mapFor(HomeLan::kHome, 47576);
  mapFor(HomeLan::kHome, 7576);
  setMapped(app(), {47576, 7576});
  home.stopMiniupnpd();
  {
    libtest::LogCapture log;
    atHome([&] { closeRouter(app(), bg); });
    EXPECT_EQ(log.with("Brindel Connect: router ports [47576 7576] given back once the router answers (no router "
                       "answered (UPnP off, or Brindel in an isolated network))")
                  .size(),
              1u);
    // A turn while the router is away changes nothing.
    atHome([&] { closeLeft(app(), bg); });
    EXPECT_EQ(stored(), "[47576,7576]");
  }
  ASSERT_TRUE(home.startMiniupnpd()) << home.why();
  // The router kept its mappings (or is given them again) across its restart.
  const auto kept = listed();
  for (int p : {47576, 7576})
    if (!std::count(kept.begin(), kept.end(), at(p))) mapFor(HomeLan::kHome, p);
  atHome([&] { closeLeft(app(), bg); });
  EXPECT_EQ(listed(), std::vector<std::string>{at(7576)});
  EXPECT_EQ(stored(), "[7576]");

  // Remote access given up: every port goes back.
  atHome([&] { closeRouter(app(), bg); });
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(stored(), "[]");
}

TEST_F(RouterPortsNs, OpenedLeavesTheTriedPortsToTheirHolderAndEndsWithThePort) {
  // 7576 was ours once and is the neighbour's now; 27576 is an older port of ours.
  mapFor(HomeLan::kNeighbour, 7576);
  mapFor(HomeLan::kHome, 27576);
  mapFor(HomeLan::kHome, 47576);
  setMapped(app(), {27576, 7576});
  auto gw = atHome([&] { return gatewaysOf(app()).findGateway(bg); });
  ASSERT_TRUE(gw) << gw.error().message();
  atHome([&] { opened(app(), bg, *gw, 47576, {7576}); });
  EXPECT_EQ(stored(), "[47576]");
  auto want = std::vector<std::string>{at(47576), at(7576, HomeLan::kNeighbour)};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(listed(), want);
}

// ---- Against the scripted router --------------------------------------------------------------

class RouterPortsScripted : public Ports {
 protected:
  void SetUp() override {
    if (!home.ready()) GTEST_SKIP() << home.why();
    t.withRouters();
    router = std::make_unique<ScriptedIgd>(home.lan(), HomeLan::kRouter);
    router->route("/desc.xml", {200, ScriptedIgd::description(kIP1, "/ctl")});
    router->locations({router->base() + "/desc.xml"});
  }
  template <class F>
  auto atHome(F fn) {
    return home.lan().in(HomeLan::kHome, std::move(fn));
  }
  // The ports of the DeletePortMapping requests, in order.
  std::vector<int> deletes() {
    std::vector<int> out;
    const std::regex port("<NewExternalPort>([0-9]+)<");
    for (const auto& r : router->requests()) {
      std::smatch m;
      if (r.soapAction.find("#DeletePortMapping") != std::string::npos && std::regex_search(r.body, m, port))
        out.push_back(std::stoi(m[1]));
    }
    return out;
  }
  HomeLan home;
  std::unique_ptr<ScriptedIgd> router;
};

TEST_F(RouterPortsScripted, NoSuchMappingCountsAsGivenBackAnyOtherRefusalKeepsThePort) {
  auto gw = atHome([&] { return gatewaysOf(app()).findGateway(bg); });
  ASSERT_TRUE(gw) << gw.error().message();
  router->action("DeletePortMapping", {{500, ScriptedIgd::soapFault("714", "NoSuchEntryInArray")},
                                       {500, ScriptedIgd::soapFault("606", "Action not authorized")}});
  libtest::LogCapture log;
  auto left = atHome([&] { return unmapped(bg, *gw, {27576, 7576, 47576, 7576}, 7576); });
  EXPECT_EQ(left, std::vector<int>{47576});
  EXPECT_EQ(deletes(), (std::vector<int>{27576, 47576}));
  EXPECT_EQ(log.with("given back later").size(), 1u);
  EXPECT_EQ(log.with("Brindel Connect: router port 47576 given back later: the router refused (606 Action not "
                     "authorized)")
                .size(),
            1u);
}

TEST_F(RouterPortsScripted, AGiveBackCancelledHalfwayKeepsItsPorts) {
  router->action("DeletePortMapping", {{200, ScriptedIgd::soapAnswer("DeletePortMapping", kIP1, {})},
                                       {200, "", "", true}});
  connectOn(7576);
  setMapped(app(), {27576, 47576, 7576});
  libtest::LogCapture log;
  std::thread loop([&] { atHome([&] { closeLeft(app(), bg); }); });
  ASSERT_TRUE(eventually([&] { return deletes().size() == 2; }));
  const auto t0 = std::chrono::steady_clock::now();
  auto hold = holdRefresh(app(), bg);
  const auto took = std::chrono::steady_clock::now() - t0;
  loop.join();
  ASSERT_TRUE(hold) << hold.error().message();
  EXPECT_LT(took, kHeldBehindTheRouter);
  EXPECT_EQ(stored(), "[47576,7576]");
  EXPECT_EQ(log.with("Brindel Connect: router port 47576 given back later: ").size(), 1u);
  EXPECT_EQ(holdsNow(), 0);
}

// A router that takes the mapping and never answers: the administrator's page still reads the
// status at once (the status lock is never held around a call to the router), and an operation
// ends the pass.
TEST_F(RouterPortsScripted, ASilentRouterHoldsUpNeitherTheStatusNorAnOperation) {
  router->action("GetExternalIPAddress",
                 {{200, ScriptedIgd::soapAnswer("GetExternalIPAddress", kIP1, {{"NewExternalIPAddress", "11.22.33.2"}})}});
  router->action("AddPortMapping", {{200, "", "", true}});
  connectOn(7576);
  std::thread pass([&] { atHome([&] { refresh(app(), bg, true); }); });
  ASSERT_TRUE(eventually([&] {
    for (const auto& r : router->requests())
      if (r.soapAction.find("#AddPortMapping") != std::string::npos) return true;
    return false;
  }));
  for (int i = 0; i < 20; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    const ConnectStatus s = connect(app());
    EXPECT_LT(std::chrono::steady_clock::now() - t0, kHeldBehindTheRouter);
    EXPECT_EQ(s.busy, "router");
  }
  recheckConnect(app());
  const auto t0 = std::chrono::steady_clock::now();
  auto hold = holdRefresh(app(), bg);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, kHeldBehindTheRouter);
  ASSERT_TRUE(hold) << hold.error().message();
  hold->release();
  pass.join();
  EXPECT_EQ(connect(app()).router, "");
}

}  // namespace
}  // namespace brindel::server
