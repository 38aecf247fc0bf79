// NordVPN against a fake of its API on 127.0.0.1: the configuration of a token, anywhere or in a
// country (any case), the refusals, and the token only ever in the authorization header.
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/jsonvalue.h"
#include "support/envvar.h"
#include "support/fakeservice.h"
#include "vpn/nord.h"

namespace brindel::vpn {
namespace {

using testsupport::Answer;

// Each test talks to a fake that holds good answers for all three API paths. A test then replaces
// the answer it wants to spoil, so anything left alone still succeeds.
class Nord : public ::testing::Test {
 protected:
  void SetUp() override {
    api.on("GET /v1/users/services/credentials", Answer::json({{"nordlynx_private_key", key}}));
    api.on("GET /v1/servers/countries",
           Answer::json(base::Json::array({{{"id", 81}, {"name", "Germany"}, {"code", "DE"}},
                                           {{"id", 208}, {"name", "Sweden"}, {"code", "SE"}}})));
    // One entry qualifies. "no-wg" has a key but another technology, "se1" has the technology but
    // no key, and "se2" has both. Expecting se2 therefore shows that the unusable entries before
    // it are skipped, not taken or treated as an error.
    servers(base::Json::array({server("no-wg", "1.1.1.1", "openvpn_udp", "k1"), server("se1", "10.77.0.9", "wireguard_udp", ""),
                               server("se2", "10.77.0.10", "wireguard_udp", pub)}));
  }
  // Builds one server entry in the API's nesting, where the public key is a name/value pair inside
  // the metadata of a technology. An empty key leaves the metadata an empty array, which is how a
  // server without a key is made.
  static base::Json server(const std::string& name, const std::string& station, const std::string& tech,
                           const std::string& key) {
    base::Json meta = base::Json::array();
    if (!key.empty()) meta.push_back({{"name", "public_key"}, {"value", key}});
    return {{"name", name}, {"station", station}, {"technologies", base::Json::array({{{"identifier", tech}, {"metadata", meta}}})}};
  }
  void servers(base::Json list) { api.on("GET /v1/servers/recommendations", Answer::json(std::move(list))); }

  testsupport::FakeService api;
  // Initialised from api.base(), so it must stay declared after api. The members are destroyed in
  // reverse, so the variable goes before the service it points to.
  testsupport::EnvVar env{"BRINDEL_NORDVPN_API", api.base()};
  // Two separate calls, so key and pub are halves of different pairs. The tests compare them as
  // text and never derive one from the other.
  std::string key = newKey().first, pub = newKey().second;
  const std::string token = "tok-secret-123";
};

TEST_F(Nord, AConfigurationFromTheFirstWireGuardServerRecommended) {
  // The spaces and the newline around the token must be gone by the time it reaches the header
  // checked below. The empty country asks for a server anywhere.
  auto c = nord(base::background(), "  " + token + "\n", "");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->privateKey, key);
  EXPECT_EQ(c->publicKey, pub);
  // The host is the station of se2. The port appears nowhere in the fake's answers, so nord()
  // supplies it, as it does the tunnel address and the two DNS servers below.
  EXPECT_EQ(c->endpoint, "10.77.0.10:51820");
  EXPECT_EQ(c->name, "se2");
  ASSERT_EQ(c->address.size(), 1u);
  EXPECT_EQ(c->address[0].string(), "10.5.0.2");
  ASSERT_EQ(c->dns.size(), 2u);
  EXPECT_EQ(c->dns[0].string(), "103.86.96.100");
  EXPECT_EQ(c->dns[1].string(), "103.86.99.100");
  EXPECT_FALSE(c->pia);
  EXPECT_FALSE(c->pmp);

  // The token in the header only, trimmed; the other requests carry none.
  auto creds = api.last("/v1/users/services/credentials");
  ASSERT_TRUE(creds);
  // Basic authentication with the fixed user name "token" and the access token as the password.
  EXPECT_EQ(creds->header("Authorization"), "Basic " + base::base64Padded("token:" + token));
  for (const auto& seen : api.log()) {
    EXPECT_EQ(seen.rawQuery.find(token), std::string::npos);
    if (seen.path != "/v1/users/services/credentials") { EXPECT_EQ(seen.header("Authorization"), ""); }
  }
  auto rec = api.last("/v1/servers/recommendations");
  ASSERT_TRUE(rec);
  // An exact comparison, so it also fixes the order of the parameters, the encoded brackets and
  // the absence of a country filter.
  EXPECT_EQ(rec->rawQuery, "filters%5Bservers_technologies%5D%5Bidentifier%5D=wireguard_udp&limit=1");
}

TEST_F(Nord, ACountryInAnyCaseIsItsIdAndAnUnknownOneIsRefused) {
  ASSERT_TRUE(nord(base::background(), token, "se"));
  auto rec = api.last("/v1/servers/recommendations");
  ASSERT_TRUE(rec);
  // Lower case "se" matches the code "SE" in the country list, and its numeric id 208 is what goes
  // into the filter. param() is asked by the decoded name.
  EXPECT_EQ(rec->param("filters[country_id]"), std::optional<std::string>("208"));

  auto none = nord(base::background(), token, "xx");
  ASSERT_FALSE(none);
  // The country comes back in the message as the caller typed it, in lower case.
  EXPECT_EQ(none.error().message(), "NordVPN has no server in xx");
}

TEST_F(Nord, Refusals) {
  struct Case {
    const char* name;
    std::function<void()> set;
    std::string want;  // a prefix of the error
  } cases[] = {
      {"401", [&] { api.on("GET /v1/users/services/credentials", Answer::text(401, "no")); },
       "NordVPN refuses the access token"},
      {"403", [&] { api.on("GET /v1/users/services/credentials", Answer::text(403, "no")); },
       "NordVPN refuses the access token"},
      {"500", [&] { api.on("GET /v1/users/services/credentials", Answer::text(500, "no")); },
       "NordVPN answers 500"},
      {"no key", [&] { api.on("GET /v1/users/services/credentials", Answer::json({{"nordlynx_private_key", ""}})); },
       "NordVPN gives no key for this account"},
      {"not JSON", [&] { api.on("GET /v1/users/services/credentials", Answer::text(200, "{")); }, "[json.exception"},
      {"no WireGuard server", [&] { servers(base::Json::array({server("a", "1.2.3.4", "openvpn_udp", "k")})); },
       "NordVPN recommends no WireGuard server"},
      {"a server without a key", [&] { servers(base::Json::array({server("a", "1.2.3.4", "wireguard_udp", "")})); },
       "NordVPN recommends no WireGuard server"},
  };
  for (const Case& c : cases) {
    // Puts the good answers back, so that the change made by the previous case doesn't leak into
    // this one. It must run before c.set().
    SetUp();
    c.set();
    auto r = nord(base::background(), token, "");
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
    EXPECT_EQ(r.error().message().find(token), std::string::npos) << c.name;
  }
  // Comes last because SetUp() registers answers but doesn't start a stopped service. With nobody
  // listening the error has the bare "NordVPN: " prefix, unlike the refusals above.
  api.stop();
  auto gone = nord(base::background(), token, "");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("NordVPN: ")) << gone.error().message();
}

TEST_F(Nord, CountriesDecodeStrictly) {
  auto list = nordCountries(base::background());
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(base::Json((*list)[1]), (base::Json{{"id", 208}, {"name", "Sweden"}, {"code", "SE"}}));
  // The id is now a string and the name is missing. One such entry fails the whole call; it is
  // neither converted nor skipped.
  api.on("GET /v1/servers/countries", Answer::json(base::Json::array({{{"id", "81"}, {"code", "DE"}}})));
  EXPECT_FALSE(nordCountries(base::background()));
}

}  // namespace
}  // namespace brindel::vpn
