// Stores: room and the store for new output, what makes a store online, the space cache that
// leaves idle disks alone, adding a store (its mark, adoption, a moved or copied disk, every
// refusal, a second path to a known disk), marks rewritten, files copied and moved, the
// speed test; and the start's table of stores and sources.
#include <gtest/gtest.h>

#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "base/context.h"
#include "base/jsonvalue.h"
#include "http/api.h"
#include "db/fixture.h"
#include "server/core/banner.h"
#include "server/jobs/model.h"
#include "server/library/storednames.h"
#include "server/child.h"
#include "server/stores_fixture.h"
#include "support/eventually.h"

using namespace brindel;
using namespace storetest;

namespace {

using brindel::testsupport::eventually;

TEST_F(Stores, RoomFullAndTheActiveStore) {
  int64_t full = store("full", 4 * kGiB, 1);                  // under the 5 GiB reserve
  int64_t off = store("disabled", 50 * kGiB, 2, 0, false);    // room, but disabled
  int64_t capped = store("capped", 100 * kGiB, 3, 10 * kGiB);  // 9 GiB of its 10 GiB used
  int64_t open = store("open", 20 * kGiB, 4);
  fs::path gone = folder("gone");  // neither mark nor media: offline
  disk(gone, 50 * kGiB);
  int64_t offline = exec("INSERT INTO stores(path, position, created_at) VALUES (?, 5, 0)", gone.string());
  stemRow(media(), capped, "media/x/a.mp4", 9 * kGiB);

  struct Want {
    int64_t id, room;
    bool full, online, active;
  } want[] = {
      {full, 0, true, true, false},
      {off, 45 * kGiB, false, true, false},
      {capped, 1 * kGiB, false, true, true},
      {open, 15 * kGiB, false, true, false},
      {offline, 0, false, false, false},
  };
  for (const auto& w : want) {
    server::Store s = listed(w.id);
    EXPECT_EQ(s.room, w.room) << s.path;
    EXPECT_EQ(s.full, w.full) << s.path;
    EXPECT_EQ(s.online, w.online) << s.path;
    EXPECT_EQ(s.active, w.active) << s.path;
  }
  EXPECT_EQ(base::dumpJSON(base::Json(listed(capped))),
            R"({"id":3,"path":")" + (dir.path / "capped").string() +
                R"(","position":3,"max_size":10737418240,"room":1073741824,"enabled":true,"free":107374182400,)"
                R"("total":1073741824000,"used":9663676416,"full":false,"online":true,"active":true})");
}

TEST_F(Stores, PickStoreWantsMoreRoomThanTheNeed) {
  int64_t exact = store("exact", 6 * kGiB, 1);   // room 1 GiB: equal is not enough
  int64_t later = store("later", 7 * kGiB, 2);   // room 2 GiB
  int64_t retiring = store("retiring", 90 * kGiB, 0);
  exec("UPDATE stores SET retiring = 1 WHERE id = ?", retiring);

  auto got = server::pickStore(app, kGiB);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->id, later);
  EXPECT_TRUE(server::storeAwake(app, (dir.path / "later").string()));
  EXPECT_FALSE(server::storeAwake(app, (dir.path / "exact").string()));

  // The forced read sees the disk filled meanwhile.
  disk(dir.path / "later", 6 * kGiB);
  auto none = server::pickStore(app, kGiB);
  ASSERT_FALSE(none);
  auto later_ = server::laterOf(none.error());
  ASSERT_TRUE(later_);
  EXPECT_EQ(later_->first, "no store has enough free space (1.1 GB required)");
  EXPECT_EQ(later_->second, std::chrono::seconds(900));

  disk(dir.path / "exact", 60 * kGiB);
  auto excluded = server::pickStore(app, kGiB, {exact});
  EXPECT_FALSE(excluded);
}

// A disk that filled up and was freed again: figures read while it was full never refuse it
// afterwards, a listing reads a full disk again like one in use, and the read that finds the
// room makes the jobs waiting for a store with room due at once (and only those).
TEST_F(Stores, AFreedDiskIsTakenAgainAndWakesTheJobsWaitingForRoom) {
  int64_t id = store("disk", 4 * kGiB, 1);  // under the reserve: full
  fs::path p = dir.path / "disk";
  EXPECT_TRUE(listed(id).full);
  ASSERT_FALSE(server::pickStore(app, kGiB));
  const int64_t until = base::unixSeconds(clock.now()) + 900;
  auto waiting = [&](const char* kind, const char* error) {
    return exec("INSERT INTO jobs(kind, ref, state, error, not_before, created_at) VALUES (?, 1, 'queued', ?, ?, 0)",
                kind, error, until);
  };
  int64_t forRoom = waiting("normalize", "no store has enough free space (1.1 GB required)");
  int64_t evacuate = waiting("evacuate", "no store has enough free space (3 GB required)");
  int64_t other = waiting("probe", "source unavailable");

  disk(p, 60 * kGiB);  // freed, and no one has read it yet
  EXPECT_TRUE(listed(id).full) << "figures under 15 s old stand";
  EXPECT_EQ(integer("SELECT not_before FROM jobs WHERE id = ?", forRoom), until);
  clock.advance(std::chrono::seconds(16));
  server::Store s;
  {
    // The listing only reads, so a caller may hold a transaction; the jobs are woken once
    // it has committed.
    auto tx = app.db->begin();
    ASSERT_TRUE(tx);
    s = listed(id);
    ASSERT_TRUE(tx->commit());
  }
  EXPECT_FALSE(s.full);
  EXPECT_EQ(s.room, 55 * kGiB);
  EXPECT_TRUE(eventually([&] { return integer("SELECT not_before FROM jobs WHERE id = ?", forRoom) == 0; }));
  EXPECT_TRUE(eventually([&] { return integer("SELECT not_before FROM jobs WHERE id = ?", evacuate) == 0; }));
  EXPECT_EQ(integer("SELECT not_before FROM jobs WHERE id = ?", other), until);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM jobs WHERE state = 'queued'"), 3);

  // Found full by a choice, freed since, and chosen at once without waiting for a listing.
  disk(p, 4 * kGiB);
  ASSERT_FALSE(server::pickStore(app, kGiB));
  ASSERT_TRUE(listed(id).full);
  disk(p, 60 * kGiB);
  auto got = server::pickStore(app, kGiB);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->id, id);

  // So is a store offline at the last listing whose disk is back.
  fs::path gone = folder("gone");
  int64_t back = exec("INSERT INTO stores(path, position, created_at) VALUES (?, 0, 0)", gone.string());
  ASSERT_FALSE(listed(back).online);
  fs::create_directories(gone / "media");
  disk(gone, 80 * kGiB);
  got = server::pickStore(app, kGiB);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->id, back);
}

// A write that failed for space says the store is full although its figures, read before the
// disk filled, had room: the room freed afterwards (as much as those figures showed) is new
// room, and the loop that reads full stores wakes the waiting jobs without anyone listing.
TEST_F(Stores, AStoreFilledWhileWritingWakesItsJobsWhenTheRoomComesBack) {
  int64_t id = store("disk", 60 * kGiB, 1);
  fs::path p = dir.path / "disk";
  ASSERT_FALSE(listed(id).full);
  const int64_t until = base::unixSeconds(clock.now()) + 900;
  int64_t job = exec("INSERT INTO jobs(kind, ref, state, error, not_before, created_at) VALUES ('normalize', 1, "
                     "'queued', 'no store has enough free space (2.9 MB required)', ?, 0)",
                     until);
  server::readFullStores(app);
  EXPECT_EQ(readsOf(p), 1) << "a store with room is left alone by the loop";

  disk(p, kGiB);  // filled by the encode, whose write found no room
  server::storeFilled(app, p.string());
  EXPECT_TRUE(listed(id).full);
  server::readFullStores(app);  // still full on the disk
  EXPECT_EQ(integer("SELECT not_before FROM jobs WHERE id = ?", job), until);
  disk(p, 4 * kGiB);  // freed, but less than the reserve: the job waits, by design
  server::readFullStores(app);
  EXPECT_TRUE(listed(id).full);

  disk(p, 60 * kGiB);  // as much as the old figures said
  server::readFullStores(app);
  EXPECT_TRUE(eventually([&] { return integer("SELECT not_before FROM jobs WHERE id = ?", job) == 0; }));
  EXPECT_FALSE(listed(id).full);
}

TEST_F(Stores, OnlineByMarkAndMediaFolder) {
  struct Case {
    const char* name;
    bool mediaDir;
    std::optional<std::string> fileMark;  // none: no mark file
    std::string rowMark;
    bool answers;
    bool online;
    std::string rowAfter;
  } cases[] = {
      {"bare", false, std::nullopt, "", true, false, ""},
      {"media only", true, std::nullopt, "", true, true, ""},
      {"mark deleted", true, std::nullopt, "1111111111111111", true, true, "1111111111111111"},
      {"other disk", false, "2222222222222222", "1111111111111111", true, false, "1111111111111111"},
      {"takes the mark", false, "3333333333333333", "", true, true, "3333333333333333"},
      {"no volume", true, "4444444444444444", "4444444444444444", false, false, "4444444444444444"},
  };
  int pos = 0;
  for (const auto& c : cases) {
    fs::path p = folder(c.name);
    if (c.mediaDir) fs::create_directories(p / "media");
    if (c.fileMark) write(p / ".brindel-store", R"({"id":")" + *c.fileMark + R"(","seen":5})");
    if (c.answers) disk(p, 100 * kGiB);
    int64_t id = exec("INSERT INTO stores(path, position, mark, created_at) VALUES (?, ?, ?, 0)", p.string(), ++pos,
                      c.rowMark);
    server::Store s = listed(id);
    EXPECT_EQ(s.online, c.online) << c.name;
    std::string row;
    EXPECT_TRUE(eventually([&] {
      return app.db->queryRow("SELECT mark FROM stores WHERE id = ?", id).scan(row) && row == c.rowAfter;
    })) << c.name << ": " << row;
  }
}

TEST_F(Stores, TheSpaceCacheLeavesIdleDisksAlone) {
  int64_t id = store("idle", 50 * kGiB, 1);
  fs::path p = dir.path / "idle";
  listed(id);
  EXPECT_EQ(readsOf(p), 1);
  clock.advance(std::chrono::hours(5));
  listed(id);
  EXPECT_EQ(readsOf(p), 1) << "an idle online disk is not woken by listings";

  server::useStore(app, p.string());
  clock.advance(std::chrono::seconds(10));
  listed(id);
  EXPECT_EQ(readsOf(p), 2) << "a disk in use is read again once its figures are 15 s old";
  clock.advance(std::chrono::seconds(10));
  listed(id);
  EXPECT_EQ(readsOf(p), 2);
  clock.advance(std::chrono::seconds(6));
  listed(id);
  EXPECT_EQ(readsOf(p), 3);

  // An offline store is looked at again after 5 minutes.
  fs::path gone = folder("gone");
  int64_t off = exec("INSERT INTO stores(path, position, created_at) VALUES (?, 2, 0)", gone.string());
  EXPECT_FALSE(listed(off).online);
  fs::create_directories(gone / "media");
  disk(gone, 50 * kGiB);
  clock.advance(std::chrono::seconds(299));
  EXPECT_FALSE(listed(off).online);
  clock.advance(std::chrono::seconds(2));
  EXPECT_TRUE(listed(off).online);
}

TEST_F(Stores, AddingWritesTheMarkAndOffersAdoption) {
  fs::path fresh = folder("fresh");
  disk(fresh, 100 * kGiB);
  auto a = server::addStore(app, fresh.string() + "/", 0);
  ASSERT_TRUE(a) << a.error().message();
  EXPECT_EQ(a->path, fresh.string());
  EXPECT_EQ(a->position, 1);
  EXPECT_FALSE(a->adopt);
  base::Json mark = markOf(fresh);
  ASSERT_TRUE(mark.is_object()) << read(fresh / ".brindel-store");
  ASSERT_EQ(mark.size(), 3u);
  std::string id = mark["id"];
  EXPECT_TRUE(server::isFingerprint(id + std::string(24, '0'))) << id;
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(mark["install"], server::installID(app));
  EXPECT_EQ(mark["seen"], base::unixSeconds(clock.now()));
  EXPECT_EQ(listed(a->id).mark, id);
  EXPECT_FALSE(fs::exists(fresh / ".brindel-write-test"));

  // A disk from another installation, holding two media folders (one a media stored here
  // already) and a folder that is no fingerprint.
  fs::path old = folder("old");
  disk(old, 100 * kGiB);
  write(old / ".brindel-store", R"({"id":"0123456789abcdef","install":"ffffffffffffffff","seen":1600000000})");
  int64_t known = exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, 1, 0)", fpOf(1));
  (void)known;
  int64_t m = exec("INSERT INTO media(fp, created_at, updated_at) VALUES (?, 0, 0)", fpOf(1));
  stemRow(m, a->id, "media/" + fpOf(1) + "/x.mp4", 10);
  fs::create_directories(old / "media" / fpOf(1));
  fs::create_directories(old / "media" / fpOf(2));
  fs::create_directories(old / "media" / "notes");
  auto b = server::addStore(app, old.string(), 0);
  ASSERT_TRUE(b) << b.error().message();
  ASSERT_TRUE(b->adopt);
  EXPECT_EQ(base::dumpJSON(base::Json(*b->adopt)), R"({"media":2,"copies":1,"foreign":true,"seen":1600000000})");
  EXPECT_EQ(markOf(old)["id"], "0123456789abcdef") << "the disk keeps its identity";
  EXPECT_EQ(integer("SELECT priority FROM jobs WHERE kind = 'adopt' AND ref = ?", b->id), 5);
  EXPECT_EQ(b->position, 2);

  // A whole copy of that disk carries the same mark: it gets an identity of its own.
  fs::path copy = folder("copy");
  disk(copy, 100 * kGiB);
  fs::copy_file(old / ".brindel-store", copy / ".brindel-store");
  auto c = server::addStore(app, copy.string(), 0);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_NE(markOf(copy)["id"], "0123456789abcdef");
  EXPECT_EQ(listed(c->id).mark, markOf(copy)["id"].get<std::string>());
  EXPECT_TRUE(listed(b->id).online);
}

TEST_F(Stores, AMovedDiskIsTheKnownStoreAtItsNewPath) {
  auto q = app.events->subscribe();
  // By its mark.
  fs::path was = folder("was");
  int64_t s = exec("INSERT INTO stores(path, position, mark, created_at) VALUES (?, 1, 'abababababababab', 0)", was.string());
  fs::path now = folder("now");
  disk(now, 100 * kGiB);
  write(now / ".brindel-store", R"({"id":"abababababababab"})");
  dbtest::LogCapture log;
  auto got = server::addStore(app, now.string(), 0);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->id, s);
  EXPECT_EQ(got->moved, was.string());
  EXPECT_TRUE(got->online);
  EXPECT_EQ(integer("SELECT COUNT(*) FROM stores"), 1);
  EXPECT_EQ(markOf(now)["id"], "abababababababab");
  EXPECT_EQ(log.matching("found at").size(), 1u);
  auto ev = q->next(std::chrono::steady_clock::now());
  ASSERT_TRUE(ev);
  EXPECT_EQ(**ev, R"({"type":"catalog","data":{"store":1}})");

  // Without a mark, by its first stems found under the new path.
  fs::path other = folder("other");
  int64_t t = exec("INSERT INTO stores(path, position, created_at) VALUES (?, 2, 0)", other.string());
  int64_t m = media();
  stemRow(m, t, "media/f/a.mp4", 1);
  stemRow(m, t, "media/f/b.mp4", 1);
  fs::path there = folder("there");
  disk(there, 100 * kGiB);
  write(there / "media/f/a.mp4", "a");
  write(there / "media/f/b.mp4", "b");
  auto found = server::addStore(app, there.string(), 0);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->id, t);
  EXPECT_EQ(found->moved, other.string());
  EXPECT_EQ(listed(t).mark, markOf(there)["id"].get<std::string>());
}

// Every refusal of a new store; the known store's mark is never touched by them.
TEST_F(Stores, Refusals) {
  int64_t known = store("known", 100 * kGiB, 1);
  fs::path kp = dir.path / "known";
  server::writeMark(app, kp.string(), "cdcdcdcdcdcdcdcd");
  const std::string before = read(kp / ".brindel-store");
  fs::path src = folder("library");
  exec("INSERT INTO sources(path, mode, created_at) VALUES (?, 'watch', 0)", src.string());
  write(dir.path / "afile", "x");
  fs::create_symlink(kp, dir.path / "link-to-known");
  fs::create_directories(kp / "inner");
  fs::create_symlink(kp / "inner", dir.path / "link-inside");

  struct Case {
    std::string path;
    int64_t max;
    int status;
    std::string msg;  // a prefix when it ends with ": "
  } cases[] = {
      {(dir.path / "x").string(), -1, 400, "invalid maximum size"},
      {"relative/store", 0, 400, "the path must be absolute"},
      {(dir.path / "afile/sub").string(), 0, 400, "cannot create the directory: "},
      {(src / "store").string(), 0, 400, "a store cannot be (or contain) a source: " + src.string()},
      {dir.path.string(), 0, 409, "a store cannot contain another store: " + kp.string()},
      {(dir.path / "data").string(), 0, 400, "a store cannot contain the server data"},
      {kp.string(), 0, 409, "this store already exists"},
      {kp.string() + "/./", 0, 409, "this store already exists"},
      {(kp / "inner").string(), 0, 409, "a store cannot lie inside another store: " + kp.string()},
      {(dir.path / "link-to-known").string(), 0, 409, "this store already exists"},
      {(dir.path / "link-inside").string(), 0, 409, "a store cannot lie inside another store: " + kp.string()},
  };
  for (const auto& c : cases) {
    auto r = server::addStore(app, c.path, c.max);
    ASSERT_FALSE(r) << c.path;
    auto e = http::asApiError(r.error());
    ASSERT_TRUE(e) << c.path << ": " << r.error().message();
    EXPECT_EQ(e->status, c.status) << c.path;
    if (c.msg.ends_with(": "))
      EXPECT_TRUE(e->msg.starts_with(c.msg)) << c.path << ": " << e->msg;
    else
      EXPECT_EQ(e->msg, c.msg) << c.path;
  }
  EXPECT_EQ(integer("SELECT COUNT(*) FROM stores"), 1);
  EXPECT_EQ(read(kp / ".brindel-store"), before);
  EXPECT_TRUE(listed(known).online);
}

// A bind mount is another path to the same folder that no link resolves: the folder's
// identity finds it. Mounting needs a mount namespace of its own, so the test runs itself
// again inside one (and is skipped where namespaces are refused).
TEST_F(Stores, ABindMountOfAStoreIsRefused) {
  if (!brindel::testing::inMountNamespace()) {
    int status = brindel::testing::runInMountNamespace("Stores.ABindMountOfAStoreIsRefused");
    if (status < 0) GTEST_SKIP() << "no mount namespace here";
    if (status == 42) GTEST_SKIP() << "bind mounts are refused inside the namespace";
    EXPECT_EQ(status, 0) << "the test inside the mount namespace failed";
    return;
  }
  int64_t known = store("known", 100 * kGiB, 1);
  fs::path kp = dir.path / "known";
  server::writeMark(app, kp.string(), "efefefefefefefef");
  const std::string before = read(kp / ".brindel-store");
  fs::path alias = folder("alias");
  fs::path aliasInner = folder("alias-inner");
  fs::create_directories(kp / "media/deeper");
  if (::mount(kp.c_str(), alias.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
      ::mount((kp / "media").c_str(), aliasInner.c_str(), nullptr, MS_BIND, nullptr) != 0)
    ::_exit(42);
  disk(alias, 100 * kGiB);
  const std::pair<fs::path, std::string> cases[] = {
      {alias, "this store already exists"},
      {aliasInner, "a store cannot lie inside another store: " + kp.string()},
      {aliasInner / "deeper", "a store cannot lie inside another store: " + kp.string()},
  };
  for (const auto& [p, msg] : cases) {
    auto r = server::addStore(app, p.string(), 0);
    ASSERT_FALSE(r) << p;
    auto e = http::asApiError(r.error());
    ASSERT_TRUE(e) << r.error().message();
    EXPECT_EQ(e->status, 409) << p;
    EXPECT_EQ(e->msg, msg) << p;
  }
  EXPECT_EQ(read(kp / ".brindel-store"), before);
  EXPECT_TRUE(listed(known).online);
  ::umount(aliasInner.c_str());
  ::umount(alias.c_str());
}

TEST_F(Stores, TouchMarksRewritesOnlineStores) {
  int64_t a = store("a", 100 * kGiB, 1);
  int64_t b = store("b", 100 * kGiB, 2);
  fs::path gone = folder("gone");
  exec("INSERT INTO stores(path, position, mark, created_at) VALUES (?, 3, '9999999999999999', 0)", gone.string());
  server::writeMark(app, (dir.path / "a").string(), "aaaaaaaaaaaaaaaa");
  exec("UPDATE stores SET mark = 'bbbbbbbbbbbbbbbb' WHERE id = ?", b);  // its mark file is missing
  clock.advance(std::chrono::seconds(100));
  server::useStore(app, (dir.path / "a").string());
  server::touchMarks(app, true);
  EXPECT_EQ(markOf(dir.path / "a")["seen"], base::unixSeconds(clock.now()));
  EXPECT_FALSE(fs::exists(dir.path / "b/.brindel-store")) << "only stores in use";
  server::touchMarks(app, false);
  EXPECT_EQ(markOf(dir.path / "b")["id"], "bbbbbbbbbbbbbbbb") << "the row's id when the file has none";
  EXPECT_EQ(markOf(dir.path / "a")["id"], "aaaaaaaaaaaaaaaa");
  EXPECT_FALSE(fs::exists(gone / ".brindel-store")) << "an offline store is left alone";
  (void)a;
}

TEST_F(Stores, FilesAreLinkedCopiedAndMoved) {
  fs::path a = folder("vol-a"), b = folder("vol-a2");
  write(a / "f.mp4", "hello");
  write(b / "deep/f.mp4", "old");
  ASSERT_TRUE(server::copyFile((a / "f.mp4").string(), (b / "deep/f.mp4").string()));
  EXPECT_EQ(read(b / "deep/f.mp4"), "hello");
  EXPECT_EQ(fs::hard_link_count(a / "f.mp4"), 2u) << "one volume: a hard link, no bytes copied";

  // Another volume: a copy through a .part file.
  char shm[] = "/dev/shm/brindel-store-XXXXXX";
  ASSERT_TRUE(::mkdtemp(shm));
  fs::path other = shm;
  ASSERT_TRUE(server::copyFile((a / "f.mp4").string(), (other / "x/y/f.mp4").string()));
  EXPECT_EQ(read(other / "x/y/f.mp4"), "hello");
  EXPECT_EQ(fs::hard_link_count(other / "x/y/f.mp4"), 1u);
  EXPECT_FALSE(fs::exists(other / "x/y/f.mp4.part"));
  ASSERT_TRUE(server::moveFile((other / "x/y/f.mp4").string(), (a / "moved/f.mp4").string()));
  EXPECT_FALSE(fs::exists(other / "x/y/f.mp4"));
  EXPECT_EQ(read(a / "moved/f.mp4"), "hello");
  EXPECT_FALSE(server::copyFile((a / "missing.mp4").string(), (other / "m.mp4").string()));
  EXPECT_FALSE(fs::exists(other / "m.mp4.part"));
  EXPECT_FALSE(fs::exists(other / "m.mp4"));
  fs::remove_all(other);

  int64_t s = store("st", 100 * kGiB, 1);
  auto p = server::stemPath(app, s, "media/x/a.mp4");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (dir.path / "st/media/x/a.mp4").string());
  EXPECT_TRUE(server::storeAwake(app, (dir.path / "st").string()));
  EXPECT_FALSE(server::stemPath(app, 99, "x"));
}

TEST_F(Stores, TheSpeedTestLeavesNoFileBehind) {
  fs::path p = folder("speed");
  auto speed = server::diskSpeed(base::background(), p.string(), 8 << 20);
  ASSERT_TRUE(speed) << speed.error().message();
  EXPECT_GT(*speed, 0);
  EXPECT_TRUE(fs::is_empty(p));
  auto [ctx, cancel] = base::withCancel(base::background());
  cancel();
  EXPECT_FALSE(server::diskSpeed(ctx, p.string(), 8 << 20));
  EXPECT_TRUE(fs::is_empty(p));
  EXPECT_FALSE(server::diskSpeed(base::background(), (dir.path / "missing").string(), 8 << 20));
}

TEST_F(Stores, TheStartTableOfStoresAndSources) {
  store("gone-and-disabled", 100 * kGiB, 1, 0, false);
  fs::remove_all(dir.path / "gone-and-disabled/media");
  fs::path off = folder("offline");  // no media folder, no mark
  exec("INSERT INTO stores(path, position, created_at) VALUES (?, 2, 0)", off.string());
  int64_t full = store("full", 50 * kGiB, 3, 2000000000);
  stemRow(media(), full, "media/x/a.mp4", 2000000000);
  store("ten", 10000000000, 4);
  store("six", 6000000000, 5);
  fs::path s1 = folder("films"), s2 = folder("series"), s3 = folder("nas"), s4 = folder("old");
  exec("INSERT INTO sources(path, mode, created_at, last_scan) VALUES (?, 'watch', 0, 10)", s1.string());
  exec("INSERT INTO sources(path, mode, created_at) VALUES (?, 'inbox', 0)", s2.string());
  exec("INSERT INTO sources(path, mode, created_at, last_scan) VALUES (?, 'watch', 0, 10)", s3.string());
  exec("INSERT INTO sources(path, mode, enabled, created_at) VALUES (?, 'watch', 0, 0)", s4.string());
  exec("INSERT INTO source_files(fp, size, first_seen) VALUES ('f1', 1, 0)");
  exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (1, ?, 'f1', 1, 0, 0)",
       (s1 / "a.mkv").string());
  server::sourcesOf(app).seams.describe = [&](server::App&, server::Source& s) {
    if (s.path == s3.string()) s.online = false;
    if (s.path == s1.string()) s.readOnly = 2;
  };

  auto row = [](const std::string& a, const std::string& b) { return console::plain(console::row(a, b)); };
  dbtest::LogCapture log;
  server::logStorage(app);
  auto stores = log.matching("Stores:");
  ASSERT_EQ(stores.size(), 1u);
  EXPECT_EQ(console::plain(stores[0]), "Stores: 5 stores, 16 GB free\n" + row((dir.path / "gone-and-disabled").string(), "disabled") +
                           "\n" + row(off.string(), "offline") + "\n" +
                           row((dir.path / "full").string(), "full (at most 2.0 GB)") + "\n" +
                           row((dir.path / "ten").string(), "10 GB free · writing here") + "\n" +
                           row((dir.path / "six").string(), "6.0 GB free"));
  auto sources = log.matching("Sources:");
  ASSERT_EQ(sources.size(), 1u);
  EXPECT_EQ(console::plain(sources[0]), "Sources: 4 folders\n" +
                            row(s1.string(), "watch · 1 file · 2 folders read-only, 0 unreadable (their rights)") +
                            "\n" + row(s2.string(), "inbox · not scanned yet") + "\n" +
                            row(s3.string(), "watch · offline") + "\n" +
                            row(s4.string(), "watch · disabled"));
}

TEST_F(Stores, NoStoreYet) {
  dbtest::LogCapture log;
  server::logStorage(app);
  EXPECT_EQ(log.matching("Stores:"), std::vector<std::string>{"Stores: none yet"});
  EXPECT_TRUE(log.matching("Sources:").empty());
}

}  // namespace
