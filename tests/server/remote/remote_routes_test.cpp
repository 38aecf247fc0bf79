// The remote-access routes on the real server against the fake naming service: turning on
// and off, the refusals with their statuses, the name check, the recovery code shown until it
// is written down, and no token or key in any answer.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/jsonvalue.h"
#include "db/settings.h"
#include "server/assembly/server.h"
#include "server/remote/detail/connect.h"
#include "server/remote/detail/state.h"
#include "server/remote/detail/router.h"
#include "server/remote/network.h"
#include "support/eventually.h"
#include "support/envvar.h"
#include "support/fakeconnect.h"
#include "e2e.h"

namespace brindel::server {
namespace {

using base::Json;
using brindel::testing::mk;
using testsupport::Step;

// Requests go through the server's real handlers as the administrator. Each body passes through
// ask(), which gathers it in answers_, so one search at the end of a test covers all that was
// answered.
class RemoteRoutes : public brindel::testing::ServerE2E {
 protected:
  http::testkit::Reply ask(const std::string& method, const std::string& path, const std::string& body = "") {
    std::vector<std::string> h = {"X-Test-User: admin", "X-Brindel: 1"};
    auto r = body.empty() ? call(mk(method, path, h)) : call(mk(method, path, h, body));
    answers_ += r.body + "\n";
    return r;
  }
  // A body that is not JSON becomes a null value, so a comparison fails with a readable message
  // instead of an exception from the parser.
  Json json(const http::testkit::Reply& r) { return base::parseJSON(r.body).value_or(Json()); }
  // Requests the naming service has received so far. Comparing it before and after a step shows
  // whether the server asked the service at all.
  size_t calls() { return fake_.svc.log().size(); }

  testsupport::FakeConnect fake_;
  std::string answers_;
};

TEST_F(RemoteRoutes, OnAndOff) {
  auto on = ask("POST", "/api/admin/connect", R"({"name":"Homer"})");
  ASSERT_EQ(on.status, 200) << on.body;
  Json s = json(on);
  EXPECT_EQ(s["on"], true);
  // The name was sent as "Homer": it is lowered before it is claimed and stored.
  EXPECT_EQ(s["name"], "homer");
  EXPECT_EQ(s["fqdn"], "homer.on.brindel.app");
  // The answer does not wait for the router: it comes back with the refresh still to be done, and
  // busy says so.
  EXPECT_EQ(s["busy"], "router");
  // Read from the settings because no answer may contain it; the search at the end needs the
  // value.
  const std::string token = readConnect(*app_).token;
  ASSERT_FALSE(token.empty());

  size_t before = calls();
  EXPECT_EQ(ask("POST", "/api/admin/connect", R"({"name":"homer"})").status, 200);
  auto held = ask("GET", "/api/admin/connect/names/homer");
  EXPECT_EQ(json(held)["available"], true);
  EXPECT_EQ(calls(), before) << "the held name asks nothing";

  struct Case {
    std::string method, path, body;
    int status;
    std::string error;
  };
  // Bound under a key that is not this install's, so claiming the name is refused as taken.
  fake_.bind("bart", "another install's key");
  for (const Case& c : {Case{"POST", "/api/admin/connect", R"({"name":"ab"})", 400, "at least 3 characters"},
                        Case{"POST", "/api/admin/connect", R"({"name":"bart"})", 400, "this name is taken"},
                        Case{"PUT", "/api/admin/connect/port", R"({"port":80})", 400, "443, or a port from 1024 to 65535"},
                        Case{"PUT", "/api/admin/connect/port", R"({"port":"x"})", 400,
                             "invalid request: port must be a whole number"}}) {
    auto r = ask(c.method, c.path, c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    // The whole body is compared, final newline included, so an extra field in a refusal would
    // fail too.
    EXPECT_EQ(r.body, base::dumpJSON(Json{{"error", c.error}}) + "\n") << c.body;
  }
  // The name that turning on refuses with 400 is an ordinary answer here: the check worked, and
  // its result is "not available" with the reason.
  auto bad = ask("GET", "/api/admin/connect/names/ab");
  EXPECT_EQ(bad.status, 200);
  EXPECT_EQ(json(bad)["available"], false);
  EXPECT_EQ(json(bad)["reason"], "at least 3 characters");

  // 1024 is the lowest port accepted apart from 443; 80 was refused above.
  auto port = ask("PUT", "/api/admin/connect/port", R"({"port":1024})");
  ASSERT_EQ(port.status, 200) << port.body;
  EXPECT_EQ(json(port)["port"], 1024);
  EXPECT_EQ(json(port)["chosen"], true);
  auto freed = ask("DELETE", "/api/admin/connect/port");
  // The field is left out, not set to false, once the port is no longer the administrator's
  // choice.
  EXPECT_FALSE(json(freed).contains("chosen"));
  EXPECT_EQ(json(freed)["busy"], "router");

  // The code: shown until written down.
  auto code = ask("POST", "/api/admin/connect/code");
  ASSERT_EQ(code.status, 200) << code.body;
  const std::string c = json(code)["code"];
  ASSERT_FALSE(c.empty());
  EXPECT_EQ(json(ask("GET", "/api/admin/connect"))["code"], c);
  auto network = ask("GET", "/api/admin/network");
  EXPECT_EQ(json(network)["connect"]["code"], c);
  auto written = ask("DELETE", "/api/admin/connect/code");
  EXPECT_EQ(written.status, 200);
  EXPECT_FALSE(json(written).contains("code"));
  // Marks where the answers given after the code was written down begin. Those before it may
  // contain the code, so the last search starts here.
  const size_t shownUpTo = answers_.size();
  EXPECT_EQ(json(ask("POST", "/api/admin/connect/check"))["busy"], "router");

  // The service away: off at once, the token kept to be given back.
  fake_.svc.script("DELETE /v1/mine", {Step(503)});
  auto off = ask("DELETE", "/api/admin/connect");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(json(off)["on"], false);
  std::vector<std::string> queued;
  db::getSetting(*app_->db, "connect_release", queued);
  // The token waits in its own setting, since the connection it belonged to is already off.
  EXPECT_EQ(queued, std::vector<std::string>{token});
  auto code2 = ask("POST", "/api/admin/connect/code");
  EXPECT_EQ(code2.status, 502);
  EXPECT_EQ(json(code2)["error"], "Brindel Connect is off");
  // Dropping a code when there is none to drop still succeeds.
  EXPECT_EQ(ask("DELETE", "/api/admin/connect/code").status, 200);

  // No answer held the token or the key; the code only before it was written down.
  EXPECT_EQ(answers_.find(token), std::string::npos);
  EXPECT_EQ(answers_.find(*installKey(*app_)), std::string::npos);
  EXPECT_EQ(answers_.find(c, shownUpTo), std::string::npos);
}

TEST_F(RemoteRoutes, ServiceFailuresOfTheNameCheck) {
  // Nothing is expected to listen on port 1 of loopback, so the connection is refused at once and
  // the test waits for no timeout.
  testsupport::EnvVar away("BRINDEL_CONNECT_API", "http://127.0.0.1:1");
  auto r = ask("GET", "/api/admin/connect/names/marge");
  EXPECT_EQ(r.status, 502);
  EXPECT_TRUE(json(r)["error"].get<std::string>().starts_with("Brindel Connect unreachable")) << r.body;
  auto on = ask("POST", "/api/admin/connect", R"({"name":"marge"})");
  // The same outage gives 502 on the name check but 400 on turning on, and no token is stored
  // after the failure.
  EXPECT_EQ(on.status, 400);
  EXPECT_FALSE(readConnect(*app_).token.size());
}

TEST_F(RemoteRoutes, Port443HeldByOurOwnListenerStaysFree) {
  // The test needs the real port 443: it must be free, and this process must be allowed to bind
  // it.
  if (!freePort(*app_, 443)) GTEST_SKIP() << "port 443 is taken on this machine";
  // The refresh loop would ask a router and an authority outside: refresh_tests runs it.
  remote_detail::stateOf(*app_).connectLoop = nullptr;
  ASSERT_TRUE(net::start(*app_, holdRequests(*app_, handler(*app_))));
  ASSERT_EQ(json(ask("POST", "/api/admin/connect", R"({"name":"homer"})"))["port"], 443);
  // freePort() compares the end of this description, " :443", with the port asked about. That is
  // how a port that cannot be bound a second time still counts as free when the holder is our own
  // listener.
  EXPECT_EQ(net::runningDescription(*app_), "connect homer :443");
  // Another name while our own listener holds 443: still 443.
  auto marge = ask("POST", "/api/admin/connect", R"({"name":"marge"})");
  EXPECT_EQ(json(marge)["port"], 443) << marge.body;
  EXPECT_EQ(net::runningDescription(*app_), "connect marge :443");
  EXPECT_EQ(json(ask("DELETE", "/api/admin/connect"))["on"], false);
  // Empty again: turning off also ended the listener, not only the setting.
  EXPECT_EQ(net::runningDescription(*app_), "");
}

TEST_F(RemoteRoutes, AListenerThatCannotListenIsShownInTheStatus) {
  // A port another program holds on every interface.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0), zero = 0;
  ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  // With IPV6_V6ONLY off, the any-address takes the port for IPv4 as well, so the server finds it
  // free on neither. The port is left at 0 for the system to pick and is read back below.
  a.sin6_addr = in6addr_any;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  socklen_t n = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  const int port = ntohs(a.sin6_port);
  // Stored directly, because the route chooses a port for itself and this test needs the held one.
  ASSERT_TRUE(db::setSetting(*app_->db, "connect", Json{{"name", "homer"}, {"token", fake_.bind("homer", "k")}, {"port", port}}));
  ASSERT_TRUE(db::setSetting(*app_->db, "network", Json{{"tls", "connect"}}));
  // The refresh loop would ask a router and an authority outside: refresh_tests runs it.
  remote_detail::stateOf(*app_).connectLoop = nullptr;
  ASSERT_TRUE(net::start(*app_, holdRequests(*app_, handler(*app_))));
  const std::string want = "Brindel cannot answer on port " + std::to_string(port) + ": ";
  // Polled, because the error may reach the status only after start() has returned.
  EXPECT_TRUE(testsupport::eventually([&] { return json(ask("GET", "/api/admin/connect"))["error"].is_string(); }));
  auto s = json(ask("GET", "/api/admin/connect"));
  // Only the beginning is compared: what follows the colon is the reason listening failed, which
  // this test does not fix.
  EXPECT_TRUE(s["error"].get<std::string>().starts_with(want)) << s.dump();
  ::close(fd);
}

}  // namespace
}  // namespace brindel::server
