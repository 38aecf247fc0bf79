// Remote access's whole road in network namespaces (as root; skipped otherwise): the real
// server as a child program under `ip netns exec` in "home", with the fake naming service, the
// fake DNS and pebble on home's loopback and Debian's miniupnpd as the router. The
// administrator turns remote access on by the API; the neighbour holds 7576 on the router and
// this machine 27576, so the pass moves to 47576, where curl reaches HTTPS under the name with
// pebble's certificate, and the fake's probe, a real handshake, finds it certified. Turned
// off, the router no longer lists the port.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "base/jsonvalue.h"
#include "connect/naming.h"
#include "support/acmeside.h"
#include "support/eventually.h"
#include "support/fakeconnect.h"
#include "support/homerouter.h"
#include "support/ports.h"

namespace brindel::testsupport {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class Road : public ::testing::Test {
 protected:
  template <class F>
  auto atHome(F fn) {
    return home.lan().in(HomeLan::kHome, std::move(fn));
  }
  void SetUp() override {
    if (!home.ready()) GTEST_SKIP() << home.why();
    if (!fs::exists("/usr/bin/pebble")) GTEST_SKIP() << "pebble is not installed";
    ASSERT_TRUE(home.startMiniupnpd()) << home.why();
    dir = fs::temp_directory_path() / ("brindel-road-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir / "data");
    // The outside services, on home's loopback.
    atHome([&] {
      dns = std::make_unique<FakeDNS>(std::set<std::string>{fqdn});
      fake = std::make_unique<FakeConnect>();
      pebbleUp = dns->start() && pebble.start((dir / "pebble").string(), freePort(), freePort(), dns->addr());
      root = pebbleUp ? pebble.issuingRoot() : "";
      return 0;
    });
    ASSERT_TRUE(pebbleUp) << pebble.log();
    ASSERT_FALSE(root.empty());
    std::ofstream(dir / "root.pem") << root;
    fake->certifyWith(root);
    fake->onChallenges = [this](const std::string& name, const std::vector<std::string>& values) {
      dns->setTXT("_acme-challenge." + name, values);
    };
  }
  void TearDown() override {
    server.reset();
    fs::remove_all(dir);
  }

  // The server in home, signed in as its administrator.
  void startServer() {
    const std::string bin = BRINDEL_E2E_SERVER;
    server = std::make_unique<Child>(
        home.ns(HomeLan::kHome),
        std::vector<std::string>{bin, (dir / "data").string(), "--upnp", "--until-term", "--acme-roots", pebble.caFile()},
        dir / "server.log",
        std::vector<std::string>{"BRINDEL_ACME_DIRECTORY=" + pebble.directory(), "BRINDEL_E2E_ADMIN=ada",
                                 "BRINDEL_E2E_PASSWORD=road-password", "BRINDEL_COLOR=never"});
    ASSERT_TRUE(server->started());
    const std::regex listening(R"(listening ([0-9]+))");
    ASSERT_TRUE(eventually([&] {
      std::ifstream in(dir / "server.log");
      std::string all((std::istreambuf_iterator<char>(in)), {});
      std::smatch m;
      if (!std::regex_search(all, m, listening)) return false;
      port = std::stoi(m[1]);
      return true;
    }, 30s, 50ms)) << tail(dir / "server.log");
    auto [status, body] = api("POST", "/api/auth/login", R"({"username":"ada","password":"road-password"})");
    ASSERT_EQ(status, 200) << body;
  }
  // One request of the administrator to the server: status and body.
  std::pair<int, std::string> api(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> argv{"curl", "-s", "--noproxy", "*", "-b", (dir / "jar").string(), "-c",
                                  (dir / "jar").string(), "-X", method, "-H", "X-Brindel: 1", "-H",
                                  "Content-Type: application/json", "-w", "\n%{http_code}"};
    if (!body.empty()) argv.insert(argv.end(), {"--data", body});
    argv.push_back("http://127.0.0.1:" + std::to_string(port) + path);
    std::string out;
    runIn(home.ns(HomeLan::kHome), argv, &out);
    const auto nl = out.rfind('\n');
    if (nl == std::string::npos) return {0, out};
    return {std::atoi(out.c_str() + nl + 1), out.substr(0, nl)};
  }
  base::Json status() {
    auto [code, body] = api("GET", "/api/admin/connect");
    if (code != 200) return base::Json::object();
    return base::Json::parse(body, nullptr, false);
  }
  bool listedAt(int p) {
    for (const auto& l : home.mappings(HomeLan::kHome))
      if (l.find("TCP " + std::to_string(p) + "->") != std::string::npos && l.find("'Brindel'") != std::string::npos)
        return true;
    return false;
  }
  // The end of the certificate the server keeps for the name, in Unix seconds.
  int64_t certificateEnd() {
    std::string out;
    runIn("", {"openssl", "x509", "-noout", "-enddate", "-dateopt", "iso_8601", "-in",
               (dir / "data" / "connect" / (fqdn + ".pem")).string()}, &out);
    std::smatch m;
    if (!std::regex_search(out, m, std::regex(R"(notAfter=(\S+ \S+))"))) return 0;
    std::string date;
    runIn("", {"date", "-u", "-d", m[1].str(), "+%s"}, &date);
    return std::atoll(date.c_str());
  }

  HomeLan home;
  const std::string fqdn = connect::fqdn("homer");
  fs::path dir;
  std::unique_ptr<FakeDNS> dns;
  std::unique_ptr<FakeConnect> fake;
  Pebble pebble;
  bool pebbleUp = false;
  std::string root;
  std::unique_ptr<Child> server;
  int port = 0;
};

TEST_F(Road, TurnedOnTheServerAnswersHTTPSOnTheMovedPortCertifiedAndTurnedOffTheRouterForgetsIt) {
  std::string out;
  ASSERT_EQ(home.upnpc(HomeLan::kNeighbour,
                       {"-e", "Brindel", "-a", home.ip(HomeLan::kNeighbour), "7576", "7576", "TCP"}, &out), 0)
      << out;
  // 443 held here makes the port 7576; 27576 held here is skipped among its alternatives.
  auto held = atHome([] { return std::make_shared<std::pair<HeldPort, HeldPort>>(443, 27576); });
  ASSERT_GE(held->first.fd, 0);
  ASSERT_GE(held->second.fd, 0);
  startServer();

  auto [on, answer] = api("POST", "/api/admin/connect", R"({"name":"homer"})");
  ASSERT_EQ(on, 200) << answer;
  base::Json s;
  ASSERT_TRUE(eventually([&] {
    s = status();
    return s.value("busy", "") == "" && s.contains("probe");
  }, 120s, 200ms)) << s.dump() << "\n" << tail(dir / "server.log") << pebble.log();

  EXPECT_EQ(s.value("router", ""), "opened") << s.dump();
  EXPECT_EQ(s.value("port", 0), 47576);
  EXPECT_FALSE(s.contains("tried"));
  EXPECT_EQ(s.value("cert", ""), "ok") << s.dump();
  EXPECT_EQ(s.value("cert_until", int64_t{0}), certificateEnd());
  ASSERT_TRUE(s["probe"].contains("ipv4")) << s.dump();
  EXPECT_TRUE(s["probe"]["ipv4"].value("ok", false)) << s.dump();
  EXPECT_TRUE(s["probe"]["ipv4"].value("certified", false)) << s.dump();
  EXPECT_GT(s.value("checked", int64_t{0}), 0);
  EXPECT_TRUE(listedAt(47576));
  EXPECT_FALSE(listedAt(7576));

  // HTTPS on the moved port, under the name, with pebble's certificate.
  const std::string p = "47576";
  ASSERT_EQ(runIn(home.ns(HomeLan::kHome),
                  {"curl", "-s", "--noproxy", "*", "--cacert", (dir / "root.pem").string(), "--resolve",
                   fqdn + ":" + p + ":127.0.0.1", "https://" + fqdn + ":" + p + "/api/connect/probe"},
                  &out),
            0)
      << out;
  EXPECT_EQ(out, R"({"name":")" + fqdn + R"("})");

  auto [off, gone] = api("DELETE", "/api/admin/connect");
  ASSERT_EQ(off, 200) << gone;
  EXPECT_FALSE(listedAt(47576));
  EXPECT_FALSE(fake->holder("homer"));
  atHome([&] { held.reset(); return 0; });
}

}  // namespace
}  // namespace brindel::testsupport
