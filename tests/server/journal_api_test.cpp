#include <gtest/gtest.h>

#include "server/e2e.h"

using namespace brindel;
using namespace brindel::testing;

namespace {

TEST_F(ServerE2E, JournalRoutesForAdministrators) {
  console::Infof("a line for the journal page");
  auto page = call(mk("GET", "/api/admin/journal?q=journal+page", {"X-Test-User: admin"}));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("a line for the journal page"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("\"more\":"), std::string::npos);
  EXPECT_EQ(call(mk("GET", "/api/admin/journal", {"X-Test-User: viewer"})).status, 403);

  auto bad = call(mk("PUT", "/api/admin/journal/settings", {"X-Test-User: admin", "X-Brindel: 1"}, R"({"max_mb":5})"));
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"the journal's size must be between 10 and 10000 MB\"}\n");
  auto ok = call(mk("PUT", "/api/admin/journal/settings", {"X-Test-User: admin", "X-Brindel: 1"}, R"({"max_mb":50,"debug":false})"));
  EXPECT_EQ(ok.body, "{\"max_mb\":50,\"debug\":false}\n");
  EXPECT_EQ(call(mk("GET", "/api/admin/journal/settings", {"X-Test-User: admin"})).body, "{\"max_mb\":50,\"debug\":false}\n");

  auto zip = call(mk("GET", "/api/admin/journal/download?format=zip", {"X-Test-User: admin"}));
  EXPECT_EQ(zip.status, 200);
  EXPECT_EQ(zip.body.substr(0, 2), "PK");
  EXPECT_NE(zip.header("content-disposition").find("brindel-journal-"), std::string::npos);
}

}  // namespace
