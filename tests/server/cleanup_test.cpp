// The clean-up of a source over HTTP: which files may go, and that only the files of a fresh
// plan are deleted.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/jsonvalue.h"
#include "server/e2e.h"
#include "norm/profile.h"
#include "server/library/scanner.h"
#include "server/pipeline/encodeprofiles.h"
#include "server/library/sources.h"

using namespace brindel;
using namespace brindel::testing;

namespace cleanup_test {

// Sent with the requests that delete. Reading a plan below needs the user header only.
const std::vector<std::string> kAdmin = {"X-Test-User: admin", "X-Brindel: 1"};

// Each test writes its files to a real folder and the matching rows by hand, then asks for a plan
// over HTTP and posts ids from it. The file's number fixes its media id, fingerprint and size, so
// expected totals can be worked out from the ids alone.
class CleanupE2E : public ServerE2E {
 protected:
  void beforeStart() override {
    server::App& a = *app_;
    // The rows here are written by hand: no scan runs.
    server::scannerOf(a).seams.setupDone = [](server::App&) { return false; };
    auto& seams = server::sourcesOf(a).seams;
    seams.workTitles = [](server::App&, const std::vector<int64_t>& ids) {
      std::map<int64_t, std::string> m;
      for (auto id : ids) m[id] = "Work " + std::to_string(id);
      return m;
    };
  }
  void SetUp() override {
    // The base set-up has to come first, because the lines below use its folder and its database.
    ServerE2E::SetUp();
    // The source's folder lies beside the server's own folder, not inside it, and so needs its own
    // removal, both here for leftovers and at the end.
    lib = fs::path(dir_.string() + "-lib");
    fs::remove_all(lib);
    fs::create_directories(lib);
    ASSERT_TRUE(app_->db->exec("INSERT INTO sources(id, path, mode, created_at) VALUES (1, ?, 'inbox', 0)", lib.string()));
  }
  void TearDown() override {
    ServerE2E::TearDown();
    fs::remove_all(lib);
  }
  // A file of the source with its media: done (encoded and identified) or held back by `why`.
  void file(int id, const std::string& rel, const std::string& why = "") {
    fs::path p = lib / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p) << rel;
    std::string fp = "fp" + std::to_string(id);
    auto& d = *app_->db;
    ASSERT_TRUE(d.exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 10, 0)", fp));
    // The size is made up as 100 times the id and has nothing to do with the few bytes on disk.
    // The plan's totals follow this column, not the 10 in source_files.
    ASSERT_TRUE(d.exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (1, ?, ?, ?, 0, 0)",
                       p.string(), fp, 100 * id));
    // Without a reason the media has 2 of 2 passes, is matched and is encoded, which makes it
    // deletable. Each reason spoils one of these: "never encoded" sets the total to 0, and "pass
    // queued" leaves 1 of 2 done.
    ASSERT_TRUE(d.exec("INSERT INTO media(id, fp, source_id, passes_total, passes_done, ident_state, delivery, created_at, "
                       "updated_at) VALUES (?, ?, 1, ?, ?, ?, ?, 0, 0)",
                       id, fp, why == "never encoded" ? 0 : 2, why == "pass queued" ? 1 : 2,
                       why == "unidentified" ? "pending" : "matched", why == "direct" ? "direct" : "encoded"));
    // The media row itself looks finished here, so the running job alone must hold the file back.
    if (why == "identify running") {
      ASSERT_TRUE(d.exec("INSERT INTO jobs(kind, ref, state, created_at) VALUES ('identify', ?, 'running', 0)", id));
    }
    if (why == "pass queued") {
      ASSERT_TRUE(d.exec("INSERT INTO jobs(kind, ref, state, created_at) VALUES ('normalize', ?, 'queued', 0)", id));
    }
  }
  base::Json json(const http::testkit::Reply& r) {
    auto j = base::parseJSON(r.body);
    EXPECT_TRUE(j) << r.body;
    return j ? *j : base::Json();
  }
  fs::path lib;
};

TEST_F(CleanupE2E, OnlyWhatThePlanListsGoes) {
  file(1, "Done/a.mkv");
  file(2, "b.mkv", "pass queued");
  file(3, "c.mkv", "identify running");
  file(4, "d.mkv", "direct");
  file(5, "e.mkv", "never encoded");
  file(6, "f.mkv", "unidentified");
  file(7, "Done/sub/g.mkv");
  std::ofstream(lib / "Done" / "a.en.srt") << "s";
  ASSERT_TRUE(app_->db->exec("INSERT INTO external_subs(fp, origin, path, lang, added_at) VALUES ('fp1', 'file', ?, 'en', 0)",
                             (lib / "Done" / "a.en.srt").string()));

  auto plan = json(call(mk("GET", "/api/admin/sources/1/cleanup", {"X-Test-User: admin"})));
  EXPECT_EQ(plan["path"], lib.string());
  EXPECT_EQ(plan["mode"], "inbox");
  auto profile = server::loadProfile(*app_, "default");
  ASSERT_TRUE(profile);
  // The expected value is worked out from the profile, so the test does not depend on what the
  // default profile says.
  EXPECT_EQ(plan["keep_original"], norm::keepsOriginal(*profile, true)) << "from the default profile, for an inbox";
  ASSERT_EQ(plan["items"].size(), 2u);
  // The path is relative to the source's folder. The title is empty because file() ties its media
  // to no work.
  EXPECT_EQ(base::dumpJSON(plan["items"][0]), R"({"media_id":1,"path":"Done/a.mkv","size":100,"title":""})");
  EXPECT_EQ(plan["items"][1]["path"], "Done/sub/g.mkv");
  // Files 1 and 7 count 100 + 700.
  EXPECT_EQ(plan["bytes"], 800);
  EXPECT_EQ(plan["skipped"], 5);
  EXPECT_EQ(plan["skipped_sample"], (base::Json{"b.mkv", "c.mkv", "d.mkv", "e.mkv", "f.mkv"}));

  // A file added after the plan, and ids of files the plan does not list, stay.
  file(8, "Done/h.mkv");
  // Of the four ids only 1 is in the plan: 2 and 4 are held back and 99 does not exist. They are
  // skipped without an error, and the reply counts what really went.
  auto r = call(mk("POST", "/api/admin/sources/1/cleanup", kAdmin, R"({"media_ids":[1,2,4,99]})"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"deleted\":1,\"bytes\":100}\n");
  EXPECT_FALSE(fs::exists(lib / "Done" / "a.mkv"));
  EXPECT_FALSE(fs::exists(lib / "Done" / "a.en.srt")) << "its subtitle file goes with it";
  for (const char* kept : {"b.mkv", "d.mkv", "Done/h.mkv", "Done/sub/g.mkv"}) EXPECT_TRUE(fs::exists(lib / kept)) << kept;
  int64_t paths = 0;
  ASSERT_TRUE(app_->db->queryRow("SELECT COUNT(*) FROM source_paths").scan(paths));
  // Eight files were added and one row went with its file.
  EXPECT_EQ(paths, 7);

  // A file already removed by hand still counts; emptied folders go, up to the source's folder.
  fs::remove(lib / "Done" / "sub" / "g.mkv");
  fs::remove(lib / "Done" / "h.mkv");
  r = call(mk("POST", "/api/admin/sources/1/cleanup", kAdmin, R"({"media_ids":[7,8]})"));
  // The bytes come from the rows, 700 + 800, since both files had already left the disk.
  EXPECT_EQ(r.body, "{\"deleted\":2,\"bytes\":1500}\n");
  // Deleting g.mkv empties "sub", and with h.mkv gone as well its parent "Done" is empty too, so
  // both folders are removed.
  EXPECT_FALSE(fs::exists(lib / "Done"));
  EXPECT_TRUE(fs::exists(lib));
  EXPECT_EQ(json(call(mk("GET", "/api/admin/sources/1/cleanup", {"X-Test-User: admin"})))["items"], base::Json::array());

  // Unknown sources and bodies that are no JSON.
  EXPECT_EQ(call(mk("GET", "/api/admin/sources/9/cleanup", {"X-Test-User: admin"})).status, 404);
  EXPECT_EQ(call(mk("POST", "/api/admin/sources/9/cleanup", kAdmin, "{}")).status, 404);
  EXPECT_EQ(call(mk("POST", "/api/admin/sources/1/cleanup", kAdmin, "[")).status, 400);
}

}  // namespace cleanup_test
