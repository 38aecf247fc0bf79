// PIA against fakes of its server list and token service on 127.0.0.1: the regions offered
// (the list's first line only, offline regions and those without a WireGuard server left out,
// by name), the token, and the password in no error; then the key registration against an
// HTTPS server of the test's own on 127.0.0.1:1337 under the test's authority, with the
// servers of another authority or name refused before any key is sent.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/jsonvalue.h"
#include "support/envvar.h"
#include "support/fakeservice.h"
#include "vpn/pia.h"
#include "vpn/piaside.h"

namespace brindel::vpn {
namespace {

using testsupport::Answer;

// Makes one region of the list. The OpenVPN entry is present in every region, so one made with wg
// false still has a server, just not a usable one.
base::Json region(const std::string& id, const std::string& name, bool offline, bool forward, bool wg) {
  base::Json servers = {{"ovpnudp", base::Json::array({{{"ip", "10.0.0.9"}, {"cn", "other"}}})}};
  // Underscores are dropped from the name, so "de_berlin" gives "deberlin401". The certificate a
  // test issues must carry this same name.
  std::string cn = id + "401";
  std::erase(cn, '_');  // a host name
  if (wg) servers["wg"] = base::Json::array({{{"ip", "127.0.0.1"}, {"cn", cn}}});
  return {{"id", id},           {"name", name},         {"country", "XX"}, {"offline", offline},
          {"port_forward", forward}, {"servers", servers}, {"dns", "x"}};
}

constexpr const char* kToken = "tok-SECRET-0123456789";
// The @ and the space would change under URL encoding, so finding them intact in the body shows
// the password is sent as it is.
constexpr const char* kPass = "p@ss word";

// The list and the token come from two separate services, so a test can spoil or stop one while
// the other keeps answering.
class PIA : public ::testing::Test {
 protected:
  void SetUp() override {
    list.on("GET /vpninfo/servers/v6", Answer::text(200, listBody()));
    tokens.on("POST /api/client/v2/token", Answer::json({{"token", kToken}}));
  }
  // "off" is offline but has a WireGuard server, and "nowg" is online without one, so each fails
  // exactly one condition. dump() without indentation writes a single line, which keeps the whole
  // list on the first line of the body.
  static std::string listBody() {
    base::Json j = {{"groups", base::Json::object()},
                    {"regions", base::Json::array({region("se", "Sweden", false, true, true),
                                                   region("de_berlin", "DE Berlin", false, false, true),
                                                   region("off", "Atlantis", true, true, true),
                                                   region("nowg", "Nowhere", false, true, false),
                                                   region("au", "Australia", false, true, true)})}};
    // A blank line and a signature follow the list.
    return j.dump() + "\n\nAbCdEf0123456789signature==\n";
  }
  testsupport::FakeService list, tokens;
  testsupport::EnvVar listEnv{"BRINDEL_PIA_LIST", list.base()}, tokenEnv{"BRINDEL_PIA_TOKEN", tokens.base()};
};

TEST_F(PIA, RegionsOnlineWithAWireGuardServerByName) {
  auto rs = piaRegions(base::background());
  ASSERT_TRUE(rs) << rs.error().message();
  std::vector<std::string> ids;
  for (const Region& r : *rs) ids.push_back(r.id);
  // The fake lists se, de_berlin, au. Sorted by name they become Australia, DE Berlin, Sweden.
  EXPECT_EQ(ids, (std::vector<std::string>{"au", "de_berlin", "se"}));
  // A region turned back into JSON has these four members and leaves out its servers. "forward"
  // carries the list's "port_forward".
  EXPECT_EQ(base::Json((*rs)[2]), (base::Json{{"id", "se"}, {"name", "Sweden"}, {"country", "XX"}, {"forward", true}}));
  // The region was given an OpenVPN server as well, so a size of one shows that just the "wg"
  // entries are kept.
  ASSERT_EQ((*rs)[2].servers.size(), 1u);
  EXPECT_EQ((*rs)[2].servers[0].cn, "se401");
  EXPECT_EQ((*rs)[2].servers[0].ip, "127.0.0.1");
}

TEST_F(PIA, ListFailures) {
  struct Case {
    const char* name;
    Answer answer;
    std::string want;
  } cases[] = {
      {"status", Answer::text(503, "busy"), "PIA answers 503"},
      {"not JSON", Answer::text(200, "<html>\n"), "PIA's server list: "},
      {"no regions", Answer::text(200, "{\"groups\":{}}\n"), "PIA's server list: "},
      {"a region of another shape", Answer::text(200, R"({"regions":[{"id":1,"name":"x"}]})"), "PIA's server list: "},
  };
  for (auto& c : cases) {
    // Registering the same route again replaces its answer, so the cases need no reset between
    // them.
    list.on("GET /vpninfo/servers/v6", c.answer);
    auto r = piaRegions(base::background());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
  }
  // Stopping the service must follow the loop, whose cases need it to answer. A failed connection
  // gives the plain "PIA: " prefix, while an unreadable list is reported as "PIA's server list: ".
  list.stop();
  auto gone = piaRegions(base::background());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("PIA: ")) << gone.error().message();
}

TEST_F(PIA, TheTokenOfAMultipartForm) {
  // The user name has a leading space and a trailing tab, which are expected to be trimmed. The
  // space inside the password must survive.
  auto t = piaToken(base::background(), " user1\t", "p@ss word");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, kToken);
  auto seen = tokens.last("POST /api/client/v2/token");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->header("Content-Type").starts_with("multipart/form-data; boundary="));
  // A blank line separates a part's headers from its value, and a line break ends the value.
  // Matching both ends proves that no whitespace is left around user1.
  EXPECT_NE(seen->body.find("name=\"username\"\r\n\r\nuser1\r\n"), std::string::npos) << seen->body;
  EXPECT_NE(seen->body.find("name=\"password\"\r\n\r\np@ss word\r\n"), std::string::npos) << seen->body;

  // An empty token and a body that isn't JSON both count as no token, although the status is 200.
  // Of the other statuses, 401 and 403 blame the credentials and 502 is reported by number.
  struct Case {
    Answer answer;
    std::string want;
  } cases[] = {
      {Answer::text(401, "no"), "PIA refuses the username or password"},
      {Answer::text(403, "no"), "PIA refuses the username or password"},
      {Answer::json({{"token", ""}}), "PIA gives no token"},
      {Answer::text(200, "nope"), "PIA gives no token"},
      {Answer::text(502, "x"), "PIA answers 502"},
  };
  for (auto& c : cases) {
    tokens.on("POST /api/client/v2/token", c.answer);
    auto r = piaToken(base::background(), "user1", "p@ss word");
    ASSERT_FALSE(r) << c.want;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
    // Looks for the first part of the password alone, so a message that cut or encoded the rest
    // would be caught too.
    EXPECT_EQ(r.error().message().find("p@ss"), std::string::npos);
  }
}

// The key registration: a fake of the region's WireGuard server on 127.0.0.1:1337 under the
// test's authority, which BRINDEL_PIA_CA names.
class PIAKey : public PIA {
 protected:
  // The base version has to be called by hand, since this override hides it and the key
  // registration still needs the list and the token. The authority's file must exist before pia()
  // runs, because caEnv holds just its path.
  void SetUp() override {
    PIA::SetUp();
    std::filesystem::create_directories(dir);
    ca.write(dir / "ca.pem");
  }
  void TearDown() override { std::filesystem::remove_all(dir); }
  // The fake, serving a certificate for cn from the authority; false (the test skipped) when
  // port 1337 is taken.
  std::unique_ptr<vpntest::PiaServer> serve(const vpntest::TestCA& by, const std::string& cn,
                                            vpntest::PiaServer::Answer a) {
    // The caller owns the server, and the port stays taken for as long as it lives. listen()
    // returns an empty string on success and a reason otherwise; here a reason becomes a null
    // pointer that each test must check.
    auto s = std::make_unique<vpntest::PiaServer>(by.issue(cn), std::move(a));
    if (auto why = s->listen("127.0.0.1:1337"); !why.empty()) return nullptr;
    return s;
  }
  // Wraps a JSON body as an answer with status 200. The lambda holds its own copy, so it gives the
  // same body to every request after the argument is gone.
  static vpntest::PiaServer::Answer added(base::Json j) {
    return [j](const vpntest::PiaSeen&) { return std::pair{200, j}; };
  }
  base::Json ok(const std::string& serverIP = "10.77.0.5") const {
    return {{"status", "OK"},         {"server_key", serverKey},         {"server_port", 1337},
            {"server_ip", serverIP},  {"server_vip", "10.5.112.1"},      {"peer_ip", "10.5.112.77"},
            {"dns_servers", {"10.0.0.243", "not an address", "10.0.0.242"}}};
  }
  // Every secret: none may appear in an error.
  void clean(const std::string& msg) {
    for (const std::string& secret : {std::string(kToken), std::string(kPass), std::string("?")})
      EXPECT_EQ(msg.find(secret), std::string::npos) << msg;
  }
  // The process id keeps test processes running at the same time out of each other's directory.
  // caEnv is built from this path, so dir must stay declared before it.
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("brindel-pia-" + std::to_string(getpid()));
  vpntest::TestCA ca;
  std::string serverKey = newKey().second;
  testsupport::EnvVar caEnv{"BRINDEL_PIA_CA", (dir / "ca.pem").string()};
};

TEST_F(PIAKey, AFreshKeyRegisteredMakesTheConfiguration) {
  auto server = serve(ca, "se401", added(ok()));
  if (!server) GTEST_SKIP() << "port 1337 of 127.0.0.1 is taken";
  auto c = pia(base::background(), "user1", kPass, "se");
  ASSERT_TRUE(c) << c.error().message();
  auto seen = server->seen();
  // One call to pia() makes exactly one registration request, with the token and the public key as
  // its two query parameters.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].path, "/addKey");
  ASSERT_EQ(seen[0].query.size(), 2u);
  EXPECT_EQ(seen[0].query[0].first, "pt");
  EXPECT_EQ(seen[0].query[0].second, kToken);
  EXPECT_EQ(seen[0].query[1].first, "pubkey");
  // Deriving the public key from the returned private key ties the configuration to what was
  // registered. A mismatch would leave the tunnel with a key the server doesn't know.
  EXPECT_EQ(publicKeyOf(c->privateKey).value_or(""), seen[0].query[1].second) << "the key sent is the new key's";
  ASSERT_EQ(c->address.size(), 1u);
  EXPECT_EQ(c->address[0].string(), "10.5.112.77");
  ASSERT_EQ(c->dns.size(), 2u);
  EXPECT_EQ(c->dns[1].string(), "10.0.0.242");
  EXPECT_EQ(c->publicKey, serverKey);
  // Host and port come from the registration answer, not from the region list, whose server is at
  // 127.0.0.1.
  EXPECT_EQ(c->endpoint, "10.77.0.5:1337");
  EXPECT_EQ(c->name, "Sweden");
  EXPECT_FALSE(c->pmp);
  ASSERT_TRUE(c->pia) << "Sweden forwards";
  // The forwarding state keeps the certificate name, the server's address inside the tunnel and
  // the token. It is present because the list marks Sweden with port_forward.
  EXPECT_EQ(c->pia->cn, "se401");
  EXPECT_EQ(c->pia->vip, "10.5.112.1");
  EXPECT_EQ(c->pia->token, kToken);

  // A region without forwarding has no forwarding state; an IPv6 endpoint goes in brackets.
  server.reset();
  // The reset above is needed because the right side of this assignment runs before the old server
  // is destroyed, and the new one would find port 1337 still taken.
  server = serve(ca, "deberlin401", added(ok("fd00::5")));
  ASSERT_TRUE(server);
  auto berlin = pia(base::background(), "user1", kPass, "de_berlin");
  ASSERT_TRUE(berlin) << berlin.error().message();
  EXPECT_FALSE(berlin->pia);
  EXPECT_EQ(berlin->endpoint, "[fd00::5]:1337");
  EXPECT_NE(berlin->privateKey, c->privateKey) << "a fresh key each time";
}

TEST_F(PIAKey, RefusalsAndBadAnswers) {
  // One server lives through the whole test and its answer is swapped for each case, so the port
  // is claimed once.
  auto server = serve(ca, "se401", added(ok()));
  if (!server) GTEST_SKIP() << "port 1337 of 127.0.0.1 is taken";
  // Each altered copy changes a single member of a good answer: an empty address, a port of zero,
  // or a port given as a string. The string is a type error, while zero parses and is rejected as
  // an endpoint.
  base::Json noAddress = ok(), noEndpoint = ok();
  noAddress["peer_ip"] = "";
  noEndpoint["server_port"] = 0;
  base::Json mistyped = ok();
  mistyped["server_port"] = "1337";
  // The last three cases keep a good answer ready, so their refusal can come from nothing but the
  // choice of region.
  struct Case {
    const char* name;
    std::string region;
    std::pair<int, base::Json> answer;
    std::string want;
  } cases[] = {
      {"refused", "se", {200, {{"status", "ERROR"}}}, "PIA's server refuses the key (ERROR)"},
      {"refused with 500 (the status is not looked at)", "se", {500, {{"status", "ERROR"}}},
       "PIA's server refuses the key (ERROR)"},
      {"not JSON", "se", {200, "<html>"}, "PIA's server: "},
      {"a member of another type", "se", {200, mistyped}, "PIA's server: "},
      {"no address", "se", {200, noAddress}, "PIA gives no address: "},
      {"no endpoint", "se", {200, noEndpoint}, "PIA's server: its answer names no endpoint"},
      {"offline region", "off", {200, ok()}, "PIA has no WireGuard server in off"},
      {"no WireGuard server", "nowg", {200, ok()}, "PIA has no WireGuard server in nowg"},
      {"unknown region", "zz", {200, ok()}, "PIA has no WireGuard server in zz"},
  };
  for (auto& c : cases) {
    // The lambda captures this copy, so the server's answer doesn't refer to the loop's case.
    auto answer = c.answer;
    server->setAnswer([answer](const vpntest::PiaSeen&) { return answer; });
    auto r = pia(base::background(), "user1", kPass, c.region);
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
    clean(r.error().message());
  }
  // The token's refusal comes before any key is made.
  const size_t asked = server->count("/addKey");
  tokens.on("POST /api/client/v2/token", Answer::text(401, "no"));
  auto r = pia(base::background(), "user1", kPass, "se");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "PIA refuses the username or password");
  // Compared with the count taken before the call, because earlier cases have already reached the
  // server. No increase means the token step failed before registration.
  EXPECT_EQ(server->count("/addKey"), asked);
}

TEST_F(PIAKey, AnotherAuthorityOrNameIsRefusedBeforeAnyKeyIsSent) {
  vpntest::TestCA other("Another Root");
  // Each case breaks one thing. The first has the right name under another authority, the second
  // the right authority with another name, so neither check can hide behind the other.
  struct Case {
    const char* name;
    const vpntest::TestCA* by;
    std::string cn;
    std::string want;
  } cases[] = {
      {"another authority", &other, "se401", "the server's certificate is not trusted"},
      {"another name", &ca, "other401", "the server's certificate is not for se401"},
  };
  for (auto& c : cases) {
    // The server belongs to one pass of the loop. Its destruction at the end of the pass frees the
    // port for the next case.
    auto server = serve(*c.by, c.cn, added(ok()));
    if (!server) GTEST_SKIP() << "port 1337 of 127.0.0.1 is taken";
    auto r = pia(base::background(), "user1", kPass, "se");
    ASSERT_FALSE(r) << c.name;
    const std::string msg = r.error().message();
    // The address in the message uses the certificate name se401, although the region's server is
    // reached at 127.0.0.1.
    EXPECT_TRUE(msg.starts_with("PIA's server: https://se401:1337/addKey: ")) << c.name << ": " << msg;
    EXPECT_NE(msg.find(c.want), std::string::npos) << c.name << ": " << msg;
    clean(msg);
    // The token and the public key travel in the query, so refusing during the TLS handshake means
    // neither has been sent.
    EXPECT_EQ(server->count("/addKey"), 0u) << c.name << ": no request reached the server";
  }
  // The system's roots are not PIA's: without a root of PIA's nothing is trusted.
  testsupport::EnvVar none("BRINDEL_PIA_CA", (dir / "none.pem").string());
  std::ofstream(dir / "none.pem") << "no certificate here\n";
  // This certificate has the right authority and the right name, so the file without a certificate
  // is the one reason left for a refusal.
  auto server = serve(ca, "se401", added(ok()));
  ASSERT_TRUE(server);
  auto r = pia(base::background(), "user1", kPass, "se");
  ASSERT_FALSE(r);
  // The failure is reported as a problem with the root certificate, not with the server, and the
  // count below confirms that no registration arrived.
  EXPECT_TRUE(r.error().message().starts_with("PIA's root certificate: ")) << r.error().message();
  EXPECT_EQ(server->count("/addKey"), 0u);
}

}  // namespace
}  // namespace brindel::vpn
