// The release check of a server: the 23-hour gate on the App's fake clock, what is stored and
// logged, the failures that store nothing, a development build that never asks, and the look
// at start.
#include <gtest/gtest.h>

#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/settings.h"
#include "server/admin/detail/admin.h"
#include "server/admin/detail/latest.h"
#include "server/core/app.h"
#include "server/e2e.h"
#include "server/logcapture.h"
#include "support/envvar.h"
#include "support/eventually.h"
#include "support/fakeservice.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
using namespace std::chrono_literals;
using testsupport::Answer;
using testsupport::Step;

// Runs the release look against a fake manifest and judges it by what it leaves behind: requests
// made, the "latest_release" setting, log lines, and the release that newerRelease() offers. A Rig
// is an app with a chosen build version whose clock the test moves by hand before it calls
// lookLatest() itself. LatestAtStart instead starts a whole server and waits for it to look on its
// own.
struct Manifest {
  testsupport::FakeService srv;
  // Built from the address of srv, so srv has to be declared before it.
  testsupport::EnvVar env{"BRINDEL_RELEASE_MANIFEST", srv.base() + "/version.json"};
  void offer(const std::string& version, const std::string& notes = "notes") {
    srv.on("GET /version.json", Answer::json({{"version", version}, {"date", "2026-12-01"}, {"notes", notes}}));
  }
  size_t asked() const { return srv.count("/version.json"); }
};

// The manifest comes before the app, so the address is set when the app is built and the fake
// outlives it.
struct Rig {
  Manifest manifest;
  brindel::testing::TempApp t{"latest"};
  server::App& app = *t.app;
  libtest::LogCapture logs;
  explicit Rig(std::string version) {
    server::adminOf(app).version = std::move(version);
    // A failed reading is logged at debug level only, so its line would not be captured otherwise.
    // The switch is not tied to this app, which is why the destructor turns it off again.
    console::setDebug(true);
  }
  ~Rig() { console::setDebug(false); }
  std::string stored() { return db::settingJSON(*app.db, "latest_release").value_or(""); }
  size_t announced(const std::string& version) { return logs.with("info update Brindel " + version + " is available").size(); }
};

TEST(LatestLook, TheGateTheStoreAndOneLinePerNewRelease) {
  Rig r("1.2.2-900");
  const int64_t start = base::unixSeconds(r.t.clock.now());
  r.manifest.offer("1.2.3", "Faster scans");
  server::lookLatest(r.app);
  EXPECT_EQ(r.manifest.asked(), 1u);
  // The whole object is compared; "at" is the time of the reading on the app's clock, and the gate
  // counts from it.
  EXPECT_EQ(base::parseJSON(r.stored()).value(),
            (base::Json{{"version", "1.2.3"}, {"date", "2026-12-01"}, {"notes", "Faster scans"}, {"at", start}}));
  EXPECT_EQ(r.logs.with("info update Brindel 1.2.3 is available (this one is 1.2.2-900): Faster scans").size(), 1u);
  auto newer = server::newerRelease(r.app);
  ASSERT_TRUE(newer);
  EXPECT_EQ(newer->info.version, "1.2.3");
  EXPECT_EQ(newer->at, start);

  struct Pass {
    const char* what;
    // Counted from the pass before, not from the start.
    base::Duration advance;
    std::string offered;  // empty: the manifest fails
    size_t asked;         // readings so far
    size_t lines123, lines124;
  };
  // The first three passes add up to 0, 22:59:59 and 23:00:00, and only the last of them reads
  // again. The failure at 46 hours leaves the stored "at" at 23 hours, so the gate is still open
  // one hour later; a stored failure would have closed it for another 23.
  const std::vector<Pass> passes = {
      {"again at once", 0s, "1.2.3", 1, 1, 0},
      {"just under 23 hours", 23h - 1s, "1.2.3", 1, 1, 0},
      {"23 hours: read again, the same release is not logged again", 1s, "1.2.3", 2, 1, 0},
      {"a failed reading the next day", 23h, "", 3, 1, 0},
      {"retried at the next pass", 1h, "1.2.4", 4, 1, 1},
      {"a later release logged once", 23h, "1.2.4", 5, 1, 1},
  };
  for (const auto& p : passes) {
    SCOPED_TRACE(p.what);
    r.t.clock.advance(p.advance);
    // An answer of 100 << 10 = 102400 bytes is more than the reading accepts, which makes it fail.
    if (p.offered.empty())
      r.manifest.srv.script("GET /version.json", {Step::oversize(100 << 10)});
    else
      r.manifest.offer(p.offered);
    const std::string before = r.stored();
    server::lookLatest(r.app);
    EXPECT_EQ(r.manifest.asked(), p.asked);
    EXPECT_EQ(r.announced("1.2.3"), p.lines123);
    EXPECT_EQ(r.announced("1.2.4"), p.lines124);
    if (p.offered.empty()) {
      EXPECT_EQ(r.stored(), before) << "a failed reading stores nothing";
      auto lines = r.logs.with("The latest version of Brindel could not be read: ");
      ASSERT_EQ(lines.size(), 1u);
      // The level is debug, so a server without a connection does not fill its normal log with
      // these lines.
      EXPECT_TRUE(lines[0].starts_with("debug ")) << lines[0];
    }
  }
}

TEST(LatestLook, BadManifestsStoreNothingAndADevelopmentBuildNeverAsks) {
  Rig r("1.0.0");
  // Versions of two and of four numbers are refused like a body that is no JSON at all.
  for (const char* bad : {R"({"version":"1.2"})", R"({"version":"1.2.3.4"})", "not json"}) {
    SCOPED_TRACE(bad);
    r.manifest.srv.on("GET /version.json", Answer::text(200, bad));
    const size_t before = r.manifest.asked();
    server::lookLatest(r.app);
    EXPECT_EQ(r.manifest.asked(), before + 1) << "no reading stored, so each pass asks";
    EXPECT_EQ(r.stored(), "");
  }
  EXPECT_FALSE(server::newerRelease(r.app));

  // The kept release is offered only while it is newer than the build.
  ASSERT_TRUE(db::setSetting(*r.app.db, "latest_release", base::Json{{"version", "1.0.0"}, {"at", 1}}));
  // The same version as the build is not newer, so a server that has been updated stops offering
  // the release it now runs.
  EXPECT_FALSE(server::newerRelease(r.app));
  ASSERT_TRUE(db::setSetting(*r.app.db, "latest_release", base::Json{{"version", "1.0.1"}, {"at", 1}}));
  EXPECT_TRUE(server::newerRelease(r.app));

  // Made after the last look of r, because both rigs set the same environment variable.
  Rig dev("dev");
  dev.manifest.offer("9.9.9");
  server::lookLatest(dev.app);
  EXPECT_EQ(dev.manifest.asked(), 0u);
  EXPECT_EQ(dev.stored(), "");
}

class LatestAtStart : public brindel::testing::ServerE2E {
 protected:
  // Version and manifest have to be in place before the server starts, since its look at start
  // uses both.
  void beforeStart() override {
    manifest.offer("1.1.0");
    server::adminOf(*app_).version = "1.0.0";
  }
  Manifest manifest;
};

TEST_F(LatestAtStart, TheStartLooksOnce) {
  // The look does not hold up the start, so the stored setting is waited for. It is written after
  // the answer came, so the count below is settled by then.
  ASSERT_TRUE(testsupport::eventually([&] { return db::settingJSON(*app_->db, "latest_release").has_value(); }));
  EXPECT_EQ(manifest.asked(), 1u);
  EXPECT_TRUE(server::newerRelease(*app_));
}

}  // namespace
