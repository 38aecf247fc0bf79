// The extra listeners of the network settings on the real server: kept, replaced and closed
// as the settings change, their failures reported, the HTTP listener's redirect. The
// authority is a closed port here: no certificate is ever obtained (acme_tests has pebble).
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/httpclient.h"
#include "base/jsonvalue.h"
#include "db/settings.h"
#include "server/assembly/server.h"
#include "server/remote/detail/state.h"
#include "server/remote/network.h"
#include "support/nginx.h"
#include "e2e.h"

namespace brindel::server {
namespace {

using base::Json;
using brindel::testsupport::eventually;
using brindel::testsupport::freePort;

// Whether something accepts connections on 127.0.0.1:port.
bool accepting(int port) {
  int s = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

class Listeners : public brindel::testing::ServerE2E {
 protected:
  void beforeStart() override {
    remote_detail::stateOf(*app_).acmeDirectory = "https://127.0.0.1:1/dir";
  }
  void startNetwork() { ASSERT_TRUE(net::start(*app_, holdRequests(*app_, handler(*app_)))); }
  Json acme(int https, int http, std::string email = "") {
    return Json{{"tls", "acme"},          {"domain", "media.test"},
                {"accept_tos", true},     {"email", email},
                {"https_addr", "127.0.0.1:" + std::to_string(https)},
                {"http_addr", "127.0.0.1:" + std::to_string(http)}};
  }
  base::Result<void> save(const Json& j) {
    net::Settings s;
    EXPECT_TRUE(net::fromJSON(j, s));
    return net::save(*app_, s);
  }
  uint64_t generation() {
    auto& st = remote_detail::stateOf(*app_);
    std::lock_guard lk(st.listenerMu);
    return st.generation;
  }
  base::HttpResponse get(int port, const std::string& target) {
    base::HttpRequest r;
    r.url = "http://127.0.0.1:" + std::to_string(port) + target;
    r.maxRedirects = 0;
    auto res = base::httpDo(r);
    EXPECT_TRUE(res) << (res ? "" : res.error().message());
    return res ? *res : base::HttpResponse{};
  }
};

TEST_F(Listeners, KeptReplacedAndClosedAsTheSettingsChange) {
  startNetwork();
  EXPECT_FALSE(net::https(*app_).serving);
  const int a = freePort(), b = freePort(), c = freePort();
  ASSERT_TRUE(save(acme(a, b)));
  const uint64_t first = generation();
  EXPECT_EQ(net::runningDescription(*app_), "acme media.test 127.0.0.1:" + std::to_string(a) + " 127.0.0.1:" + std::to_string(b));
  ASSERT_TRUE(eventually([&] { return accepting(a) && accepting(b); }));
  // Listening, but not serving: the authority is a closed port, no certificate comes.
  EXPECT_FALSE(net::https(*app_).serving);
  EXPECT_TRUE(net::https(*app_).error.starts_with("certificate for media.test not obtained")) << net::https(*app_).error;

  // The same settings, then a new e-mail address: the same servers go on.
  ASSERT_TRUE(save(acme(a, b)));
  ASSERT_TRUE(save(acme(a, b, "admin@media.test")));
  EXPECT_EQ(generation(), first);

  // A new HTTPS address: both servers anew, the old address closed.
  ASSERT_TRUE(save(acme(c, b)));
  EXPECT_EQ(generation(), first + 1);
  ASSERT_TRUE(eventually([&] { return accepting(c) && accepting(b) && !accepting(a); }));

  // To "proxy": nothing extra runs; the main listener serves on.
  ASSERT_TRUE(save(Json{{"tls", "proxy"}}));
  EXPECT_FALSE(accepting(c));
  EXPECT_FALSE(accepting(b));
  EXPECT_EQ(net::https(*app_).serving, false);
  EXPECT_EQ(net::https(*app_).error, "");
  EXPECT_EQ(call(brindel::testing::mk("GET", "/api/ping")).status, 200);

  // A stored "acme" record that was never checked: its error, nothing extra runs.
  auto bad = save(Json{{"tls", "acme"}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "built-in HTTPS: a domain and acceptance of the Let's Encrypt terms are required");
  EXPECT_EQ(net::runningDescription(*app_), "");

  // Mode "connect" without a held name: nothing extra, no error.
  ASSERT_TRUE(db::setSetting(*app_->db, "network", Json{{"tls", "connect"}}));
  EXPECT_TRUE(net::apply(*app_));
  EXPECT_EQ(net::runningDescription(*app_), "");
}

TEST_F(Listeners, TheHTTPListenerRedirectsToTheDomain) {
  startNetwork();
  const int a = freePort(), b = freePort();
  ASSERT_TRUE(save(acme(a, b)));
  ASSERT_TRUE(eventually([&] { return accepting(b); }));
  struct Case {
    std::string target, location;
  } cases[] = {
      {"/a?b=1", "https://media.test/a?b=1"},
      {"/", "https://media.test/"},
      {"/x%20y/z?q=%2F&r", "https://media.test/x%20y/z?q=%2F&r"},
      // A challenge token nobody waits for, and one outside the token alphabet, are redirected.
      {"/.well-known/acme-challenge/abc", "https://media.test/.well-known/acme-challenge/abc"},
      {"/.well-known/acme-challenge/a.b", "https://media.test/.well-known/acme-challenge/a.b"},
  };
  for (const auto& c : cases) {
    auto r = get(b, c.target);
    EXPECT_EQ(r.status, 301) << c.target;
    EXPECT_EQ(r.headers["location"], c.location) << c.target;
  }
  // Host plays no part.
  base::HttpRequest r;
  r.url = "http://127.0.0.1:" + std::to_string(b) + "/p";
  r.headers = {"Host: evil.example:81"};
  r.maxRedirects = 0;
  auto res = base::httpDo(r);
  ASSERT_TRUE(res);
  EXPECT_EQ(res->headers["location"], "https://media.test/p");
}

TEST_F(Listeners, ATakenAddressIsReportedWhileHTTPRedirects) {
  startNetwork();
  int taken = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  ASSERT_EQ(::listen(taken, 1), 0);
  socklen_t len = sizeof sa;
  ::getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len);
  const int a = ntohs(sa.sin_port), b = freePort();
  // The listeners are bound as the settings are applied: once saved, the taken address is
  // reported and the HTTP listener accepts, with no wait (a probe from outside that follows
  // at once finds them).
  ASSERT_TRUE(save(acme(a, b)));
  auto state = net::https(*app_);
  EXPECT_FALSE(state.serving);
  EXPECT_NE(state.error.find("in use"), std::string::npos) << state.error;
  EXPECT_TRUE(accepting(b));
  EXPECT_EQ(get(b, "/a").status, 301);

  // The same settings again start the failed configuration anew; with the address free it
  // listens, and waits for its certificate.
  ::close(taken);
  ASSERT_TRUE(save(acme(a, b)));
  EXPECT_TRUE(accepting(a));
  EXPECT_TRUE(net::https(*app_).error.starts_with("certificate for media.test not obtained")) << net::https(*app_).error;
}

TEST_F(Listeners, TheEndOfTheRootContextClosesThem) {
  startNetwork();
  const int a = freePort(), b = freePort();
  ASSERT_TRUE(save(acme(a, b)));
  ASSERT_TRUE(eventually([&] { return accepting(a); }));
  app_->cancel();
  ASSERT_TRUE(eventually([&] { return net::runningDescription(*app_).empty(); }));
  EXPECT_FALSE(net::https(*app_).serving);
  EXPECT_EQ(net::https(*app_).error, "");
  EXPECT_TRUE(eventually([&] { return !accepting(a) && !accepting(b); }));
}

}  // namespace
}  // namespace brindel::server
