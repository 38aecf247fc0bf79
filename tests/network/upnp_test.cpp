// The UPnP gateway: against Debian's miniupnpd on a router namespace (discovery, the cache,
// the external address, mappings seen by upnpc, a port another client holds, no router), and
// against the test's own scripted router for what miniupnpd never answers (725, a refusal
// without a code, two routers, untrusted locations and descriptions).
#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "base/clock.h"
#include "network/upnp.h"
#include "support/homerouter.h"

namespace brindel::network {
namespace {

using testsupport::HomeLan;
using testsupport::ScriptedIgd;
using namespace std::chrono_literals;

// Exercises port mapping from a home machine on a simulated network, after table tests of the
// plain helpers that need no network at all. Two fixtures build that network and skip when it
// cannot be set up; in both, atHome() runs a call inside the home machine's namespace. Each test
// gets its own Gateways, whose discoveries() count shows whether an answer came from the kept
// router or from a new search. Expiry is driven by a fake clock, while waits for network answers
// take real time.
constexpr const char* kIP1 = "urn:schemas-upnp-org:service:WANIPConnection:1";

// The port range is seen as four blocks of 16384. Each result is the highest port of its block
// with the same last four digits, in ascending order, and the port's own block is left out: 42000
// lies in the third, which leaves 12000, 32000 and 62000. 443 keeps neither its digits nor this
// exception: it gets one port in each of the four blocks, ending in 7576.
TEST(PortsElsewhere, OnePortInEachOtherBlock) {
  struct Case {
    int port;
    std::vector<int> want;
  } cases[] = {
      {443, {7576, 27576, 47576, 57576}},
      {42000, {12000, 32000, 62000}},
      {65535, {15535, 25535, 45535}},
      {1024, {31024, 41024, 61024}},
  };
  for (const auto& c : cases) EXPECT_EQ(portsElsewhere(c.port), c.want) << c.port;
}

// The header name matches in any letter case, blanks around the value are trimmed, and a missing
// header gives an empty string. With two Location lines the second is ignored.
TEST(LocationOf, TheFirstLocationLineWithoutControlCharacters) {
  struct Case {
    std::string answer, location;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nST: x\r\nLocation:  http://192.168.1.1:5000/rootDesc.xml \r\n\r\n",
       "http://192.168.1.1:5000/rootDesc.xml"},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://10.0.0.1/a.xml\r\nlocation: http://10.0.0.2/b.xml\r\n", "http://10.0.0.1/a.xml"},
      {"HTTP/1.1 200 OK\r\nSERVER: x\r\n\r\n", ""},
      // A lone CR or another control character inside the value: the answer names no location.
      {"HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.1:5000/rootDesc.xml\r\x08\r\n", ""},
      {"HTTP/1.1 200 OK\r\nLOCATION: http://192.168.1.1/a\rHost: evil\r\n", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(locationOf(c.answer), c.location) << c.answer;
}

TEST(SameLocalHost, OnlyTheSendersOwnPrivateLiteralAddress) {
  struct Case {
    const char* location;
    const char* sender;
    bool ok;
  } cases[] = {
      {"http://192.168.1.1:5000/rootDesc.xml", "192.168.1.1", true},
      {"http://10.0.0.138/desc.xml", "10.0.0.138", true},
      {"http://172.16.0.1:80/d", "172.16.0.1", true},
      {"http://169.254.10.1:80/d", "169.254.10.1", true},
      {"http://192.168.1.1:5000/rootDesc.xml", "192.168.1.2", false},  // another machine
      {"http://router.lan:5000/rootDesc.xml", "192.168.1.1", false},   // a name
      {"http://8.8.8.8/desc.xml", "8.8.8.8", false},                   // public
      {"http://127.0.0.1/desc.xml", "127.0.0.1", false},               // loopback
      {"https://192.168.1.1/desc.xml", "192.168.1.1", false},          // not http
      {"file:///etc/passwd", "192.168.1.1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(sameLocalHost(c.location, c.sender), c.ok) << c.location;
}

// ---- Against miniupnpd ----------------------------------------------------------------------

class Miniupnpd : public ::testing::Test {
 protected:
  void SetUp() override {
    // A machine that cannot build the network skips the test, but a daemon that does not start on
    // a working network is a failure.
    if (!home.ready()) GTEST_SKIP() << home.why();
    if (!home.startMiniupnpd()) GTEST_FAIL() << home.why();
  }
  template <class F>
  auto atHome(F fn) {
    // Sockets belong to the namespace they are opened in, so calls that reach the network have to
    // go through here. Reading a counter such as discoveries() does not.
    return home.lan().in(HomeLan::kHome, std::move(fn));
  }
  HomeLan home;
  // Declared before gateways, whose callback reads it, so the clock outlives its reader. It moves
  // only through advance(), which lets a test cross an hour without waiting.
  base::FakeClock clock{base::fromUnixSeconds(1'700'000'000)};
  Gateways gateways{[this] { return clock.now(); }};
  base::Context ctx = base::background();
};

TEST_F(Miniupnpd, TheRouterIsKeptAnHourWhileTheLocalAddressStays) {
  auto gw = atHome([&] { return gateways.findGateway(ctx); });
  ASSERT_TRUE(gw) << gw.error().message();
  EXPECT_EQ(gw->local, home.ip(HomeLan::kHome));
  // Only the host is compared, up to the colon before the port, because the daemon's port is not
  // fixed here.
  EXPECT_NE(gw->control.find("http://" + home.ip(HomeLan::kRouter) + ":"), std::string::npos) << gw->control;
  EXPECT_NE(gw->service.find(":WANIPConnection:"), std::string::npos) << gw->service;
  EXPECT_EQ(atHome([&] { return gw->externalIP(ctx); }), HomeLan::kWanAddress);

  clock.advance(59min);
  ASSERT_TRUE(atHome([&] { return gateways.findGateway(ctx); }));
  EXPECT_EQ(gateways.discoveries(), 1);
  // 61 minutes after the first search but only 2 after the last use. The new search shows that the
  // hour runs from discovery and is not extended by use.
  clock.advance(2min);
  ASSERT_TRUE(atHome([&] { return gateways.findGateway(ctx); }));
  EXPECT_EQ(gateways.discoveries(), 2);

  // Another network: found again within the hour, with the new local address.
  ASSERT_TRUE(home.moveHome(200));
  // The clock has not moved since the second search, so only the changed local address can cause
  // the third.
  auto moved = atHome([&] { return gateways.findGateway(ctx); });
  ASSERT_TRUE(moved) << moved.error().message();
  EXPECT_EQ(gateways.discoveries(), 3);
  // The expected address keeps the first three numbers of the home address and ends in the new
  // host number, 200.
  EXPECT_EQ(moved->local, home.ip(HomeLan::kHome).substr(0, home.ip(HomeLan::kHome).rfind('.')) + ".200");
}

TEST_F(Miniupnpd, AMappingIsListedWithItsLeaseThenRemoved) {
  auto opened = atHome([&] { return gateways.openPort(ctx, "TCP", 42000, "Brindel downloads"); });
  ASSERT_TRUE(opened) << opened.error().message();
  // The list is asked for from the neighbour, so it shows what the router holds and not what this
  // client remembers.
  auto listed = home.mappings(HomeLan::kNeighbour);
  ASSERT_EQ(listed.size(), 1u);
  // The match points into listed[0], so the list must stay alive and unchanged while m is read.
  std::smatch m;
  ASSERT_TRUE(std::regex_search(listed[0], m,
                                std::regex("TCP +42000->" + home.ip(HomeLan::kHome) +
                                           ":42000 +'Brindel downloads' +'[^']*' +([0-9]+)")))
      << listed[0];
  int lease = std::stoi(m[1]);
  // The captured number is the lease time left, counting down from 3600 s. The lower bound leaves
  // 100 s for a slow run.
  EXPECT_GT(lease, 3500);
  EXPECT_LE(lease, 3600);

  auto closed = atHome([&] { return gateways.closePort(ctx, "TCP", 42000); });
  ASSERT_TRUE(closed) << closed.error().message();
  EXPECT_TRUE(home.mappings(HomeLan::kNeighbour).empty());
  // Opening and closing shared one search, so closePort used the kept router.
  EXPECT_EQ(gateways.discoveries(), 1);
}

TEST_F(Miniupnpd, ANeighboursPortIsNotGivenAndTheRouterIsKept) {
  std::string out;
  ASSERT_EQ(home.upnpc(HomeLan::kNeighbour, {"-e", "held", "-a", home.ip(HomeLan::kNeighbour), "45000", "45000", "TCP"},
                       &out),
            0)
      << out;
  // Makes sure the neighbour really holds the port before the home machine asks for it; otherwise
  // the refusal below would prove nothing.
  ASSERT_EQ(home.mappings(HomeLan::kHome).size(), 1u) << out;
  auto taken = atHome([&] { return gateways.openPort(ctx, "TCP", 45000, "Brindel downloads"); });
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is(errPortTaken())) << taken.error().message();
  EXPECT_EQ(taken.error().message(), "the router does not give this port");
  ASSERT_TRUE(atHome([&] { return gateways.openPort(ctx, "TCP", 45001, "Brindel downloads"); }));
  // The taken port and the free one after it were both asked of the same kept router.
  EXPECT_EQ(gateways.discoveries(), 1);
}

TEST_F(Miniupnpd, NoRouterAnswersOnceTheDaemonIsGone) {
  // Fills the cache first. Without it, the next openPort would have to search and would already
  // fail with errNoRouter.
  ASSERT_TRUE(atHome([&] { return gateways.findGateway(ctx); }));
  home.stopMiniupnpd();
  // The cached router no longer answers: the mapping fails and the router is forgotten.
  auto failed = atHome([&] { return gateways.openPort(ctx, "TCP", 42000, "Brindel downloads"); });
  ASSERT_FALSE(failed);
  // No search has taken place yet, so the error is the failed request to the old router. The next
  // call finds the cache empty and has to search.
  EXPECT_FALSE(failed.error().is(errNoRouter())) << failed.error().message();
  // Measured on the real clock, since the wait for answers does not follow the fake one.
  const auto t0 = std::chrono::steady_clock::now();
  auto none = atHome([&] { return gateways.openPort(ctx, "TCP", 42000, "Brindel downloads"); });
  const auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(errNoRouter()));
  EXPECT_EQ(none.error().message(), "no router answered (UPnP off, or Brindel in an isolated network)");
  // The answers are awaited 3 s; the upper bound only catches a hang.
  EXPECT_GE(took, 2900ms);
  EXPECT_LT(took, 60s);
}

// ---- Against the scripted router --------------------------------------------------------------

class Scripted : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!home.ready()) GTEST_SKIP() << home.why();
    // Built only after the ready check, because both devices need the namespaces of a working
    // network.
    router = std::make_unique<ScriptedIgd>(home.lan(), HomeLan::kRouter);
    other = std::make_unique<ScriptedIgd>(home.lan(), HomeLan::kOther);
  }
  template <class F>
  auto atHome(F fn) {
    return home.lan().in(HomeLan::kHome, std::move(fn));
  }
  // The router described at /desc.xml with its control at /ctl, answering the M-SEARCH.
  void plainRouter() {
    // A test calls this before its first search; the location announced must match the path routed
    // here.
    router->route("/desc.xml", {200, ScriptedIgd::description(kIP1, "/ctl")});
    router->locations({router->base() + "/desc.xml"});
  }
  base::Result<Gateway> find() {
    return atHome([&] { return gateways.findGateway(ctx); });
  }
  // Declared before the two devices built on its network, so they are destroyed before it.
  HomeLan home;
  std::unique_ptr<ScriptedIgd> router, other;
  base::FakeClock clock{base::fromUnixSeconds(1'700'000'000)};
  Gateways gateways{[this] { return clock.now(); }};
  base::Context ctx = base::background();
};

TEST_F(Scripted, TheSearchesAndTheEnvelopeAsRoutersExpectThem) {
  plainRouter();
  router->action("AddPortMapping", {{200, ScriptedIgd::soapAnswer("AddPortMapping", kIP1, {})}});
  ASSERT_TRUE(atHome([&] { return gateways.openPort(ctx, "UDP", 42000, "a<b & \"c\"\nd"); }));
  // Two searches go out, yet the request log holds just one GET of the description, followed by
  // the mapping's POST.
  EXPECT_EQ(router->searches(), 2);
  auto reqs = router->requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].method, "GET");
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].path, "/ctl");
  EXPECT_EQ(reqs[1].contentType, "text/xml; charset=\"utf-8\"");
  // The header value is the service type, a # and the action name, with the quotes as part of the
  // value.
  EXPECT_EQ(reqs[1].soapAction, std::string("\"") + kIP1 + "#AddPortMapping\"");
  // The body is compared as one text, so the order of the arguments counts too. The description
  // shows the escaping: the quotes become &#34; and the line break &#xA;. The same port stands
  // inside and outside, and the client is the home address.
  EXPECT_EQ(reqs[1].body,
            std::string("<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
                        "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>"
                        "<u:AddPortMapping xmlns:u=\"") +
                kIP1 +
                "\"><NewRemoteHost></NewRemoteHost><NewExternalPort>42000</NewExternalPort>"
                "<NewProtocol>UDP</NewProtocol><NewInternalPort>42000</NewInternalPort><NewInternalClient>" +
                home.ip(HomeLan::kHome) +
                "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>a&lt;b &amp; &#34;c&#34;&#xA;d"
                "</NewPortMappingDescription><NewLeaseDuration>3600</NewLeaseDuration></u:AddPortMapping></s:Body>"
                "</s:Envelope>");
}

TEST_F(Scripted, RefusalsOfTheRouter) {
  plainRouter();
  auto gw = find();
  ASSERT_TRUE(gw) << gw.error().message();
  // 725: the same mapping again, for good.
  router->action("AddPortMapping", {{500, ScriptedIgd::soapFault("725", "OnlyPermanentLeasesSupported")},
                                    {200, ScriptedIgd::soapAnswer("AddPortMapping", kIP1, {})}});
  ASSERT_TRUE(atHome([&] { return gw->mapProto(ctx, "TCP", 42000, "Brindel downloads"); }));
  auto reqs = router->requests();
  // The log still holds the GET made by find(), so the two mapping attempts are entries 1 and 2:
  // first with a lease of 3600 s, then with 0.
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_NE(reqs[1].body.find("<NewLeaseDuration>3600<"), std::string::npos);
  EXPECT_NE(reqs[2].body.find("<NewLeaseDuration>0<"), std::string::npos);

  // A refusal without a code.
  router->action("DeletePortMapping", {{500, ScriptedIgd::soapFault("", "NoSuchEntryInArray")}});
  auto del = atHome([&] { return gw->unmapProto(ctx, "TCP", 42000); });
  ASSERT_FALSE(del);
  // An empty error code is reported as 0, both in the message and by upnpCode().
  EXPECT_EQ(del.error().message(), "the router refused (0 NoSuchEntryInArray)");
  EXPECT_EQ(upnpCode(del.error()), 0);
  // The router's own words reach the error as one line of at most 200 bytes.
  router->action("DeletePortMapping",
                 {{500, ScriptedIgd::soapFault("606", "No\nway\tout " + std::string(1000, 'x'))}});
  auto odd = atHome([&] { return gw->unmapProto(ctx, "TCP", 42000); });
  ASSERT_FALSE(odd);
  // The line break and the tab become spaces, so "No way out " takes 11 bytes and 189 of the 1000
  // x are left to fill the 200.
  EXPECT_EQ(odd.error().message(), "the router refused (606 No way out " + std::string(200 - 11, 'x') + ")");

  // A refused external address is an empty one.
  router->action("GetExternalIPAddress", {{500, ScriptedIgd::soapFault("501", "ActionFailed")}});
  EXPECT_EQ(atHome([&] { return gw->externalIP(ctx); }), "");
  router->action("GetExternalIPAddress",
                 {{200, ScriptedIgd::soapAnswer("GetExternalIPAddress", kIP1, {{"NewExternalIPAddress", " 11.22.33.44 "}})}});
  // The blanks around the address in the answer are trimmed.
  EXPECT_EQ(atHome([&] { return gw->externalIP(ctx); }), "11.22.33.44");

  // 718 keeps the router; another refusal forgets it.
  router->action("AddPortMapping", {{500, ScriptedIgd::soapFault("718", "ConflictInMappingEntry")}});
  auto taken = atHome([&] { return gateways.openPort(ctx, "TCP", 42000, "x"); });
  ASSERT_FALSE(taken);
  EXPECT_TRUE(taken.error().is(errPortTaken()));
  EXPECT_EQ(gateways.discoveries(), 1);
  router->action("AddPortMapping", {{500, ScriptedIgd::soapFault("606", "Action not authorized")}});
  auto refused = atHome([&] { return gateways.openPort(ctx, "TCP", 42000, "x"); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "the router refused (606 Action not authorized)");
  ASSERT_TRUE(find());
  // The calls on gw bypass the cache, so only find() and openPort count. Had 718 dropped the
  // router, the 606 call would have searched again and this count would be 3.
  EXPECT_EQ(gateways.discoveries(), 2);
}

TEST_F(Scripted, TheFirstRouterWithAWanServiceIsTakenEachLocationFetchedOnce) {
  // The router answers first with a description without a WAN service, announced twice; the
  // other device is the real router.
  router->route("/media.xml", {200, ScriptedIgd::description("urn:schemas-upnp-org:service:ContentDirectory:1", "/cd")});
  router->locations({router->base() + "/media.xml", router->base() + "/media.xml"});
  other->route("/desc.xml", {200, ScriptedIgd::description("urn:schemas-upnp-org:service:WANPPPConnection:1", "/ppp")});
  other->locations({other->base() + "/desc.xml"});
  // The delay lets the unsuitable device answer first, so the search must go on past it instead of
  // settling for the first answer.
  other->answerAfter(300ms);
  auto gw = find();
  ASSERT_TRUE(gw) << gw.error().message();
  EXPECT_EQ(gw->control, other->base() + "/ppp");
  // A PPP connection service is accepted as well as an IP one.
  EXPECT_EQ(gw->service, "urn:schemas-upnp-org:service:WANPPPConnection:1");
  // Announced twice, fetched once: repeated locations are dropped before the description is read.
  EXPECT_EQ(router->fetches("/media.xml"), 1);
}

TEST_F(Scripted, ControlURLsResolvedAgainstTheirBase) {
  struct Case {
    const char* control;
    std::string urlBase;  // "" none; "@" the router's base
    std::string want;     // the control's path on the router
  } cases[] = {
      {"ctl/IPConn", "", "/igd/ctl/IPConn"},
      {"../ctl", "", "/ctl"},
      {"/abs", "", "/abs"},
      {"ctl/IPConn", "@/base/", "/base/ctl/IPConn"},
      {"ctl", "@", "/ctl"},
  };
  for (const auto& c : cases) {
    // The marker is cut off and the rest appended to the router's address, so "@" gives the bare
    // address and "@/base/" the address with that path.
    std::string urlBase = c.urlBase.empty() ? "" : router->base() + c.urlBase.substr(1);
    router->route("/igd/desc.xml", {200, ScriptedIgd::description(kIP1, c.control, urlBase)});
    // describe() is called directly, so no search or cache comes between the rounds, although each
    // one replaces the description at the same path.
    auto gw = atHome([&] { return describe(ctx, router->base() + "/igd/desc.xml"); });
    ASSERT_TRUE(gw) << c.control << ": " << gw.error().message();
    // Without a URLBase, the description's own address is the base: ctl/IPConn against
    // /igd/desc.xml loses the file name and gives /igd/ctl/IPConn, and ../ctl climbs out of /igd
    // to give /ctl.
    EXPECT_EQ(gw->control, router->base() + c.want) << c.control;
  }
}

TEST_F(Scripted, UntrustedAnswersAreRefused) {
  // A description that points the control elsewhere, through URLBase or an absolute URL.
  for (std::string ctl : {std::string("/ctl"), other->base() + "/ctl"}) {
    // The two rounds reach the other machine differently: a relative control with a foreign
    // URLBase, then an absolute control with no URLBase.
    std::string urlBase = ctl == "/ctl" ? other->base() : "";
    router->route("/desc.xml", {200, ScriptedIgd::description(kIP1, ctl, urlBase)});
    auto gw = atHome([&] { return describe(ctx, router->base() + "/desc.xml"); });
    ASSERT_FALSE(gw) << ctl;
    EXPECT_EQ(gw.error().message(), "not a router") << ctl;
  }
  // A redirect is not followed.
  router->route("/moved.xml", {302, "", "Location: " + other->base() + "/desc.xml\r\n"});
  // The target is a valid router description, so following the redirect would succeed; the fetch
  // count of 0 shows that nobody asked for it.
  other->route("/desc.xml", {200, ScriptedIgd::description(kIP1, "/ctl")});
  auto moved = atHome([&] { return describe(ctx, router->base() + "/moved.xml"); });
  ASSERT_FALSE(moved);
  EXPECT_EQ(other->fetches("/desc.xml"), 0);
  // The service read past 256 KiB is not seen.
  std::string big = ScriptedIgd::description(kIP1, "/ctl");
  // An XML comment does not change the meaning of the description, so only its length matters. Its
  // 300 KiB stand before the device element and push the service past the limit.
  big.insert(big.find("<device>"), "<!--" + std::string(300 << 10, 'x') + "-->");
  router->route("/big.xml", {200, big});
  auto cut = atHome([&] { return describe(ctx, router->base() + "/big.xml"); });
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "not a router");

  // Locations by name, or at another machine's address, are never fetched: no router.
  router->locations({"http://router.lan:" + router->base().substr(router->base().rfind(':') + 1) + "/desc.xml",
                     other->base() + "/desc.xml"});
  auto none = find();
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(errNoRouter()));
  // The other machine still serves its valid description, so a count of 0 means that the location
  // was dropped before any request.
  EXPECT_EQ(other->fetches("/desc.xml"), 0);
}

}  // namespace
}  // namespace brindel::network
