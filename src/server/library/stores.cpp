/*
 * Keeps the rows of the stores table, the folders where stem files lie, in step with the disks
 * behind them. Disk figures are cached by path under one mutex; the listing combines them with the
 * rows, and lookup by id and the choice of a store with room both work from that listing. A small
 * mark file in a store's root ties a disk to its row, so that a disk mounted elsewhere is
 * recognised. Adding a store must go in order: path checks, overlap checks, search for a moved
 * store, new row, mark, adoption job. The file helpers resolve, move, copy and remove stems, and
 * the admin routes at the end expose listing, adding, changing, deleting and a speed test.
 */
#include "server/library/stores.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "base/atomicfile.h"
#include "base/digest.h"
#include "base/fdio.h"
#include "base/fspath.h"
#include "base/jsonfields.h"
#include "base/text.h"
#include "console/console.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "http/events.h"
#include "http/mux.h"
#include "server/core/app.h"
#include "server/jobs/model.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/copies.h"
#include "server/library/storednames.h"
#include "server/web/http.h"

namespace brindel::server {

namespace fs = std::filesystem;

// ---- Records ---------------------------------------------------------------------------------

namespace {
constexpr base::Fields kAdoption{
    base::field("media", &Adoption::media),
    base::omitEmpty("copies", &Adoption::copies),
    base::omitEmpty("foreign", &Adoption::foreign),
    base::omitEmpty("seen", &Adoption::seen)};
}  // namespace

void to_json(base::Json& j, const Adoption& a) { kAdoption.write(j, a); }

namespace {
// The row's mark is not among these members, so clients do not get it. A store from storeDisks
// would show used, room, full and active unset, which is why the routes build their answers from
// listStores, getStore or addStore.
constexpr base::Fields kStore{
    base::field("id", &Store::id),
    base::field("path", &Store::path),
    base::field("position", &Store::position),
    base::field("max_size", &Store::maxSize),
    base::field("room", &Store::room),
    base::field("enabled", &Store::enabled),
    base::field("free", &Store::free),
    base::field("total", &Store::total),
    base::field("used", &Store::used),
    base::field("full", &Store::full),
    base::field("online", &Store::online),
    base::field("active", &Store::active),
    base::omitEmpty("retiring", &Store::retiring),
    base::omitEmpty("progress", &Store::progress),
    base::omitEmpty("retire_error", &Store::retireError),
    base::ifSet("adopt", &Store::adopt),
    base::omitEmpty("moved", &Store::moved)};
}  // namespace

void to_json(base::Json& j, const Store& s) { kStore.write(j, s); }

StoresState& storesOf(App& app) { return *app.stores; }

namespace stores_impl {

base::Error bad(int status, std::string msg) { return http::errStatus(status, std::move(msg)); }

// c_str() ends at the first NUL, so a system call given such a path would act on a shorter path
// than the one that was checked.
bool hasNul(std::string_view p) { return p.find('\0') != std::string_view::npos; }

// stat follows links, so a link to a folder counts as one. A path that cannot be read counts as no
// folder.
bool isDir(const std::string& p) {
  struct stat st{};
  return !hasNul(p) && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The smaller of what the disk has beyond the reserve and what the store's own limit leaves; a
// maxSize of 0 means no limit. With maxSize 500 GB and 480 GB used, at most 20 GB comes back
// however empty the disk is, and a store already over its limit gives 0, not a negative number. It
// needs s.used, so the store must come from a listing with sums.
int64_t roomOf(const Store& s) {
  if (!s.online) return 0;
  int64_t room = s.free - kStoreReserve;
  if (s.maxSize > 0) room = std::min(room, s.maxSize - s.used);
  return std::max<int64_t>(room, 0);
}

// A stored value of a StoreSpace with what was read.
SpaceRead readOf(const StoreSpace& e) { return {e.free, e.total, e.mark, e.online, e.answered}; }

}  // namespace stores_impl

// A function set in seams.diskFree takes the place of the platform's reading; spaceOf gets its
// figures through here.
base::Result<platform::DiskSpace> volumeOf(App& app, const std::string& path) {
  auto& f = storesOf(app).seams.diskFree;
  return f ? f(path) : platform::diskFree(path);
}

// ---- The space cache ---------------------------------------------------------------------------

void useStore(App& app, const std::string& path) {
  auto& st = storesOf(app);
  std::lock_guard lk(st.mu);
  // Makes the entry when the path has none. Only the use is recorded; the disk figures stay as
  // they were and are not refreshed here.
  auto& e = st.space[path];
  e.usedOnce = true;
  e.used = app.clock->mono();
}

// True for two minutes after the last useStore. Measuring a disk does not count as a use, and find
// is used so that asking makes no cache entry.
bool storeAwake(App& app, const std::string& path) {
  auto& st = storesOf(app);
  std::lock_guard lk(st.mu);
  auto it = st.space.find(path);
  return it != st.space.end() && it->second.usedOnce && app.clock->mono() - it->second.used < std::chrono::minutes(2);
}

// Answers from the cache or measures the disk. The mutex is released during the disk calls,
// because a slow disk would otherwise hold up the callers asking about other paths. Two callers
// may therefore measure the same path at once; the one that finishes last leaves its figures in
// the cache.
SpaceRead spaceOf(App& app, const std::string& path, bool force) {
  using namespace stores_impl;
  auto& st = storesOf(app);
  // Stored as the time of the reading, so its age counts from before the disk was asked: a reading
  // that took 20 s is already older than the 15 s limit when it is stored.
  const base::MonoTime start = app.clock->mono();
  {
    std::lock_guard lk(st.mu);
    auto& e = st.space[path];
    // A store that was full is read again like one in use: room freed on it shows within 15 s.
    const bool full = e.online && e.free <= kStoreReserve;
    // An online disk with room that nobody has used for 120 s is not measured again unless forced,
    // so plain listings leave it alone. Used 60 s ago and read 20 s ago: measured again. Used ten
    // minutes ago and read an hour ago: the old figures stand. An offline path is tried again
    // after 300 s.
    bool again = force || !e.read ||
                 ((full || (e.usedOnce && start - e.used < std::chrono::seconds(120))) &&
                  start - e.at > std::chrono::seconds(15)) ||
                 (!e.online && start - e.at > std::chrono::seconds(300));
    if (!again) return readOf(e);
  }
  SpaceRead r;
  auto vol = volumeOf(app, path);
  if (vol) {
    r.answered = true;
    r.free = int64_t(vol->free);
    r.total = int64_t(vol->total);
  }
  auto m = readMark(path);
  if (m) r.mark = m->id;
  // The volume's answer alone proves nothing: with the disk unmounted, the empty mount point still
  // answers with the figures of the file system below it. A mark or a media folder must be there
  // too.
  r.online = vol.has_value() && (m.has_value() || isDir(base::joinPath(path, "media")));
  bool grew = false;
  {
    std::lock_guard lk(st.mu);
    auto& e = st.space[path];
    // Must be worked out before the entry is overwritten below. A store that was offline counts as
    // having had 0 free, so its return with more than the reserve counts as growth; the first
    // reading of a path does not.
    grew = e.read && r.online && r.free - (e.online ? e.free : 0) > kStoreReserve;
    e.free = r.free;
    e.total = r.total;
    e.mark = r.mark;
    e.online = r.online;
    e.answered = r.answered;
    e.read = true;
    e.at = start;
  }
  // More room than the reserve appeared (freed, or the disk came back): the jobs that wait for
  // a store with room try again now instead of at the end of their wait. The write is a counted
  // task's own, never the reader's (who may hold a transaction, or be a route that only reads).
  if (grew && !app.ctx.done())
    app.wg.go("the jobs waiting for room woken", [life = app.life] {
      std::lock_guard lk(life->mu);  // the App waits for it as it goes
      // The task may run after the App has begun to stop, so the pointer and its context are
      // tested under the lock before any use.
      if (!life->app || life->app->ctx.done()) return;
      // The waiting jobs are found by the beginning of their error text. pickStore puts the same
      // constant at the front of its message, and it has to stay there for this match to work.
      auto woken = dueNow(*life->app, "error LIKE ?", std::string(kNoRoomText) + "%");
      if (!woken) console::warnf("Jobs waiting for room not woken: {}", woken.error());
    });
  return r;
}

// Drops the last use along with the figures: the next spaceOf measures the disk, and storeAwake
// says no until the store is used again. Needed when a row's path or the mark at a path changes.
void forgetSpace(App& app, const std::string& path) {
  auto& st = storesOf(app);
  std::lock_guard lk(st.mu);
  st.space.erase(path);
}

// Records the store as full without asking the disk, so roomOf gives 0 for it. As a full store it
// is measured again once the entry is older than 15 s, and a reading above the reserve then counts
// as growth and wakes the waiting jobs.
void storeFilled(App& app, const std::string& path) {
  auto& st = storesOf(app);
  std::lock_guard lk(st.mu);
  auto& e = st.space[path];
  e.free = 0;
  e.online = true;
  e.read = true;
  e.at = app.clock->mono();
}

void readFullStores(App& app) {
  std::vector<std::string> full;
  {
    auto& st = storesOf(app);
    std::lock_guard lk(st.mu);
    // The paths are copied out first because spaceOf takes the same mutex itself.
    for (const auto& [path, e] : st.space)
      if (e.read && e.online && e.free <= kStoreReserve) full.push_back(path);
  }
  for (const auto& path : full) (void)spaceOf(app, path, true);
}

// ---- Listing and choosing ----------------------------------------------------------------------

namespace {

// The stores with their disks' figures; with the sums of their files and their room when sums.
base::Result<std::vector<Store>> storesRead(App& app, bool sums) {
  using namespace stores_impl;
  // Both forms return the same columns, with zeros in place of the two sub-queries, so one scan
  // serves them. The order by position, then id, also decides which store pickStore tries first.
  auto rows = app.db->query(
      sums ? "SELECT s.id, s.path, s.position, s.max_size, s.enabled, s.retiring, s.mark, COALESCE(s.retire_error, ''), "
             "COALESCE((SELECT SUM(t.size) FROM stems t WHERE t.store_id = s.id), 0), "
             "COALESCE((SELECT MAX(j.progress) FROM jobs j WHERE j.kind = 'evacuate' AND j.ref = s.id "
             "AND j.state IN ('queued', 'running')), 0) FROM stores s ORDER BY s.position, s.id"
           : "SELECT s.id, s.path, s.position, s.max_size, s.enabled, s.retiring, s.mark, COALESCE(s.retire_error, ''), "
             "0, 0 FROM stores s ORDER BY s.position, s.id");
  if (!rows) return base::fail(rows.error());
  std::vector<Store> out;
  while (rows->next()) {
    Store s;
    if (auto sc = rows->scan(s.id, s.path, s.position, s.maxSize, s.enabled, s.retiring, s.mark, s.retireError, s.used,
                             s.progress);
        !sc)
      return base::fail(sc.error());
    out.push_back(std::move(s));
  }
  if (auto e = rows->err()) return base::fail(*e);
  // All rows are in memory and the query is closed before a disk is asked, so a slow disk does not
  // keep the statement open.
  rows->close();

  // At most one store becomes active: the first in order that is enabled, not retiring, online and
  // not full.
  bool active = false;
  for (auto& s : out) {
    SpaceRead sp = spaceOf(app, s.path, false);
    s.free = sp.free;
    s.total = sp.total;
    s.online = sp.online;
    // Marks are compared only when both the row and the disk have one. A missing or unreadable
    // mark file does not by itself take the store offline; spaceOf has already judged that by the
    // media folder.
    if (!s.mark.empty() && !sp.mark.empty() && sp.mark != s.mark) {
      s.online = false;  // another disk is mounted at the store's path
    } else if (s.mark.empty() && !sp.mark.empty()) {
      // The row takes the disk's mark, written by a counted task of its own (a listing only reads).
      app.wg.go("a store's disk mark written", [life = app.life, mark = sp.mark, id = s.id] {
        std::lock_guard lk(life->mu);
        // The test for an empty mark keeps this late write from replacing one that the row got in
        // the meantime, for example from movedStore.
        if (life->app && life->app->db)
          db::bestEffort(life->app->db->exec("UPDATE stores SET mark = ? WHERE id = ? AND mark = ''", mark, id));
      });
      s.mark = sp.mark;
    }
    // Without the sums s.used is 0, so room, full and active would come out wrong; they are left
    // unset.
    if (!sums) continue;
    s.room = roomOf(s);
    s.full = s.online && s.room == 0;
    if (!active && s.enabled && !s.retiring && s.online && !s.full) {
      s.active = true;
      active = true;
    }
  }
  return out;
}

}  // namespace

base::Result<std::vector<Store>> listStores(App& app) { return storesRead(app, true); }

base::Result<std::vector<Store>> storeDisks(App& app) { return storesRead(app, false); }

// Goes through the whole listing, not one row, because active depends on the stores that come
// before this one. It may therefore measure other disks as well.
base::Result<Store> getStore(App& app, int64_t id) {
  auto all = listStores(app);
  if (!all) return base::fail(all.error());
  for (auto& s : *all)
    if (s.id == id) return s;
  return base::fail(http::errNotFound());
}

// Takes the first store in order with more room than need, not the one with the most room. The
// choice reserves nothing; it only records a use, which keeps the store's figures fresh for the
// next two minutes. Ids in exclude are passed over.
base::Result<Store> pickStore(App& app, int64_t need, const std::set<int64_t>& exclude) {
  using namespace stores_impl;
  auto all = listStores(app);
  if (!all) return base::fail(all.error());
  for (Store s : *all) {
    // Tested before the forced reading, so the disks of disabled, retiring or excluded stores are
    // not asked by it.
    if (!s.enabled || s.retiring || exclude.count(s.id)) continue;
    // Read again before it is refused too: the listing's figures of an idle disk may be old.
    SpaceRead sp = spaceOf(app, s.path, true);
    s.free = sp.free;
    s.total = sp.total;
    // The forced reading may have met another disk than the listing did, so the comparison of
    // marks is made again on the new figures.
    s.online = sp.online && (s.mark.empty() || sp.mark.empty() || sp.mark == s.mark);
    s.room = roomOf(s);
    s.full = s.online && s.room == 0;
    // Strictly more: a store with room 0 is refused even when need is 0, and so is one whose room
    // equals need exactly.
    if (s.room > need) {
      useStore(app, s.path);
      return s;
    }
  }
  // The 900 s are the longest wait: a reading in spaceOf that finds new room makes such jobs due
  // earlier.
  return base::fail(retryLater(std::chrono::seconds(900), "{} ({} required)", kNoRoomText, console::bytes(need)));
}

std::map<int64_t, bool> storesOnline(App& app) {
  std::map<int64_t, bool> out;
  // Whether a disk is there needs no store's sum of its stems' sizes.
  auto all = storeDisks(app);
  // A failed query gives an empty map, which the caller cannot tell from having no stores at all.
  if (!all) return out;
  for (auto& s : *all) out[s.id] = s.online;
  return out;
}

// ---- Adding ------------------------------------------------------------------------------------

base::Result<std::string> checkStorePath(App& app, std::string_view path) {
  using namespace stores_impl;
  // The cleaned form is what the checks compare and what the caller gets back to store, so one
  // folder written in two ways ends up as one text.
  std::string p = base::cleanPath(base::trimSpace(path));
  if (!base::isAbsPath(p) || hasNul(p)) return base::fail(bad(400, "the path must be absolute"));
  // The folder must exist for the write test and for resolving its links. A refusal further down
  // leaves the new folder in place.
  if (auto r = platform::makeDirs(p); !r) return base::fail(bad(400, "cannot create the directory: " + r.error().message()));
  const std::string probe = base::joinPath(p, ".brindel-write-test");
  {
    // Really writes two bytes, because permission bits do not show a read-only mount or a full
    // disk.
    int f = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (f < 0) return base::fail(bad(400, "directory not writable: " + base::errnoError("open " + probe, errno).message()));
    auto wrote = base::writeAll(f, "ok", "write " + probe);
    // errno is saved straight after close, since the unlink that follows may change it. A failed
    // close counts as a failed write.
    const int closed = ::close(f), closeErr = errno;
    if (!wrote || closed != 0) {
      ::unlink(probe.c_str());
      const base::Error why = !wrote ? wrote.error() : base::errnoError("close " + probe, closeErr);
      return base::fail(bad(400, "directory not writable: " + why.message()));
    }
    ::unlink(probe.c_str());
  }
  // Compared as written and with links resolved: a link must not smuggle a source or the
  // server's own folder into a store.
  const std::string real = platform::realPath(p);
  auto clash = [&](const std::string& other) {
    return base::overlaps(p, other) || base::overlaps(real, platform::realPath(other));
  };
  auto rows = app.db->query("SELECT path FROM sources ORDER BY id");
  if (!rows) return base::fail(rows.error());
  std::vector<std::string> sources;
  while (rows->next()) sources.push_back(rows->str(0));
  if (auto e = rows->err()) return base::fail(*e);
  rows->close();
  for (const auto& src : sources)
    if (clash(src)) return base::fail(bad(400, "a store cannot be (or contain) a source: " + src));
  std::error_code ec;
  // dataDir may be relative to the working directory, and a relative text would not match an
  // absolute store path. If it cannot be made absolute, it is compared as configured.
  fs::path data = fs::absolute(app.cfg.dataDir, ec);
  if (clash(base::cleanPath(ec ? app.cfg.dataDir : data.string())))
    return base::fail(bad(400, "a store cannot contain the server data"));
  return p;
}

namespace stores_impl {

// The identities of the folder and of its parents, walked on its resolved path.
std::vector<platform::FileID> upFrom(const std::string& folder) {
  // For /mnt/a/b the list holds b, a, mnt and the root, in that order. refuseKnown relies on the
  // folder itself being at the front. The walk ends where dirName gives the same path again, or
  // "." for a relative one.
  std::vector<platform::FileID> out;
  std::string p = platform::realPath(folder);
  for (;;) {
    if (auto id = platform::fileID(p)) out.push_back(*id);
    std::string up = base::dirName(p);
    if (up == p || up == ".") return out;
    p = up;
  }
}

// The identities of the folders of a store down to its media folders' sub-folders (links
// not followed).
void foldersOf(const std::string& dir, int depth, std::vector<platform::FileID>& out) {
  // The folder's own identity goes in before the depth is tested, so depth 0 still adds the folder
  // but none below it.
  if (auto id = platform::fileID(dir)) out.push_back(*id);
  if (depth == 0) return;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  // The names are gathered and the handle is closed before going down, so only one directory is
  // open at a time whatever the depth.
  std::vector<std::string> subs;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st{};
    // A link is judged as a link, not by its target, so the walk cannot leave the store through
    // one or run in a circle.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) subs.emplace_back(n);
  }
  ::closedir(d);
  for (const auto& n : subs) foldersOf(base::joinPath(dir, n), depth - 1, out);
}

bool any(const std::vector<platform::FileID>& a, const std::vector<platform::FileID>& b) {
  for (const auto& x : a)
    for (const auto& y : b)
      if (x == y) return true;
  return false;
}

// How a new store's folder stands to a known store's.
enum class Overlap { none, same, inside, holds };

// Compares texts only, with mine as the subject: /mnt/a/b against /mnt/a gives inside, and the two
// swapped give holds. Equality is tested first, so the same folder is not reported as lying inside
// itself.
Overlap lexicalOverlap(std::string_view mine, std::string_view other) {
  if (base::cleanPath(mine) == base::cleanPath(other)) return Overlap::same;
  if (base::relInside(other, mine)) return Overlap::inside;
  if (base::relInside(mine, other)) return Overlap::holds;
  return Overlap::none;
}

// The default covers same. Callers test for none beforehand, as none would get that text too.
base::Error overlapRefusal(Overlap o, const std::string& other) {
  switch (o) {
    case Overlap::inside: return bad(409, "a store cannot lie inside another store: " + other);
    case Overlap::holds: return bad(409, "a store cannot contain another store: " + other);
    default: return bad(409, "this store already exists");
  }
}

// A new store must not be another store's folder, lie inside one or hold one, whatever path
// leads there (a link, a bind mount): a second path to a known disk would otherwise become a
// second store of it and give the disk a new mark, leaving the first store offline.
base::Result<void> refuseKnown(const std::string& p, const std::vector<std::pair<int64_t, std::string>>& known) {
  // Three tests from cheap to costly: the paths as written, the paths with links resolved, and
  // then the file identities, which also reveal a bind mount that no path shows. The new folder
  // must already exist, so checkStorePath comes first.
  const std::string real = platform::realPath(p);
  const auto mine = upFrom(p);
  for (const auto& [id, other] : known) {
    Overlap o = lexicalOverlap(p, other);
    if (o == Overlap::none) o = lexicalOverlap(real, platform::realPath(other));
    if (o == Overlap::none && !mine.empty()) {
      // Only the new folder itself is looked for among the store's parents. Its own parents must
      // stay out of that test, since two paths on one system usually share at least the root and
      // would match there.
      const auto theirs = upFrom(other);
      if (!theirs.empty() && mine.front() == theirs.front()) {
        o = Overlap::same;
      } else if (!theirs.empty() && any({mine.front()}, theirs)) {
        o = Overlap::holds;  // one of the store's parents is the new folder
      } else if (!theirs.empty() && std::any_of(mine.begin(), mine.end(), [&](const platform::FileID& f) {
                   // Walking the store's folders is costly, so it is done only when the new folder
                   // or one of its parents is on the store's device; without that, none of them
                   // can be one of the store's folders there.
                   return f.dev == theirs.front().dev;
                 })) {
        // It lies in the store: the new folder or one of its parents is a folder of the store.
        std::vector<platform::FileID> inside;
        // Depth 3 covers the store, media, the media folders and their sub-folders. If the new
        // folder is a bind mount of the store's media folder, its own identity turns up in this
        // list.
        foldersOf(platform::realPath(other), 3, inside);
        if (any(mine, inside)) o = Overlap::inside;
      }
    }
    if (o != Overlap::none) return base::fail(overlapRefusal(o, other));
  }
  return {};
}

}  // namespace stores_impl

// Returns either a new store or, with moved set, a known offline store found again at this path.
// In the second case no row is added, and maxSize is not applied.
base::Result<Store> addStore(App& app, std::string_view path, int64_t maxSize) {
  using namespace stores_impl;
  if (maxSize < 0) return base::fail(bad(400, "invalid maximum size"));
  std::vector<std::pair<int64_t, std::string>> known;
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT id, path FROM stores ORDER BY position, id")) {
    int64_t id = 0;
    std::string p;
    if (r.scan(id, p)) known.emplace_back(id, p);
  }
  // Lexically first, before the folder is made: a path inside another store is never created.
  {
    std::string p = base::cleanPath(base::trimSpace(path));
    // A path that is not absolute is left for checkStorePath to refuse.
    if (base::isAbsPath(p))
      for (const auto& [id, other] : known)
        if (auto o = lexicalOverlap(p, other); o != Overlap::none) return base::fail(overlapRefusal(o, other));
  }
  auto checked = checkStorePath(app, path);
  if (!checked) return base::fail(checked.error());
  const std::string& p = *checked;
  if (auto r = refuseKnown(p, known); !r) return base::fail(r.error());

  StoreMark found = readMark(p).value_or(StoreMark{});
  // Comes before the insert: a disk that belongs to an offline row must take that row along to its
  // new path, or its stems would stay with a store that cannot be reached.
  auto moved = movedStore(app, p, found);
  if (!moved) return base::fail(moved.error());
  if (*moved) return **moved;

  std::string id = found.id;
  if (!id.empty()) {
    int64_t one = 0;
    // An offline store with this mark was already handled by movedStore, so a row found here
    // belongs to a store that is online. Two disks with one mark could not be told apart later, so
    // the new one gets an id of its own.
    if (app.db->queryRow("SELECT 1 FROM stores WHERE mark = ?", id).scan(one)) id.clear();  // a copied disk
  }

  std::optional<Adoption> adopt;
  std::vector<std::string> dirs = sourceDirs(p);
  if (!dirs.empty()) {
    Adoption a;
    a.media = int(dirs.size());
    // A mark without an installation id does not count as foreign.
    a.foreign = !found.install.empty() && found.install != installID(app);
    a.seen = found.seen;
    int64_t copies = 0;
    // Counts the folders whose media this database knows and already has stems for: ten folders,
    // three of them such media, give media 10 and copies 3. The names travel as one JSON array, so
    // the statement has one parameter however many folders there are.
    if (auto r = app.db->queryRow("SELECT COUNT(*) FROM media m WHERE m.fp IN (SELECT value FROM json_each(?)) "
                                  "AND EXISTS (SELECT 1 FROM stems t WHERE t.media_id = m.id)",
                                  db::jsonString(dirs))
                     .scan(copies);
        !r)
      return base::fail(r.error());
    a.copies = int(copies);
    adopt = a;
  }

  if (id.empty()) id = base::randomHex(8);
  // MAX without GROUP BY yields one row even on an empty table, and COALESCE turns its NULL into
  // 0: the first store gets position 1, and one added after positions 1 and 4 gets 5.
  auto ins = app.db->exec("INSERT INTO stores(path, position, max_size, mark, created_at) "
                          "SELECT ?, COALESCE(MAX(position), 0) + 1, ?, ?, ? FROM stores",
                          p, maxSize, id, jobNow(app));
  if (!ins) {
    // Another request may have added the same path since the checks above; SQLite names the broken
    // constraint in its message, and the client gets the same answer as for a known store.
    if (ins.error().message().find("UNIQUE") != std::string::npos)
      return base::fail(bad(409, "this store already exists"));
    return base::fail(ins.error());
  }
  const int64_t storeId = ins->lastInsertId;
  // Figures cached for this path before it was a store may lack the mark. The mark is written only
  // after the insert, so a refused row leaves the disk's mark as it was.
  forgetSpace(app, p);
  writeMark(app, p, id);
  if (adopt)
    if (auto j = enqueue(app, "adopt", storeId, "", 5); !j) return base::fail(j.error());
  if (app.jobs) app.jobs->poke();
  auto s = getStore(app, storeId);
  if (!s) return base::fail(s.error());
  // The adoption summary is not kept in the row, so only this answer carries it.
  s->adopt = adopt;
  return s;
}

// Looks for an offline store whose disk now stands at path and points its row there; an empty
// optional means that none matched. Online stores are passed over, because a matching mark then
// means a copy and not a move.
base::Result<std::optional<Store>> movedStore(App& app, const std::string& path, const StoreMark& found) {
  using namespace stores_impl;
  auto all = listStores(app);
  if (!all) return base::fail(all.error());
  for (const Store& s : *all) {
    if (s.online || s.path == path) continue;
    bool match = !found.id.empty() && found.id == s.mark;
    if (!match && s.mark.empty()) {
      // A store without a mark is recognised by its files: the first 20 stems by id must all exist
      // under the new path. The test for an empty list matters because all_of is true for no
      // elements, and a store without stems would match any folder.
      auto rels = db::queryCol<std::string>(*app.db, "SELECT path FROM stems WHERE store_id = ? ORDER BY id LIMIT 20", s.id);
      match = !rels.empty() && std::all_of(rels.begin(), rels.end(), [&](const std::string& rel) {
        struct stat st{};
        return ::stat(base::joinPath(path, rel).c_str(), &st) == 0;
      });
    }
    if (!match) continue;
    // Both may be empty when the match came from the files. The row then keeps an empty mark,
    // writeMark below makes a new id for the disk, and the listing behind getStore copies it into
    // the row.
    const std::string mark = found.id.empty() ? s.mark : found.id;
    if (auto u = app.db->exec("UPDATE stores SET path = ?, mark = ? WHERE id = ?", path, mark, s.id); !u)
      return base::fail(u.error());
    // The old path's entry describes a place the store has left, and the new path's may date from
    // before it was a store.
    forgetSpace(app, s.path);
    forgetSpace(app, path);
    stemsMoved(app);
    writeMark(app, path, mark);
    console::infof("Store {} found at {}: its files play from there", console::bold(s.path), console::bold(path));
    if (app.jobs) app.jobs->poke();
    if (app.events) app.events->publish("catalog", base::Json{{"store", s.id}});
    auto now = getStore(app, s.id);
    if (!now) return base::fail(now.error());
    // s still holds the row as read before the update, so this is the old path; it tells the
    // caller that a known store moved and none was created.
    now->moved = s.path;
    return std::optional<Store>(std::move(*now));
  }
  return std::optional<Store>();
}

// ---- Marks -------------------------------------------------------------------------------------

std::string installID(App& app) {
  // Made on first need and kept in the settings. Marks carry it, which is how addStore tells a
  // disk last written by another installation.
  std::string id;
  if (db::getSetting(*app.db, "install_id", id) && !id.empty()) return id;
  id = base::randomHex(8);
  db::bestEffort(db::setSetting(*app.db, "install_id", id));
  return id;
}

std::optional<StoreMark> readMark(const std::string& folder) {
  if (stores_impl::hasNul(folder)) return std::nullopt;
  auto text = base::readFile(base::joinPath(folder, ".brindel-store"));
  if (!text) return std::nullopt;
  auto j = base::parseJSON(*text);
  if (!j || !j->is_object()) return std::nullopt;
  StoreMark m;
  const base::Json* id = base::findMember(*j, "id");
  // An id of the wrong type makes the whole mark invalid, but a missing or null id does not: the
  // mark comes back with an empty id, and its install and seen can still be used.
  if (id && !id->is_null() && !base::readValue(*id, m.id)) return std::nullopt;
  base::readMember(*j, "install", m.install);
  base::readMember(*j, "seen", m.seen);
  return m;
}

std::string writeMark(App& app, const std::string& folder, std::string_view id) {
  // Writes the current time and this installation's id each time, so it also serves to refresh a
  // mark. An empty id gets a new random one. The id is returned even if the file could not be
  // written.
  StoreMark m{id.empty() ? base::randomHex(8) : std::string(id), installID(app), jobNow(app)};
  base::Json j = base::Json::object();
  j["id"] = m.id;
  base::putOmitEmpty(j, "install", m.install);
  base::putOmitEmpty(j, "seen", m.seen);
  (void)base::writeFileAtomic(base::joinPath(folder, ".brindel-store"), base::dumpJSON(j), 0664);
  return m.id;
}

// Renews the time in the marks of the online stores. With onlyAwake, stores not used in the last
// two minutes are left out, so their disks get no write from here.
void touchMarks(App& app, bool onlyAwake) {
  auto all = listStores(app);
  if (!all) return;
  for (const Store& s : *all) {
    if (!s.online || (onlyAwake && !storeAwake(app, s.path))) continue;
    auto m = readMark(s.path);
    // The id on the disk goes before the row's; the row's is used only when the file is missing or
    // unreadable.
    writeMark(app, s.path, m ? m->id : s.mark);
  }
}

// A folder counts by its name and type alone, whether or not it holds a source.json. A store
// without a media folder gives an empty list. The result is sorted because readdir returns names
// in no fixed order.
std::vector<std::string> sourceDirs(const std::string& store) {
  std::vector<std::string> out;
  std::string media = base::joinPath(store, "media");
  DIR* dir = stores_impl::hasNul(media) ? nullptr : ::opendir(media.c_str());
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    if (!isFingerprint(e->d_name)) continue;
    struct stat st{};
    if (::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) out.emplace_back(e->d_name);
  }
  ::closedir(dir);
  std::sort(out.begin(), out.end());
  return out;
}

// ---- Files -------------------------------------------------------------------------------------

base::Result<std::string> storeRoot(App& app, int64_t storeId) {
  std::string root;
  if (auto r = app.db->queryRow("SELECT path FROM stores WHERE id = ?", storeId).scan(root); !r)
    return base::fail(r.error());
  return root;
}

base::Result<std::string> stemPath(App& app, int64_t storeId, std::string_view rel) {
  auto root = storeRoot(app, storeId);
  if (!root) return root;
  // Asking for a path counts as a use: the store is awake for the next two minutes and its figures
  // are refreshed more often.
  useStore(app, *root);
  return base::joinPath(*root, rel);
}

// Judges the text only and does not look at the disk. "media/x/a.mp4" and "a..b" pass, since only
// a whole part equal to ".." is refused; "../x", "a/../b", "/x" and an empty text fail.
bool insideStore(std::string_view rel) {
  if (rel.empty() || rel.front() == '/' || rel.find('\0') != std::string_view::npos) return false;
  size_t at = 0;
  // For "a/.." the first part ends at 1, the second starts at 2 and ends at the text's end, 4,
  // where it is refused. After the last part, at is one past the size, which ends the loop.
  while (at <= rel.size()) {
    size_t end = rel.find('/', at);
    if (end == std::string_view::npos) end = rel.size();
    if (rel.substr(at, end - at) == "..") return false;
    at = end + 1;
  }
  return true;
}

void removeStoredFile(App& app, int64_t storeId, std::string_view rel) {
  if (!insideStore(rel)) {
    console::warnf("A stored file outside its store was left on disk: {} (store {})", rel, storeId);
    return;
  }
  // Both removals below ignore their result: a file already gone is no problem, and rmdir refuses
  // a folder that still holds something, so the folder goes only with its last file.
  auto p = stemPath(app, storeId, rel);
  if (!p) return;
  (void)::unlink(p->c_str());
  (void)::rmdir(base::dirName(*p).c_str());
}

base::Result<void> moveFile(const std::string& src, const std::string& dst) {
  using namespace stores_impl;
  if (auto r = platform::makeDirs(base::dirName(dst)); !r) return r;
  // On one volume this replaces dst in a single step. A rename across volumes fails, and after any
  // failure the copy is tried.
  if (::rename(src.c_str(), dst.c_str()) == 0) return {};
  if (auto c = copyFile(src, dst); !c) return c;
  // Reached only once the copy is complete under its final name. If the removal fails, both files
  // exist and the error is returned.
  if (::unlink(src.c_str()) != 0) return base::fail(base::errnoError("remove " + src, errno));
  return {};
}

namespace stores_impl {

// Closes the descriptor on an early return. release hands it over, so that the caller can check
// the result of close itself without a second close following.
struct FdGuard {
  int n = -1;
  ~FdGuard() {
    if (n >= 0) ::close(n);
  }
  int release() {
    int f = n;
    n = -1;
    return f;
  }
};

}  // namespace stores_impl

base::Result<void> copyFile(const std::string& src, const std::string& dst) {
  using namespace stores_impl;
  // src and dst must be different paths, because dst is removed before src is linked or opened.
  // That removal is needed since link fails when the name exists.
  if (hasNul(src) || hasNul(dst)) return base::fail(base::ErrorKind::Invalid, "copy: invalid argument");
  if (auto r = platform::makeDirs(base::dirName(dst)); !r) return r;
  ::unlink(dst.c_str());
  // After a link, both names lead to the same file, so a later write in place through one shows
  // through the other. When linking is not possible, as between two volumes, the bytes are copied
  // below.
  if (::link(src.c_str(), dst.c_str()) == 0) return {};  // one volume: no byte is copied

  FdGuard in{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.n < 0) return base::fail(base::errnoError("open " + src, errno));
  // In the same folder as dst, so the final rename stays on one volume and dst does not appear
  // before it is complete.
  const std::string part = dst + ".part";
  FdGuard out{::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666)};
  if (out.n < 0) return base::fail(base::errnoError("create " + part, errno));
  // The error is built by the caller before this runs, so the close and unlink here cannot change
  // its errno. After a failed close the guard is already released, and the descriptor is not
  // closed twice.
  auto failed = [&](base::Error e) -> base::Result<void> {
    if (out.n >= 0) ::close(out.release());
    ::unlink(part.c_str());
    return base::fail(std::move(e));
  };
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(in.n, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failed(base::errnoError("read " + src, errno));
    }
    if (n == 0) break;
    if (auto w = base::writeAll(out.n, {buf.data(), size_t(n)}, "write " + part); !w) return failed(w.error());
  }
  // The data must be on the disk before the file gets its final name, since moveFile deletes the
  // source right after. close is checked too, because some file systems report a failed write only
  // there.
  if (::fsync(out.n) != 0) return failed(base::errnoError("sync " + part, errno));
  if (::close(out.release()) != 0) return failed(base::errnoError("close " + part, errno));
  if (::rename(part.c_str(), dst.c_str()) != 0) return failed(base::errnoError("rename " + part, errno));
  return {};
}

// Measures writing by filling a temporary file until most bytes are written or 3 s have passed,
// and returns MiB per second.
base::Result<double> diskSpeed(const base::Context& ctx, const std::string& folder, int64_t most) {
  using namespace stores_impl;
  if (hasNul(folder)) return base::fail(base::ErrorKind::Invalid, "open: invalid argument");
  std::string tmpl = base::joinPath(folder, ".brindel-speed-XXXXXX");
  // mkostemp writes the chosen name into tmpl, so the copy for the remover may be taken only after
  // this call.
  FdGuard f{::mkostemp(tmpl.data(), O_CLOEXEC)};
  if (f.n < 0) return base::fail(base::errnoError("open " + base::joinPath(folder, ".brindel-speed-*"), errno));
  // Removes the test file on every way out. It is declared after the descriptor's guard and so
  // runs first; on POSIX a file can be unlinked while it is open.
  struct Remover {
    std::string path;
    ~Remover() { ::unlink(path.c_str()); }
  } gone{tmpl};

  constexpr int64_t kBuf = 4 << 20;
  // Random bytes, so that a compressing file system cannot shrink the block and show too high a
  // speed.
  const std::string buf = base::secureRandom(kBuf);
  const auto start = std::chrono::steady_clock::now();
  int64_t written = 0;
  // The limits are tested before each block of 4 MiB, so the total may pass most by less than one
  // block: a limit of 10 MiB writes 12. A cancelled context is also noticed only between blocks.
  while (written < most && std::chrono::steady_clock::now() - start < std::chrono::seconds(3)) {
    if (ctx.done()) return base::fail(ctx.err().value_or(base::Error("cancelled")));
    if (auto w = base::writeAll(f.n, {buf.data(), buf.size()}, "write " + tmpl); !w) return base::fail(w.error());
    written += kBuf;
  }
  // Belongs to the measured time: without it, much of the data could still be in memory and the
  // figure would tell the speed of the cache.
  if (::fsync(f.n) != 0) return base::fail(base::errnoError("sync " + tmpl, errno));
  if (::close(f.release()) != 0) return base::fail(base::errnoError("close " + tmpl, errno));
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (secs <= 0) secs = 1e-9;
  // 268435456 bytes in 2 s are 256 MiB in 2 s, which gives 128.
  return double(written) / 1048576.0 / secs;
}

// ---- Routes ------------------------------------------------------------------------------------

void apiStores(App& app, http::Mux& mux) {
  using namespace stores_impl;
  using Out = base::Result<base::Json>;
  auto admin = [&mux](const char* pattern, http::JsonFunc fn) { adminRoute(mux, pattern, std::move(fn)); };
  // The handlers keep this plain pointer, so the App must live as long as the mux can call them.
  App* a = &app;

  admin("GET /api/admin/stores", [a](http::Request&) -> Out {
    auto all = listStores(*a);
    if (!all) return base::fail(all.error());
    base::Json arr = base::Json::array();
    for (auto& s : *all) arr.push_back(s);
    return arr;
  });
  admin("POST /api/admin/stores", [a](http::Request& r) -> Out {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    auto path = http::memberOf<std::string>(*body, "path", "a text");
    if (!path) return base::fail(path.error());
    auto max = http::memberOf<int64_t>(*body, "max_size", "a whole number");
    if (!max) return base::fail(max.error());
    // A missing path goes on as an empty text and is refused with the other paths that are not
    // absolute. A missing max_size becomes 0, which means no limit.
    auto s = addStore(*a, path->value_or(""), max->value_or(0));
    if (!s) return base::fail(s.error());
    return base::Json(*s);
  });
  admin("PATCH /api/admin/stores/{id}", [a](http::Request& r) -> Out {
    int64_t id = http::pathID(r, "id");
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    auto max = http::memberOf<int64_t>(*body, "max_size", "a whole number");
    if (!max) return base::fail(max.error());
    auto enabled = http::memberOf<bool>(*body, "enabled", "true or false");
    if (!enabled) return base::fail(enabled.error());
    auto position = http::memberOf<int64_t>(*body, "position", "a whole number");
    if (!position) return base::fail(position.error());
    // All members are read and checked before the first update, so a wrong type or a negative size
    // changes nothing. A member left out keeps its column as it is.
    if (*max && **max < 0) return base::fail(bad(400, "invalid maximum size"));
    if (*max)
      if (auto w = a->db->exec("UPDATE stores SET max_size = ? WHERE id = ?", **max, id); !w) return base::fail(w.error());
    if (*enabled)
      if (auto w = a->db->exec("UPDATE stores SET enabled = ? WHERE id = ?", **enabled, id); !w)
        return base::fail(w.error());
    if (*position)
      if (auto w = a->db->exec("UPDATE stores SET position = ? WHERE id = ?", **position, id); !w)
        return base::fail(w.error());
    if (a->jobs) a->jobs->poke();
    // The updates do not notice an unknown id, since they simply match no row; the not-found
    // answer comes from here.
    auto s = getStore(*a, id);
    if (!s) return base::fail(s.error());
    return base::Json(*s);
  });
  admin("DELETE /api/admin/stores/{id}", [a](http::Request& r) -> Out {
    int64_t id = http::pathID(r, "id");
    std::string path;
    // Read before the delete because the path is needed afterwards to clear the cache entry, and
    // because it tells an unknown id from a failed query.
    if (auto p = a->db->queryRow("SELECT path FROM stores WHERE id = ?", id).scan(path); !p)
      return base::fail(db::isNoRows(p.error()) ? http::errNotFound() : p.error());
    int64_t stems = 0;
    if (auto c = a->db->queryRow("SELECT COUNT(*) FROM stems WHERE store_id = ?", id).scan(stems); !c)
      return base::fail(c.error());
    // Only a store without stem rows can go, so no stem is left pointing at a missing store. The
    // delete removes the row alone; the folder and its mark stay on the disk.
    if (stems > 0) return base::fail(bad(409, fmt::format("this store holds {} encoded files: disable it instead", stems)));
    if (auto d = a->db->exec("DELETE FROM stores WHERE id = ?", id); !d) return base::fail(d.error());
    if (!path.empty()) forgetSpace(*a, path);
    return base::Json(nullptr);
  });
  admin("POST /api/admin/stores/{id}/speed", [a](http::Request& r) -> Out {
    auto s = getStore(*a, http::pathID(r, "id"));
    if (!s) return base::fail(s.error());
    auto speed = diskSpeed(r.ctx, s->path);
    if (!speed) {
      // A request that was cancelled gets its own error back; what the disk reported goes to the
      // client as a 400 with its text.
      if (r.ctx.done()) return base::fail(speed.error());
      return base::fail(bad(400, speed.error().message()));
    }
    return base::Json{{"mb_per_s", *speed}};
  });
}

}  // namespace brindel::server
