// Remote access on and off against the fake naming service: claiming, taking back with a
// recovery code, changing name, giving back now or later, the port, the code kept until it is
// written down, the repair at start; and that no secret reaches the console.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/jsonvalue.h"
#include "connect/identity.h"
#include "connect/naming.h"
#include "console/console.h"
#include "db/settings.h"
#include "server/remote/detail/certs.h"
#include "server/remote/detail/connect.h"
#include "server/remote/network.h"
#include "server/remote/detail/router.h"
#include "support/fakeconnect.h"
#include "support/tempapp.h"

namespace brindel::server {
namespace {

namespace fs = std::filesystem;
using base::Json;
using testsupport::Step;

// A TCP listener on every interface that holds a port while it lives; port 0 picks one.
struct Taken {
  int fd = -1, port = 0;
  explicit Taken(int want) {
    fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    int zero = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(want));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 1) != 0) {
      ::close(fd);
      fd = -1;
      return;
    }
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    port = ntohs(a.sin6_port);
  }
  ~Taken() {
    if (fd >= 0) ::close(fd);
  }
};

class ConnectOps : public ::testing::Test {
 protected:
  void SetUp() override {
    console::setSink([this](const console::Record& r) {
      std::lock_guard lk(mu_);
      lines_.push_back(r.level + " " + console::plain(r.msg));
    });
  }
  void TearDown() override { console::setSink(nullptr); }

  App& app() { return *t_.app; }
  base::Context ctx() { return base::Context(); }
  ConnectSettings held() { return readConnect(app()); }
  net::Settings network() { return net::load(app()); }
  std::vector<std::string> release() {
    std::vector<std::string> v;
    db::getSetting(*app().db, "connect_release", v);
    return v;
  }
  size_t calls() { return fake_.svc.log().size(); }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }
  bool logged(const std::string& part) {
    for (auto& l : lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string publicKey() { return *identityKey(app()); }
  void enable(const std::string& name, const std::string& code = "") {
    auto on = enableConnect(app(), ctx(), name, code);
    ASSERT_TRUE(on) << on.error().message();
  }
  // The port a new claim gets on this machine.
  int firstPort() { return freePort(app(), 443) ? 443 : 7576; }

  testsupport::FakeConnect fake_;
  brindel::testing::TempApp t_{"connect-ops"};
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(ConnectOps, EnableClaimsTheNameAndTurnsRemoteAccessOn) {
  ASSERT_TRUE(db::setSetting(*app().db, "network", Json{{"tls", "none"}, {"local_only", true}}));
  enable("  Homer ");
  const auto c = held();
  EXPECT_EQ(c.name, "homer");
  ASSERT_TRUE(fake_.holder("homer"));
  EXPECT_EQ(c.token, fake_.holder("homer")->token);
  EXPECT_EQ(fake_.holder("homer")->key, publicKey());
  EXPECT_EQ(c.port, firstPort());
  EXPECT_FALSE(c.chosen);
  const auto n = network();
  EXPECT_EQ(n.tls, "connect");
  EXPECT_EQ(n.publicURL, c.url());
  EXPECT_FALSE(n.localOnly);
  EXPECT_TRUE(takeRefresh(app()));
  EXPECT_FALSE(takeRefresh(app())) << "a queue of one";
  EXPECT_TRUE(logged("info Brindel Connect: homer.on.brindel.app is this server's"));

  Json s = toJSON(connect(app()));
  EXPECT_EQ(s["on"], true);
  EXPECT_EQ(s["name"], "homer");
  EXPECT_EQ(s["fqdn"], "homer.on.brindel.app");
  EXPECT_EQ(s["busy"], "router");
  EXPECT_EQ(s["zone"], "brindel.app");
  EXPECT_FALSE(s.contains("token"));
  EXPECT_FALSE(s.contains("suggest"));

  // The in-home address as a label of the name.
  update(app(), [](ConnectStatus& st) { st.local = "192.168.1.20"; });
  ConnectSettings p = held();
  p.port = 7576;
  ASSERT_TRUE(setPort(app(), p));
  EXPECT_EQ(connect(app()).localURL, "https://192-168-1-20.homer.on.brindel.app:7576");
}

TEST_F(ConnectOps, EnableRefusals) {
  const std::string other = fake_.bind("bart", "some other install's key");
  ASSERT_TRUE(db::setSetting(*app().db, "network", Json{{"tls", "none"}}));
  struct Case {
    std::string name, error;
  };
  for (const Case& c : {Case{"ab", "at least 3 characters"}, Case{"bart", "this name is taken"}}) {
    auto on = enableConnect(app(), ctx(), c.name, "");
    ASSERT_FALSE(on) << c.name;
    EXPECT_EQ(on.error().message(), c.error);
  }
  EXPECT_TRUE(held().token.empty());
  EXPECT_EQ(network().tls, "none");
  EXPECT_EQ(fake_.holder("bart")->token, other);

  ASSERT_TRUE(db::setSetting(*app().db, "network", Json{{"tls", "acme"}, {"domain", "media.test"}}));
  const size_t before = calls();
  auto on = enableConnect(app(), ctx(), "homer", "");
  ASSERT_FALSE(on);
  EXPECT_EQ(on.error().message(), "built-in HTTPS is on: set it to another mode first");
  EXPECT_EQ(calls(), before);
}

TEST_F(ConnectOps, TheHeldNameAgainCallsNothingAndKeepsTheSettings) {
  enable("homer");
  ConnectSettings c = held();
  c.port = 1024;
  c.chosen = true;
  c.code = "code-kept";
  ASSERT_TRUE(setPort(app(), c));
  takeRefresh(app());
  const size_t before = calls(), linesBefore = lines().size();
  enable("HOMER", "a-code-not-used");
  EXPECT_EQ(calls(), before);
  EXPECT_EQ(held().port, 1024);
  EXPECT_TRUE(held().chosen);
  EXPECT_EQ(held().code, "code-kept");
  EXPECT_EQ(held().token, c.token);
  EXPECT_EQ(lines().size(), linesBefore);
  EXPECT_TRUE(takeRefresh(app()));
  EXPECT_EQ(connect(app()).busy, "router");
}

TEST_F(ConnectOps, AnotherNameIsClaimedFirstAndTheOldOneGivenBack) {
  enable("homer");
  ConnectSettings old = held();
  old.port = 2000;
  old.chosen = true;
  ASSERT_TRUE(setPort(app(), old));
  fs::create_directories(connectDir(app()));
  std::ofstream(certFile(app(), old.fqdn())) << "x";
  enable("marge");
  EXPECT_EQ(held().name, "marge");
  EXPECT_EQ(held().port, firstPort());
  EXPECT_FALSE(held().chosen);
  EXPECT_FALSE(fake_.holder("homer")) << "given back";
  EXPECT_FALSE(fs::exists(certFile(app(), old.fqdn())));
  auto claims = fake_.svc.requests("POST /v1/names"), gone = fake_.svc.requests("DELETE /v1/mine");
  ASSERT_EQ(claims.size(), 2u);
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_LT(claims.back().at, gone.front().at) << "the new name first";
  EXPECT_EQ(gone.front().header("Authorization"), "Bearer " + old.token);
  EXPECT_TRUE(release().empty());

  // The previous name while the service cannot take it back: queued, not left held for nobody.
  const std::string marge = held().token;
  fake_.svc.script("DELETE /v1/mine", {Step(503)});
  enable("lisa");
  EXPECT_EQ(held().name, "lisa");
  EXPECT_EQ(release(), std::vector<std::string>{marge});
}

TEST_F(ConnectOps, ANameTakenBackWithItsRecoveryCode) {
  // Held by an earlier install, which asked for a code.
  const std::string token = fake_.bind("homer", "the earlier install's key");
  Json answer;
  ASSERT_TRUE(connect::call(ctx(), connect::general(), "POST", "/v1/mine/recovery", token, nullptr, &answer));
  const std::string code = answer["code"];
  enable("homer", code);
  EXPECT_EQ(fake_.holder("homer")->key, publicKey());
  EXPECT_EQ(held().token, fake_.holder("homer")->token);
  EXPECT_TRUE(logged("Brindel Connect: homer.on.brindel.app is this server's again, by its recovery code"));
  for (auto& l : lines()) {
    EXPECT_EQ(l.find(code), std::string::npos) << l;
    EXPECT_EQ(l.find(held().token), std::string::npos) << l;
  }
}

TEST_F(ConnectOps, DisableWhileOffCallsNothing) {
  ASSERT_TRUE(db::setSetting(*app().db, "network", Json{{"tls", "connect"}, {"public_url", "https://x.test"}}));
  const size_t before = calls();
  ASSERT_TRUE(disableConnect(app(), ctx()));
  EXPECT_EQ(calls(), before);
  EXPECT_EQ(network().tls, "none");
  EXPECT_EQ(network().publicURL, "");
  EXPECT_FALSE(logged("given back"));
}

TEST_F(ConnectOps, DisableGivesTheNameBackNowOrLater) {
  enable("homer");
  ASSERT_TRUE(disableConnect(app(), ctx()));
  EXPECT_TRUE(held().token.empty());
  EXPECT_EQ(network().tls, "none");
  EXPECT_FALSE(fake_.holder("homer"));
  EXPECT_TRUE(logged("info Brindel Connect: homer.on.brindel.app given back"));
  EXPECT_FALSE(connect(app()).on);

  // The service away: off at once, the token queued, given back by a later turn.
  enable("homer");
  const std::string token = held().token;
  fake_.svc.script("DELETE /v1/mine", {Step(503), Step(429)});
  ASSERT_TRUE(disableConnect(app(), ctx()));
  EXPECT_TRUE(held().token.empty());
  EXPECT_EQ(release(), std::vector<std::string>{token});
  EXPECT_TRUE(logged("warn Brindel Connect: off, homer.on.brindel.app given back once the service answers"));
  releasePending(app(), ctx());  // 429: kept
  EXPECT_EQ(release(), std::vector<std::string>{token});
  EXPECT_TRUE(fake_.holder("homer"));
  releasePending(app(), ctx());
  EXPECT_TRUE(release().empty());
  EXPECT_FALSE(fake_.holder("homer"));
  EXPECT_TRUE(logged("the name turned off while the service could not be reached is given back"));

  // A queued token that is held again is dropped without a call.
  enable("marge");
  ASSERT_TRUE(releaseLater(app(), held().token));
  const size_t before = calls();
  releasePending(app(), ctx());
  EXPECT_EQ(calls(), before);
  EXPECT_TRUE(release().empty());
  EXPECT_TRUE(fake_.holder("marge"));
}

TEST_F(ConnectOps, ThePort) {
  auto off = setConnectPort(app(), ctx(), 2000);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "Brindel Connect is off");
  enable("homer");
  Taken busy(0);
  ASSERT_GT(busy.port, 0);
  struct Case {
    int port;
    std::string error;
  };
  for (const Case& c : {Case{80, "443, or a port from 1024 to 65535"}, Case{70000, "443, or a port from 1024 to 65535"},
                        Case{busy.port, "port " + std::to_string(busy.port) + " is taken on this machine"},
                        Case{443, ""}, Case{1024, ""}}) {
    SCOPED_TRACE(c.port);
    if (c.port == 443 && !freePort(app(), 443)) continue;
    auto set = setConnectPort(app(), ctx(), c.port);
    if (c.error.empty()) {
      ASSERT_TRUE(set) << set.error().message();
      EXPECT_EQ(held().port, c.port);
      EXPECT_TRUE(held().chosen);
    } else {
      ASSERT_FALSE(set);
      EXPECT_EQ(set.error().message(), c.error);
    }
  }
  // The current port again: no free-port test, it only becomes chosen.
  ASSERT_TRUE(freeConnectPort(app(), ctx()));
  EXPECT_FALSE(held().chosen);
  EXPECT_EQ(held().port, 1024);
  Taken same(1024);  // held by the test now: the current port is not tested
  ASSERT_TRUE(setConnectPort(app(), ctx(), 1024));
  EXPECT_TRUE(held().chosen);
}

TEST_F(ConnectOps, EnableWhilePort443IsTakenGivesTheOtherPort) {
  Taken busy(443);
  if (busy.fd < 0) GTEST_SKIP() << "port 443 cannot be held here";
  enable("homer");
  EXPECT_EQ(held().port, 7576);
}

TEST_F(ConnectOps, CheckName) {
  enable("homer");
  const size_t before = calls();
  auto mine = checkName(app(), ctx(), "Homer");
  ASSERT_TRUE(mine);
  EXPECT_TRUE(mine->available);
  auto shortName = checkName(app(), ctx(), "ab");
  ASSERT_TRUE(shortName);
  EXPECT_FALSE(shortName->available);
  EXPECT_EQ(shortName->reason, "at least 3 characters");
  EXPECT_EQ(calls(), before);
  fake_.bind("bart", "another key");
  auto taken = checkName(app(), ctx(), "bart");
  ASSERT_TRUE(taken);
  EXPECT_FALSE(taken->available);
  EXPECT_EQ(calls(), before + 1);
}

TEST_F(ConnectOps, TheRecoveryCodeIsKeptUntilWrittenDown) {
  ASSERT_TRUE(codeWrittenDown(app(), ctx())) << "also while off";
  auto off = newConnectCode(app(), ctx());
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "Brindel Connect is off");
  enable("homer");
  update(app(), [](ConnectStatus& s) { s.address = connect::Status{}; });
  ASSERT_TRUE(newConnectCode(app(), ctx()));
  const std::string code = held().code;
  ASSERT_FALSE(code.empty());
  EXPECT_EQ(fake_.holder("homer")->codes, std::vector<std::string>{code});
  EXPECT_EQ(connect(app()).code, code);
  EXPECT_GT(connect(app()).address->recovery, 0);
  ASSERT_TRUE(codeWrittenDown(app(), ctx()));
  EXPECT_EQ(held().code, "");
  EXPECT_FALSE(toJSON(connect(app())).contains("code"));
  EXPECT_TRUE(held().token == fake_.holder("homer")->token);
  ASSERT_TRUE(disableConnect(app(), ctx()));
  // Nothing secret on the console.
  for (auto& l : lines()) {
    EXPECT_EQ(l.find(code), std::string::npos) << l;
    EXPECT_EQ(l.find("tok-"), std::string::npos) << l;
    EXPECT_EQ(l.find(*installKey(app())), std::string::npos) << l;
  }
}

TEST_F(ConnectOps, ReclaimAfterTheNameWasGivenBack) {
  enable("homer");
  ConnectSettings c = held();
  // The service forgot the name: claimed again with a new token.
  ASSERT_TRUE(connect::call(ctx(), connect::general(), "DELETE", "/v1/mine", c.token, nullptr, nullptr));
  auto again = reclaim(app(), ctx(), c);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_NE(again->token, c.token);
  EXPECT_EQ(held().token, again->token);
  EXPECT_TRUE(logged("Brindel Connect: homer.on.brindel.app taken again (it had been given back)"));
  // Another server has it now.
  ASSERT_TRUE(connect::call(ctx(), connect::general(), "DELETE", "/v1/mine", again->token, nullptr, nullptr));
  fake_.bind("homer", "someone else");
  auto lost = reclaim(app(), ctx(), *again);
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(),
            "the name homer.on.brindel.app was given back, and another server has it now: choose another name");
}

TEST_F(ConnectOps, RepairAtStart) {
  struct Case {
    const char* what;
    bool token;
    std::string mode, after, warning;
  };
  for (const Case& c : {Case{"a token in none", true, "none", "connect", "held but the HTTPS mode was \"none\""},
                        Case{"no token in connect", false, "connect", "none", "still Brindel Connect: set to none"},
                        Case{"a token in acme", true, "acme", "acme", ""},
                        Case{"no token in proxy", false, "proxy", "proxy", ""}}) {
    SCOPED_TRACE(c.what);
    lines_.clear();
    ASSERT_TRUE(db::setSetting(*app().db, "connect",
                               c.token ? Json{{"name", "homer"}, {"token", "tok-x"}, {"port", 7576}} : Json::object()));
    ASSERT_TRUE(db::setSetting(*app().db, "network", Json{{"tls", c.mode}, {"domain", "media.test"}, {"local_only", true}}));
    repairConnect(app());
    EXPECT_EQ(network().tls, c.after);
    if (c.after == "connect") {
      EXPECT_EQ(network().publicURL, "https://homer.on.brindel.app:7576");
      EXPECT_FALSE(network().localOnly);
    }
    if (c.warning.empty()) EXPECT_TRUE(lines().empty());
    else EXPECT_TRUE(logged("warn Brindel Connect: " + std::string(c.token ? "homer.on.brindel.app " : "")))
        << c.warning;
    if (!c.warning.empty()) { EXPECT_TRUE(logged(c.warning)); }
  }
}

TEST_F(ConnectOps, SuggestedNames) {
  struct Case {
    std::string serverName, want;
  };
  for (const Case& c : {Case{"Living-Room PC", "living-room-pc"}, Case{"x", ""}, Case{"!!!", ""},
                        Case{"--Homer's  Media--", "homer-s-media"},
                        Case{std::string(30, 'a') + "-b-" + std::string(10, 'c'), std::string(30, 'a') + "-b"}}) {
    ASSERT_TRUE(db::setSetting(*app().db, "server_name", Json(c.serverName)));
    EXPECT_EQ(suggestName(app()), c.want) << c.serverName;
  }
  EXPECT_EQ(connect(app()).suggest, std::string(30, 'a') + "-b") << "shown while off";
}

}  // namespace
}  // namespace brindel::server
