// The store and retirement routes over HTTP, signed in as an administrator, on a running
// server whose disks' free space the test decides.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/jsonvalue.h"
#include "db/db.h"
#include "db/settings.h"
#include "server/e2e.h"
#include "server/library/stores.h"
#include "support/eventually.h"

using namespace brindel;
using namespace brindel::testing;

namespace {

// send() passes both headers; the plain listings in the first test go out with the user header
// alone.
const std::vector<std::string> kStoreAdmin = {"X-Test-User: admin", "X-Brindel: 1"};
constexpr int64_t kGiB = int64_t(1) << 30;

// The base class's setup must run with the folders already there, and beforeStart dereferences
// app_, so the app has to exist by the time that hook is called.
class StoresE2E : public ServerE2E {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side out of each other's folders; the
    // remove_all that follows clears what an earlier process with the same id may have left.
    disks = fs::temp_directory_path() / ("brindel-e2e-disks-" + std::to_string(::getpid()));
    fs::remove_all(disks);
    fs::create_directories(disks);
    ServerE2E::SetUp();
  }
  void TearDown() override {
    // Reverse of SetUp: the base class is torn down while the store folders still exist, and they
    // are deleted afterwards.
    ServerE2E::TearDown();
    fs::remove_all(disks);
  }
  void beforeStart() override {
    // The path is ignored, so both stores of a test report 100 GiB free of 1000, whatever the real
    // disk holds.
    server::storesOf(*app_).seams.diskFree = [](const std::string&) -> base::Result<platform::DiskSpace> {
      return platform::DiskSpace{uint64_t(100 * kGiB), uint64_t(1000 * kGiB)};
    };
  }
  // A null body, the default, sends the request with no body at all, so a literal JSON null cannot
  // be sent through here.
  http::testkit::Reply send(const std::string& method, const std::string& path, const base::Json& body = nullptr) {
    return call(mk(method, path, kStoreAdmin, body.is_null() ? std::optional<std::string>() : base::dumpJSON(body)));
  }
  // A body that does not parse marks the test as failed but does not stop it: the caller goes on
  // with a null value.
  base::Json json(const http::testkit::Reply& r) {
    auto j = base::parseJSON(r.body);
    EXPECT_TRUE(j) << r.body;
    return j ? *j : base::Json();
  }
  // A file that cannot be opened reads as an empty string, not as an error.
  static std::string read(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  // Starts at -1 because the scan's result is dropped: a query without a row should not pass for
  // the 0 that several checks expect.
  int64_t integer(const std::string& sql) {
    int64_t v = -1;
    (void)app_->db->queryRow(sql).scan(v);
    return v;
  }
  fs::path disks;
};

TEST_F(StoresE2E, AddListChangeAndRemove) {
  EXPECT_EQ(call(mk("GET", "/api/admin/stores", {"X-Test-User: admin"})).body, "[]\n");
  fs::path a = disks / "a";
  auto added = send("POST", "/api/admin/stores", {{"path", a.string()}, {"max_size", 0}});
  ASSERT_EQ(added.status, 200) << added.body;
  base::Json s = json(added);
  EXPECT_EQ(s["path"], a.string());
  EXPECT_EQ(s["free"], 100 * kGiB);
  // 100 GiB free less the 5 GiB reserve; a maximum size of 0 sets no cap.
  EXPECT_EQ(s["room"], 95 * kGiB);
  EXPECT_EQ(s["online"], true);
  EXPECT_EQ(s["active"], true);
  EXPECT_FALSE(s.contains("adopt"));
  auto mark = base::parseJSON(read(a / ".brindel-store"));
  ASSERT_TRUE(mark) << read(a / ".brindel-store");
  std::string install;
  ASSERT_TRUE(db::getSetting(*app_->db, "install_id", install));
  EXPECT_EQ((*mark)["install"], install);
  EXPECT_EQ((*mark)["id"].get<std::string>().size(), 16u);
  EXPECT_TRUE((*mark)["seen"].is_number_integer());

  // A second path to the same folder, which must be recognised through the link and not by
  // comparing strings.
  fs::create_symlink(a, disks / "a-link");
  const std::pair<fs::path, std::string> known[] = {
      {a, "this store already exists"},
      {disks / "a-link", "this store already exists"},
      {a / "inner", "a store cannot lie inside another store: " + a.string()},
      {disks, "a store cannot contain another store: " + a.string()},
  };
  for (const auto& [p, msg] : known) {
    auto again = send("POST", "/api/admin/stores", {{"path", p.string()}});
    EXPECT_EQ(again.status, 409) << p;
    EXPECT_EQ(json(again)["error"], msg) << p;
  }

  auto list = json(call(mk("GET", "/api/admin/stores", {"X-Test-User: admin"})));
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["room"], 95 * kGiB);

  // Changes: each member only when given; a refused one changes nothing.
  auto off = send("PATCH", "/api/admin/stores/1", {{"enabled", false}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(json(off)["enabled"], false);
  EXPECT_EQ(json(off)["max_size"], 0);
  EXPECT_EQ(json(off)["position"], 1);
  auto bad = send("PATCH", "/api/admin/stores/1", {{"max_size", -1}, {"enabled", true}});
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, "{\"error\":\"invalid maximum size\"}\n");
  // The row was switched off just above, so a 1 here would mean that the valid half of the refused
  // request had been applied.
  EXPECT_EQ(integer("SELECT enabled FROM stores WHERE id = 1"), 0);
  auto capped = send("PATCH", "/api/admin/stores/1", {{"max_size", 10 * kGiB}, {"position", 7}});
  // The cap now decides: 10 GiB less 0 used is below the 95 GiB the disk would allow.
  EXPECT_EQ(json(capped)["room"], 10 * kGiB);
  EXPECT_EQ(json(capped)["position"], 7);
  EXPECT_EQ(send("PATCH", "/api/admin/stores/99", {{"enabled", true}}).status, 404);
  EXPECT_EQ(send("POST", "/api/admin/stores/99/speed").status, 404);

  // A store holding encoded files is not removed.
  ASSERT_TRUE(app_->db->exec("INSERT INTO source_files(fp, size, first_seen) VALUES ('f', 1, 0)"));
  ASSERT_TRUE(app_->db->exec("INSERT INTO media(fp, created_at, updated_at) VALUES ('f', 0, 0)"));
  // Rows alone, with no files on the disk: the 12 in the refusal is counted from the database.
  for (int i = 0; i < 12; ++i)
    ASSERT_TRUE(app_->db->exec(
        "INSERT INTO stems(media_id, kind, pass, store_id, path, size, created_at) VALUES (1, 'video', 0, 1, ?, 1, 0)",
        "media/f/" + std::to_string(i)));
  auto held = send("DELETE", "/api/admin/stores/1");
  EXPECT_EQ(held.status, 409);
  EXPECT_EQ(held.body, "{\"error\":\"this store holds 12 encoded files: disable it instead\"}\n");
  ASSERT_TRUE(app_->db->exec("DELETE FROM stems"));
  EXPECT_EQ(send("DELETE", "/api/admin/stores/1").body, "{\"ok\":true}\n");
  EXPECT_EQ(send("DELETE", "/api/admin/stores/1").body, "{\"error\":\"not found\"}\n") << "gone already";
  EXPECT_TRUE(fs::exists(a / ".brindel-store")) << "the disk is left as it is";
}

TEST_F(StoresE2E, RetireMovesTheFilesAndDeletesTheStore) {
  fs::path a = disks / "a", b = disks / "b";
  // The SQL and the routes below rely on the order of these two calls: a becomes store 1 and b
  // store 2.
  ASSERT_EQ(send("POST", "/api/admin/stores", {{"path", a.string()}}).status, 200);
  ASSERT_EQ(send("POST", "/api/admin/stores", {{"path", b.string()}}).status, 200);
  std::string fp(40, 'c');
  fs::create_directories(a / "media" / fp);
  // Five bytes, matching the size given to the stem row below.
  std::ofstream(a / "media" / fp / "v.mp4") << "video";
  ASSERT_TRUE(app_->db->exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fp));
  ASSERT_TRUE(app_->db->exec("INSERT INTO media(fp, created_at, updated_at) VALUES (?, 0, 0)", fp));
  ASSERT_TRUE(app_->db->exec(
      "INSERT INTO stems(media_id, kind, pass, store_id, path, size, created_at) VALUES (1, 'video', 0, 1, ?, 5, 0)",
      "media/" + fp + "/v.mp4"));

  auto plan = json(send("GET", "/api/admin/stores/1/retire"));
  EXPECT_EQ(plan["bytes"], 5);
  EXPECT_EQ(plan["targets"].size(), 1u);
  EXPECT_EQ(plan["missing"], 0);
  EXPECT_EQ(send("GET", "/api/admin/stores/9/retire").status, 404);

  // Too big for the other store: refused with the missing bytes.
  ASSERT_TRUE(app_->db->exec("UPDATE stems SET size = ?", 200 * kGiB));
  auto refused = send("POST", "/api/admin/stores/1/retire");
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "{\"error\":\"the other stores do not have enough free space (215 GB missing)\"}\n");
  // The size must match the real file again before the move starts.
  ASSERT_TRUE(app_->db->exec("UPDATE stems SET size = 5"));

  auto started = send("POST", "/api/admin/stores/1/retire");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, "{\"task\":1}\n");  // the retirement is followed as a task
  // The job runs in the server's stores lane.
  brindel::testsupport::eventually([&] { return integer("SELECT COUNT(*) FROM stores WHERE id = 1") == 0; }, 60s, 50ms);
  // Repeats the awaited condition so that a timeout shows up as a failure with the value found.
  EXPECT_EQ(integer("SELECT COUNT(*) FROM stores WHERE id = 1"), 0);
  // The evacuation's end ends its task: one ref, done.
  brindel::testsupport::eventually(
      [&] { return integer("SELECT COUNT(*) FROM tasks WHERE id = 1 AND ended_at IS NOT NULL") == 1; }, 60s, 50ms);
  // The end is part of the query, so a task still open gives no row instead of an early count.
  EXPECT_EQ(integer("SELECT done FROM tasks WHERE id = 1 AND ended_at IS NOT NULL"), 1);
  EXPECT_EQ(integer("SELECT store_id FROM stems"), 2);
  std::string rel;
  // The path is taken from the row, so the check follows the file to wherever the move recorded
  // it.
  ASSERT_TRUE(app_->db->queryRow("SELECT path FROM stems").scan(rel));
  EXPECT_EQ(read(b / rel), "video");
  EXPECT_FALSE(fs::exists(a / "media"));

  // Cancelling clears the flag and the queued job.
  ASSERT_TRUE(app_->db->exec("UPDATE stores SET retiring = 1, retire_error = 'x' WHERE id = 2"));
  // The far-off not_before keeps the runner from taking this job before the cancellation reaches
  // it.
  ASSERT_TRUE(app_->db->exec("INSERT INTO jobs(kind, ref, state, priority, created_at, not_before) "
                             "VALUES ('evacuate', 2, 'queued', 50, 0, 9999999999)"));
  EXPECT_EQ(send("DELETE", "/api/admin/stores/2/retire").body, "{\"ok\":true}\n");
  EXPECT_EQ(integer("SELECT retiring FROM stores WHERE id = 2"), 0);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE kind = 'evacuate' AND state = 'queued'"), 0);
}

}  // namespace
