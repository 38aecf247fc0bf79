// The setting "network": its defaults, the checks before storing, the base addresses of links,
// and GET and PUT /api/admin/network on the real server.
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/jsonvalue.h"
#include "db/settings.h"
#include "http/origin.h"
#include "http/request.h"
#include "server/remote/network.h"
#include "e2e.h"

namespace brindel::server {
namespace {

using base::Json;
using brindel::testing::mk;

// Checks how the "network" setting is read, normalized, turned into link addresses and changed
// through the admin route. Records are stored directly where a test has to begin from a state the
// route refuses, such as mode "connect". The held name lives in a separate "connect" record, which
// the public URL and the link addresses draw on in that mode. The table tests call the functions
// themselves; the last two go over HTTP and then look at the app's live state, because a saved
// change has to take effect in the running server.
class Network : public brindel::testing::ServerE2E {
 protected:
  void store(const Json& j) { ASSERT_TRUE(db::setSetting(*app_->db, "network", j)); }
  void holdName(const std::string& name, int port, const std::string& token = "t") {
    ASSERT_TRUE(db::setSetting(*app_->db, "connect", Json{{"name", name}, {"token", token}, {"port", port}}));
  }
  // The headers are taken by value, so a caller can pass extra ones such as X-Forwarded-For and
  // the fixed ones are added behind them.
  http::testkit::Reply put(const std::string& body, std::vector<std::string> headers = {}) {
    headers.push_back("X-Test-User: admin");
    headers.push_back("X-Brindel: 1");
    headers.push_back("Content-Type: application/json");
    return call(mk("PUT", "/api/admin/network", headers, body));
  }
  // For replies expected to carry an error string; a body that is not JSON turns into a null value
  // before the lookup.
  std::string errorOf(const http::testkit::Reply& r) { return base::parseJSON(r.body).value_or(Json())["error"].get<std::string>(); }
};

TEST_F(Network, DefaultsOnEveryRead) {
  // Read before anything is stored, and kept to compare with what the unreadable record gives
  // further down.
  auto fresh = net::load(*app_);
  EXPECT_EQ(base::dumpJSON(net::toJSON(fresh)),
            R"({"public_url":"","tls":"none","domain":"","email":"","accept_tos":false,"https_addr":":443","http_addr":":80","trusted_proxies":["127.0.0.1","::1"]})");
  // Empty members read back as the defaults; local_only appears once set.
  store(Json{{"tls", ""}, {"https_addr", ""}, {"trusted_proxies", Json::array()}, {"local_only", true}});
  auto s = net::load(*app_);
  EXPECT_EQ(s.tls, "none");
  EXPECT_EQ(s.httpsAddr, ":443");
  EXPECT_EQ(s.trustedProxies, (std::vector<std::string>{"127.0.0.1", "::1"}));
  EXPECT_TRUE(net::toJSON(s).contains("local_only"));
  // An unreadable record is the defaults.
  store(Json{{"tls", 5}});
  EXPECT_EQ(net::load(*app_), fresh);
  // Mode "connect" takes the held name's address, without the port on 443.
  store(Json{{"tls", "connect"}, {"public_url", "https://elsewhere.example"}});
  holdName("homer", 443);
  EXPECT_EQ(net::load(*app_).publicURL, "https://homer.on.brindel.app");
  // Only the "connect" record changes here and the network one is not stored again, so the address
  // has to be worked out on each load.
  holdName("homer", 8443);
  EXPECT_EQ(net::load(*app_).publicURL, "https://homer.on.brindel.app:8443");
}

TEST_F(Network, NormalizeTable) {
  const std::string badURL = "invalid public URL (e.g. https://media.example.com)";
  const std::string acmeNeeds = "built-in HTTPS requires a domain and acceptance of the Let's Encrypt terms";
  // An empty err means that normalize must succeed, and only then are the URL and the domain
  // compared. The outcome can depend on the stored mode as well as on the sent one: "connect" is
  // refused when "none" is stored and accepted when "connect" is.
  struct Case {
    const char* name;
    std::string stored;  // the mode stored before
    Json sent;
    std::string err;
    std::string publicURL, domain;  // after a success
  } cases[] = {
      {"two trailing slashes keep one", "none", Json{{"tls", "none"}, {"public_url", "https://a.example//"}}, "", "https://a.example/", ""},
      {"spaces go", "none", Json{{"tls", "proxy"}, {"public_url", "  http://a.example:81  "}}, "", "http://a.example:81", ""},
      {"no scheme", "none", Json{{"tls", "none"}, {"public_url", "a.example"}}, badURL, "", ""},
      {"another scheme", "none", Json{{"tls", "none"}, {"public_url", "ftp://a.example"}}, badURL, "", ""},
      {"no host", "none", Json{{"tls", "none"}, {"public_url", "https://"}}, badURL, "", ""},
      {"upper-case scheme", "none", Json{{"tls", "none"}, {"public_url", "HTTPS://a.example"}}, "", "HTTPS://a.example", ""},
      {"acme domain from the URL", "none",
       Json{{"tls", "acme"}, {"accept_tos", true}, {"public_url", "https://media.test:8443"}}, "", "https://media.test:8443", "media.test"},
      {"acme without terms", "none", Json{{"tls", "acme"}, {"domain", "media.test"}}, acmeNeeds, "", ""},
      {"acme without domain", "none", Json{{"tls", "acme"}, {"accept_tos", true}}, acmeNeeds, "", ""},
      {"none to connect", "none", Json{{"tls", "connect"}}, "Brindel Connect is turned on from its own card", "", ""},
      {"connect to none", "connect", Json{{"tls", "none"}}, "stop Brindel Connect first", "", ""},
      {"connect to proxy", "connect", Json{{"tls", "proxy"}}, "stop Brindel Connect first", "", ""},
      {"connect keeps its URL", "connect", Json{{"tls", "connect"}, {"public_url", "https://other.example"}}, "",
       "https://homer.on.brindel.app", ""},
      {"local only in connect", "connect", Json{{"tls", "connect"}, {"local_only", true}}, "stop Brindel Connect first", "", ""},
      {"empty mode", "none", Json{{"tls", ""}}, "invalid TLS mode", "", ""},
      {"unknown mode", "none", Json{{"tls", "tls"}}, "invalid TLS mode", "", ""},
  };
  holdName("homer", 443);
  for (const auto& c : cases) {
    store(Json{{"tls", c.stored}});
    // New for each row, so that members a row does not send cannot come from the row before.
    net::Settings s;
    // Rows with a bad mode must get through this step too: an unknown mode is refused by
    // normalize, not by the reading of the JSON.
    ASSERT_TRUE(net::fromJSON(c.sent, s)) << c.name;
    auto r = net::normalize(*app_, s);
    if (!c.err.empty()) {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.err) << c.name;
      continue;
    }
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(s.publicURL, c.publicURL) << c.name;
    EXPECT_EQ(s.domain, c.domain) << c.name;
  }
}

TEST_F(Network, BaseAddresses) {
  struct Case {
    const char* name;
    Json network;
    bool token;        // a name is held
    std::string host, proto;
    bool tls;
    std::string publicBase, shareBase;
  } cases[] = {
      {"stored URL wins", Json{{"public_url", "https://media.example.com/"}}, false, "x:1", "", false,
       "https://media.example.com", "https://media.example.com"},
      {"host as received", Json::object(), false, "box.lan:7575", "", false, "http://box.lan:7575", "http://box.lan:7575"},
      {"over TLS", Json::object(), false, "box.lan", "", true, "https://box.lan", "https://box.lan"},
      {"forwarded https", Json::object(), false, "[::1]:80", "https", false, "https://[::1]:80", "https://[::1]:80"},
      {"HTTPS upper case is not https", Json::object(), false, "box.lan", "HTTPS", false, "http://box.lan", "http://box.lan"},
      {"a host with a path", Json::object(), false, "evil.example/x", "", false, "http://127.0.0.1:0", "http://127.0.0.1:0"},
      {"a host with a user", Json::object(), false, "u@evil.example", "", false, "http://127.0.0.1:0", "http://127.0.0.1:0"},
      {"no host", Json::object(), false, "", "", false, "http://127.0.0.1:0", "http://127.0.0.1:0"},
      {"held name in connect", Json{{"tls", "connect"}}, true, "box.lan", "", false, "https://homer.on.brindel.app",
       "https://brindel.app/homer"},
      {"token in proxy mode", Json{{"tls", "proxy"}}, true, "box.lan", "", false, "http://box.lan", "http://box.lan"},
  };
  for (const auto& c : cases) {
    store(c.network);
    // Rows without a held name write an empty name and token, which overwrites the record a row
    // before may have left.
    holdName(c.token ? "homer" : "", 443, c.token ? "t" : "");
    http::Request r;
    // Added only when the row gives one, so the "no host" row tests a missing header and not an
    // empty one.
    if (!c.host.empty()) r.headers.add("Host", c.host);
    if (!c.proto.empty()) r.headers.add("X-Forwarded-Proto", c.proto);
    r.tls = c.tls;
    EXPECT_EQ(publicBase(*app_, r), c.publicBase) << c.name;
    EXPECT_EQ(shareBase(*app_, r), c.shareBase) << c.name;
  }
}

TEST_F(Network, TheRoutes) {
  auto g = call(mk("GET", "/api/admin/network", {"X-Test-User: admin"}));
  ASSERT_EQ(g.status, 200) << g.body;
  auto v = base::parseJSON(g.body).value();
  // Nothing is stored at this point, so the route has to show the defaults and not empty members.
  EXPECT_EQ(v["settings"]["trusted_proxies"], Json::array({"127.0.0.1", "::1"}));
  EXPECT_EQ(v["settings"]["tls"], "none");
  EXPECT_EQ(v["https_running"], false);
  EXPECT_EQ(v["https_error"], "");
  // This is the address as configured, where port 0 lets the system choose; "detected" carries the
  // address the server really got.
  EXPECT_EQ(v["listen"], "127.0.0.1:0");
  EXPECT_EQ(v["detected"], "http://" + srv_->addr());
  EXPECT_EQ(v["connect"]["on"], false);

  auto acme = put(R"({"tls":"acme"})");
  EXPECT_EQ(acme.status, 400);
  EXPECT_EQ(acme.body, R"({"error":"built-in HTTPS requires a domain and acceptance of the Let's Encrypt terms"})" "\n");
  auto conn = put(R"({"tls":"connect"})");
  EXPECT_EQ(conn.status, 400);
  EXPECT_EQ(errorOf(conn), "Brindel Connect is turned on from its own card");
  // A member of the wrong type is refused with its own prefix and the member's name, unlike the
  // rule errors above.
  auto badType = put(R"({"tls":"proxy","trusted_proxies":"10.0.0.0/8"})");
  EXPECT_EQ(badType.status, 400);
  EXPECT_EQ(errorOf(badType), "invalid request: trusted_proxies must be a list of strings");

  auto ok = put(R"({"tls":"proxy","trusted_proxies":["127.0.0.1","10.0.0.0/8"],"public_url":" https://m.example/ "})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto saved = base::parseJSON(ok.body).value();
  EXPECT_EQ(saved["public_url"], "https://m.example");
  EXPECT_EQ(saved["trusted_proxies"], Json::array({"127.0.0.1", "10.0.0.0/8"}));
  EXPECT_TRUE(app_->origin->proxies.trusted("10.1.2.3"));
  EXPECT_FALSE(saved.contains("local_only"));
}

TEST_F(Network, LocalOnlyOnlyFromHome) {
  // The default proxies believe the loop-back peer's X-Forwarded-For: this client is outside.
  auto outside = put(R"({"tls":"none","local_only":true})", {"X-Forwarded-For: 203.0.113.7"});
  EXPECT_EQ(outside.status, 409);
  EXPECT_EQ(errorOf(outside), "Choose the local network only from a device at home: from here, you would lose access.");
  EXPECT_FALSE(net::load(*app_).localOnly);
  EXPECT_FALSE(app_->origin->localOnly.load());
  Json stored;
  // Loading alone could not tell a stored record with default values from none at all; this shows
  // that the refused change wrote nothing.
  EXPECT_FALSE(db::getSetting(*app_->db, "network", stored));

  // The same body passes when the forwarded client address is a private one, so it is the address
  // that decides and not the user or the setting.
  auto home = put(R"({"tls":"none","local_only":true})", {"X-Forwarded-For: 192.168.1.20"});
  ASSERT_EQ(home.status, 200) << home.body;
  EXPECT_TRUE(app_->origin->localOnly.load());
  EXPECT_EQ(base::parseJSON(home.body).value()["local_only"], true);
  // Now an outside client is refused on every route.
  auto refused = call(mk("GET", "/api/admin/network", {"X-Test-User: admin", "X-Forwarded-For: 203.0.113.7"}));
  // The user is still admin, and the same GET without the outside address succeeds in the test
  // above.
  EXPECT_EQ(refused.status, 403);
}

}  // namespace
}  // namespace brindel::server
