// Routes whose failure lies outside the server (a stopped Jellyfin, a provider's list that is not
// what it should be) or in what the request names (a media that is not there) answer their own
// status and sentence, never the general 500.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "server/import/detail/import.h"
#include "support/envvar.h"
#include "support/fakeservice.h"
#include "support/ports.h"
#include "e2e.h"

namespace brindel::server {
namespace {

using base::Json;
using brindel::testing::mk;
using testsupport::Answer;

class OutsideAnswers : public brindel::testing::ServerE2E {};

TEST_F(OutsideAnswers, TheirOwnStatusAndSentenceNotTheGeneral500) {
  // NordVPN's countries as an object, PIA's list without its regions.
  testsupport::FakeService providers;
  providers.on("GET /v1/servers/countries", Answer::json(Json{{"countries", Json::array()}}));
  providers.on("GET /vpninfo/servers/v6", Answer::text(200, "{\"groups\":{}}\n--signature--"));
  testsupport::EnvVar nord("BRINDEL_NORDVPN_API", providers.base()), pia("BRINDEL_PIA_LIST", providers.base());
  // A Jellyfin that was connected and is stopped now.
  const int stopped = testsupport::freePort();
  ASSERT_TRUE(jfUpdate(*app_, [&](JfSettings& s) {
    s.url = "http://127.0.0.1:" + std::to_string(stopped);
    s.key = "k";
    s.id = "f1x7ure";
  }));
  const std::vector<std::string> admin = {"X-Test-User: admin", "X-Brindel: 1", "Content-Type: application/json"};
  ASSERT_EQ(call(mk("PUT", "/api/admin/acquisitions", admin, R"({"on":true,"accept":true})")).status, 200);

  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
    std::string starts;  // the answer's error (JSON) or text (plain) begins so
  } cases[] = {
      {"POST", "/api/admin/jellyfin/preview", R"({"fresh":true})", 502, "Jellyfin cannot be reached: "},
      {"POST", "/api/admin/jellyfin/import", R"({"users":[]})", 502, "Jellyfin cannot be reached: "},
      {"GET", "/api/admin/media/999999/frame", "", 404, "not found"},
      {"GET", "/api/admin/torrents/vpn/countries", "", 502, "NordVPN's server list could not be read"},
      {"GET", "/api/admin/torrents/vpn/regions", "", 502, "PIA's server list could not be read"},
  };
  for (const auto& c : cases) {
    auto r = call(mk(c.method, c.path, admin, c.body));
    EXPECT_EQ(r.status, c.status) << c.path << ": " << r.body;
    auto j = base::parseJSON(r.body);
    const std::string said = j && j->is_object() ? j->value("error", "") : r.body;
    EXPECT_TRUE(said.starts_with(c.starts)) << c.path << ": " << r.body;
  }
  // Nothing was kept of the failed lists: a provider that mends its list is read again.
  providers.on("GET /v1/servers/countries", Answer::json(Json::array({Json{{"id", 1}, {"name", "Iceland"}, {"code", "IS"}}})));
  auto mended = call(mk("GET", "/api/admin/torrents/vpn/countries", admin));
  EXPECT_EQ(mended.status, 200) << mended.body;
}

}  // namespace
}  // namespace brindel::server
