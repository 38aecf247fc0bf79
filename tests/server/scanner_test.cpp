// The scanner's passes on real temporary folders and a real database, driven by hand on a
// fake clock (no loop runs here): the timing rules, the walk's rules, stability, gone paths,
// offline sources and the watcher's refusals.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <limits>
#include <fstream>
#include <mutex>
#include <set>

#include "base/context.h"
#include "console/console.h"
#include "platform/notify_kit.h"
#include "server/jobs/runner.h"
#include "server/library/scanner.h"
#include "server/library/sources.h"
#include "server/titles_fixture.h"

using namespace brindel;
using namespace std::chrono_literals;

namespace scanner_test {

namespace fs = std::filesystem;

// Gives the file the modification time t (not following links).
void touch(const fs::path& p, base::SysTime t) {
  timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = base::unixSeconds(t);
  ts[0].tv_nsec = ts[1].tv_nsec = 0;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Takes from this thread the rights that let root read any folder (the passes of these tests
// run on it), for the scope's life. `dropped` is false where the thread cannot change them.
struct WithoutReadRights {
  __user_cap_header_struct head{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct saved[2]{};
  bool dropped = false;
  WithoutReadRights() {
    if (::syscall(SYS_capget, &head, saved) != 0) return;
    __user_cap_data_struct less[2] = {saved[0], saved[1]};
    less[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
    dropped = ::syscall(SYS_capset, &head, less) == 0;
  }
  ~WithoutReadRights() {
    if (dropped) ::syscall(SYS_capset, &head, saved);
  }
  // Whether this thread is refused the folder now (access() would answer for root's
  // permitted rights, not the thread's effective ones).
  static bool refused(const fs::path& folder) {
    DIR* d = ::opendir(folder.c_str());
    if (d) ::closedir(d);
    return d == nullptr;
  }
};

TEST(ScanTiming, DueAndSettled) {
  ::unsetenv("BRINDEL_STABLE_SECONDS");
  const base::SysTime now = base::fromUnixSeconds(1800000000);
  auto ago = [&](int64_t s) { return now - std::chrono::seconds(s); };
  struct Case {
    const char* what;
    server::SrcWatch w;
    base::Duration interval;
    bool hasPending;
    bool due;
  } cases[] = {
      {"never looked at", {.scanned = {}}, 60min, false, true},
      {"dirty", {.dirty = true, .scanned = ago(1)}, 60min, false, true},
      {"pending, half the stability time and a second", {.scanned = ago(6)}, 60min, true, true},
      {"pending, too soon", {.scanned = ago(5)}, 60min, true, false},
      {"offline, five minutes", {.offline = true, .scanned = ago(300)}, 60min, false, true},
      {"offline, sooner", {.offline = true, .scanned = ago(299)}, 60min, false, false},
      {"followed by events", {.scanned = ago(86400)}, 60min, false, false},
      {"polled, interval passed", {.polled = true, .scanned = ago(3600)}, 60min, false, true},
      {"polled, interval not passed", {.polled = true, .scanned = ago(3599)}, 60min, false, false},
      {"polled, in use, ten minutes", {.polled = true, .scanned = ago(600), .used = ago(119)}, 60min, false, true},
      {"polled, used long ago", {.polled = true, .scanned = ago(600), .used = ago(120)}, 60min, false, false},
      {"polled, only when asked", {.polled = true, .scanned = ago(86400)}, 0min, false, false},
      {"polled, only when asked, in use", {.polled = true, .scanned = ago(600), .used = ago(1)}, 0min, false, true},
  };
  for (auto& c : cases) EXPECT_EQ(c.w.due(now, c.interval, c.hasPending), c.due) << c.what;

  server::PendingFile p{1, base::unixSeconds(ago(10)), ago(10)};
  EXPECT_TRUE(p.settled(now));
  EXPECT_FALSE((server::PendingFile{1, base::unixSeconds(ago(9)), ago(10)}.settled(now))) << "modified too recently";
  EXPECT_FALSE((server::PendingFile{1, base::unixSeconds(ago(60)), ago(9)}.settled(now))) << "seen so too recently";
  // A file dated in the future counts as changed when it was seen; a date past 2262 (beyond
  // the clock's range) too.
  EXPECT_TRUE((server::PendingFile{1, base::unixSeconds(now + 24h * 365), ago(10)}.settled(now)));
  EXPECT_FALSE((server::PendingFile{1, base::unixSeconds(now + 24h * 365), ago(9)}.settled(now)));
  EXPECT_TRUE((server::PendingFile{1, int64_t{1} << 40, ago(10)}.settled(now))) << "the year 36812";
  EXPECT_TRUE((server::PendingFile{1, std::numeric_limits<int64_t>::max(), ago(10)}.settled(now)));

  for (auto [env, want] : std::vector<std::pair<const char*, int>>{{"2", 2}, {"0", 0}, {"x", 10}, {"3s", 10}, {"", 10}}) {
    ::setenv("BRINDEL_STABLE_SECONDS", env, 1);
    EXPECT_EQ(server::stableFor(), std::chrono::seconds(want)) << env;
  }
  ::unsetenv("BRINDEL_STABLE_SECONDS");

  // A failed import waits the stability time, doubled at each failure up to ten minutes.
  for (auto [failures, want] : std::vector<std::pair<int, int>>{{1, 10}, {2, 20}, {3, 40}, {6, 320}, {7, 600}, {40, 600}})
    EXPECT_EQ(server::importBackoff(failures), std::chrono::seconds(want)) << failures;
  server::PendingFile backing{1, base::unixSeconds(ago(60)), ago(60)};
  backing.failures = 1;
  backing.retryAt = now + 1s;
  EXPECT_TRUE(backing.settled(now));
  EXPECT_FALSE(backing.ready(now)) << "settled, but within its back-off";
  EXPECT_TRUE(backing.ready(now + 1s));
  ::setenv("BRINDEL_STABLE_SECONDS", "0", 1);
  EXPECT_EQ(server::importBackoff(1), 1s) << "never a retry at every pass";
  ::unsetenv("BRINDEL_STABLE_SECONDS");
}

class Scan : public libtest::Library {
 protected:
  void SetUp() override {
    ::unsetenv("BRINDEL_STABLE_SECONDS");
    Library::SetUp();
    app.clock = &clock;
    std::tie(app.ctx, app.cancel) = base::withCancel(base::background());
    app.cfg.dataDir = (dir.path / "data").string();
    fs::create_directories(app.cfg.dataDir);
    server::installJobs(app);
    server::installSources(app);
    server::installScanner(app);
    server::sourcesOf(app).seams.onMediaChanged = [this](server::App&, const std::vector<int64_t>& ids) {
      std::lock_guard lk(mu);
      changed.insert(changed.end(), ids.begin(), ids.end());
    };
    console::setSink([this](const console::Record& r) {
      std::lock_guard lk(mu);
      lines.push_back(console::plain(r.msg));
    });
  }
  void TearDown() override {
    console::setSink(nullptr);
    if (auto& w = server::scannerOf(app).watcher) w->close();
    app.cancel();
    Library::TearDown();
  }

  int64_t source(const std::string& name, const std::string& mode = "watch") {
    fs::path p = dir.path / name;
    fs::create_directories(p);
    return exec("INSERT INTO sources(path, mode, direct, created_at) VALUES (?, ?, ?, 0)", p.string(),
                mode == "inbox" ? "inbox" : "watch", mode == "direct" ? 1 : 0);
  }
  fs::path folder(const std::string& name) { return dir.path / name; }
  // Files are written "now" on the fake clock, so that their age is the clock's to decide.
  void put(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    touch(p, clock.now());
  }
  void append(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::app) << bytes;
    touch(p, clock.now());
  }
  // A file of n bytes that reads as zeros (sparse): large sizes cost no disk.
  void sized(const fs::path& p, uintmax_t n) {
    put(p, "");
    fs::resize_file(p, n);
    touch(p, clock.now());
  }
  // A real watcher, so that sources are followed by events (its events are not read here).
  void watched() {
    auto w = platform::newWatcher();
    ASSERT_TRUE(w);
    server::scannerOf(app).watcher = *w;
  }
  void pass() { server::scanDue(app); }
  // Moves the clock on, then runs a pass.
  void after(base::Duration d) {
    clock.advance(d);
    pass();
  }
  std::set<std::string> pending() {
    auto& st = server::scannerOf(app);
    std::lock_guard lk(st.mu);
    std::set<std::string> out;
    for (auto& [p, e] : st.pending) out.insert(p);
    return out;
  }
  int64_t count(const std::string& table) { return integer("SELECT COUNT(*) FROM " + table); }
  int linesWith(const std::string& text) {
    std::lock_guard lk(mu);
    return int(std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(text) != std::string::npos; }));
  }
  // A video that is imported by the passes that follow: seen, then stable 10 s later.
  void importAll() {
    pass();
    after(11s);
  }

  base::FakeClock clock{base::fromUnixSeconds(1800000000)};
  std::mutex mu;
  std::vector<int64_t> changed;
  std::vector<std::string> lines;
};

TEST_F(Scan, TheWalksRules) {
  int64_t id = source("lib");
  fs::path lib = folder("lib");
  fs::path outside = folder("outside");
  fs::path store = folder("store");
  exec("INSERT INTO stores(path, position, created_at) VALUES (?, 1, 0)", store.string());
  put(lib / "Film (2001).mkv", "a");
  put(lib / "UPPER.MKV", "b");
  put(lib / ".hidden.mkv", "c");
  sized(lib / "Film.sample.mkv", 40 << 20);
  sized(lib / "Sample.Of.Life.2019.mkv", 200 << 20);  // large: not a sample
  put(lib / "notes.txt", "d");
  put(lib / "Film (2001).en.srt", "e");
  put(lib / "@EADIR" / "thumb.mkv", "f");
  put(lib / "@eaDir" / "thumb2.mkv", "f2");
  put(lib / ".trash" / "old.mkv", "g");
  put(lib / "inner" / "deep.mkv", "h");
  source("shared");
  fs::path shared = folder("shared");
  put(shared / "linked.mkv", "i");
  put(outside / "loose.mkv", "l");
  put(store / "media" / "stored.mkv", "j");
  put(folder("data") / "tmp" / "work.mkv", "k");
  fs::create_symlink(shared, lib / "link-a");  // another of the library's folders: followed
  fs::create_symlink(shared, lib / "link-b");  // the same target: followed once
  fs::create_symlink(outside, lib / "link-out");  // a folder outside the library: skipped
  fs::create_symlink(lib / "inner", lib / "link-in");  // inside the source: walked anyway
  fs::create_symlink(store, lib / "link-store");        // a source never holds a store
  fs::create_symlink(folder("data"), lib / "link-data");  // nor the server's data
  fs::create_symlink(outside / "loose.mkv", lib / "file-link.mkv");  // a file outside the library: skipped
  fs::create_symlink(lib / "inner" / "deep.mkv", lib / "deep-link.mkv");
  fs::create_symlink(lib / "missing", lib / "dangling");
  pass();
  std::string l = lib.string();
  EXPECT_EQ(pending(), (std::set<std::string>{l + "/Film (2001).mkv", l + "/UPPER.MKV", l + "/Sample.Of.Life.2019.mkv",
                                              l + "/inner/deep.mkv", l + "/link-a/linked.mkv", l + "/deep-link.mkv",
                                              (shared / "linked.mkv").string()}));
  EXPECT_EQ(linesWith(l + "/link-out links to a folder outside the library's folders: skipped"), 1);
  EXPECT_EQ(linesWith("links to a folder outside"), 1) << "a store and the data folder are left without a word";
  EXPECT_EQ(server::checking(app, l), 6);
  EXPECT_EQ(server::checking(app, l + "/inner"), 1);
  EXPECT_EQ(server::checking(app, l + "/in"), 0) << "a folder's name is no prefix of another's";
  auto [watch, online] = server::state(app, id);
  EXPECT_EQ(watch, "poll") << "no watcher: polled";
  EXPECT_TRUE(online);
  EXPECT_EQ(count("media"), 0) << "nothing is imported before it stayed unchanged";

  after(11s);
  EXPECT_EQ(count("source_paths"), 7);
  EXPECT_EQ(count("media"), 5) << "a link to a file is the same content as the file";
  EXPECT_EQ(linesWith("links to a folder outside"), 1) << "one line per link, however often it is walked";
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(integer("SELECT COUNT(*) FROM source_paths WHERE path = ?", l + "/link-a/linked.mkv"), 1)
      << "files under a followed link are known under the link's path";
  EXPECT_EQ(integer("SELECT COUNT(*) FROM external_subs WHERE path = ? AND lang = 'en'", l + "/Film (2001).en.srt"), 1);
}

// A linked file is read only when its target lies in one of the library's folders; a link to
// anything else is skipped, with one line per link however often the source is walked.
TEST_F(Scan, LinkedFilesComeFromTheLibraryOnly) {
  source("lib");
  source("other");
  fs::path lib = folder("lib"), other = folder("other"), outside = folder("outside");
  put(other / "Kept (2001).mkv", "kept");
  put(outside / "Loose (2002).mkv", "loose");
  put(outside / "Loose (2002).en.srt", "1\n00:00:01,000 --> 00:00:02,000\nx\n");
  put(lib / "Film (2003).mkv", "film");
  fs::create_symlink(other / "Kept (2001).mkv", lib / "Kept (2001).mkv");
  fs::create_symlink("/etc/passwd", lib / "Secret (2004).mkv");
  fs::create_symlink("/etc/passwd", lib / "Film (2003).en.srt");
  fs::create_symlink(outside / "Loose (2002).mkv", lib / "Loose (2002).mkv");
  fs::create_symlink(outside / "Loose (2002).en.srt", lib / "Loose (2002).en.srt");
  fs::create_symlink("/etc/passwd", lib / "notes.txt");  // nothing the walk takes: no line
  importAll();
  pass();
  const std::string l = lib.string();
  EXPECT_EQ(integer("SELECT COUNT(*) FROM source_paths WHERE path = ?", l + "/Kept (2001).mkv"), 1);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM source_paths WHERE path LIKE ?", l + "/%"), 2) << "the film and the kept link";
  EXPECT_EQ(integer("SELECT COUNT(*) FROM external_subs"), 0);
  EXPECT_EQ(linesWith("links to a file outside the library's folders: skipped"), 4);
  EXPECT_EQ(linesWith(l + "/Secret (2004).mkv links to a file outside"), 1);
  EXPECT_EQ(linesWith("notes.txt"), 0);
}

TEST_F(Scan, AFileWrittenInPiecesWaitsUntilItStaysUnchanged) {
  watched();
  source("lib");
  fs::path f = folder("lib") / "Copy.mkv";
  put(f, std::string(1000, 'a'));
  pass();
  ASSERT_EQ(pending().size(), 1u);
  for (int piece = 1; piece <= 3; ++piece) {
    append(f, std::string(1000, char('a' + piece)));
    after(6s);  // the quick check sees the new size: its wait starts again
    EXPECT_EQ(count("media"), 0) << "piece " << piece;
    EXPECT_EQ(pending().size(), 1u);
  }
  after(6s);
  EXPECT_EQ(count("media"), 0) << "unchanged for 6 s only";
  after(6s);
  EXPECT_EQ(count("media"), 1);
  EXPECT_EQ(integer("SELECT size FROM source_paths"), 4000);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE kind = 'probe'"), 1);
}

TEST_F(Scan, AServersOwnArrivalSkipsTheWait) {
  int64_t id = source("lib");
  pass();
  put(folder("lib") / "Download" / "Got.mkv", "dl");
  server::arrived(app, (folder("lib") / "Download").string());
  {
    auto& st = server::scannerOf(app);
    std::lock_guard lk(st.mu);
    EXPECT_TRUE(st.srcs.at(id).dirty);
  }
  pass();
  EXPECT_EQ(count("media"), 1);
  // A stability time of 0 still waits for the next look.
  ::setenv("BRINDEL_STABLE_SECONDS", "0", 1);
  put(folder("lib") / "Next.mkv", "n");
  after(1s);
  server::trigger(app);
  pass();
  EXPECT_EQ(count("media"), 1);
  after(1s);
  EXPECT_EQ(count("media"), 2);
  ::unsetenv("BRINDEL_STABLE_SECONDS");
}

TEST_F(Scan, GonePathsGoAndACancelledScanDeletesNone) {
  int64_t id = source("lib");
  for (const char* n : {"a.mkv", "b.mkv", "c.mkv"}) put(folder("lib") / n, n);
  importAll();
  ASSERT_EQ(count("source_paths"), 3);

  // A file deleted while pending leaves pending at the next walk.
  put(folder("lib") / "d.mkv", "d");
  server::trigger(app);
  pass();
  ASSERT_EQ(pending().size(), 1u);
  fs::remove(folder("lib") / "d.mkv");

  // The stop comes while the walk's files are being looked at: the files it did not reach
  // are not taken as gone.
  fs::remove(folder("lib") / "c.mkv");
  int calls = 0;
  server::sourcesOf(app).seams.rememberMovieHash = [&](server::App& a, std::string_view, std::string_view) {
    if (++calls == 1) a.cancel();
  };
  server::trigger(app);
  pass();
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(count("source_paths"), 3);
  EXPECT_TRUE(changed.empty());

  std::tie(app.ctx, app.cancel) = base::withCancel(base::background());
  server::trigger(app);
  pass();
  EXPECT_EQ(count("source_paths"), 2);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM source_paths WHERE path LIKE '%c.mkv'"), 0);
  EXPECT_EQ(changed, (std::vector<int64_t>{3})) << "the media of c has no file left";
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(count("media"), 3) << "media rows stay";
  EXPECT_EQ(integer("SELECT last_scan FROM sources WHERE id = ?", id), base::unixSeconds(clock.now()));
}

TEST_F(Scan, FoldersThatCannotBeReadKeepTheirFiles) {
  int64_t id = source("lib");
  source("disk");  // a disk of the library, linked into the first source as well
  put(folder("lib") / "open" / "a.mkv", "a");
  put(folder("lib") / "locked" / "b.mkv", "b");
  put(folder("disk") / "c.mkv", "c");
  fs::create_symlink(folder("disk"), folder("lib") / "on-disk");
  importAll();
  ASSERT_EQ(count("source_paths"), 4);

  // A link whose target went away (a disk taken off): its files stay known.
  fs::rename(folder("disk"), folder("disk-away"));
  server::trigger(app);
  pass();
  EXPECT_EQ(count("source_paths"), 4);

  // A folder without rights, where the account is refused (root reads every folder).
  fs::permissions(folder("lib") / "locked", fs::perms::none);
  bool refused = ::access((folder("lib") / "locked" / "b.mkv").c_str(), F_OK) != 0;
  server::trigger(app);
  pass();
  server::trigger(app);
  pass();
  fs::permissions(folder("lib") / "locked", fs::perms::owner_all);
  EXPECT_EQ(count("source_paths"), 4);
  if (!refused) return;
  EXPECT_EQ(server::rights(app, id), (std::pair<int, int>{0, 1}));
  EXPECT_EQ(linesWith("0 folders Brindel cannot delete files in, 1 folders or videos it cannot read"), 1)
      << "told once while the count stays";
}

TEST_F(Scan, OfflineSources) {
  int64_t id = source("lib");
  put(folder("lib") / "a.mkv", "a");
  importAll();
  ASSERT_EQ(count("source_paths"), 1);
  fs::path lib = folder("lib"), moved = folder("lib-moved");

  // The folder renamed: offline once, rows kept, looked at again every 5 minutes.
  fs::rename(lib, moved);
  server::trigger(app);
  pass();
  EXPECT_EQ(linesWith("Source " + lib.string() + " is offline"), 1);
  EXPECT_EQ(server::state(app, id), (std::pair<std::string, bool>{"poll", false}));
  EXPECT_EQ(count("source_paths"), 1);
  after(299s);
  after(2s);
  EXPECT_EQ(linesWith("is offline"), 1);
  EXPECT_EQ(count("source_paths"), 1);
  fs::rename(moved, lib);
  after(300s);
  EXPECT_EQ(linesWith("Source " + lib.string() + " is back online"), 1);
  EXPECT_TRUE(server::state(app, id).second);
  EXPECT_EQ(count("source_paths"), 1);

  // An empty folder where files were known: a disk not mounted on its mount point.
  fs::rename(lib, moved);
  fs::create_directory(lib);
  server::trigger(app);
  pass();
  EXPECT_EQ(linesWith("is offline"), 2);
  EXPECT_EQ(count("source_paths"), 1);
  EXPECT_FALSE(server::state(app, id).second);
  // An empty source that never held a file is simply empty.
  int64_t fresh = source("fresh");
  server::trigger(app);
  pass();
  EXPECT_TRUE(server::state(app, fresh).second);
}

TEST_F(Scan, DisabledAndDeletedSourcesAreDropped) {
  int64_t id = source("lib");
  pass();
  EXPECT_EQ(server::state(app, id).first, "poll");
  EXPECT_EQ(server::sourceOf(app, (folder("lib") / "x" / "y.mkv").string()), id);
  exec("UPDATE sources SET enabled = 0 WHERE id = ?", id);
  pass();
  EXPECT_EQ(server::state(app, id), (std::pair<std::string, bool>{"", true}));
  EXPECT_EQ(server::sourceOf(app, (folder("lib") / "y.mkv").string()), 0);
}

// The database fills up while files come in: each import it refuses stays pending and is tried
// again after its back-off, so every file is in once there is room, without a new change.
TEST_F(Scan, ImportsRefusedForWantOfRoomAreTriedAgain) {
  watched();
  source("lib");
  const std::string longName(180, 'n');
  for (int i = 0; i < 12; ++i) put(folder("lib") / (longName + std::to_string(i) + ".mkv"), std::to_string(i));
  pass();
  const int64_t pages = integer("PRAGMA page_count");
  ASSERT_GT(pages, 0);
  ASSERT_TRUE(app.db->exec("PRAGMA max_page_count = " + std::to_string(pages)));
  after(11s);
  const int64_t in = count("media");
  ASSERT_LT(in, 12) << "the full database refused none: the test shows nothing";
  EXPECT_EQ(server::checking(app, folder("lib").string()), 12 - in) << "the refused files stay pending";
  EXPECT_EQ(linesWith("(tried again in 10s)"), 12 - in);
  EXPECT_EQ(linesWith("database or disk is full"), 12 - in);
  after(6s);
  after(6s);
  EXPECT_EQ(count("media"), in) << "still full";

  ASSERT_TRUE(app.db->exec("PRAGMA max_page_count = 1073741823"));
  // Two back-offs at most (10 s, then 20 s), looked at by the quick checks of the passes.
  for (int i = 0; i < 6 && count("media") < 12; ++i) after(6s);
  EXPECT_EQ(count("media"), 12);
  EXPECT_TRUE(pending().empty());
  EXPECT_EQ(server::state(app, 1).first, "events");
}

// A folder of the source that the server may not read is skipped alone and named once; the
// rest stays followed by events (a new file at the top is seen at once). Once the folder can
// be read, the minute's look at it walks the source again and watches it.
TEST_F(Scan, AFolderItMayNotReadIsSkippedAloneUntilItCanBeRead) {
  watched();
  int64_t id = source("lib");
  fs::path lib = folder("lib"), locked = lib / "locked";
  put(lib / "open" / "a.mkv", "a");
  put(locked / "b.mkv", "b");
  auto watching = [&](const fs::path& f) {
    auto all = server::scannerOf(app).watcher->watchList();
    return std::find(all.begin(), all.end(), f.string()) != all.end();
  };
  {
    fs::permissions(locked, fs::perms::none);
    WithoutReadRights noRights;
    if (!noRights.dropped || !WithoutReadRights::refused(locked)) {
      fs::permissions(locked, fs::perms::owner_all);
      GTEST_SKIP() << "this thread reads every folder whatever its rights";
    }
    pass();
    after(11s);
    EXPECT_EQ(server::state(app, id).first, "events") << "one refused folder leaves the source followed";
    EXPECT_EQ(linesWith("its changes cannot be followed"), 0);
    EXPECT_TRUE(watching(lib));
    EXPECT_TRUE(watching(lib / "open"));
    EXPECT_FALSE(watching(locked));
    EXPECT_EQ(count("media"), 1);
    put(lib / "top.mkv", "t");
    server::trigger(app);  // what the root's notification makes happen
    after(1s);
    after(11s);
    EXPECT_EQ(count("media"), 2);
    after(61s);  // the minute's look: still refused
    EXPECT_EQ(linesWith("the folder " + locked.string() + " cannot be read (its rights): skipped until it can"), 1);
    fs::permissions(locked, fs::perms::owner_all);
  }
  after(30s);
  EXPECT_FALSE(watching(locked)) << "looked at once a minute";
  after(31s);
  EXPECT_TRUE(watching(locked));
  EXPECT_EQ(linesWith("the folder " + locked.string() + " can be read again"), 1);
  after(11s);
  EXPECT_EQ(count("media"), 3);
  EXPECT_EQ(server::state(app, id).first, "events");
}

// The watcher refuses folders once the system's watches are used up: the source is polled
// from then on, with one warning naming the poll interval.
TEST_F(Scan, NoWatchesLeftFallsBackToPolling) {
  brindel::testing::FakeNotify kernel(2);
  auto w = platform::newWatcher(kernel.calls());
  ASSERT_TRUE(w);
  server::scannerOf(app).watcher = *w;

  int64_t small = source("small");
  int64_t big = source("big");
  put(folder("big") / "one" / "a.mkv", "a");
  put(folder("big") / "two" / "b.mkv", "b");
  pass();
  EXPECT_EQ(server::state(app, small).first, "events");
  EXPECT_EQ(server::state(app, big).first, "poll");
  EXPECT_EQ(linesWith("Source " + folder("big").string() + ": its changes cannot be followed (watch " +
                      (folder("big") / "one").string() + ": No space left on device): looked at every 1h0m0s"),
            1);
  EXPECT_EQ((*w)->watchList(), std::vector<std::string>{folder("small").string()}) << "the polled source's folders go";
  after(11s);
  EXPECT_EQ(count("media"), 2) << "a polled source's files still come in";
  EXPECT_EQ(linesWith("its changes cannot be followed"), 1);
}

}  // namespace scanner_test
