// PIA against fakes of its server list and token service on 127.0.0.1: the regions offered
// (the list's first line only, offline regions and those without a WireGuard server left out,
// by name), the token, and the password in no error.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "support/envvar.h"
#include "support/fakeservice.h"
#include "vpn/pia.h"

namespace brindel::vpn {
namespace {

using testsupport::Answer;

base::Json region(const std::string& id, const std::string& name, bool offline, bool forward, bool wg) {
  base::Json servers = {{"ovpnudp", base::Json::array({{{"ip", "10.0.0.9"}, {"cn", "other"}}})}};
  if (wg) servers["wg"] = base::Json::array({{{"ip", "10.77.0.5"}, {"cn", id + "401"}}});
  return {{"id", id},           {"name", name},         {"country", "XX"}, {"offline", offline},
          {"port_forward", forward}, {"servers", servers}, {"dns", "x"}};
}

class PIA : public ::testing::Test {
 protected:
  void SetUp() override {
    list.on("GET /vpninfo/servers/v6", Answer::text(200, listBody()));
    tokens.on("POST /api/client/v2/token", Answer::json({{"token", "tk"}}));
  }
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
  EXPECT_EQ(ids, (std::vector<std::string>{"au", "de_berlin", "se"}));
  EXPECT_EQ(base::Json((*rs)[2]), (base::Json{{"id", "se"}, {"name", "Sweden"}, {"country", "XX"}, {"forward", true}}));
  ASSERT_EQ((*rs)[2].servers.size(), 1u);
  EXPECT_EQ((*rs)[2].servers[0].cn, "se401");
  EXPECT_EQ((*rs)[2].servers[0].ip, "10.77.0.5");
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
    list.on("GET /vpninfo/servers/v6", c.answer);
    auto r = piaRegions(base::background());
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(r.error().message().starts_with(c.want)) << c.name << ": " << r.error().message();
  }
  list.stop();
  auto gone = piaRegions(base::background());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(gone.error().message().starts_with("PIA: ")) << gone.error().message();
}

TEST_F(PIA, TheTokenOfAMultipartForm) {
  auto t = piaToken(base::background(), " user1\t", "p@ss word");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(*t, "tk");
  auto seen = tokens.last("POST /api/client/v2/token");
  ASSERT_TRUE(seen);
  EXPECT_TRUE(seen->header("Content-Type").starts_with("multipart/form-data; boundary="));
  EXPECT_NE(seen->body.find("name=\"username\"\r\n\r\nuser1\r\n"), std::string::npos) << seen->body;
  EXPECT_NE(seen->body.find("name=\"password\"\r\n\r\np@ss word\r\n"), std::string::npos) << seen->body;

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
    EXPECT_EQ(r.error().message().find("p@ss"), std::string::npos);
  }
}

}  // namespace
}  // namespace brindel::vpn
