// The database backups on real databases: copies made at once by several callers, the order
// of pruning and listing, the hourly trigger, and the four routes on a running server.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <set>
#include <thread>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/fixture.h"
#include "db/settings.h"
#include "server/assembly/detail/hourly.h"
#include "server/admin/backups.h"
#include "server/admin/detail/backups_api.h"
#include "server/core/backups.h"
#include "server/core/hourly.h"
#include "server/e2e.h"
#include "server/jobs/model.h"
#include "server/jobs/runner.h"
#include "server/logcapture.h"
#include "support/eventually.h"
#include "support/tempapp.h"

namespace {

using namespace brindel;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A missing folder gives an empty list rather than a failure: with the error code passed in, the
// iterator starts at its end. Directory order is unspecified, so the names are sorted by bytes and
// tests can compare whole vectors.
std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// The temporary stream closes at the end of its statement, before the time is set, so the write
// cannot move the time afterwards. The folder must exist: the stream fails silently without it,
// and last_write_time then throws.
void touch(const fs::path& p, fs::file_time_type when = fs::file_time_type::clock::now()) {
  std::ofstream(p) << "x";
  fs::last_write_time(p, when);
}

// The mask keeps only the nine read, write and execute bits, so a set-group or sticky bit does not
// upset a comparison with plain owner permissions.
fs::perms permsOf(const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; }

// The condition is pasted into the SQL as it stands, so callers pass fixed text that can follow
// AND.
int64_t jobsOf(brindel::testing::TempApp& t, const char* where) {
  return t.count((std::string("SELECT COUNT(*) FROM jobs WHERE kind = 'backup' AND ") + where).c_str());
}

TEST(Backups, CopiesMadeAtOnceAreWholeAndApart) {
  brindel::testing::TempApp t("backups");
  auto& app = *t.app;
  ASSERT_TRUE(db::setSetting(*app.db, "marker", std::string("kept")));
  // Two through the App's turn and two beside it (another caller of the same folder): all four
  // start together and choose their names in the same second.
  std::latch go(4);
  // Declared after the app and the latch, so it is destroyed before them. A future from std::async
  // waits in its destructor, so a failed ASSERT that leaves the test early still lets the other
  // threads finish while the objects they refer to exist.
  std::vector<std::future<base::Result<std::string>>> runs;
  for (int i = 0; i < 4; ++i)
    runs.push_back(std::async(std::launch::async, [&, i] {
      // No thread passes until the fourth arrives. This needs std::launch::async: a deferred run
      // would start only inside get() and wait there for three others that never come.
      go.arrive_and_wait();
      // Callers 0 and 1 use the App overload, 2 and 3 pass the database and data folder directly.
      // The App's turn therefore cannot keep the two groups apart, and the choice of a name has to
      // hold without it.
      return i < 2 ? server::backupDB(app, "") : server::backupDB(*app.db, app.cfg.dataDir, "");
    }));
  std::set<std::string> paths;
  for (auto& r : runs) {
    auto p = r.get();
    ASSERT_TRUE(p) << p.error().message();
    paths.insert(*p);
  }
  // The set drops equal paths, so two callers that had chosen one name would leave fewer than four
  // entries.
  ASSERT_EQ(paths.size(), 4u) << "distinct names";
  for (const auto& p : paths) {
    // Opened read-only, so that checking a copy cannot change it.
    dbtest::RawConn copy(p, SQLITE_OPEN_READONLY);
    EXPECT_EQ(copy.text("PRAGMA integrity_check"), "ok") << p;
    // Settings are stored as JSON text, which is why the string comes back with its quotes.
    EXPECT_EQ(copy.text("SELECT value FROM settings WHERE key = 'marker'"), "\"kept\"") << p;
    EXPECT_EQ(permsOf(p), fs::perms::owner_read | fs::perms::owner_write) << p;
  }
  for (const auto& n : namesIn(t.dir / "backups")) EXPECT_FALSE(n.ends_with(".part")) << n;
}

TEST(Backups, OrderIsTheTimeInTheNameThenTheCollisionNumber) {
  // Each name is older than the next.
  const std::vector<std::string> oldestFirst = {
      "brindel-notadate.db",                    // no date and time: before every dated one
      "brindel-20241231-235959-before-v183.db",
      "brindel-20250101-120000.db",
      "brindel-20250101-120000-2-before-v184.db",  // the same second and number: by name
      "brindel-20250101-120000-2.db",           // sorts before the plain name by bytes
      "brindel-20250101-120000-10.db",          // 10 after 2: numbers, not text
      "brindel-20250101-120001.db",
  };
  // Each neighbouring pair is asked both ways round: the earlier name must be older and the later
  // one must not be, which also rules out an order that calls both older.
  for (size_t i = 0; i + 1 < oldestFirst.size(); ++i) {
    EXPECT_TRUE(server::olderBackup(oldestFirst[i], oldestFirst[i + 1])) << oldestFirst[i] << " < " << oldestFirst[i + 1];
    EXPECT_FALSE(server::olderBackup(oldestFirst[i + 1], oldestFirst[i])) << oldestFirst[i + 1];
  }

  // Keep 3 with five copies: the next copy leaves six names and the three oldest go; the
  // listing shows the newest first by the same order, without pieces and other files.
  brindel::testing::TempApp t("backups");
  auto& app = *t.app;
  const fs::path dir = t.dir / "backups";
  ASSERT_TRUE(db::setSetting(*app.db, "backups", base::Json{{"keep", 3}}));
  // The files are all touched at about the same moment, so file times cannot yield the expected
  // order; only the names can.
  for (const char* n : {"brindel-20250101-115959.db", "brindel-20250101-120000.db", "brindel-20250101-120000-2.db",
                        "brindel-20250101-120000-10.db", "brindel-20250101-120001-before-v183.db"})
    touch(dir / n);
  // These three entries must neither count towards the three kept nor be deleted. All of them
  // appear again in the folder's contents at the end.
  touch(dir / "brindel-20250101-120002.db.part");
  touch(dir / "other.db");
  fs::create_directory(dir / "brindel-20250101-120003.db");  // a folder is no copy
  auto p = server::backupDB(app, "");
  ASSERT_TRUE(p) << p.error().message();
  const std::string made = fs::path(*p).filename().string();

  auto listing = server::backupListing(app);
  std::vector<std::string> listed;
  for (const auto& f : listing["files"]) listed.push_back(f["name"].get<std::string>());
  // Number 10 survives and number 2 goes. By bytes, "-10" sorts before "-2" and both before the
  // plain ".db", so a text order would have removed 10 and 2 and kept the plain copy.
  EXPECT_EQ(listed, (std::vector<std::string>{made, "brindel-20250101-120001-before-v183.db", "brindel-20250101-120000-10.db"}));
  // This list is in byte order from namesIn, not in backup order, and includes what the listing
  // leaves out.
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"brindel-20250101-120000-10.db", "brindel-20250101-120001-before-v183.db",
                                                    "brindel-20250101-120002.db.part", "brindel-20250101-120003.db", made,
                                                    "other.db"}));
  EXPECT_GT(listing["files"][0]["size"].get<int64_t>(), 0);
  EXPECT_GT(listing["files"][0]["at"].get<int64_t>(), 0);
}

TEST(Backups, NoCopyForANewOrACurrentDatabaseAndTheUpgradeCopyIsLogged) {
  brindel::testing::TempApp t("backups");
  t.close();
  t.open();  // the database is at the newest version: no copy either
  // Covers both openings, the one that created the database and the one that found it current. A
  // folder that does not exist would pass as well as an empty one.
  EXPECT_EQ(namesIn(t.dir / "backups"), std::vector<std::string>{});

  libtest::LogCapture logs;
  // The two versions are simply arguments, so the test needs no old database. The target, 183,
  // ends up in the file name.
  ASSERT_TRUE(server::migrationBackup(*t.app->db, t.dir.string(), 150, 183));
  EXPECT_EQ(logs.with("The database moves from version 150 to 183: a backup first").size(), 1u);
  auto names = namesIn(t.dir / "backups");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(names[0].ends_with("-before-v183.db")) << names[0];
  EXPECT_EQ(logs.with("Backup written: " + (t.dir / "backups" / names[0]).string()).size(), 1u);
}

TEST(Backups, TheHourlyTriggerQueuesOneJobWhenDue) {
  brindel::testing::TempApp t("backups");
  auto& app = *t.app;
  // Taken from the test's own clock, so that the cases one second apart fall on the intended side
  // of the limit.
  const int64_t now = base::unixSeconds(t.clock.now());
  struct Case {
    const char* what;
    std::optional<int64_t> lastAgo;  // seconds before now; none: never backed up
    int64_t everyHours;              // 0: the default 24
    bool queued;
  };
  // The limit itself counts as due: with 6 hours, an age of 21600 seconds queues a job and 21599
  // does not. With 0 the default applies, so 3600 is too early and 86400 is due.
  const std::vector<Case> cases = {
      {"never backed up", std::nullopt, 0, true},
      {"an hour ago", 3600, 0, false},
      {"a day ago", 24 * 3600, 0, true},
      {"just under six hours", 6 * 3600 - 1, 6, false},
      {"six hours", 6 * 3600, 6, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A job left by the case before would absorb this case's trigger, and an old backup_last would
    // decide whether it is due, so both are cleared.
    ASSERT_TRUE(app.db->exec("DELETE FROM jobs"));
    ASSERT_TRUE(app.db->exec("DELETE FROM settings WHERE key = 'backup_last'"));
    if (c.lastAgo) { ASSERT_TRUE(db::setSetting(*app.db, "backup_last", now - *c.lastAgo)); }
    ASSERT_TRUE(db::setSetting(*app.db, "backups", base::Json{{"every_hours", c.everyHours}}));
    server::scheduledBackup(app);
    server::scheduledBackup(app);  // the pending job absorbs the second trigger
    // Two triggers must leave a count of 1, not 2. The condition also pins the priority and the
    // empty reference and argument of the queued job.
    EXPECT_EQ(jobsOf(t, "state = 'queued' AND priority = 30 AND ref = 0 AND arg = ''"), c.queued ? 1 : 0);
  }
  // The hourly pass runs the trigger.
  ASSERT_TRUE(app.db->exec("DELETE FROM jobs"));
  // Without a last backup the trigger is due whatever interval the last case left in the settings.
  ASSERT_TRUE(app.db->exec("DELETE FROM settings WHERE key = 'backup_last'"));
  server::hourly(app);
  EXPECT_EQ(jobsOf(t, "state = 'queued'"), 1);
}

// The routes on a running server; the "backup" handler can be held and told to fail.
class BackupRoutes : public brindel::testing::ServerE2E {
 protected:
  void beforeStart() override {
    server::jobs::handle(*app_, "backup", [this](server::App& a, const base::Context& ctx, server::Job& j) -> base::Result<void> {
      // The wait also ends when the job's context is done, so a held job does not block a server
      // that is stopping.
      brindel::testsupport::eventually([&] { return !hold_ || ctx.done(); });
      // Marked final, so the job fails at once instead of being tried again. Without a failure
      // set, the real jobBackup runs.
      if (failWith_) return base::fail(server::errFinal(base::Error(*failWith_)));
      return server::jobBackup(a, ctx, j);
    });
  }
  http::testkit::Reply admin(const std::string& method, const std::string& path, std::optional<std::string> body = {},
                             std::vector<std::string> more = {}) {
    std::vector<std::string> h = {"X-Test-User: admin", "X-Brindel: 1"};
    h.insert(h.end(), more.begin(), more.end());
    return call(brindel::testing::mk(method, path, h, std::move(body)));
  }
  // Unreadable JSON is recorded as a failure but does not end the test; the caller gets an empty
  // value.
  base::Json json(const http::testkit::Reply& r) {
    auto j = base::parseJSON(r.body);
    EXPECT_TRUE(j) << r.body;
    return j ? *j : base::Json();
  }
  base::Json listing() {
    auto r = admin("GET", "/api/admin/backups");
    EXPECT_EQ(r.status, 200) << r.body;
    return json(r);
  }
  // The jobs of a task.
  std::string taskJobs(int64_t task) {
    std::string jobs;
    EXPECT_TRUE(app_->db->queryRow("SELECT jobs FROM tasks WHERE id = ?", task).scan(jobs)) << task;
    return jobs;
  }
  // Atomic because the test changes it while the handler is waiting on it in another thread.
  std::atomic<bool> hold_{false};
  // Not atomic, so it is set only while no backup job is running.
  std::optional<std::string> failWith_;
};

TEST_F(BackupRoutes, BackUpNowFollowsOneJobAndTheListingShowsIt) {
  auto empty = listing();
  EXPECT_EQ(empty["settings"], (base::Json{{"dir", (dir_ / "backups").string()}, {"every_hours", 24}, {"keep", 14}}));
  EXPECT_EQ(empty["files"], base::Json::array());
  EXPECT_EQ(empty["last"], 0);
  EXPECT_EQ(empty["running"], false);
  EXPECT_FALSE(empty.contains("error"));

  // Asked twice while the job waits: two tasks around the one job.
  hold_ = true;
  // The hold must already be on here; otherwise the first job could end before the second request,
  // which would then get a job of its own.
  auto first = admin("POST", "/api/admin/backups/run");
  auto second = admin("POST", "/api/admin/backups/run");
  ASSERT_EQ(first.status, 200) << first.body;
  ASSERT_EQ(second.status, 200) << second.body;
  const int64_t t1 = json(first)["task"], t2 = json(second)["task"];
  EXPECT_NE(t1, t2);
  EXPECT_EQ(taskJobs(t1), taskJobs(t2));
  int64_t jobs = -1;
  ASSERT_TRUE(app_->db->queryRow("SELECT COUNT(*) FROM jobs WHERE kind = 'backup'").scan(jobs));
  EXPECT_EQ(jobs, 1);
  EXPECT_EQ(listing()["running"], true);
  hold_ = false;

  // The copy is recorded before its job ends.
  ASSERT_TRUE(testsupport::eventually([&] {
    auto l = listing();
    // Both conditions are read from one answer. A time in "last" alone could be seen while the job
    // is still running.
    return l["last"].get<int64_t>() > 0 && l["running"] == false;
  }));
  auto done = listing();
  ASSERT_EQ(done["files"].size(), 1u);
  const std::string name = done["files"][0]["name"];

  // The copy as a download: whole, by range, and unchanged since.
  auto whole = admin("GET", "/api/admin/backups/" + name);
  ASSERT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("content-disposition"), "attachment; filename=\"" + name + "\"");
  EXPECT_TRUE(whole.body.starts_with("SQLite format 3")) << whole.body.substr(0, 16);
  EXPECT_EQ(int64_t(whole.body.size()), done["files"][0]["size"].get<int64_t>());
  // Range ends are inclusive, so 0-14 asks for 15 bytes, exactly the length of the text "SQLite
  // format 3".
  auto part = admin("GET", "/api/admin/backups/" + name, std::nullopt, {"Range: bytes=0-14"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "SQLite format 3");
  auto same = admin("GET", "/api/admin/backups/" + name, std::nullopt, {"If-None-Match: " + whole.header("etag")});
  // The entity tag is optional for this route, so its check applies only if one was sent. The date
  // check below has no such condition.
  if (!whole.header("etag").empty()) { EXPECT_EQ(same.status, 304); }
  auto since = admin("GET", "/api/admin/backups/" + name, std::nullopt, {"If-Modified-Since: " + whole.header("last-modified")});
  EXPECT_EQ(since.status, 304);

  // A job that fails for good: its error is listed.
  failWith_ = "the disk is full";
  // The finished job's row is removed first, so the failing job is the only backup job in the
  // table.
  ASSERT_TRUE(app_->db->exec("DELETE FROM jobs WHERE kind = 'backup'"));
  ASSERT_EQ(admin("POST", "/api/admin/backups/run").status, 200);
  ASSERT_TRUE(testsupport::eventually([&] { return listing().contains("error"); }));
  EXPECT_EQ(listing()["error"], "the disk is full");
  EXPECT_EQ(listing()["running"], false);
}

TEST_F(BackupRoutes, OnlyACopyOfTheFolderIsServed) {
  const fs::path dir = dir_ / "backups";
  ASSERT_TRUE(server::backupDB(*app_, ""));
  touch(dir / "brindel-20250101-000000.db.part");
  touch(dir / "other.db");
  fs::create_directory(dir / "brindel-folder.db");
  // The link has an acceptable name but points at the live database, so a check of the name alone
  // would serve it.
  fs::create_symlink(dir_ / "brindel.db", dir / "brindel-link.db");
  touch(dir_ / "brindel-outside.db");
  // The encoded quote and line break matter because a served name is placed inside quotes in the
  // content-disposition header. Every refusal has the same status and body, so an existing file
  // cannot be told from a missing one.
  for (const char* path : {"other.db", "brindel-x.db.part", "brindel-20250101-000000.db.part", "brindel-folder.db",
                           "brindel-link.db", "brindel-missing.db", "brindel-a.b.db", "brindel-%22x%22.db",
                           "brindel-x.db%0d%0aX-Evil:%201", "brindel-.db", "x%2Fbrindel-outside.db"}) {
    auto r = admin("GET", std::string("/api/admin/backups/") + path);
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_EQ(r.header("content-disposition"), "") << path;
  }
  // A path that climbs out is sent to its clean form, never served.
  auto climb = admin("GET", "/api/admin/backups/../../brindel.db");
  EXPECT_NE(climb.status, 200);
  EXPECT_EQ(climb.header("content-disposition"), "");
}

TEST_F(BackupRoutes, SettingsAreStoredAsSentAndAnsweredWithDefaults) {
  // Neither level exists yet, so storing this setting has to create both folders.
  const fs::path chosen = dir_ / "elsewhere" / "copies";
  const fs::path file = dir_ / "plain-file";
  touch(file);
  struct Case {
    std::string body;
    int status;
    std::string answer;  // the whole answer, or the error's text
    std::string stored;  // the setting "backups" afterwards
  };
  const std::string def = (dir_ / "backups").string();
  const std::string sent = R"({"dir":")" + chosen.string() + R"(","every_hours":6,"keep":3})";
  // The order matters, since each case starts from what the one before stored. A refused request
  // must leave that value as it was. An accepted one replaces the whole setting: after keep 3,
  // sending only every_hours stores keep 0 and answers 14. Values are stored raw, so -5 stays -5
  // in the database while the answer shows the default.
  const std::vector<Case> cases = {
      {R"({"keep":0})", 200, R"({"dir":")" + def + R"(","every_hours":24,"keep":14})", R"({"dir":"","every_hours":0,"keep":0})"},
      {sent, 200, sent, sent},
      {R"({"every_hours":6})", 200, R"({"dir":")" + def + R"(","every_hours":6,"keep":14})",
       R"({"dir":"","every_hours":6,"keep":0})"},  // the absent folder is stored empty: the default again
      {R"({"dir":"rel","keep":2})", 400, "the directory must be an absolute path", R"({"dir":"","every_hours":6,"keep":0})"},
      {R"({"dir":")" + (file / "sub").string() + R"("})", 400, "Not a directory", R"({"dir":"","every_hours":6,"keep":0})"},
      {R"({"keep":"many"})", 400, "invalid request: keep must be an integer", R"({"dir":"","every_hours":6,"keep":0})"},
      {R"({"keep":-5})", 200, R"({"dir":")" + def + R"(","every_hours":24,"keep":14})", R"({"dir":"","every_hours":0,"keep":-5})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = admin("PUT", "/api/admin/backups", c.body, {"Content-Type: application/json"});
    EXPECT_EQ(r.status, c.status) << r.body;
    // Answers are compared as parsed JSON, so spacing is irrelevant; the stored setting below is
    // compared as exact text.
    if (c.status == 200)
      EXPECT_EQ(json(r), base::parseJSON(c.answer).value());
    else
      EXPECT_EQ(json(r)["error"], c.answer);
    EXPECT_EQ(db::settingJSON(*app_->db, "backups").value_or(""), c.stored);
  }
  EXPECT_EQ(permsOf(chosen), fs::perms::owner_all) << "a folder made for copies is the owner's alone";
  EXPECT_EQ(permsOf(dir_ / "backups"), fs::perms::owner_all);
}

}  // namespace
