// Places for conversion on the fly with the App's fake clock, and the setting live's routes
// with the play plan's refusal of HDR that follows it.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/settings.h"
#include "e2e.h"
#include "logcapture.h"
#include "server/core/app.h"
#include "server/jobs/runner.h"
#include "server/live/places.h"
#include "server/live/state.h"
#include "server/playback/plan.h"
#include "support/tempapp.h"

namespace brindel::server {
namespace {

using namespace std::chrono_literals;

// The members are public because the cases are lambdas that reach them through a LivePlaces&,
// which protected members would not allow. The debug level is global to the process, so it is kept
// in was and put back.
class LivePlaces : public ::testing::Test {
 public:
  void SetUp() override {
    was = console::debug();
    console::setDebug(true);
  }
  void TearDown() override { console::setDebug(was); }
  App& app() { return *t.app; }
  // Writes the setting straight to the database, past the route's check of 1 to 32, so a case can
  // store 0.
  void setMax(int64_t max) { ASSERT_TRUE(db::setSetting(*app().db, "live", base::Json{{"max", max}})); }
  size_t held() {
    // Reads the map under its lock without counting, because a count itself frees places that went
    // silent.
    auto& st = liveOf(app());
    std::lock_guard lk(st.placesMu);
    return st.places.size();
  }
  bool holds(int64_t p) {
    auto& st = liveOf(app());
    std::lock_guard lk(st.placesMu);
    return st.places.contains(p);
  }
  // Advances the clock in steps, with liveKeep of the playbacks at each.
  void keepFor(base::Duration total, base::Duration step, const std::vector<int64_t>& keep) {
    // The clock moves first and the reports follow, so the last report falls at the end. A total
    // that is no multiple of the step is rounded up: 61 s in steps of 10 s runs 7 times and
    // advances 70 s.
    for (base::Duration d{}; d < total; d += step) {
      t.clock.advance(step);
      for (int64_t p : keep) liveKeep(app(), p);
    }
  }

  bool was = false;
  testing::TempApp t{"live-places"};
  std::optional<libtest::LogCapture> logs;  // made after each New, which sets the console's sink
};

// The places' edge cases, each a short story on a fresh App.
TEST_F(LivePlaces, Table) {
  struct Case {
    const char* name;
    std::function<void(LivePlaces&)> run;
  };
  // Each case starts with the default of two places. The last argument of liveTake decides whether
  // liveKeep can renew the place: with true it can, with false only another liveTake does.
  const std::vector<Case> cases = {
      {"two of two taken: the third is refused with the debug line",
       [](LivePlaces& f) {
         ASSERT_TRUE(liveTake(f.app(), 1, false));
         ASSERT_TRUE(liveTake(f.app(), 2, false));
         f.t.clock.advance(10s);
         EXPECT_FALSE(liveRoom(f.app(), 3));
         EXPECT_FALSE(liveTake(f.app(), 3, false));
         EXPECT_EQ(f.logs->with("Playback 3: no place on the fly (2 of 2 taken)").size(), 1u);
         EXPECT_TRUE(liveTake(f.app(), 1, false)) << "a holder is always renewed";
       }},
      {"a seg 61 s old is reclaimed; its former holder is not told",
       [](LivePlaces& f) {
         ASSERT_TRUE(liveTake(f.app(), 1, true));
         f.t.clock.advance(30s);
         ASSERT_TRUE(liveTake(f.app(), 2, false));
         // Playback 1 took its place at 0 s and reports until 61 s, so the place is still held but
         // its last segment is over a minute old. The place of playback 2, from 30 s, is younger
         // and renewed once more, so only 1 can lose its own.
         f.keepFor(31s, 1s, {1});
         ASSERT_TRUE(liveTake(f.app(), 2, false));
         EXPECT_TRUE(liveRoom(f.app(), 3));
         EXPECT_TRUE(liveTake(f.app(), 3, false));
         EXPECT_FALSE(f.holds(1));
         EXPECT_TRUE(f.holds(2));
         EXPECT_EQ(f.logs->with("Playback 3: the place on the fly of playback 1 given to it (no segment asked for 1 min 01 s)").size(), 1u);
       }},
      {"the older of two reclaimable places is given away",
       [](LivePlaces& f) {
         // Taken by 2 first and then by 1, so that age and id disagree: after 70 s of reports the
         // last segments are 71 s and 70 s old, and the older goes.
         ASSERT_TRUE(liveTake(f.app(), 2, true));
         f.t.clock.advance(1s);
         ASSERT_TRUE(liveTake(f.app(), 1, true));
         f.keepFor(70s, 10s, {1, 2});
         EXPECT_TRUE(liveTake(f.app(), 3, false));
         EXPECT_FALSE(f.holds(2));
         EXPECT_TRUE(f.holds(1));
       }},
      {"at 44 s old stays, 46 s old is freed by the next count",
       [](LivePlaces& f) {
         ASSERT_TRUE(liveTake(f.app(), 1, false));
         f.t.clock.advance(2s);
         ASSERT_TRUE(liveTake(f.app(), 2, false));
         // The place of playback 1 is now 46 s old and that of 2 is 44 s, one on each side of the
         // 45 s limit.
         f.t.clock.advance(44s);
         EXPECT_EQ(f.held(), 2u) << "nothing frees before a count";
         auto& st = liveOf(f.app());
         {
           // liveCount is called with placesMu held. The block ends the lock before holds takes
           // the same mutex, which would otherwise block for good.
           std::lock_guard lk(st.placesMu);
           EXPECT_EQ(liveCount(st, f.app().clock->mono()), 1);
         }
         EXPECT_TRUE(f.holds(2));
         EXPECT_EQ(f.logs->with("Playback 1: its place on the fly freed (nothing asked for 46.0 s)").size(), 1u);
       }},
      {"a paused conversion-only playback is kept 10 min, then freed 45 s later",
       [](LivePlaces& f) {
         ASSERT_TRUE(liveTake(f.app(), 1, true));
         ASSERT_TRUE(liveTake(f.app(), 2, false));  // also has the file's own video: kept only by pieces
         f.keepFor(9min, 10s, {1, 2});
         EXPECT_TRUE(liveRoom(f.app(), 3));  // counts, freeing the silent places
         EXPECT_TRUE(f.holds(1));
         EXPECT_FALSE(f.holds(2)) << "progress reports do not renew a place with the file's own video";
         f.keepFor(1min, 10s, {1});  // 10 min without a piece: reports stop renewing
         // The last report that can renew the place comes at 10 min at the latest, so 46 s more
         // takes it past 45 s.
         f.t.clock.advance(46s);
         EXPECT_TRUE(liveRoom(f.app(), 3));
         EXPECT_FALSE(f.holds(1));
       }},
      {"a stored max 0 reads 2; lowering max frees nothing at once",
       [](LivePlaces& f) {
         f.setMax(0);
         EXPECT_EQ(liveSettings(f.app()).max, 2);
         f.setMax(3);
         for (int64_t p : {1, 2, 3}) ASSERT_TRUE(liveTake(f.app(), p, false));
         // Three places are now held against a max of 1. Playback 2 is a holder and may renew;
         // playback 4 would need a new place and gets none.
         f.setMax(1);
         EXPECT_TRUE(liveTake(f.app(), 2, false));
         EXPECT_EQ(f.held(), 3u);
         EXPECT_FALSE(liveTake(f.app(), 4, false));
       }},
      {"liveConverting follows seg and is false at once after endPlayer",
       [](LivePlaces& f) {
         EXPECT_FALSE(liveConverting(f.app()));
         ASSERT_TRUE(liveTake(f.app(), 1, true));
         EXPECT_TRUE(liveConverting(f.app()));
         EXPECT_TRUE(jobs::seams(f.app()).liveConverting());
         endPlayer(f.app(), 1);
         EXPECT_FALSE(liveConverting(f.app()));
         ASSERT_TRUE(liveTake(f.app(), 2, true));
         // This advances 70 s with reports but no segment: the place stays, yet its last segment
         // is over a minute old, so it no longer counts as converting.
         f.keepFor(61s, 10s, {2});
         EXPECT_TRUE(f.holds(2));
         EXPECT_FALSE(liveConverting(f.app()));
       }},
      {"playback 0 has room only when a place is free or reclaimable",
       [](LivePlaces& f) {
         EXPECT_TRUE(liveRoom(f.app(), 0));
         ASSERT_TRUE(liveTake(f.app(), 1, false));
         ASSERT_TRUE(liveTake(f.app(), 2, false));
         EXPECT_FALSE(liveRoom(f.app(), 0));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The App is closed before its directory is removed and opened after, so each case finds an
    // empty database and no places. The new log capture keeps lines about the same playback
    // numbers in one case out of the next.
    t.close();
    std::filesystem::remove_all(t.dir);
    t.open();
    console::setDebug(true);  // New reads the level from the settings
    logs.reset();
    logs.emplace();
    c.run(*this);
  }
}

class LiveRoutes : public testing::ServerE2E {
 protected:
  http::testkit::Reply live(const char* method, std::optional<std::string> body = std::nullopt) {
    std::vector<std::string> h = {"X-Test-User: admin", "X-Brindel: 1", "Content-Type: application/json"};
    return call(testing::mk(method, "/api/admin/live", h, body));
  }
};

TEST_F(LiveRoutes, ReadAndChange) {
  auto fresh = live("GET");
  ASSERT_EQ(fresh.status, 200);
  EXPECT_EQ(base::parseJSON(fresh.body).value(), base::parseJSON(R"({"max":2,"running":0,"hdr_as_is":true})").value());
  // The same planner is asked again after the changes, which shows that it follows the setting and
  // does not keep its first answer.
  DirectPlanner& plans = *planning(*app_).direct;
  EXPECT_FALSE(plans.hdrRefuse(*app_)) << "HDR goes out as it is by default";

  struct Step {
    std::string body;
    int status;
    std::string answer;  // JSON, or the error's text
    std::string stored;  // the setting "live" afterwards; empty: as before
  };
  // The steps build on one another. An empty body stores max 0, which reads as 2, while a 0 sent
  // by the client is refused. hdr_as_is is stored inverted as hdr_refuse, and a change of one
  // field keeps the other: max stays 32.
  const std::vector<Step> steps = {
      {"{}", 200, R"({"max":2,"hdr_as_is":true})", R"({"max":0})"},
      {R"({"max":33})", 400, "between 1 and 32 conversions at a time", ""},
      {R"({"max":0})", 400, "between 1 and 32 conversions at a time", ""},
      {R"({"max":32})", 200, R"({"max":32,"hdr_as_is":true})", R"({"max":32})"},
      {R"({"hdr_as_is":false})", 200, R"({"max":32,"hdr_as_is":false})", R"({"max":32,"hdr_refuse":true})"},
      {R"({"max":"many"})", 400, "invalid request: max must be a whole number", ""},
      {"[1,", 400, "invalid request", ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.body);
    const auto before = db::settingJSON(*app_->db, "live");
    auto r = live("PUT", s.body);
    EXPECT_EQ(r.status, s.status);
    if (s.status == 200) EXPECT_EQ(base::parseJSON(r.body).value(), base::parseJSON(s.answer).value());
    else EXPECT_NE(r.body.find(s.answer), std::string::npos) << r.body;
    const auto after = db::settingJSON(*app_->db, "live");
    if (s.stored.empty()) EXPECT_EQ(after, before);
    else EXPECT_EQ(base::parseJSON(after.value_or("null")).value(), base::parseJSON(s.stored).value());
  }
  auto now = live("GET");
  EXPECT_EQ(base::parseJSON(now.body).value(), base::parseJSON(R"({"max":32,"running":0,"hdr_as_is":false})").value());
  EXPECT_TRUE(plans.hdrRefuse(*app_)) << "the play plan reads the changed setting";
  EXPECT_EQ(call(testing::mk("GET", "/api/admin/live", {"X-Test-User: viewer"})).status, 403);
}

}  // namespace
}  // namespace brindel::server
