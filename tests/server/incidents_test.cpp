// Playback incidents: recording with its cuts, the grouped view and its orders, the week's
// count, the 90-day prune, and the two routes over the real server.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "base/text.h"
#include "e2e.h"
#include "support/catalog_seed.h"
#include "http/request.h"
#include "server/playback/incidents.h"
#include "server/playback/plays.h"

using namespace brindel;
using namespace std::chrono_literals;

namespace incidents_test {
namespace {

// The fixed present of these tests. Ages of rows are counted back from it, so the edges of the
// week and of the 90 days never depend on when the tests run.
constexpr int64_t kNow = 1700000000;

class Incidents : public brindel::testing::ServerE2E {
 protected:
  // Sets the clock and the basic rows before the server starts. The source_files row goes in ahead
  // of the media that carries its fingerprint.
  void beforeStart() override {
    app_->clock = &clock_;
    exec("INSERT INTO users(id, username, name, role, created_at) VALUES (1, 'ann', 'Ann', 'admin', 0), "
         "(2, 'bob', 'Bob', 'user', 0)");
    for (int64_t m : {11, 12, 13}) {
      exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", "fp" + std::to_string(m));
      exec("INSERT INTO media(id, fp, rel_path, created_at, updated_at) VALUES (?, ?, ?, 0, 0)", m,
           "fp" + std::to_string(m), "Films/Title " + std::to_string(m) + ".mkv");
    }
  }
  template <class... A>
  void exec(const char* sql, const A&... a) {
    // A fatal assertion leaves just this helper and not the calling test, which runs on with the
    // failure recorded.
    auto r = app_->db->exec(sql, a...);
    ASSERT_TRUE(r) << r.error().message();
  }
  // A media or user of 0 is stored as NULL, for a file or a user that is gone. The last argument
  // is the age in seconds, so a larger number is an older incident.
  void row(int64_t media, int64_t user, const std::string& device, const std::string& cause, const std::string& detail,
           int64_t ago) {
    exec("INSERT INTO playback_incidents(media_id, user_id, device, cause, detail, at) VALUES (?, ?, ?, ?, ?, ?)",
         media ? db::Value(media) : db::Value(), user ? db::Value(user) : db::Value(), device, cause, detail,
         kNow - ago);
  }
  int64_t count() {
    // Starts at -1, so a query that fails cannot pass for an empty table.
    int64_t n = -1;
    EXPECT_TRUE(app_->db->queryRow("SELECT count(*) FROM playback_incidents").scan(n));
    return n;
  }
  // Built in memory and not read from the table; the role is whatever the test asks for.
  server::User user(int64_t id, std::string role = "user") {
    server::User u;
    u.id = id;
    u.role = std::move(role);
    return u;
  }
  base::FakeClock clock_{base::fromUnixSeconds(kNow)};
};

TEST_F(Incidents, ViewGroupsByCauseAndFileInItsOrders) {
  // The rows go in from old to new and with the causes mixed, so the order of insertion cannot
  // pass for the expected one.
  row(11, 2, "TV", "player", "old", 300);
  row(11, 2, "Firefox", "player", "newer", 200);
  row(11, 0, "Firefox", "player", "newest", 100);
  row(12, 1, "", "player", "b", 50);
  row(13, 1, "Safari", "streams", "1", 10);
  row(13, 1, "Safari", "offline", "gone", 20);
  row(12, 1, "Safari", "offline", "gone", 9 * 86400);  // counted in total, not in week
  row(0, 1, "Safari", "live_full", "", 30);             // a file that is gone
  row(12, 1, "Safari", "no_live", "", 40);
  auto v = server::playbackIncidents(*app_);
  std::vector<std::string> causes;
  for (auto& c : v) causes.push_back(c.cause);
  // player: week 4; offline: week 1 total 2; then week 1 total 1 by code.
  EXPECT_EQ(causes, (std::vector<std::string>{"player", "offline", "live_full", "no_live", "streams"}));
  const auto& p = v[0];
  EXPECT_EQ(p.week, 4);
  // The group's latest time comes from media 12, although media 11 leads the titles with three
  // incidents against one.
  EXPECT_EQ(p.last, kNow - 50);
  ASSERT_EQ(p.titles.size(), 2u);
  EXPECT_EQ(p.titles[0].media_id, 11);
  EXPECT_EQ(p.titles[0].count, 3);
  // The detail shown is that of the newest incident of the file, here the one 100 seconds old.
  EXPECT_EQ(p.titles[0].detail, "newest");
  // Firefox was recorded twice and is listed once.
  EXPECT_EQ(p.titles[0].devices, (std::vector<std::string>{"Firefox", "TV"}));
  // The incident without a user adds no name, and Bob's two give one entry.
  EXPECT_EQ(p.titles[0].users, (std::vector<std::string>{"Bob"}));
  EXPECT_FALSE(p.titles[0].title.empty());
  EXPECT_EQ(p.titles[1].devices, (std::vector<std::string>{""})) << "an empty device is listed";
  EXPECT_EQ(v[1].total, 2);
  EXPECT_EQ(v[1].week, 1);
  EXPECT_EQ(v[1].titles[0].media_id, 13) << "equal counts: the newest first";
  // The NULL media comes back as 0 with an empty title, so incidents of a deleted file stay in the
  // view.
  EXPECT_EQ(v[2].titles[0].media_id, 0);
  EXPECT_EQ(v[2].titles[0].title, "");
}

TEST_F(Incidents, WeekLeavesOutHDRAsIsAndPruneDropsTheOld) {
  row(11, 1, "", "hdr_as_is", "note", 10);
  row(11, 1, "", "player", "x", 10);
  row(11, 1, "", "player", "x", 8 * 86400);
  row(11, 1, "", "player", "x", 91 * 86400);
  // Of the four rows one counts: hdr_as_is is left out by its cause, and the rows of 8 and 91 days
  // by their age.
  EXPECT_EQ(server::incidentsWeek(*app_), 1);
  auto v = server::playbackIncidents(*app_);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1].cause, "hdr_as_is") << "listed, though not counted in the week";
  // Just the row of 91 days is past the limit, which leaves three of the four.
  server::pruneIncidents(*app_);
  EXPECT_EQ(count(), 3);
}

TEST_F(Incidents, RecordingCutsOnCharacterBoundariesAndSkipsPreviews) {
  auto r = http::Request::make("POST", "/api/play/11/incident");
  // The two bytes of "é" are at offsets 299 and 300, so a cut after 300 bytes would split it. The
  // whole character has to go, which leaves 299 bytes.
  std::string agent = std::string(299, 'a') + "\xC3\xA9" + std::string(99, 'b');  // 400 bytes, "é" at the cut
  r.headers.set("User-Agent", agent);
  std::string detail = std::string(598, 'd') + "\xC3\xA9";  // 600 bytes ending in "é"
  server::playIncident(*app_, r, user(2), 11, "player", detail);
  std::string device, stored;
  int64_t bytes = 0;
  // length() counts characters on text, and the cast to BLOB makes it count bytes, which is what
  // the limit is about.
  ASSERT_TRUE(app_->db->queryRow("SELECT device, detail, length(CAST(detail AS BLOB)) FROM playback_incidents")
                  .scan(device, stored, bytes));
  EXPECT_EQ(device, std::string(299, 'a'));
  EXPECT_LE(bytes, 500);
  // Here the "é" lies past the cut, so the full 500 bytes are kept.
  EXPECT_EQ(stored, std::string(500, 'd'));
  EXPECT_TRUE(base::isValidUTF8(stored));

  auto preview = http::Request::make("GET", "/api/play/11?preview=1");
  server::playIncident(*app_, preview, user(1, "admin"), 11, "no_rendition", "avc1");
  EXPECT_EQ(count(), 1) << "an administrator's preview records nothing";
  auto u = user(1, "admin");
  u.profile = true;
  EXPECT_FALSE(server::adminPreview(preview, u)) << "a profile never previews";
  // The parameter counts with the value 1; "true" does not make a preview.
  EXPECT_FALSE(server::adminPreview(http::Request::make("GET", "/x?preview=true"), user(1, "admin")));
}

TEST_F(Incidents, Routes) {
  cattest::Seed(*app_->db).filmOf(11, "Title 11", false);  // a file viewers may see
  // Posts as the named user. The body is passed on unchanged, so a test can send a wrong type as
  // well.
  auto post = [&](std::string who, int64_t media, std::string body) {
    return call(brindel::testing::mk("POST", "/api/play/" + std::to_string(media) + "/incident",
                            {"X-Test-User: " + who, "X-Brindel: 1", "Content-Type: application/json"}, body));
  };
  auto ok = post("viewer", 11, R"({"detail":"x"})");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
  auto bad = post("viewer", 11, R"({"detail":5})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("invalid request: "), std::string::npos) << bad.body;
  EXPECT_EQ(post("viewer", 999, R"({"detail":"x"})").status, 404);

  // The visibility rule refuses media 12 to this viewer.
  app_->play->mediaAllowed = [](server::App&, const server::User&, int64_t m) { return m != 12; };
  auto hidden = post("viewer", 12, R"({"detail":"x"})");
  // A media the viewer may not see answers like one that does not exist, so the reply does not
  // give away that it is there.
  EXPECT_EQ(hidden.status, 404);
  EXPECT_EQ(hidden.body, "{\"error\":\"not found\"}\n");
  // The one row is from the first post; the refused ones have recorded nothing.
  EXPECT_EQ(count(), 1);

  auto list = call(brindel::testing::mk("GET", "/api/admin/incidents", {"X-Test-User: admin"}));
  ASSERT_EQ(list.status, 200);
  auto j = base::Json::parse(list.body);
  ASSERT_EQ(j.size(), 1u);
  // The post carried no cause, so the route itself files what a player reports under "player".
  EXPECT_EQ(j[0]["cause"], "player");
  EXPECT_EQ(j[0]["week"], 1);
  EXPECT_EQ(j[0]["total"], 1);
  EXPECT_EQ(j[0]["titles"][0]["media_id"], 11);
  EXPECT_EQ(j[0]["titles"][0]["count"], 1);
  EXPECT_EQ(j[0]["titles"][0]["detail"], "x");
  // The expected order is not alphabetical, so this also holds the reply to the order in which the
  // fields are written.
  std::vector<std::string> keys;
  for (auto& [k, v] : j[0]["titles"][0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"media_id", "title", "count", "last", "detail", "devices", "users"}));
  EXPECT_EQ(call(brindel::testing::mk("GET", "/api/admin/incidents", {"X-Test-User: viewer"})).status, 403);
}

}  // namespace
}  // namespace incidents_test
