// The source routes and the folder browser over HTTP, signed in as an administrator.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "base/jsonvalue.h"
#include "base/url.h"
#include "db/settings.h"
#include "server/e2e.h"
#include "server/library/scanner.h"
#include "server/library/sources.h"

using namespace brindel;
using namespace brindel::testing;

namespace {

// Drives the source and folder routes of a running test server with real requests, then checks
// status codes, exact bodies and the rows left behind. The fixture gives each test an empty folder
// tree beside the server's data and holds the scanner back before the server starts, since rows
// written by hand match no files on disk. Changes go out with the two headers kept here, reads
// with the user header alone. Where a route signals other parts of the server, the tests put their
// own functions in the seams and count the calls under a mutex.
const std::vector<std::string> kAdmin = {"X-Test-User: admin", "X-Brindel: 1"};

// A test sends with send or get and reads the answer with json or errorOf. The folders films and
// series stand ready as valid sources, so a refusal of either has to come from something else in
// the request.
class SourcesE2E : public ServerE2E {
 protected:
  // These tests write the rows a scan would check against missing files: no scan runs.
  void beforeStart() override {
    // This has to be in place before the server starts. Set from a test body, it could come after
    // a scan had already begun.
    server::scannerOf(*app_).seams.setupDone = [](server::App&) { return false; };
  }
  void SetUp() override {
    ServerE2E::SetUp();
    // The tree is a sibling of the data directory, not a part of it, because a source inside the
    // server data is refused.
    lib = fs::path(dir_.string() + "-lib");
    // A run that stopped before TearDown may have left files here, and they would change the
    // counts and listings.
    fs::remove_all(lib);
    fs::create_directories(lib / "films");
    fs::create_directories(lib / "series");
  }
  void TearDown() override {
    // The server goes down first, so that it no longer reads the folders while they are removed.
    ServerE2E::TearDown();
    fs::remove_all(lib);
  }
  http::testkit::Reply send(const std::string& method, const std::string& path, const base::Json& body) {
    return call(mk(method, path, kAdmin, base::dumpJSON(body)));
  }
  // Reads carry no X-Brindel header. The routes ask for it on changes, as the 403 row in Refusals
  // shows for a POST.
  http::testkit::Reply get(const std::string& path) { return call(mk("GET", path, {"X-Test-User: admin"})); }
  // A body that does not parse is recorded as a failure and gives an empty value, so the test goes
  // on to its other checks.
  base::Json json(const http::testkit::Reply& r) {
    auto j = base::parseJSON(r.body);
    EXPECT_TRUE(j) << r.body;
    return j ? *j : base::Json();
  }
  // Without an error member the whole body comes back, so a failed comparison prints what the
  // server really answered.
  std::string errorOf(const http::testkit::Reply& r) {
    auto j = base::parseJSON(r.body);
    return j && j->is_object() && j->contains("error") ? (*j)["error"].get<std::string>() : r.body;
  }
  fs::path lib;
};

TEST_F(SourcesE2E, AddListAndTheSameFolderTwice) {
  // No sources gives an empty array and not null. Compare the dirs member of the folder browser,
  // which is null when empty.
  EXPECT_EQ(get("/api/admin/sources").body, "[]\n");
  auto added = send("POST", "/api/admin/sources", {{"path", (lib / "films").string()}, {"mode", "watch"}});
  ASSERT_EQ(added.status, 200) << added.body;
  // The whole text is compared, so the order of members and the closing newline are part of what
  // is checked.
  EXPECT_EQ(added.body, R"({"id":1,"path":")" + (lib / "films").string() +
                            R"(","mode":"watch","enabled":true,"last_scan":0,"files":0,"bytes":0,"online":true,)"
                            R"("watch":"","ready":0,"pending":0,"failed":0,"checking":0})"
                            "\n");
  // Both the trailing slash and the mode differ from the first request. The cleaned path alone
  // decides whether a source exists already.
  auto again = send("POST", "/api/admin/sources", {{"path", (lib / "films").string() + "/"}, {"mode", "inbox"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.body, "{\"error\":\"this source already exists\"}\n");
  // Surrounding spaces and dots are cleaned away before the comparison too.
  EXPECT_EQ(send("POST", "/api/admin/sources", {{"path", " " + (lib / "series/../films/.").string() + " "}, {"mode", "watch"}}).status,
            409);

  auto direct = send("POST", "/api/admin/sources", {{"path", (lib / "series").string()}, {"mode", "direct"}});
  ASSERT_EQ(direct.status, 200);
  EXPECT_EQ(json(direct)["mode"], "direct");
  auto list = json(get("/api/admin/sources"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["path"], (lib / "series").string());
  // A direct source is stored as mode watch with its direct column set, and only the answer calls
  // the mode "direct". The query finds the row by the stored mode, so it would fail if "direct"
  // were written there.
  int64_t stored = -1;
  ASSERT_TRUE(app_->db->queryRow("SELECT direct FROM sources WHERE mode = 'watch' AND id = 2").scan(stored));
  EXPECT_EQ(stored, 1);
}

// Every refusal of the source and folder routes: paths from the administrator reach the file
// system only cleaned and checked.
TEST_F(SourcesE2E, Refusals) {
  // The store lies inside lib, which lets the rows below try both directions: store/media is
  // inside a store, and lib contains one.
  fs::path store = lib / "store";
  fs::create_directories(store / "media");
  ASSERT_TRUE(app_->db->exec("INSERT INTO stores(path, position, created_at) VALUES (?, 1, 0)", store.string()));
  fs::create_directories(lib / "films" / "Existing");
  std::ofstream(lib / "films" / "a.mkv") << "x";
  // Both links have harmless names in lib and point at forbidden folders. The refusals show that
  // the target of a link counts, not where the link itself lies.
  fs::create_symlink(dir_, lib / "data-link");
  fs::create_symlink(store, lib / "store-link");

  std::string films = (lib / "films").string();
  // The folder films is valid, so a row that names it is refused for its mode, header, user or
  // folder name. Paths in messages are the cleaned ones: films/x/../missing is reported as
  // films/missing. Strings with a zero byte are built with their length, since a plain literal
  // would end at that byte. The poll rows stand just outside the limits: 4 is one below 5, and
  // 10081 is one above 7 * 24 * 60 = 10080.
  struct Case {
    std::string method, path;
    std::optional<base::Json> body;  // none: no body
    int status;
    std::string error;  // the whole message; a prefix when it ends with ": "
    // Rows that give their own list test a missing header, a user who is no administrator, and
    // nobody signed in.
    std::vector<std::string> headers = kAdmin;
  } cases[] = {
      {"POST", "/api/admin/sources", base::Json{{"path", films}, {"mode", "Watch"}}, 400, "invalid mode (watch, inbox or direct)"},
      {"POST", "/api/admin/sources", base::Json{{"path", "films"}, {"mode", "watch"}}, 400, "the path must be absolute"},
      {"POST", "/api/admin/sources", base::Json{{"mode", "watch"}}, 400, "the path must be absolute"},
      {"POST", "/api/admin/sources", base::Json{{"path", films + "/x/../missing"}, {"mode", "watch"}}, 400,
       "directory not found: " + films + "/missing"},
      {"POST", "/api/admin/sources", base::Json{{"path", films + "/a.mkv"}, {"mode", "watch"}}, 400,
       "directory not found: " + films + "/a.mkv"},
      {"POST", "/api/admin/sources", base::Json{{"path", films + std::string("\0x", 2)}, {"mode", "watch"}}, 400,
       "directory not found: "},
      {"POST", "/api/admin/sources", base::Json{{"path", (store / "media").string()}, {"mode", "watch"}}, 400,
       "a source cannot be (or contain) a store: " + store.string()},
      {"POST", "/api/admin/sources", base::Json{{"path", lib.string()}, {"mode", "watch"}}, 400,
       "a source cannot be (or contain) a store: " + store.string()},
      {"POST", "/api/admin/sources", base::Json{{"path", (lib / "store-link").string()}, {"mode", "watch"}}, 400,
       "a source cannot be (or contain) a store: " + store.string()},
      {"POST", "/api/admin/sources", base::Json{{"path", dir_.parent_path().string()}, {"mode", "watch"}}, 400,
       "a source cannot be (or contain) a store: " + store.string()},
      {"POST", "/api/admin/sources", base::Json{{"path", (dir_ / "tmp").string()}, {"mode", "watch"}}, 400,
       "a source cannot contain the server data"},
      {"POST", "/api/admin/sources", base::Json{{"path", (lib / "data-link").string()}, {"mode", "watch"}}, 400,
       "a source cannot contain the server data"},
      {"POST", "/api/admin/sources", base::Json{{"path", 5}, {"mode", "watch"}}, 400, "invalid request: "},
      {"POST", "/api/admin/sources", std::nullopt, 400, "invalid request: "},
      {"POST", "/api/admin/sources", base::Json{{"path", films}, {"mode", "watch"}}, 403, "missing X-Brindel header",
       {"X-Test-User: admin"}},
      {"POST", "/api/admin/sources", base::Json{{"path", films}, {"mode", "watch"}}, 403, "access denied",
       {"X-Test-User: viewer", "X-Brindel: 1"}},
      {"GET", "/api/admin/sources", std::nullopt, 401, "authentication required", {}},
      {"PATCH", "/api/admin/sources/77", base::Json{{"enabled", false}}, 404, "not found"},
      {"PATCH", "/api/admin/sources/1", base::Json{{"enabled", "no"}}, 400, "invalid request: "},
      {"PUT", "/api/admin/sources/poll", base::Json{{"minutes", 4}}, 400, "between 5 minutes and a week, or 0"},
      {"PUT", "/api/admin/sources/poll", base::Json{{"minutes", 10081}}, 400, "between 5 minutes and a week, or 0"},
      {"PUT", "/api/admin/sources/poll", base::Json{{"minutes", -1}}, 400, "between 5 minutes and a week, or 0"},
      {"PUT", "/api/admin/sources/poll", base::Json{{"minutes", 7.5}}, 400, "invalid request: "},
      {"POST", "/api/admin/sources/prescan", base::Json{{"path", films + "/missing"}}, 400, "directory not found"},
      {"POST", "/api/admin/sources/prescan", base::Json{{"path", "."}}, 400, "the path must be absolute"},
      {"POST", "/api/admin/sources/prescan", base::Json::object(), 400, "the path must be absolute"},
      {"GET", "/api/admin/fs?path=films", std::nullopt, 400, "the path must be absolute"},
      {"GET", "/api/admin/fs?path=" + base::escapeQuery(films + "/%2e%2e"), std::nullopt, 400, "open " + films + "/%2e%2e: "},
      {"GET", "/api/admin/fs?path=" + base::escapeQuery(films + "/a.mkv"), std::nullopt, 400, "open " + films + "/a.mkv: "},
      {"GET", "/api/admin/fs/space?path=relative", std::nullopt, 400, "the path must be absolute"},
      {"GET", "/api/admin/fs/space", std::nullopt, 400, "the path must be absolute"},
      {"POST", "/api/admin/fs/mkdir", base::Json{{"path", films}, {"name", "a/b"}}, 400, "invalid folder name"},
      {"POST", "/api/admin/fs/mkdir", base::Json{{"path", films}, {"name", "a\\b"}}, 400, "invalid folder name"},
      {"POST", "/api/admin/fs/mkdir", base::Json{{"path", films}, {"name", " .. "}}, 400, "invalid folder name"},
      {"POST", "/api/admin/fs/mkdir", base::Json{{"path", films}, {"name", "."}}, 400, "invalid folder name"},
      {"POST", "/api/admin/fs/mkdir", base::Json{{"path", films}, {"name", "  "}}, 400, "invalid folder name"},
      {"POST", "/api/admin/fs/mkdir", base::Json{{"path", films}, {"name", std::string("a\0b", 3)}}, 400,
       "invalid folder name"},
      {"POST", "/api/admin/fs/mkdir", base::Json{{"path", films + "/nope/.."}, {"name", "x"}}, 409,
       "a folder with this name already exists", kAdmin},
      {"POST", "/api/admin/fs/mkdir", base::Json{{"path", films + "/nope/sub"}, {"name", "x"}}, 400,
       "folder not found: " + films + "/nope/sub"},
      {"POST", "/api/admin/fs/mkdir", base::Json{{"path", "relative"}, {"name", "x"}}, 400, "folder not found: relative"},
      {"POST", "/api/admin/fs/mkdir", base::Json{{"path", films}, {"name", "Existing"}}, 409,
       "a folder with this name already exists"},
  };
  // The one mkdir case that names an existing folder by its parent through "..": films/x.
  fs::create_directories(lib / "films" / "x");
  for (auto& c : cases) {
    // No source exists here, yet PATCH on source 1 answers 400 for its badly typed member while
    // source 77 answers 404. The body is therefore read before the row is looked up.
    auto r = call(mk(c.method, c.path, c.headers, c.body ? std::optional(base::dumpJSON(*c.body)) : std::nullopt));
    std::string what = c.method + " " + c.path + (c.body ? " " + base::dumpJSON(*c.body) : "");
    EXPECT_EQ(r.status, c.status) << what << " → " << r.body;
    std::string got = errorOf(r);
    // What follows the colon comes from a parser or the system and may differ between platforms,
    // so only the beginning is compared.
    if (c.error.ends_with(": "))
      EXPECT_TRUE(got.starts_with(c.error)) << what << " → " << got;
    else
      EXPECT_EQ(got, c.error) << what;
  }
  // Nothing was added and nothing was made outside the folders asked for.
  EXPECT_EQ(get("/api/admin/sources").body, "[]\n");
  // The path films/nope/.. is cleaned to films as text, without nope having to exist, which is why
  // that row meets films/x and gets 409.
  EXPECT_FALSE(fs::exists(lib / "films" / "nope"));
  // This folder would appear if the name "a/b" were made as a path or "a", zero byte, "b" were cut
  // at its zero byte.
  EXPECT_FALSE(fs::exists(lib / "films" / "a"));
}

TEST_F(SourcesE2E, ThePollSetting) {
  auto minutes = [&] { return json(get("/api/admin/sources/poll"))["minutes"].get<int64_t>(); };
  EXPECT_EQ(minutes(), 60);  // no setting
  // A stored 0 reads as the default of 60 minutes, so a wish for no polling needs another stored
  // value, and the route writes -1.
  EXPECT_EQ(send("PUT", "/api/admin/sources/poll", {{"minutes", 0}}).body, "{\"minutes\":0}\n");
  EXPECT_EQ(minutes(), 0);
  base::Json stored;
  ASSERT_TRUE(db::getSetting(*app_->db, "scan_interval", stored));
  EXPECT_EQ(stored, -1);  // 0 is stored as "only when asked"
  // Both ends of the allowed range are accepted, the upper one being a week in minutes.
  for (int m : {5, 10080}) {
    EXPECT_EQ(send("PUT", "/api/admin/sources/poll", {{"minutes", m}}).status, 200);
    EXPECT_EQ(minutes(), m);
  }
  ASSERT_TRUE(db::setSetting(*app_->db, "scan_interval", 0));
  EXPECT_EQ(minutes(), 60);  // a stored 0 is the default
  // A setting of the wrong type reads like a missing one and gives the default.
  ASSERT_TRUE(db::setSetting(*app_->db, "scan_interval", "often"));
  EXPECT_EQ(minutes(), 60);
  // Negative values other than -1 also mean no polling: -20 reads as 0 minutes, and pollEvery
  // gives a zero duration.
  ASSERT_TRUE(db::setSetting(*app_->db, "scan_interval", -20));
  EXPECT_EQ(minutes(), 0);
  EXPECT_EQ(server::pollEvery(*app_), base::Duration(0));
}

TEST_F(SourcesE2E, FiguresEditsAndDeletion) {
  std::mutex mu;
  std::vector<int64_t> changed;
  int scans = 0;
  auto& seams = server::sourcesOf(*app_).seams;
  // Ids are appended, so a second signal would show up in the comparison after the deletion.
  seams.onMediaChanged = [&](server::App&, const std::vector<int64_t>& ids) {
    std::lock_guard lk(mu);
    changed.insert(changed.end(), ids.begin(), ids.end());
  };
  seams.trigger = [&](server::App&) {
    std::lock_guard lk(mu);
    ++scans;
  };
  ASSERT_EQ(send("POST", "/api/admin/sources", {{"path", (lib / "films").string()}, {"mode", "watch"}}).status, 200);
  ASSERT_EQ(send("POST", "/api/admin/sources", {{"path", (lib / "series").string()}, {"mode", "inbox"}}).status, 200);
  // Reads the counter under the same lock that the trigger takes when it raises it.
  auto scanned = [&] {
    std::lock_guard lk(mu);
    return scans;
  };
  // Each of the two added sources asked for one scan.
  EXPECT_EQ(scanned(), 2);

  // Four contents in source 1: ready (a pass), ready (played as it is), failed (its probe),
  // pending; the last one also lies in source 2. A media first seen in 1 whose file is gone
  // from it is not counted.
  auto& d = *app_->db;
  // Media i has content "ci", and the first four have a path of 100 * i bytes. The fifth has its
  // media row only.
  for (int i = 1; i <= 5; ++i) {
    std::string fp = "c" + std::to_string(i);
    ASSERT_TRUE(d.exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 100, 0)", fp));
    ASSERT_TRUE(d.exec("INSERT INTO media(id, fp, source_id, passes_done, created_at, updated_at) VALUES (?, ?, 1, ?, 0, 0)", i,
                       fp, i == 1 ? 1 : 0));
    if (i <= 4) {
      ASSERT_TRUE(d.exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (1, ?, ?, ?, 0, 0)",
                         (lib / "films" / fp).string(), fp, 100 * i));
    }
  }
  ASSERT_TRUE(d.exec("INSERT INTO media_direct(media_id) VALUES (2)"));
  // A failed probe makes media 3 count as failed. The failed identify job of media 4 does not, and
  // that media stays pending.
  ASSERT_TRUE(d.exec("INSERT INTO jobs(kind, ref, state, created_at) VALUES ('probe', 3, 'failed', 0)"));
  ASSERT_TRUE(d.exec("INSERT INTO jobs(kind, ref, state, created_at) VALUES ('identify', 4, 'failed', 0)"));
  ASSERT_TRUE(d.exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (2, ?, 'c4', 400, 0, 0)",
                     (lib / "series" / "c4").string()));
  auto list = json(get("/api/admin/sources"));
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["files"], 4);
  // The sizes of the paths are summed: 100 + 200 + 300 + 400 = 1000. The size of 100 in
  // source_files plays no part.
  EXPECT_EQ(list[0]["bytes"], 1000);
  EXPECT_EQ(list[0]["ready"], 2);
  EXPECT_EQ(list[0]["failed"], 1);
  EXPECT_EQ(list[0]["pending"], 1);
  // Files are counted by the paths in a source, so c4 counts here as well, while its pending state
  // is counted in source 1 alone.
  EXPECT_EQ(list[1]["files"], 1);
  EXPECT_EQ(list[1]["pending"], 0) << "media are counted where they were first seen";

  // The direct flag sticks to a watched folder only; enabled is written as given.
  auto inbox = send("PATCH", "/api/admin/sources/2", {{"direct", true}});
  EXPECT_EQ(json(inbox)["mode"], "inbox");
  auto watch = send("PATCH", "/api/admin/sources/1", {{"direct", true}, {"enabled", false}});
  EXPECT_EQ(json(watch)["mode"], "direct");
  EXPECT_EQ(json(watch)["enabled"], false);
  // An empty object leaves the mode as it was; a missing direct member does not mean false.
  EXPECT_EQ(json(send("PATCH", "/api/admin/sources/1", base::Json::object()))["mode"], "direct");
  EXPECT_EQ(json(send("PATCH", "/api/admin/sources/1", {{"direct", false}}))["mode"], "watch");

  // Deleting source 1 signals the media whose content is now nowhere: not c4 (still in 2),
  // and not c5 (it had no path there).
  auto del = call(mk("DELETE", "/api/admin/sources/1", kAdmin));
  EXPECT_EQ(del.body, "{\"ok\":true}\n");
  {
    std::lock_guard lk(mu);
    EXPECT_EQ(changed, (std::vector<int64_t>{1, 2, 3}));
  }
  int64_t media = 0;
  ASSERT_TRUE(d.queryRow("SELECT COUNT(*) FROM media WHERE source_id = 1").scan(media));
  EXPECT_EQ(media, 5) << "media rows stay and keep the deleted id";
  EXPECT_EQ(json(get("/api/admin/sources")).size(), 1u);
  EXPECT_EQ(call(mk("POST", "/api/admin/sources/scan", kAdmin)).body, "{\"ok\":true}\n");
  // Two additions and this request make three. The edits and the deletion in between asked for no
  // scan.
  EXPECT_EQ(scanned(), 3);
}

TEST_F(SourcesE2E, Prescan) {
  fs::path f = lib / "films";
  // The file is made empty and then stretched to its size, so ten mebibytes need not be written.
  auto sized = [](const fs::path& p, uintmax_t n) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "";
    fs::resize_file(p, n);
  };
  sized(f / "A Sample Film.MKV", 10 << 20);  // the scanner passes over samples; the count does not
  sized(f / ".hidden.mp4", 5);
  sized(f / "@eaDir" / "thumb.mp4", 7);
  sized(f / ".trash" / "gone.mkv", 1000);
  sized(f / "notes.txt", 3);
  sized(lib / "series" / "ep.ts", 11);
  // The file ep.ts can be reached through both links but counts once. The sum is 10485760 + 5 + 7
  // + 11 = 10485783 bytes in four files, without the .trash folder and the text file.
  fs::create_symlink(lib / "series", f / "linked-folder");
  fs::create_symlink(lib / "series" / "ep.ts", f / "linked.ts");
  auto r = send("POST", "/api/admin/sources/prescan", {{"path", f.string()}});
  EXPECT_EQ(r.body, "{\"files\":4,\"bytes\":" + std::to_string((10 << 20) + 5 + 7 + 11) + "}\n");
  // The deadline cuts the walk short and answers the counts made so far.
  auto cut = server::prescan(*app_, f.string(), -std::chrono::seconds(1));
  // A limit of minus one second has passed before the walk begins. The result still holds a value
  // with zero files; running out of time is no error.
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->files, 0);
}

TEST_F(SourcesE2E, TheFolderBrowserListsOnlyWhatLiesBelow) {
  fs::path f = lib / "films";
  fs::create_directories(f / "B");
  fs::create_directories(f / "a");
  fs::create_directories(f / ".hidden");
  std::ofstream(f / "file.mkv") << "x";
  // A link to the root is left out of the listing, as are the hidden folder and the file.
  fs::create_symlink("/", f / "link-out");
  auto browse = [&](const std::string& p) { return get("/api/admin/fs?path=" + base::escapeQuery(p)); };

  // The names are sorted by their bytes, so "B" comes before "a".
  EXPECT_EQ(browse(f.string()).body, base::dumpJSON({{"path", f.string()}, {"parent", lib.string()}, {"dirs", {"B", "a"}}}) + "\n");
  // ".." and its escaped form name the parent, which is what is listed and named.
  for (std::string up : {f.string() + "/..", f.string() + "/B/../..", f.string() + "/%2e%2e"}) {
    // Here the escaped dots go into the address as they are and the server decodes them to "..".
    // Through browse the percent sign would be escaped itself, and the path would name a folder
    // called "%2e%2e", which Refusals shows does not open.
    auto r = up.ends_with("%2e%2e") ? get("/api/admin/fs?path=" + f.string() + "/%2e%2e") : browse(up);
    ASSERT_EQ(r.status, 200) << up << " " << r.body;
    auto j = json(r);
    EXPECT_EQ(j["path"], lib.string()) << up;
    EXPECT_EQ(j["dirs"], (base::Json{"films", "series"})) << up;
  }
  auto root = json(browse("/"));
  EXPECT_EQ(root["parent"], "");
  EXPECT_EQ(root["path"], "/");
  EXPECT_EQ(json(browse((f / "a").string()))["dirs"], nullptr);
  // No path: the home folder of the account the server runs as.
  const char* was = std::getenv("HOME");
  // The text is copied because setenv may invalidate the pointer that getenv returned.
  std::string home = was ? was : "";
  ::setenv("HOME", (lib / "series").string().c_str(), 1);
  // The server runs in this process and reads HOME during the request. The old value is put back
  // before any check of the answer.
  auto listed = json(get("/api/admin/fs"));
  if (was)
    ::setenv("HOME", home.c_str(), 1);
  else
    ::unsetenv("HOME");
  EXPECT_EQ(listed["path"], (lib / "series").string());

  // The space of a folder still to be made is the space of its nearest existing ancestor.
  auto space = json(get("/api/admin/fs/space?path=" + base::escapeQuery((f / "new/deeper").string())));
  // Neither new nor new/deeper exists, so the answer names films, the folder that was measured.
  EXPECT_EQ(space["path"], f.string());
  EXPECT_GT(space["total"].get<uint64_t>(), 0u);

  auto made = send("POST", "/api/admin/fs/mkdir", {{"path", f.string() + "/"}, {"name", " New "}});
  ASSERT_EQ(made.status, 200) << made.body;
  // The spaces around the name and the slash after the parent are gone from the path that was
  // made.
  EXPECT_EQ(json(made)["path"], (f / "New").string());
  EXPECT_TRUE(fs::is_directory(f / "New"));
}

}  // namespace
