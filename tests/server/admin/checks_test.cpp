// The checks of outside services: the reason keys of failures, outcomes recorded together and
// forgotten, and the TMDB check through the metadata settings against a fake that cuts the
// connection, seen by GET /api/admin/checks without the key.
#include <gtest/gtest.h>

#include <future>
#include <latch>

#include "base/httpclient.h"
#include "base/jsonvalue.h"
#include "db/settings.h"
#include "http/api.h"
#include "meta/tmdb.h"
#include "server/admin/checks.h"
#include "server/core/app.h"
#include "support/library_e2e.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;

// Follows one outcome of a service check from an error to the admin's screen. checkWhy() turns the
// label and the error into a reason key; recordCheck() stores it under the service's name in the
// one "checks" setting and hands back the error to answer with; checks() reads the setting and
// forgetCheck() drops one entry. The mapping is tried alone first, then the storing on a temporary
// app, then the whole path over HTTP.
TEST(ChecksWhy, ReasonKeys) {
  using base::Error;
  using base::ErrorKind;
  struct Case {
    const char* label;
    Error error;
    std::string want;
  };
  // A refusal is told by whole words, without regard to case, and by the wrapped key-rejected
  // error; a Deadline or IO kind means unreachable, also when wrapped. Anything else is a failure
  // that carries its message. The colon separates the parts of a key, so one inside a label
  // becomes a space: "Name: model" gives "Name  model" with two spaces.
  const std::vector<Case> cases = {
      {"TMDB", Error("HTTP 401"), "check_refused:TMDB"},
      {"TMDB", Error("status 403 from the server"), "check_refused:TMDB"},
      {"TMDB", Error("code 4013"), "check_failed:TMDB:code 4013"},  // not the number as a word
      {"TMDB", Error("x401y"), "check_failed:TMDB:x401y"},
      {"OpenSubtitles", Error("UNAUTHORIZED"), "check_refused:OpenSubtitles"},
      {"OpenSubtitles", Error("Invalid API Key given"), "check_refused:OpenSubtitles"},
      {"OpenSubtitles", Error("invalid key"), "check_refused:OpenSubtitles"},
      {"Jellyfin", Error("the user is unauthorised"), "check_refused:Jellyfin"},
      {"Jellyfin", Error("Forbidden"), "check_refused:Jellyfin"},
      {"Jellyfin", Error("the token was rejected"), "check_refused:Jellyfin"},
      {"TMDB", Error::wrap("TMDB /configuration", meta::errKeyRejected()), "check_refused:TMDB"},
      {"TMDB", Error(ErrorKind::Deadline, "connect timed out"), "check_unreachable:TMDB"},
      {"TMDB", Error::wrap("GET /x", Error(ErrorKind::IO, "connection refused")), "check_unreachable:TMDB"},
      {"Name: model", Error("HTTP 500"), "check_failed:Name  model:HTTP 500"},
      {"a:b:c", Error(ErrorKind::IO, "reset"), "check_unreachable:a b c"},
  };
  for (const auto& c : cases) EXPECT_EQ(server::checkWhy(c.label, c.error), c.want) << c.error.message();

  // A real exchange that times out waiting for its answer.
  testsupport::FakeService slow;
  slow.on("GET /x", testsupport::Answer::json({}));
  // The answer comes 30 s late while the request waits 200 ms, so the client has to give up first.
  // The error then is one the HTTP client made itself, not one built by hand as in the table.
  slow.delay("GET /x", std::chrono::seconds(30));
  base::HttpRequest req;
  req.url = slow.base() + "/x";
  req.timeout = std::chrono::milliseconds(200);
  auto r = base::httpDo(req);
  ASSERT_FALSE(r);
  EXPECT_EQ(server::checkWhy("Slow", r.error()), "check_unreachable:Slow") << r.error().message();
}

TEST(ChecksRecord, OutcomesTogetherReplacedAndForgotten) {
  brindel::testing::TempApp t("checks");
  auto& app = *t.app;
  // The clock is not advanced in this test, so the "at" of each outcome can be compared exactly.
  const int64_t now = base::unixSeconds(t.clock.now());

  // Forgetting with nothing recorded stores nothing.
  server::forgetCheck(app, "tmdb");
  // The row itself must be absent: checks() gives an empty object here, but it does so as well
  // after the last entry is forgotten below.
  EXPECT_FALSE(db::settingJSON(*app.db, "checks"));
  EXPECT_EQ(server::checks(app), base::Json::object());

  // Two services recorded at once keep both outcomes.
  for (int round = 0; round < 20; ++round) {
    // Both outcomes share one settings row, so a write based on an old reading would drop the
    // other one. The latch lets the two threads go together, and twenty rounds give such an
    // overlap a chance to show.
    std::latch go(2);
    auto a = std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return server::recordCheck(app, "tmdb", "TMDB", base::Error("HTTP 401"));
    });
    auto b = std::async(std::launch::async, [&] {
      go.arrive_and_wait();
      return server::recordCheck(app, "opensubtitles", "OpenSubtitles", std::nullopt);
    });
    auto refused = a.get();
    ASSERT_TRUE(refused);
    // A failure comes back as an API error, ready to be the route's answer, with the same key that
    // is stored; a success comes back empty.
    EXPECT_EQ(http::asApiError(*refused)->status, 400);
    EXPECT_EQ(http::asApiError(*refused)->msg, "check_refused:TMDB");
    EXPECT_FALSE(b.get());
    auto all = server::checks(app);
    ASSERT_TRUE(all.contains("tmdb") && all.contains("opensubtitles")) << all.dump();
    // Without this the entries of the last round would still be there and hide one lost in the
    // next.
    ASSERT_TRUE(app.db->exec("DELETE FROM settings WHERE key = 'checks'"));
  }

  ASSERT_TRUE(server::recordCheck(app, "ai", "Name: model", base::Error(base::ErrorKind::IO, "reset")));
  EXPECT_EQ(server::checks(app)["ai"], (base::Json{{"at", now}, {"ok", false}, {"why", "check_unreachable:Name  model"}}));
  // A success replaces the failure at once, without a reason.
  EXPECT_FALSE(server::recordCheck(app, "ai", "Name: model", std::nullopt));
  // Comparing the whole object also proves that the old "why" is gone.
  EXPECT_EQ(server::checks(app)["ai"], (base::Json{{"at", now}, {"ok", true}}));
  server::forgetCheck(app, "ai");
  EXPECT_EQ(server::checks(app), base::Json::object());
}

class ChecksRoute : public brindel::testing::LibraryE2E {};

TEST_F(ChecksRoute, ATMDBThatCutsTheConnectionIsUnreachableAndTheKeyStaysOut) {
  const std::string key = "cut-secret-7d1e";
  // Only the first reading is cut; the second PUT below reaches the same path and gets a proper
  // answer.
  tmdb.svc.script("GET /3/configuration", {testsupport::Step::cut()});
  auto r = admin("PUT", "/api/admin/meta", base::Json{{"tmdb_key", key}}.dump());
  EXPECT_EQ(r.status, 400);
  // The PUT answers with the same key that the list shows afterwards, so the admin sees one reason
  // in both places.
  EXPECT_EQ(base::parseJSON(r.body).value()["error"], "check_unreachable:TMDB");

  auto listed = admin("GET", "/api/admin/checks");
  ASSERT_EQ(listed.status, 200);
  auto j = base::parseJSON(listed.body).value();
  EXPECT_EQ(j["tmdb"]["ok"], false);
  EXPECT_EQ(j["tmdb"]["why"], "check_unreachable:TMDB");
  EXPECT_EQ(listed.body.find(key), std::string::npos) << listed.body;
  // The stored row is searched too: a key kept there but left out of the answer would pass the
  // check above.
  EXPECT_EQ(db::settingJSON(*app_->db, "checks").value_or("").find(key), std::string::npos);

  // The fake's own key works: the failure is replaced.
  auto ok = admin("PUT", "/api/admin/meta", base::Json{{"tmdb_key", tmdb.key}}.dump());
  EXPECT_EQ(ok.status, 200) << ok.body;
  j = base::parseJSON(admin("GET", "/api/admin/checks").body).value();
  EXPECT_EQ(j["tmdb"]["ok"], true);
  EXPECT_FALSE(j["tmdb"].contains("why"));
}

}  // namespace
