/*
 * Drives the journal's admin routes through the server fixture: reading and searching the page,
 * storing settings, downloading, and answering when there is no journal. Requests are built with
 * mk and sent with call, and the tests then compare status, body and headers. Settings written by
 * one request are read back by the next, so the order of calls within a test matters. The
 * console's debug switch and the environment are shared by the whole process and outlive a single
 * test.
 */
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "server/e2e.h"

using namespace brindel;
using namespace brindel::testing;

namespace {

TEST_F(ServerE2E, JournalRoutesForAdministrators) {
  // Logged before the page is asked for, so that the search has a record to find; the + in q
  // stands for a space.
  console::infof("a line for the journal page");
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
  // Zip archives begin with the letters PK, so two bytes are enough to tell the format was
  // honoured.
  EXPECT_EQ(zip.body.substr(0, 2), "PK");
  EXPECT_NE(zip.header("content-disposition").find("brindel-journal-"), std::string::npos);
}

}  // namespace

#include "db/settings.h"

namespace {

TEST_F(ServerE2E, JournalSettingsAreCheckedBeforeStoring) {
  auto put = [&](const std::string& body) {
    return call(mk("PUT", "/api/admin/journal/settings", {"X-Test-User: admin", "X-Brindel: 1"}, body));
  };
  auto settings = [&] { return call(mk("GET", "/api/admin/journal/settings", {"X-Test-User: admin"})).body; };
  // Written straight to the database because the route would refuse 1; this shows how reading
  // treats a stored value that is too small.
  ASSERT_TRUE(db::setSetting(*app_->db, "journal", base::Json{{"max_mb", 1}}));
  EXPECT_EQ(settings(), "{\"max_mb\":100,\"debug\":false}\n");  // under 2 reads as 100

  // A body without max_mb gets the range message, while a wrong type, a fraction, an array or an
  // empty body gets the parse message. A null error marks a body that is accepted.
  struct Case {
    const char* body;
    int status;
    const char* error;  // the whole message, or its beginning when it ends with ": "
  } cases[] = {
      {R"({"max_mb":9})", 400, "the journal's size must be between 10 and 10000 MB"},
      {R"({"max_mb":10001})", 400, "the journal's size must be between 10 and 10000 MB"},
      {R"({"debug":true})", 400, "the journal's size must be between 10 and 10000 MB"},
      {R"({"max_mb":"50"})", 400, "invalid request: "},
      {R"({"max_mb":50.5})", 400, "invalid request: "},
      {R"({"max_mb":50,"debug":"yes"})", 400, "invalid request: "},
      {R"([50])", 400, "invalid request: "},
      {"", 400, "invalid request: "},
      {R"({"max_mb":10})", 200, nullptr},
      {R"({"max_mb":10000,"debug":false})", 200, nullptr},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.body);
    // Read anew for each case, so a refusal is compared with whatever the last accepted body left
    // behind.
    std::string before = settings();
    auto r = put(c.body);
    EXPECT_EQ(r.status, c.status);
    if (!c.error) continue;
    auto j = base::parseJSON(r.body);
    ASSERT_TRUE(j);
    std::string msg = (*j)["error"].get<std::string>();
    // Parse errors go on with details after the colon, so only their beginning is compared.
    if (std::string_view(c.error).ends_with(": ")) {
      EXPECT_TRUE(msg.starts_with(c.error)) << msg;
    } else {
      EXPECT_EQ(msg, c.error);
    }
    EXPECT_EQ(settings(), before);  // nothing stored
  }
  EXPECT_EQ(settings(), "{\"max_mb\":10000,\"debug\":false}\n");
}

TEST_F(ServerE2E, JournalDebugSwitchFollowsTheSettingOverTheEnvironment) {
  auto put = [&](bool debug) {
    return call(mk("PUT", "/api/admin/journal/settings", {"X-Test-User: admin", "X-Brindel: 1"},
                   std::string(R"({"max_mb":100,"debug":)") + (debug ? "true" : "false") + "}"));
  };
  ::unsetenv("BRINDEL_DEBUG_FF");
  EXPECT_EQ(put(true).status, 200);
  EXPECT_TRUE(console::debug());
  EXPECT_EQ(put(false).status, 200);
  EXPECT_FALSE(console::debug());
  ::setenv("BRINDEL_DEBUG_FF", "1", 1);
  EXPECT_EQ(put(false).status, 200);
  EXPECT_TRUE(console::debug());  // the start's own default stays on
  ::unsetenv("BRINDEL_DEBUG_FF");
  // The switch belongs to the process, not to the fixture, so it is turned off again for the tests
  // that follow.
  console::setDebug(false);
}

TEST_F(ServerE2E, WithoutAJournalItsRoutesAnswer503) {
  // The copy keeps the journal while both requests run without it, and it is put back before
  // anything is checked.
  auto jr = app_->journal;
  app_->journal.reset();
  auto page = call(mk("GET", "/api/admin/journal", {"X-Test-User: admin"}));
  auto download = call(mk("GET", "/api/admin/journal/download", {"X-Test-User: admin"}));
  app_->journal = jr;
  EXPECT_EQ(page.status, 503);
  EXPECT_EQ(page.body, "{\"error\":\"the journal could not be opened\"}\n");
  EXPECT_EQ(download.status, 503);
  EXPECT_EQ(download.header("content-type").rfind("text/plain", 0), 0u);
  EXPECT_EQ(download.body.rfind("the journal could not be opened", 0), 0u);
}

}  // namespace

namespace {

TEST_F(ServerE2E, JournalPagesFollowTheLimitAndWithinRules) {
  // More lines than the highest limit of 1000, so each count is set by the query and not by a lack
  // of records.
  for (int i = 0; i < 1100; ++i) console::infof("paging line {}", i);
  auto count = [&](const std::string& query) -> int {
    auto r = call(mk("GET", "/api/admin/journal?q=paging+line" + query, {"X-Test-User: admin"}));
    auto j = base::parseJSON(r.body);
    return j ? int((*j)["records"].size()) : -1;
  };
  // A limit outside 1 to 1000 falls back to 300 instead of being clamped, so 1001 gives 300. An
  // unusable within is ignored and leaves the limit in force.
  struct Case {
    const char* query;
    int records;
  } cases[] = {
      {"", 300},           {"&limit=0", 300},    {"&limit=1001", 300}, {"&limit=many", 300},
      {"&limit=1000", 1000}, {"&limit=1", 1},    {"&within=-5", 300},  {"&within=soon&limit=1000", 1000},
      {"&within=3600&limit=1000", 1000},
  };
  for (auto& c : cases) EXPECT_EQ(count(c.query), c.records) << c.query;
}

}  // namespace
