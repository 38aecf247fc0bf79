// The refresh loop of remote access. On loopback: the certificate's renewal and its back-off on
// the App's fake clock, with an authority that cannot be reached. In network namespaces (as
// root; skipped otherwise), with Debian's miniupnpd as the router and the fake naming service in
// "home": a full pass, the alternatives of a port the router gives away, a chosen port refused,
// and the loop's full passes on the fake clock.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <regex>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/settings.h"
#include "server/remote/detail/certs.h"
#include "server/remote/detail/connect.h"
#include "server/remote/detail/refresh.h"
#include "server/remote/detail/router.h"
#include "server/remote/detail/state.h"
#include "support/envvar.h"
#include "support/eventually.h"
#include "support/fakeconnect.h"
#include "support/homerouter.h"
#include "support/ports.h"
#include "support/tempapp.h"

namespace brindel::server {
namespace {

using namespace std::chrono_literals;
using testsupport::HomeLan;

// Tests judge the refresh code by its effects. What it logs lands in lines_, where count() finds
// the attempts, and what it records is read back through status(). Time is t.clock, moved by hand,
// so hours of back-off pass without waiting.
class Refresh : public ::testing::Test {
 protected:
  void SetUp() override {
    // The lock is needed because a test may run passes on another thread, which then logs while
    // the test thread counts.
    console::setSink([this](const console::Record& r) {
      std::lock_guard lk(mu_);
      lines_.push_back(r.level + " " + console::plain(r.msg));
    });
  }
  // The sink captures this fixture, and mu_ and lines_ are destroyed before t. It has to go first,
  // or a line logged while the app closes would reach destroyed members.
  void TearDown() override { console::setSink(nullptr); }
  App& app() { return *t.app; }
  RemoteState& st() { return remote_detail::stateOf(app()); }
  // Returns a copy taken under statusMu, so a test can compare several fields of one moment
  // without holding the lock.
  ConnectStatus status() {
    std::lock_guard lk(st().statusMu);
    return st().status;
  }
  // Counts the lines that contain the text, over everything logged since SetUp. Expected numbers
  // therefore add up within a test instead of starting again at each step.
  int count(const std::string& part) {
    std::lock_guard lk(mu_);
    int n = 0;
    for (auto& l : lines_) n += l.find(part) != std::string::npos;
    return n;
  }
  // Declared before t, so the variable is set when the app is built and outlives it.
  testsupport::EnvVar acme{"BRINDEL_ACME_DIRECTORY", "https://127.0.0.1:" + std::to_string(testsupport::freePort()) + "/dir"};
  testing::TempApp t{"refresh"};
  base::Context bg = base::background();
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST(Backoff, DoublesWithinAnHourAndADay) {
  // Each pair is the wait before and the wait after one more failure. Zero means no failure yet
  // and gives 1 h; 16 h would double to 32 h and is cut to 24 h, where it stays.
  const std::vector<std::pair<base::Duration, base::Duration>> cases = {
      {0h, 1h}, {1h, 2h}, {2h, 4h}, {8h, 16h}, {16h, 24h}, {24h, 24h}};
  for (auto [before, after] : cases) EXPECT_EQ(nextBackoff(before), after) << before.count();
}

TEST_F(Refresh, CertificateFailuresBackOffAndANewNameIsAskedAtOnce) {
  const std::string fqdn = connect::fqdn("homer");
  auto attempts = [&] { return count("Brindel Connect: certificate for " + fqdn); };
  // The step succeeds although no certificate was obtained: the failure goes to the status and the
  // log, not into the result, so a pass can go on to its later steps.
  ASSERT_TRUE(certificateStep(app(), bg, "t0k3n", fqdn));
  EXPECT_EQ(attempts(), 1);
  EXPECT_EQ(count("(asked again in 1 h 00)"), 1);
  auto s = status();
  EXPECT_EQ(s.cert, "error");
  EXPECT_FALSE(s.certError.empty());
  // No certificate is stored for this name, so there is no end to show.
  EXPECT_EQ(s.certUntil, 0);

  // Within the back-off: not asked.
  t.clock.advance(59min);
  ASSERT_TRUE(certificateStep(app(), bg, "t0k3n", fqdn));
  EXPECT_EQ(attempts(), 1);
  // 59 min + 1 min is exactly the hour announced: the name is due at the limit itself, not only
  // after it.
  t.clock.advance(1min);
  ASSERT_TRUE(certificateStep(app(), bg, "t0k3n", fqdn));
  EXPECT_EQ(attempts(), 2);
  EXPECT_EQ(count("(asked again in 2 h 00)"), 1);
  t.clock.advance(2h);
  ASSERT_TRUE(certificateStep(app(), bg, "t0k3n", fqdn));
  EXPECT_EQ(count("(asked again in 4 h 00)"), 1);
  EXPECT_EQ(status().cert, "error");

  // Another name right after: its first certificate is not held back by these failures.
  const std::string other = connect::fqdn("marge");
  ASSERT_TRUE(certificateStep(app(), bg, "t0k3n", other));
  EXPECT_EQ(count("Brindel Connect: certificate for " + other), 1);
  // Two lines in all: the first failure of the first name and this one. The new name starts at 1 h
  // instead of going on from the 4 h reached before.
  EXPECT_EQ(count("(asked again in 1 h 00)"), 2);
}

// A certificate of fqdn and its wildcard, valid for 60 days from now (real time), stored as
// the name's file; its end.
base::SysTime storeCertificate(App& app, const testing::TempApp& t, const std::string& fqdn) {
  const auto d = t.dir / "mk";
  std::filesystem::create_directories(d);
  std::filesystem::create_directories(connectDir(app));
  // The certificate and then its key are joined into the one file that certFile names. The &&
  // chain stops at the first failing command, so its status tells whether all of them worked.
  const std::string cmd = "cd " + d.string() +
                          " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 60"
                          " -subj /CN=" + fqdn + " -addext subjectAltName=DNS:" + fqdn + ",DNS:*." + fqdn +
                          " -keyout k.pem -out c.pem 2>/dev/null && cat c.pem k.pem > " + certFile(app, fqdn);
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  // The end is read back through the server's own loader, so the tests set their clock from the
  // same value the renewal compares.
  return loadCertificate(app, fqdn);
}

TEST_F(Refresh, ACertificateIsRenewedUnderThirtyDaysLeft) {
  const std::string fqdn = connect::fqdn("homer");
  const base::SysTime end = storeCertificate(app(), t, fqdn);
  ASSERT_NE(end, base::SysTime{});
  auto attempts = [&] { return count("Brindel Connect: certificate for " + fqdn); };
  // The clock is placed relative to the certificate's end because openssl dated it by real time.
  // With 31 days left nothing is asked; with 29 left, below, one attempt is made.
  t.clock.set(end - 31 * 24h);
  ASSERT_TRUE(certificateStep(app(), bg, "t0k3n", fqdn));
  EXPECT_EQ(attempts(), 0);
  auto s = status();
  EXPECT_EQ(s.cert, "ok");
  EXPECT_EQ(s.certUntil, base::unixSeconds(end));
  EXPECT_EQ(s.certError, "");
  t.clock.set(end - 29 * 24h);
  ASSERT_TRUE(certificateStep(app(), bg, "t0k3n", fqdn));
  EXPECT_EQ(attempts(), 1);
  // The failure is shown beside the certificate still served.
  s = status();
  EXPECT_EQ(s.cert, "error");
  EXPECT_EQ(s.certUntil, base::unixSeconds(end));
}

TEST_F(Refresh, APassWhileOffDoesNothingAndClearsBusy) {
  // No connect setting is stored, so remote access is off, yet busy is set as if a pass had been
  // announced. The pass must clear it even when it leaves early, or the status would stay busy.
  update(app(), [](ConnectStatus& s) { s.busy = "router"; });
  refresh(app(), bg, true);
  EXPECT_EQ(status().busy, "");
  EXPECT_EQ(status().router, "");
}

// ---- In network namespaces with miniupnpd --------------------------------------------------------

class RefreshNs : public Refresh {
 protected:
  void SetUp() override {
    Refresh::SetUp();
    // Googletest still calls TearDown after a skip or a failure here, so TearDown must cope with a
    // loop that was never started.
    if (!home.ready()) GTEST_SKIP() << home.why();
    if (!home.startMiniupnpd()) GTEST_FAIL() << home.why();
    t.withRouters();
    // A socket belongs to the namespace of the thread that creates it, so the service is built
    // inside home, where the passes run.
    fake = home.lan().in(HomeLan::kHome, [] { return std::make_unique<testsupport::FakeConnect>(); });
  }
  void TearDown() override {
    // Destroying a std::thread that is still joinable ends the program, and an ASSERT can leave a
    // test with the loop running. stop() comes before join(), which would otherwise wait for a
    // loop that nobody ended.
    if (loop.joinable()) {
      stop(app());
      loop.join();
    }
    Refresh::TearDown();
  }
  template <class F>
  auto atHome(F fn) {
    return home.lan().in(HomeLan::kHome, std::move(fn));
  }
  // Writes the setting directly, without the route. The name is bound to this install's own key,
  // so the service accepts the token and can recognise the install when it claims the name again.
  void turnOn(int port, bool chosen = false) {
    ConnectSettings c;
    c.name = "homer";
    c.token = fake->bind("homer", *identityKey(app()));
    c.port = port;
    c.chosen = chosen;
    ASSERT_TRUE(db::setSetting(*app().db, "connect", toJSON(c)));
  }
  std::vector<std::string> listed(int host = HomeLan::kHome) {
    std::vector<std::string> out;
    // A line such as TCP 7576->A:7576 'Brindel' becomes "7576->A Brindel", the form at() builds.
    // Lines of another shape are passed over.
    const std::regex entry(R"(TCP\s+([0-9]+)->([0-9.]+):[0-9]+\s+'([^']*)')");
    for (const auto& l : home.mappings(host)) {
      std::smatch m;
      if (std::regex_search(l, m, entry)) out.push_back(m[1].str() + "->" + m[2].str() + " " + m[3].str());
    }
    // Sorted as text, so comparisons do not depend on the order in which the router lists its
    // mappings.
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string at(int port, int host = HomeLan::kHome) {
    return std::to_string(port) + "->" + home.ip(host) + " Brindel";
  }
  void mapFor(int host, int port) {
    std::string out, p = std::to_string(port);
    ASSERT_EQ(home.upnpc(host, {"-e", "Brindel", "-a", home.ip(host), p, p, "TCP"}, &out), 0) << out;
  }
  // "(none)" tells a setting never written from an empty list, which reads "[]".
  std::string stored() { return db::settingJSON(*app().db, "connect_router").value_or("(none)"); }
  int calls(const std::string& path) {
    int n = 0;
    for (auto& s : fake->svc.log()) n += s.path == path;
    return n;
  }
  HomeLan home;
  std::unique_ptr<testsupport::FakeConnect> fake;
  std::thread loop;
};

TEST_F(RefreshNs, AFullPassOpensThePortPublishesAndProbes) {
  turnOn(7576);
  atHome([&] { refresh(app(), bg, true); });
  auto s = status();
  EXPECT_EQ(s.router, "opened") << s.routerError;
  EXPECT_TRUE(s.tried.empty());
  EXPECT_EQ(s.local, home.ip(HomeLan::kHome));
  EXPECT_EQ(listed(), std::vector<std::string>{at(7576)});
  EXPECT_EQ(stored(), "[7576]");
  ASSERT_TRUE(s.address) << s.error;
  EXPECT_EQ(s.address->port, 7576);
  EXPECT_EQ(fake->holder("homer")->status.port, 7576);
  // The authority cannot be reached, and the pass still published the address and goes on to the
  // probe.
  EXPECT_EQ(s.cert, "error");
  ASSERT_TRUE(s.probe);
  // The service reached back for the published port: nothing of this test answers there.
  ASSERT_TRUE(s.probe->ipv4);
  EXPECT_FALSE(s.probe->ipv4->ok);
  EXPECT_FALSE(s.probe->ipv4->error.empty());
  EXPECT_GT(s.checked, 0);
  EXPECT_EQ(s.busy, "");
  // The service had no recovery code: one is asked and kept until written down.
  EXPECT_EQ(fake->holder("homer")->codes.size(), 1u);
  EXPECT_FALSE(readConnect(app()).code.empty());
  // A second pass that is not full asks for no further code and no further probe: both counts stay
  // at 1.
  atHome([&] { refresh(app(), bg, false); });
  EXPECT_EQ(fake->holder("homer")->codes.size(), 1u);
  EXPECT_EQ(calls("/v1/mine/probe"), 1);
}

TEST_F(RefreshNs, APortTheRouterGivesAwayMovesToAnAlternative) {
  turnOn(7576);
  mapFor(HomeLan::kNeighbour, 7576);
  // Held on this machine, 27576 cannot be used here although the router would give it. With 7576
  // lost to the neighbour, the move goes past it to 47576.
  auto held = atHome([] { return std::make_shared<testsupport::HeldPort>(27576); });
  ASSERT_GE(held->fd, 0);
  atHome([&] { refresh(app(), bg, false); });
  auto s = status();
  EXPECT_EQ(s.router, "opened") << s.routerError;
  EXPECT_TRUE(s.tried.empty());
  EXPECT_EQ(readConnect(app()).port, 47576);
  EXPECT_EQ(stored(), "[47576]");
  EXPECT_EQ(count("the router does not give port 7576, Brindel answers on port 47576"), 1);
  // The move makes the pass full.
  EXPECT_EQ(calls("/v1/mine/probe"), 1);
  atHome([&] { held.reset(); return 0; });
}

TEST_F(RefreshNs, EveryAlternativeTakenOrAChosenPortRefusedIsTaken) {
  turnOn(7576);
  for (int p : {7576, 47576, 57576}) mapFor(HomeLan::kNeighbour, p);
  auto held = atHome([] { return std::make_shared<testsupport::HeldPort>(27576); });
  atHome([&] { refresh(app(), bg, false); });
  auto s = status();
  EXPECT_EQ(s.router, "taken");
  // Only ports asked of the router are listed: 27576 is missing because this machine holds it, so
  // it was never asked for.
  EXPECT_EQ(s.tried, (std::vector<int>{7576, 47576, 57576}));
  EXPECT_EQ(readConnect(app()).port, 7576);
  EXPECT_EQ(stored(), "[]");
  // The addresses are still published.
  EXPECT_TRUE(s.address);

  // The same port, now chosen by the administrator: a refusal is final, no alternative is tried
  // and the list stays empty.
  turnOn(7576, true);
  atHome([&] { refresh(app(), bg, false); });
  s = status();
  EXPECT_EQ(s.router, "taken");
  EXPECT_TRUE(s.tried.empty());
  EXPECT_EQ(readConnect(app()).port, 7576);
  atHome([&] { held.reset(); return 0; });
}

TEST_F(RefreshNs, ARefusedTokenIsTakenAgainOrTheNameIsGone) {
  turnOn(7576);
  const std::string before = readConnect(app()).token;
  fake->svc.script("PUT /v1/mine/address", {401});
  atHome([&] { refresh(app(), bg, false); });
  auto s = status();
  EXPECT_EQ(s.error, "");
  ASSERT_TRUE(s.address);
  EXPECT_NE(readConnect(app()).token, before);
  EXPECT_EQ(readConnect(app()).token, fake->holder("homer")->token);
  // The refused call and its repeat with the new token, within one pass.
  EXPECT_EQ(calls("/v1/mine/address"), 2);

  // Given back meanwhile and claimed by another server: the pass ends with the reason.
  fake->svc.script("PUT /v1/mine/address", {401});
  // The token is refused again, and this time claiming the name fails too, so there is nothing to
  // repeat the call with.
  fake->svc.script("POST /v1/names", {409});
  atHome([&] { refresh(app(), bg, false); });
  s = status();
  EXPECT_NE(s.error.find("another server has it now: choose another name"), std::string::npos) << s.error;
  EXPECT_EQ(s.busy, "");
  EXPECT_EQ(count("certificate for"), 1);  // the first pass's only
}

TEST_F(RefreshNs, APassThatFindsAnOperationWaitingDoesNoWork) {
  turnOn(7576);
  {
    std::lock_guard lk(st().stopMu);
    // Stands for an operation waiting for the refresh lock: holdRefresh() keeps this count while
    // it waits, and a work that sees it above zero skips its turn.
    ++st().holds;
  }
  atHome([&] { refresh(app(), bg, true); });
  {
    std::lock_guard lk(st().stopMu);
    --st().holds;
  }
  EXPECT_EQ(status().router, "");
  EXPECT_TRUE(listed().empty());
  EXPECT_EQ(calls("/v1/mine/address"), 0);
  EXPECT_EQ(count("certificate for"), 0);
  EXPECT_EQ(status().busy, "");
}

TEST_F(RefreshNs, TheLoopRunsFullPassesAtStartOnRequestAndAfterSixHours) {
  turnOn(7576);
  atHome([&] {
    // Started from inside home because a new thread inherits the network namespace of the one that
    // creates it.
    loop = std::thread([&] { connectLoop(app()); });
    return 0;
  });
  // Each step waits for its turn to be counted before it reads the calls or moves the clock again,
  // so two ticks cannot merge into one.
  auto turnsAt = [&](uint64_t n) { return testsupport::eventually([&] { return st().turns.load() >= n; }); };
  ASSERT_TRUE(turnsAt(1));
  EXPECT_EQ(calls("/v1/mine/probe"), 1);
  EXPECT_EQ(calls("/v1/mine/address"), 1);
  // Ticks without a request: passes that are not full.
  t.clock.advance(10min);
  ASSERT_TRUE(turnsAt(2));
  t.clock.advance(10min);
  ASSERT_TRUE(turnsAt(3));
  EXPECT_EQ(calls("/v1/mine/address"), 3);
  EXPECT_EQ(calls("/v1/mine/probe"), 1);
  // A request: full at once.
  recheckConnect(app());
  ASSERT_TRUE(turnsAt(4));
  EXPECT_EQ(calls("/v1/mine/probe"), 2);
  // More than six hours after it: full again.
  t.clock.set(t.clock.now() + 6h);
  t.clock.advance(10min);
  ASSERT_TRUE(turnsAt(5));
  EXPECT_EQ(calls("/v1/mine/probe"), 3);
}

}  // namespace
}  // namespace brindel::server
