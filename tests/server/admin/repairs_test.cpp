// The Maintenance page's repairs: the deletion of source files on a temporary source tree
// (every way a path can lead out of it, the tree outside listed before and after), the
// edition name of a file, and the batch route of the real server on 127.0.0.1 with a real
// source folder and store, its jobs observed in the jobs table while their handlers hold them.
#include "server/admin/detail/repairs.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/jsonvalue.h"
#include "server/ident/films.h"
#include "db/read.h"
#include "server/core/app.h"
#include "server/jobs/runner.h"
#include "server/logcapture.h"
#include "support/catalog_seed.h"
#include "support/library_e2e.h"
#include "support/tempapp.h"

namespace brindel::server {
namespace {

namespace fs = std::filesystem;
using testing::mk;

// The default text is a single byte, which is enough where a test only asks whether the file is
// there.
void put(const fs::path& p, const std::string& text = "x") {
  fs::create_directories(p.parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement and
  // can be read or deleted right after.
  std::ofstream(p) << text;
}

// Every entry below the folder (links as links, not followed) with its kind and, for a file,
// its text: what must not change.
std::set<std::string> listing(const fs::path& dir) {
  // A directory iterator gives its entries in no fixed order; a set sorts them, so two listings of
  // an unchanged tree compare equal.
  std::set<std::string> out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    // symlink_status looks at the entry itself. With status, a link to a file would be listed as
    // that file, and replacing the link by a copy would go unnoticed.
    const auto st = fs::symlink_status(it->path());
    std::string line = it->path().string();
    if (fs::is_symlink(st))
      line += " -> " + fs::read_symlink(it->path()).string();
    else if (fs::is_regular_file(st)) {
      std::ifstream in(it->path());
      line += " = " + std::string(std::istreambuf_iterator<char>(in), {});
    } else
      line += "/";
    out.insert(line);
  }
  return out;
}

// The folder's immutable flag: not even root may then remove what lies in it. False when the
// file system does not have the flag.
bool setImmutable(const fs::path& dir, bool on) {
  // The flag is read and set through a descriptor, so the folder is opened first; O_DIRECTORY
  // makes the open fail on anything that is not a folder.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Only the one bit changes: the flags just read are written back with it added or taken out,
    // so the folder's other flags stay as they were.
    flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    // Changing this flag needs a privilege of its own on Linux. An ordinary user fails here, and
    // the function then returns false just as it does on a file system without the flag.
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// What deleteSources does with a path.
enum Outcome { deleted, answered, passed };

// Each test gets an app of its own and a tree with two sides: src_, registered as a source, and
// out_, which no source covers. Tests put files on either side, give them rows where the case
// needs one, then call the deletion functions directly, without a server route between.
class RepairsDeletion : public ::testing::Test {
 protected:
  void SetUp() override {
    // The rest of SetUp goes through app(), which dereferences this pointer, so a missing app has
    // to end the set-up here.
    ASSERT_TRUE(t_.app);
    base_ = fs::path(app().cfg.dataDir) / "tree";
    src_ = base_ / "src";
    out_ = base_ / "outside";
    // Only the source side is created. out_ comes into being with the first put() below it, so a
    // test must do that before calling listing(out_), whose iterator throws on a missing folder.
    fs::create_directories(src_);
    seed_ = std::make_unique<cattest::Seed>(*app().db);
    source_ = seed_->source(src_.string());
  }
  void TearDown() override {
    // This runs even when an ASSERT has ended the test early. Were the flag left on, the locked
    // folder and its file could not be removed afterwards.
    if (immutable_) setImmutable(src_ / "locked", false);
  }
  App& app() { return *t_.app; }
  // Makes a path known to the source without giving it a media: each such path shares the fp
  // 'left', whose source_files row is added once and ignored on later calls. Neither the file nor
  // its folder needs to exist.
  void row(const fs::path& p) {
    seed_->exec("INSERT OR IGNORE INTO source_files(fp, size, first_seen) VALUES ('left', 1, 0)");
    seed_->exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, 'left', 1, 0, 0)",
                source_, p.string());
  }
  int64_t rows(const std::string& path) {
    int64_t n = 0;
    (void)app().db->queryRow("SELECT COUNT(*) FROM source_paths WHERE path = ?", path).scan(n);
    return n;
  }

  // Declared first and so destroyed last: seed_ is built on this app's database and has to go
  // before it.
  testing::TempApp t_{"repairs"};  // NOLINT
  std::unique_ptr<cattest::Seed> seed_;
  fs::path base_, src_, out_;
  int64_t source_ = 0;
  // True only while the flag is really set on src_/locked, so that TearDown knows whether there is
  // something to undo.
  bool immutable_ = false;
};

// All paths go to deleteSources in a single call, so the test also shows that a refused path does
// not stop those after it and that the answer keeps the order given.
TEST_F(RepairsDeletion, OnlyRegularFilesWhoseRealFolderLiesInsideASourceGo) {
  put(src_ / "sub/a.mkv");
  put(src_ / "keep/b.mkv");
  put(src_ / "keep/other.mkv");
  put(src_ / "direct.mkv");
  // Each file outside has its own text, so the listing shows an overwritten or swapped file as
  // well as a missing one.
  put(out_ / "x.mkv", "outside");
  put(out_ / "y.mkv", "outside too");
  put(out_ / "dir/z.mkv", "behind a linked folder");
  put(out_ / "f.mkv", "behind a link");
  // Both links have a path that begins with the source folder, yet lead out of it: the first
  // through the folder, the second through the file itself. Comparing path prefixes alone would
  // let them pass.
  fs::create_directory_symlink(out_ / "dir", src_ / "linkdir");
  fs::create_symlink(out_ / "f.mkv", src_ / "linkfile.mkv");
  put(src_ / "locked/c.mkv");
  // The result decides what the last case expects: with the flag set the file must stay, without
  // it c.mkv is an ordinary file that must go.
  immutable_ = setImmutable(src_ / "locked", true);

  const struct {
    std::string path;
    // deleted: file and row go. answered: both stay and the path is in the returned list. passed:
    // the row stays, but the path is not in the list.
    Outcome want;
    const char* what;
  } cases[] = {
      {(src_ / "sub/a.mkv").string(), deleted, "inside, in a folder that becomes empty"},
      {(src_ / "keep/b.mkv").string(), deleted, "inside, its folder keeps another file"},
      {(src_ / "direct.mkv").string(), deleted, "directly in the source folder"},
      {src_.string(), answered, "the source folder itself"},
      {(out_ / "x.mkv").string(), answered, "outside every source"},
      {(src_ / "../outside/y.mkv").string(), answered, "leading out with .."},
      {(src_ / "linkdir/z.mkv").string(), answered, "through a linked folder pointing outside"},
      {(src_ / "linkfile.mkv").string(), answered, "a link to a file outside"},
      {(src_ / "missing.mkv").string(), passed, "a missing file"},
      {(src_ / "locked/c.mkv").string(), immutable_ ? answered : deleted,
       "a folder nothing may be removed from"},
  };
  std::vector<std::string> paths;
  for (const auto& c : cases) {
    paths.push_back(c.path);
    // Every case gets a row, even the source folder and the missing file, so the checks below can
    // tell a row that was kept from one that was never there.
    row(c.path);
  }
  const auto before = listing(out_);

  // Created before the call, because the checks below search the lines deleteSources logs.
  libtest::LogCapture log;
  const auto left = deleteSources(app(), paths);
  // The flag is taken off before any check runs, and immutable_ is cleared so that TearDown does
  // not do it again.
  if (immutable_) setImmutable(src_ / "locked", false);
  immutable_ = false;

  std::vector<std::string> notDeleted;
  for (const auto& c : cases) {
    // Asks about the entry itself, so linkfile.mkv counts as there as long as the link is,
    // whatever became of the file it points to.
    const bool there = fs::exists(fs::symlink_status(c.path));
    SCOPED_TRACE(c.what);
    if (c.want == deleted) {
      EXPECT_FALSE(there);
      EXPECT_EQ(rows(c.path), 0) << "its source_paths row goes";
      EXPECT_EQ(log.with(c.path + " deleted from the disk (its copy removed)").size(), 1u);
    } else {
      EXPECT_EQ(rows(c.path), 1) << "its row stays";
      if (c.want == answered) {
        EXPECT_TRUE(there);
        // Collected in table order, which is the order the paths were handed over. With the flag
        // set that makes 6: the source folder, x, y, linkdir/z, linkfile and locked/c; without it,
        // 5.
        notDeleted.push_back(c.path);
      }
    }
  }
  EXPECT_EQ(left, notDeleted) << "the paths not deleted, in the order given; a missing file is passed over";
  EXPECT_EQ(listing(out_), before) << "nothing outside the tree changes";
  EXPECT_FALSE(fs::exists(src_ / "sub")) << "the emptied folder goes";
  EXPECT_TRUE(fs::exists(src_ / "keep/other.mkv"));
  EXPECT_TRUE(fs::is_directory(src_)) << "a source folder stays, emptied or not";
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(src_ / "linkdir")));
  // Index 9 is the locked folder's case, the last of the ten. A case added before it shifts the
  // index, so new ones belong at the end or this number must change too.
  if (cases[9].want == answered) {
    EXPECT_EQ(log.with("maintenance " + cases[9].path + " not deleted: ").size(), 1u);
  }
  // Besides the lines for single paths there is one summary for the whole call, and its count must
  // agree with the returned list, for instance "6 files not deleted" when the flag could be set.
  const auto warned = log.with(
      "not deleted from the disk: Brindel may not delete files there (their folders' rights), or the files are outside "
      "the sources");
  // An ASSERT, since the next check reads warned[0].
  ASSERT_EQ(warned.size(), 1u);
  EXPECT_NE(warned[0].find("maintenance " + std::to_string(notDeleted.size()) + " files not deleted"), std::string::npos)
      << warned[0];
}

TEST_F(RepairsDeletion, OnlyTheFilesOwnFolderGoesAndOnlyWhenEmpty) {
  put(src_ / "a/b/c.mkv");
  // The returned list holds the paths not deleted, so an empty one means the file went.
  EXPECT_TRUE(deleteSources(app(), {(src_ / "a/b/c.mkv").string()}).empty());
  EXPECT_FALSE(fs::exists(src_ / "a/b"));
  EXPECT_TRUE(fs::is_directory(src_ / "a")) << "never a folder further up, even when empty";

  // A file in a folder that is itself a source folder (inside another): that folder stays.
  seed_->source((src_ / "a").string());
  // The folder a was left empty above, so d.mkv is its only file. Deleting it empties the file's
  // own folder, which would then go like a/b did; only its registration as a source keeps it.
  put(src_ / "a/d.mkv");
  EXPECT_TRUE(deleteSources(app(), {(src_ / "a/d.mkv").string()}).empty());
  EXPECT_TRUE(fs::is_directory(src_ / "a"));
}

// Each file fails or meets a different condition: left.mkv has a row and no media, used.mkv shares
// its fp with a media, unknown.mkv has no row, and far.mkv has a row but lies outside the source.
TEST_F(RepairsDeletion, FilesLeftOnTheDiskGoOnlyWhenKnownAndWithoutMedia) {
  put(src_ / "left.mkv");
  put(src_ / "used.mkv");
  put(src_ / "unknown.mkv");
  put(out_ / "far.mkv");
  row(src_ / "left.mkv");
  row(out_ / "far.mkv");
  // The source folder gets a row too, so that being unknown is not what protects it.
  row(src_);
  const int64_t m = seed_->media();
  std::string fp;
  ASSERT_TRUE(app().db->queryRow("SELECT fp FROM media WHERE id = ?", m).scan(fp));
  // Written out here because row() always uses the fp 'left', while this path must carry the fp of
  // a real media.
  seed_->exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, 1, 0, 0)", source_,
              (src_ / "used.mkv").string(), fp);

  const std::string left = (src_ / "left.mkv").string();
  // Six paths go in, five of them different: left.mkv is deleted once, while used, unknown, far
  // and the source folder make up the 4 left.
  auto out = deleteLeft(app(), {left, left, (src_ / "used.mkv").string(), (src_ / "unknown.mkv").string(),
                                (out_ / "far.mkv").string(), src_.string()});
  EXPECT_EQ(out.deleted, 1) << "a path given twice is deleted and counted once";
  EXPECT_EQ(out.left, 4);
  EXPECT_FALSE(fs::exists(left));
  for (const char* kept : {"used.mkv", "unknown.mkv"}) EXPECT_TRUE(fs::exists(src_ / kept)) << kept;
  EXPECT_TRUE(fs::exists(out_ / "far.mkv"));

  // A known file already gone counts as deleted.
  row(src_ / "gone.mkv");
  // Here a missing file counts as done, unlike in deleteSources, which passes it over and keeps
  // its row.
  out = deleteLeft(app(), {(src_ / "gone.mkv").string()});
  EXPECT_EQ(out.deleted, 1);
  EXPECT_EQ(out.left, 0);
}

// Two ways to a name: an edition recognized in the file name comes back with spaces for dots,
// otherwise the file name without folder and extension is used as it stands, dots included, and
// cut to at most 60 bytes.
TEST(RepairsEdition, TheEditionReadElseTheNameCutWhole) {
  // 58 ASCII bytes, then "é" (2 bytes) at bytes 59 and 60 would end at 60: one more ASCII
  // byte first puts its second byte at 61.
  const std::string cut = std::string(59, 'a') + "\xC3\xA9" + std::string(9, 'b');
  // 59 + 2 + 9 bytes. A plain cut at 60 would keep the first byte of the "é" and lose its second,
  // so the whole character is dropped and 59 bytes remain; the 60 c's further down show that
  // exactly 60 fit.
  ASSERT_EQ(cut.size(), 70u);
  const struct {
    std::string path;
    std::string want;
  } cases[] = {
      {"/films/Heat (1995)/Heat.1995.Directors.Cut.1080p.mkv", "Directors Cut"},
      {"/films/Heat (1995)/Heat.1995.1080p.mkv", "Heat.1995.1080p"},
      {"C:\\films\\Heat.mkv", "Heat"},
      {"/films/v1.2/Heat", "Heat"},  // a dot in a folder is no extension
      {"/films/" + cut + ".mkv", std::string(59, 'a')},
      {"/films/" + std::string(60, 'c') + ".mkv", std::string(60, 'c')},
  };
  for (const auto& c : cases) EXPECT_EQ(editionNameFromFile(c.path), c.want) << c.path;
}

// ---- The batch route over the real server ---------------------------------------------------------

class RepairsBatch : public testing::LibraryE2E {
 protected:
  // The handlers of the kinds the actions queue hold their jobs until the server stops, so
  // that the jobs table shows what was queued.
  void beforeStart() override {
    // A queued job stays unfinished as long as its handler sleeps, which the tests on doubled jobs
    // rely on. An action that queues a kind not named here would not have its job held by this
    // loop.
    for (const char* kind : {"qa", "normalize", "identify", "frames", "autoframes", "autostill", "subsearch"})
      jobs::handle(*app_, kind, [](App&, const base::Context& ctx, Job&) -> base::Result<void> {
        (void)base::sleep(ctx, std::chrono::hours(1));
        // Once the sleep is cut short the job ends with an error, so it is never recorded as work
        // that succeeded.
        return base::fail(base::Error("stopped"));
      });
  }
  cattest::Seed& seed() {
    // Built at the first call and kept, so that everything a test seeds comes from one Seed.
    if (!seed_) seed_ = std::make_unique<cattest::Seed>(*app_->db);
    return *seed_;
  }
  base::Json post(const std::string& body, int want = 200) {
    // Sent as the administrator. A wrong status is reported with both bodies but does not stop the
    // test.
    auto r = admin("POST", "/api/admin/maintenance/batch", body);
    EXPECT_EQ(r.status, want) << body << " → " << r.body;
    // The last argument turns exceptions off: a reply that is not JSON becomes a discarded value
    // instead of a throw out of the helper.
    return base::Json::parse(r.body, nullptr, false);
  }
  // The columns that say what was queued. The id is left out because a test cannot know it
  // beforehand; the defaulted comparison lets whole lists be checked at once.
  struct JobRow {
    std::string kind;
    int64_t ref = 0;
    std::string arg;
    int64_t priority = 0;
    bool operator==(const JobRow&) const = default;
  };
  // Returns what was queued after the mark, oldest first. Expected lists must therefore name the
  // jobs in the order the action adds them.
  std::vector<JobRow> jobsAfter(int64_t mark) {
    std::vector<JobRow> out;
    for (db::Rows& r : db::rowsOf(*app_->db, "SELECT kind, ref, arg, priority FROM jobs WHERE id > ? ORDER BY id", mark)) {
      JobRow j;
      if (r.scan(j.kind, j.ref, j.arg, j.priority)) out.push_back(j);
    }
    return out;
  }
  int64_t lastJob() {
    // MAX over an empty table is null, so COALESCE turns it into 0, and jobsAfter(0) then returns
    // every job.
    int64_t id = 0;
    (void)app_->db->queryRow("SELECT COALESCE(MAX(id), 0) FROM jobs").scan(id);
    return id;
  }
  // The column holds a JSON array as text with one entry for each job the task follows; callers
  // parse it and compare its size.
  std::string taskJobs(int64_t task) {
    std::string jobs;
    (void)app_->db->queryRow("SELECT jobs FROM tasks WHERE id = ?", task).scan(jobs);
    return jobs;
  }

  std::unique_ptr<cattest::Seed> seed_;
};

// Runs one action per case and checks three places against each other: the reply, the new rows in
// jobs, and the task that follows them.
TEST_F(RepairsBatch, EachActionQueuesItsJobsInATask) {
  auto film = seed().film();
  auto show = seed().series(1, 1);
  const int64_t ep = show.media[0];
  const int64_t m = film.media;
  const int64_t other = seed().film().media;
  const struct {
    std::string action;
    std::vector<int64_t> ids;
    // The ref depends on the action: the media itself for qa, normalize and identify, but the
    // title for a film's pictures. Retaking an episode's frames queues two jobs, first for the
    // episode and then for its show.
    std::vector<JobRow> want;
    // Counts the ids acted on, not the jobs: the episode case has one id and two jobs, and done is
    // 1.
    int64_t done;
  } cases[] = {
      {"qa", {m}, {{"qa", m, "", 900}}, 1},
      {"renormalize", {m}, {{"normalize", m, "0", 150}}, 1},
      {"reidentify", {other}, {{"identify", other, "", 20}}, 1},
      {"auto_frames", {m}, {{"autoframes", film.title, "", 800}}, 1},
      {"retake_frames", {ep}, {{"frames", show.episodes[0], "", 30}, {"frames", show.title, "", 30}}, 1},
      {"retake_frames", {film.media}, {{"frames", film.title, "", 30}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    // Taken anew for each case, so jobs still held from earlier cases do not show up in this one's
    // list.
    const int64_t mark = lastJob();
    auto out = post(base::Json{{"action", c.action}, {"ids", c.ids}}.dump());
    EXPECT_EQ(out.value("done", -1), c.done);
    EXPECT_EQ(jobsAfter(mark), c.want);
    const int64_t task = out.value("task", int64_t(0));
    ASSERT_GT(task, 0);
    auto jobs = base::Json::parse(taskJobs(task));
    EXPECT_EQ(jobs.size(), c.want.size()) << jobs.dump();
    std::string kind;
    ASSERT_TRUE(app_->db->queryRow("SELECT kind FROM tasks WHERE id = ?", task).scan(kind));
    // The task carries the action's name, except that reidentify is stored as identify.
    EXPECT_EQ(kind, c.action == "reidentify" ? "identify" : c.action);
  }

  // A failed encode tried again: "0+" when no job of its own is there to queue again.
  seed().exec("UPDATE media SET norm_error = 'boom' WHERE id = ?", ep);
  const int64_t mark = lastJob();
  auto retry = post(base::Json{{"action", "retry"}, {"ids", {ep}}}.dump());
  EXPECT_EQ(retry.value("done", -1), 1);
  EXPECT_EQ(jobsAfter(mark), (std::vector<JobRow>{{"normalize", ep, "0+", 150}}));
}

// Depends on the held handlers: the job for a from the first request is still unfinished when the
// later requests ask for it again.
TEST_F(RepairsBatch, QueuedJobsAreCollectedNotDoubled) {
  const int64_t a = seed().film().media, b = seed().film().media;
  auto first = post(base::Json{{"action", "qa"}, {"ids", {a}}}.dump());
  ASSERT_GT(first.value("task", int64_t(0)), 0);
  const int64_t mark = lastJob();

  // Every job already queued: counted, none added, no task.
  auto again = post(base::Json{{"action", "qa"}, {"ids", {a}}}.dump());
  EXPECT_EQ(again, base::Json::parse(R"({"done": 1, "task": 0})"));
  EXPECT_TRUE(jobsAfter(mark).empty());

  // One new beside one queued: the task follows both.
  auto both = post(base::Json{{"action", "qa"}, {"ids", {a, b}}}.dump());
  // Both ids count as done although only b gets a new job; the task then lists two jobs, a's
  // earlier one and b's.
  EXPECT_EQ(both.value("done", -1), 2);
  EXPECT_EQ(jobsAfter(mark).size(), 1u);
  EXPECT_EQ(base::Json::parse(taskJobs(both.value("task", int64_t(0)))).size(), 2u);
}

TEST_F(RepairsBatch, RefusalsAndActionsThatQueueNothing) {
  const int64_t m = seed().film().media;
  // A media without a film or episode behind it, hence with no title whose pictures could be
  // taken.
  const int64_t unplaced = seed().media();
  // Taken once for the whole table, since none of the cases, refused or accepted, may queue a job.
  const int64_t mark = lastJob();
  const struct {
    std::string body;
    int status;
    // For status 200 this is the whole reply, compared as parsed JSON so that spacing does not
    // matter; for any other status it is only the text under "error".
    std::string want;
  } cases[] = {
      {R"({"action":"bogus"})", 400, "unknown action"},
      {R"({"action":"subsearch","ids":[1]})", 400, "OpenSubtitles is not set up"},
      {R"({"action":"translate","ids":[1]})", 400, "no language model is set up"},
      {R"({"action":"transcribe","ids":[1]})", 400, "speech recognition is not set up"},
      {R"({"action":"read_subs","ids":[1]})", 400, "no model is set up to read picture subtitles"},
      {R"({"action":"recognize","ids":[1]})", 400, "no model is set up for subtitles"},
      {R"({"action":"name_chapters","ids":[1]})", 400, "no model is set up to name chapters"},
      {R"({"action":"make_chapters","ids":[1]})", 400, "no model is set up to name chapters"},
      {R"({"action":"qa","ids":"1"})", 400, "invalid request: ids must be a list of ids"},
      // A media on no work is passed over by the picture actions: nothing queued, no task.
      {fmt::format(R"({{"action":"auto_frames","ids":[{}]}})", unplaced), 200, R"({"done":0,"task":0})"},
      {fmt::format(R"({{"action":"retake_frames","ids":[{}]}})", unplaced), 200, R"({"done":0,"task":0})"},
      // Passed over: a media without analysis is not upgraded; one encoded already is not switched.
      {fmt::format(R"({{"action":"upgrade","ids":[{}]}})", m), 200, R"({"done":0,"task":0})"},
      {fmt::format(R"({{"action":"pre_encode","ids":[{}]}})", m), 200, R"({"done":0,"task":0})"},
      {fmt::format(R"({{"action":"colors_ok","ids":[{},{}]}})", m, unplaced), 200, R"({"done":2})"},
      {fmt::format(R"({{"action":"one_sub","ids":[{}]}})", m), 200, R"({"done":0})"},
      {fmt::format(R"({{"action":"one_sub_lost","ids":[{}]}})", m), 200, R"({"tracks":0})"},
  };
  for (const auto& c : cases) {
    auto r = admin("POST", "/api/admin/maintenance/batch", c.body);
    EXPECT_EQ(r.status, c.status) << c.body << " → " << r.body;
    if (c.status == 200)
      EXPECT_EQ(base::Json::parse(r.body), base::Json::parse(c.want)) << c.body;
    else
      EXPECT_EQ(base::Json::parse(r.body).value("error", ""), c.want) << c.body;
  }
  EXPECT_TRUE(jobsAfter(mark).empty());
  int64_t ok = 0;
  // The reply only gives a count, so the column is read back to show that colors_ok was really
  // stored.
  ASSERT_TRUE(app_->db->queryRow("SELECT colors_ok FROM media WHERE id = ?", m).scan(ok));
  EXPECT_EQ(ok, 1);
}

// Goes through the three steps in order on one film with a single copy: preview, refusal,
// confirmed deletion. The first two must leave the file in place for the last.
TEST_F(RepairsBatch, DeleteRefusesTheLastCopyAndTheRemovalPreviewChangesNothing) {
  const std::string file = makeFilm("Heat (1995)/Heat.mkv");
  const int64_t src = seed().source(source.string());
  auto film = seed().film(std::nullopt, std::nullopt, "Heat");
  std::string fp;
  ASSERT_TRUE(app_->db->queryRow("SELECT fp FROM media WHERE id = ?", film.media).scan(fp));
  // Ties the file on disk to the seeded media through their common fp; without this row the media
  // would have no source file to preview or delete.
  seed().exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, 1, 0, 0)", src, file,
              fp);
  seed().exec("UPDATE media SET rel_path = 'Heat (1995)/Heat.mkv' WHERE id = ?", film.media);
  auto rows = [&] {
    std::vector<std::string> out;
    for (const char* t : {"media", "placements", "source_paths"})
      for (db::Rows& r : db::rowsOf(*app_->db, fmt::format("SELECT json_array(*) FROM (SELECT * FROM {})", t))) {
        std::string j;
        if (r.scan(j)) out.push_back(std::string(t) + j);
      }
    return out;
  };
  const auto before = rows();

  auto preview = post(fmt::format(R"({{"action":"removal","ids":[{}]}})", film.media));
  // The film has no other copy, so removing this one leaves one title that cannot be played.
  ASSERT_EQ(preview.value("lost", base::Json()).size(), 1u) << preview.dump();
  // The size is the 1 stored in the source_paths row above.
  EXPECT_EQ(preview["files"], base::Json::parse(R"([{"file": "Heat.mkv", "size": 1, "on_disk": true}])"));
  EXPECT_EQ(preview["parts"], base::Json::array());
  EXPECT_EQ(rows(), before) << "a preview changes nothing";

  auto refused = admin("POST", "/api/admin/maintenance/batch",
                       fmt::format(R"({{"action":"delete","ids":[{}],"disk":true}})", film.media));
  // The request lacks "last", so taking a title's only copy is a conflict. The same request with
  // "last":true is accepted below.
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(base::Json::parse(refused.body).value("error", ""), "these copies are the last ones some titles can play");
  EXPECT_EQ(rows(), before);
  EXPECT_TRUE(fs::exists(file));

  auto done = post(fmt::format(R"({{"action":"delete","ids":[{}],"disk":true,"last":true}})", film.media));
  EXPECT_EQ(done, base::Json::parse(R"({"done": 1, "left": 0})"));
  EXPECT_FALSE(fs::exists(file)) << "deleted through deleteSources";
  EXPECT_FALSE(fs::exists(source / "Heat (1995)")) << "its emptied folder too";
  // The film's folder was emptied and went, but the source folder above it stays, as in the direct
  // tests.
  EXPECT_TRUE(fs::is_directory(source));
}

// The body names a known action, so the 403 comes from the viewer's role and not from the
// request's content.
TEST_F(RepairsBatch, AViewerNeverRepairs) {
  auto r = call(mk("POST", "/api/admin/maintenance/batch", {"X-Test-User: viewer", "X-Brindel: 1"},
                   std::string(R"({"action":"qa","ids":[1]})")));
  EXPECT_EQ(r.status, 403);
}

}  // namespace
}  // namespace brindel::server
