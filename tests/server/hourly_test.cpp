// The hourly sweep: one run on a fake clock purges old jobs, deletes expired sign-ins,
// empties what is left of the old trash and rewrites the stores' marks; a step that fails
// does not stop the ones after it.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/clock.h"
#include "server/assembly/detail/hourly.h"
#include "server/core/app.h"
#include "server/core/hourly.h"
#include "server/library/stores.h"
#include "support/tempapp.h"
#include "support/envvar.h"

namespace hourlytest {

using namespace brindel;
namespace fs = std::filesystem;

class Hourly : public ::testing::Test {
 protected:
  // The media-database step asks its service: a closed port on this machine.
  testsupport::EnvVar mediadb{"BRINDEL_MEDIADB_URL", "http://127.0.0.1:9"};
  brindel::testing::TempApp t{"hourly"};
  server::App& app = *t.app;
  int64_t now = base::unixSeconds(t.clock.now());

  template <class... A>
  int64_t exec(std::string_view sql, const A&... args) {
    auto r = app.db->exec(sql, args...);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message());
    return r ? r->lastInsertId : 0;
  }
  bool has(std::string_view sql, int64_t id) {
    int64_t one = 0;
    return static_cast<bool>(app.db->queryRow(sql, id).scan(one));
  }
};

TEST_F(Hourly, OneRunDoesEveryStepEvenAfterOneFails) {
  const int64_t day = 86400;
  const int64_t oldDone = exec("INSERT INTO jobs(kind, ref, state, finished_at, created_at) VALUES ('probe', 1, 'done', ?, 0)",
                               now - 31 * day);
  const int64_t recentDone = exec(
      "INSERT INTO jobs(kind, ref, state, finished_at, created_at) VALUES ('probe', 2, 'done', ?, 0)", now - 29 * day);
  const int64_t failed = exec(
      "INSERT INTO jobs(kind, ref, state, finished_at, created_at) VALUES ('probe', 3, 'failed', ?, 0)", now - 31 * day);

  const int64_t user = exec("INSERT INTO users(username, role, created_at) VALUES ('ann', 'user', 0)");
  exec("INSERT INTO sessions(token, user_id, created_at, expires_at, last_seen) VALUES ('gone', ?, 0, ?, 0)", user,
       now - 1);
  exec("INSERT INTO sessions(token, user_id, created_at, expires_at, last_seen) VALUES ('kept', ?, 0, ?, 0)", user, now);

  // The old trash: one file past its date, one not yet, one already gone, one that cannot be
  // deleted (a folder stands where the file was: unlink refuses it, even to root).
  const fs::path trash = t.dir / "old-trash";
  fs::create_directories(trash / "stuck.mkv");
  std::ofstream(trash / "due.mkv") << "x";
  std::ofstream(trash / "later.mkv") << "x";
  auto row = [&](const fs::path& p, int64_t after) {
    return exec("INSERT INTO trash(source_id, orig_path, trash_path, deleted_at, purge_after) VALUES (1, '', ?, 0, ?)",
                p.string(), after);
  };
  const int64_t due = row(trash / "due.mkv", now);
  const int64_t later = row(trash / "later.mkv", now + 1);
  const int64_t missing = row(trash / "never.mkv", now - 10);
  const int64_t stuck = row(trash / "stuck.mkv", now - 10);

  const fs::path store = t.dir / "store";
  fs::create_directories(store / "media");
  exec("INSERT INTO stores(path, position, mark, created_at) VALUES (?, 0, 'cccccccccccccccc', 0)", store.string());

  // A step before them fails.
  int ran = 0;
  server::hourlySeams(app).pruneFans = [&](server::App&) {
    ++ran;
    throw std::runtime_error("pictures unreadable");
  };
  server::hourlySeams(app).lookLatest = [&](server::App&) { ++ran; };

  server::hourly(app);

  EXPECT_EQ(ran, 2) << "the step after the failing one ran";
  EXPECT_FALSE(has("SELECT 1 FROM jobs WHERE id = ?", oldDone));
  EXPECT_TRUE(has("SELECT 1 FROM jobs WHERE id = ?", recentDone));
  EXPECT_TRUE(has("SELECT 1 FROM jobs WHERE id = ?", failed)) << "failed jobs are kept 90 days";
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sessions WHERE token = 'gone'"), 0);
  EXPECT_EQ(t.count("SELECT COUNT(*) FROM sessions WHERE token = 'kept'"), 1) << "expiring now is not expired yet";

  EXPECT_FALSE(fs::exists(trash / "due.mkv"));
  EXPECT_FALSE(has("SELECT 1 FROM trash WHERE id = ?", due));
  EXPECT_FALSE(has("SELECT 1 FROM trash WHERE id = ?", missing));
  EXPECT_TRUE(fs::exists(trash / "later.mkv"));
  EXPECT_TRUE(has("SELECT 1 FROM trash WHERE id = ?", later));
  EXPECT_TRUE(fs::exists(trash / "stuck.mkv"));
  EXPECT_TRUE(has("SELECT 1 FROM trash WHERE id = ?", stuck)) << "tried again an hour later";

  auto mark = server::readMark(store.string());
  ASSERT_TRUE(mark) << "the store's mark is written";
  EXPECT_EQ(mark->id, "cccccccccccccccc");
}

}  // namespace hourlytest
