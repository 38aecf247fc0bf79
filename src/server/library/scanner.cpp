#include "server/library/scanner.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/fspath.h"
#include "base/taskgroup.h"
#include "base/text.h"
#include "console/console.h"
#include "db/read.h"
#include "db/tx.h"
#include "platform/disk.h"
#include "server/core/app.h"
#include "server/core/loops.h"
#include "server/jobs/queue.h"
#include "server/library/sidecars.h"
#include "server/library/sources.h"

namespace brindel::server {

using namespace std::chrono_literals;

namespace scanner_impl {

constexpr int64_t kSampleBelow = 157286400;  // 150 MiB: a smaller video named "sample" is one

// Whether p equals folder or lies inside it.
bool inside(std::string_view p, std::string_view folder) {
  if (!p.starts_with(folder)) return false;
  return p.size() == folder.size() || folder.ends_with('/') || p[folder.size()] == '/';
}

bool insideAny(std::string_view p, const std::vector<std::string>& folders) {
  return std::any_of(folders.begin(), folders.end(), [&](const std::string& f) { return inside(p, f); });
}

// Calls fn for every key of the map that equals folder or lies inside it.
template <class M, class F>
void eachInside(M& m, const std::string& folder, F fn) {
  for (auto it = m.lower_bound(folder); it != m.end() && it->first.starts_with(folder);) {
    auto next = std::next(it);
    if (inside(it->first, folder)) fn(it);
    it = next;
  }
}

std::string realOr(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf)) return buf;
  return base::cleanPath(p);
}

std::string join(const std::string& dir, std::string_view name) {
  return dir.ends_with('/') ? dir + std::string(name) : dir + "/" + std::string(name);
}

std::string dirOf(const std::string& p) {
  size_t s = p.rfind('/');
  if (s == std::string::npos) return "";
  return s == 0 ? "/" : p.substr(0, s);
}

bool permissionError(int e) { return e == EACCES || e == EPERM; }

std::string everyText(base::Duration interval) {
  if (interval <= base::Duration::zero()) return "only when asked";
  return "every " + base::goDuration(interval);
}

// A video file met by a walk.
struct Found {
  std::string path;
  int64_t size = 0;
  int64_t mtime = 0;
};

// A source_paths row of the source being walked.
struct KnownPath {
  int64_t size = 0;
  int64_t mtime = 0;
  std::string fp;
  bool hashed = false;
};

// One walk of a source's tree: what it found and what it could not read.
struct Walk {
  const base::Context& ctx;
  platform::Watcher* watcher = nullptr;  // null: no folder is watched
  std::string rootReal;
  std::vector<std::string> fences;  // stores and the data folder, links resolved: never walked into
  std::vector<std::string> library;  // every source's folder, links resolved: where a linked file may lie
  std::vector<std::string> outside;  // links to videos or subtitles elsewhere, as shown: skipped
  std::vector<std::string> outsideFolders;  // links to folders outside the library, as shown: skipped
  std::vector<Found> files;
  FolderFiles folders;
  std::vector<std::string> unreadable;
  std::vector<std::string> blocked;  // folders refused for their rights (read or watched)
  int refused = 0;
  std::set<std::string> followed;  // link targets walked already
  std::optional<base::Error> watchErr;

  void noteUnreadable(const std::string& shown, int err) {
    unreadable.push_back(shown);
    if (permissionError(err)) ++refused;
  }

  void file(const std::string& shownDir, const std::string& shown, std::string_view name, const struct stat* facts,
            int dirFd) {
    if (isSubtitleName(name)) {
      folders[shownDir].push_back(shown);
      return;
    }
    if (!isVideoName(name) || name.starts_with('.')) return;
    struct stat st{};
    if (facts) {
      st = *facts;
    } else if (::fstatat(dirFd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return;
    }
    if (st.st_size < kSampleBelow && base::containsFold(name, "sample")) return;
    files.push_back({shown, int64_t(st.st_size), int64_t(st.st_mtim.tv_sec)});
    folders[shownDir].push_back(shown);
  }

  // Walks one folder that was decided to be entered: real is where it is read, shown the
  // path its entries are reported under (a link's path for a followed link).
  base::Result<void> enter(const std::string& real, const std::string& shown) {
    DIR* d = ::opendir(real.c_str());
    if (!d) {
      const int err = errno;
      noteUnreadable(shown, err);
      if (permissionError(err)) blocked.push_back(shown);
      return {};
    }
    // A folder refused alone (its rights, or gone since it was listed) says nothing of the
    // others: only a refusal of the watcher itself (no watches left) is the walk's watch error.
    if (watcher && !watchErr)
      if (auto r = watcher->add(shown); !r) {
        if (r.error().is(base::ErrorKind::Denied))
          blocked.push_back(shown);
        else if (!r.error().is(base::ErrorKind::NotFound))
          watchErr = r.error();
      }
    struct Entry {
      std::string name;
      unsigned char type;
    };
    std::vector<Entry> entries;
    while (dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n == "." || n == "..") continue;
      entries.push_back({std::string(n), e->d_type});
    }
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    const int fd = ::dirfd(d);
    base::Result<void> out;
    for (auto& e : entries) {
      if (ctx.done()) {
        out = base::fail(*ctx.err());
        break;
      }
      const std::string shownChild = join(shown, e.name);
      unsigned char type = e.type;
      if (type == DT_UNKNOWN) {
        struct stat st{};
        if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
          noteUnreadable(shownChild, errno);
          continue;
        }
        type = S_ISLNK(st.st_mode) ? DT_LNK : S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
      }
      if (type == DT_LNK) {
        struct stat target{};
        const std::string realChild = join(real, e.name);
        char buf[PATH_MAX];
        if (::stat(realChild.c_str(), &target) != 0 || !::realpath(realChild.c_str(), buf)) {
          noteUnreadable(shownChild, 0);
          continue;
        }
        const std::string resolved = buf;
        if (!S_ISDIR(target.st_mode)) {
          // A linked file is read only where the library's folders are: a link must not
          // bring /etc/passwd or another user's files in as a video or a subtitle.
          if (!insideAny(resolved, library)) {
            if (isVideoName(e.name) || isSubtitleName(e.name)) outside.push_back(shownChild);
            continue;
          }
          file(shown, shownChild, e.name, &target, fd);
          continue;
        }
        // A link leads into the source itself (walked anyway), somewhere walked already, or
        // into a store or the server's data (a source never holds those): not followed.
        if (e.name.starts_with('.') || inside(resolved, rootReal) || followed.count(resolved)) continue;
        if (std::any_of(fences.begin(), fences.end(), [&](const std::string& f) { return base::overlaps(resolved, f); }))
          continue;
        // As for a linked file: a link must not bring a folder from elsewhere (a user's home,
        // /etc) into the library.
        if (!insideAny(resolved, library)) {
          outsideFolders.push_back(shownChild);
          continue;
        }
        followed.insert(resolved);
        if (auto r = enter(resolved, shownChild); !r) {
          out = r;
          break;
        }
        continue;
      }
      if (type == DT_DIR) {
        if (e.name.starts_with('.') || base::equalFold(e.name, "@eaDir")) continue;
        if (auto r = enter(join(real, e.name), shownChild); !r) {
          out = r;
          break;
        }
        continue;
      }
      file(shown, shownChild, e.name, nullptr, fd);
    }
    ::closedir(d);
    return out;
  }
};

// Keeps the folders a walk was refused; each newly refused one is named once, each readable
// again once.
void notedBlocked(SrcWatch& w, std::vector<std::string> now, base::SysTime at) {
  std::sort(now.begin(), now.end());
  now.erase(std::unique(now.begin(), now.end()), now.end());
  for (const auto& f : now)
    if (!std::binary_search(w.blocked.begin(), w.blocked.end(), f))
      console::warnf("Source {}: the folder {} cannot be read (its rights): skipped until it can", console::bold(w.path),
                     f);
  for (const auto& f : w.blocked)
    if (!std::binary_search(now.begin(), now.end(), f))
      console::infof("Source {}: the folder {} can be read again", console::bold(w.path), f);
  w.blocked = std::move(now);
  w.blockedLook = at;
}

}  // namespace scanner_impl

// ---- Timing rules ----------------------------------------------------------------------------

base::Duration stableFor() {
  const char* v = std::getenv("BRINDEL_STABLE_SECONDS");
  if (v && *v) {
    char* end = nullptr;
    errno = 0;
    long long n = std::strtoll(v, &end, 10);
    if (end && *end == '\0' && errno == 0) return std::chrono::seconds(std::max<long long>(n, 0));
  }
  return 10s;
}

bool PendingFile::settled(base::SysTime now) const {
  const auto wait = stableFor();
  // A time in the future (a wrong clock where the file was made) would keep the file waiting
  // until that day: it counts as a change when these facts were first seen.
  const base::SysTime modified = base::fromUnixSeconds(mtime);
  const base::SysTime changed = modified > now ? stable : modified;
  return now - stable >= wait && now - changed >= wait;
}

base::Duration importBackoff(int failures) {
  base::Duration wait = std::max<base::Duration>(stableFor(), 1s);
  for (int i = 1; i < failures && wait < 10min; ++i) wait *= 2;
  return std::min<base::Duration>(wait, 10min);
}

bool SrcWatch::due(base::SysTime now, base::Duration interval, bool hasPending) const {
  const auto since = now - scanned;
  if (dirty || scanned == base::SysTime{}) return true;
  if (hasPending) return since >= stableFor() / 2 + 1s;
  if (offline) return since >= 300s;
  if (!polled) return false;
  if (now - used < 120s && since >= 600s) return true;
  return interval > base::Duration::zero() && since >= interval;
}

// ---- State and the small calls ------------------------------------------------------------------

ScannerState& scannerOf(App& app) { return *app.scanner; }

void trigger(App& app) {
  auto& st = scannerOf(app);
  {
    std::lock_guard lk(st.mu);
    st.all = true;
  }
  st.kick.notify();
}

int64_t sourceOf(App& app, const std::string& path) {
  auto& st = scannerOf(app);
  std::lock_guard lk(st.mu);
  int64_t best = 0;
  size_t len = 0;
  for (auto& [id, w] : st.srcs)
    if (!w.path.empty() && scanner_impl::inside(path, w.path) && (best == 0 || w.path.size() > len)) {
      best = id;
      len = w.path.size();
    }
  return best;
}

void arrived(App& app, const std::string& path) {
  int64_t id = sourceOf(app, path);
  auto& st = scannerOf(app);
  const auto now = app.clock->now();
  {
    std::lock_guard lk(st.mu);
    std::erase_if(st.written, [&](const auto& e) { return now - e.second > 10min; });
    st.written[path] = now;
    if (auto it = st.srcs.find(id); it != st.srcs.end())
      it->second.dirty = true;
    else
      st.all = true;
  }
  st.kick.notify();
}

int checking(App& app, const std::string& path) {
  auto& st = scannerOf(app);
  std::lock_guard lk(st.mu);
  int n = 0;
  scanner_impl::eachInside(st.pending, path, [&](auto) { ++n; });
  return n;
}

std::pair<std::string, bool> state(App& app, int64_t sourceId) {
  auto& st = scannerOf(app);
  std::lock_guard lk(st.mu);
  auto it = st.srcs.find(sourceId);
  if (it == st.srcs.end() || it->second.scanned == base::SysTime{}) return {"", true};
  return {it->second.polled ? "poll" : "events", !it->second.offline};
}

std::pair<int, int> rights(App& app, int64_t sourceId) {
  auto& st = scannerOf(app);
  std::lock_guard lk(st.mu);
  auto it = st.srcs.find(sourceId);
  if (it == st.srcs.end()) return {0, 0};
  return {it->second.readOnly, it->second.unreadable};
}

void used(App& app, int64_t sourceId) {
  auto& st = scannerOf(app);
  const auto now = app.clock->now();
  std::lock_guard lk(st.mu);
  if (auto it = st.srcs.find(sourceId); it != st.srcs.end()) it->second.used = now;
}

void unwatch(App& app, const std::vector<std::string>& paths) {
  auto& st = scannerOf(app);
  if (!st.watcher || paths.empty()) return;
  for (const auto& w : st.watcher->watchList())
    if (scanner_impl::insideAny(w, paths)) st.watcher->remove(w);
}

// ---- The walk of one source ---------------------------------------------------------------------

namespace scanner_impl {

// What the walk found of the source's rights: its count of unreadable places (said once when
// it changes) and the folders it may not enter.
void noteWalkRights(App& app, ScannerState& st, const ScanSrc& src, const Walk& w) {
  std::lock_guard lk(st.mu);
  auto it = st.srcs.find(src.id);
  if (it != st.srcs.end()) {
    bool changed = it->second.readOnly != 0 || it->second.unreadable != w.refused;
    it->second.readOnly = 0;
    it->second.unreadable = w.refused;
    if (changed && w.refused > 0)
      console::warnf("Source {}: {} folders Brindel cannot delete files in, {} folders or videos it cannot read (their rights)",
                     console::bold(src.path), 0, w.refused);
    notedBlocked(it->second, w.blocked, app.clock->now());
  }
}

// The paths of the source as the database knows them, with their size, time and file.
std::unordered_map<std::string, KnownPath> knownPaths(App& app, int64_t sourceId, size_t expected) {
  std::unordered_map<std::string, KnownPath> known;
  known.reserve(expected);
  for (db::Rows& r : db::rowsOf(*app.db,
                                "SELECT p.path, p.size, p.mtime, p.fp, f.moviehash IS NOT NULL FROM source_paths p "
                                "LEFT JOIN source_files f ON f.fp = p.fp WHERE p.source_id = ?",
                                sourceId)) {
    std::string path;
    KnownPath k;
    if (r.scan(path, k.size, k.mtime, k.fp, k.hashed)) known.insert_or_assign(std::move(path), std::move(k));
  }
  return known;
}

// The paths known here that the walk no longer met, except under folders it could not read:
// their rows go, and so do their pending entries.
void forgetGonePaths(App& app, ScannerState& st, const ScanSrc& src, const Walk& w,
                     const std::unordered_map<std::string, KnownPath>& known,
                     const std::unordered_set<std::string_view>& seen) {
  std::vector<std::string> gone;
  for (const auto& [path, k] : known)
    if (!seen.count(path) && !insideAny(path, w.unreadable)) gone.push_back(path);
  if (!gone.empty()) {
    std::vector<std::string> fps;
    auto done = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
      fps.clear();
      for (const auto& path : gone) {
        auto rows = tx.query("DELETE FROM source_paths WHERE source_id = ? AND path = ? RETURNING fp", src.id, path);
        if (!rows) return base::fail(rows.error());
        while (rows->next()) fps.push_back(rows->str(0));
        if (auto e = rows->err()) return base::fail(*e);
      }
      return {};
    });
    if (!done) console::warnf("Scan of {}: {}", src.path, done.error());
    pathsGone(app, fps);
  }
  {
    std::lock_guard lk(st.mu);
    eachInside(st.pending, src.path, [&](auto it) {
      if (!seen.count(it->first) && !insideAny(it->first, w.unreadable)) st.pending.erase(it);
    });
  }
}

}  // namespace scanner_impl


std::pair<std::optional<base::Error>, std::optional<base::Error>> scanSource(App& app, bool watch, const ScanSrc& src) {
  using namespace scanner_impl;
  auto& st = scannerOf(app);
  Walk w{app.ctx};
  w.watcher = watch ? st.watcher.get() : nullptr;
  w.rootReal = realOr(src.path);
  for (const std::string& store : db::queryCol<std::string>(*app.db, "SELECT path FROM stores"))
    w.fences.push_back(realOr(store));
  w.fences.push_back(realOr(app.cfg.dataDir));
  for (const std::string& folder : db::queryCol<std::string>(*app.db, "SELECT path FROM sources"))
    w.library.push_back(realOr(folder));
  auto walked = w.enter(src.path, src.path);
  {
    // One line per link, the first time a walk meets it.
    std::lock_guard lk(st.mu);
    for (const std::string& link : w.outside)
      if (st.outsideLinks.insert(link).second)
        console::warnf("Source {}: {} links to a file outside the library's folders: skipped", console::bold(src.path),
                       link);
    for (const std::string& link : w.outsideFolders)
      if (st.outsideLinks.insert(link).second)
        console::warnf("Source {}: {} links to a folder outside the library's folders: skipped",
                       console::bold(src.path), link);
  }
  // A walk cut short by the stop says nothing about the files it did not reach.
  if (!walked) return {w.watchErr, app.ctx.done() ? std::nullopt : std::optional(walked.error())};

  noteWalkRights(app, st, src, w);

  std::unordered_map<std::string, KnownPath> known = knownPaths(app, src.id, w.files.size());
  auto [sidecars, dropped] = readSidecars(app, src.path);
  const auto now = app.clock->now();
  const ImportSource into{src.id, src.path, src.mode};
  auto& seams = sourcesOf(app).seams;

  std::unordered_set<std::string_view> seen;  // views of w.files' paths
  seen.reserve(w.files.size());
  SidecarIndex index(w.folders);
  for (const auto& f : w.files) {
    if (app.ctx.done()) return {w.watchErr, std::nullopt};
    seen.insert(f.path);
    if (auto k = known.find(f.path); k != known.end() && k->second.size == f.size && k->second.mtime == f.mtime) {
      sidecarsOf(app, k->second.fp, f.path, index, sidecars, dropped);
      if (!k->second.hashed && seams.rememberMovieHash) seams.rememberMovieHash(app, k->second.fp, f.path);
      continue;
    }
    bool ready = false;
    {
      std::lock_guard lk(st.mu);
      bool arrivedHere = std::any_of(st.written.begin(), st.written.end(),
                                     [&](const auto& e) { return inside(f.path, e.first); });
      auto p = st.pending.find(f.path);
      if (p != st.pending.end() && p->second.size == f.size && p->second.mtime == f.mtime)
        ready = arrivedHere ? now >= p->second.retryAt : p->second.ready(now);
      else if (arrivedHere)
        ready = true;
      else
        st.pending[f.path] = PendingFile{f.size, f.mtime, now};
    }
    if (!ready) continue;
    // The entry stays until the import succeeds: a failure that passes (a full disk, a read
    // error) is tried again after a back-off, not forgotten until something else changes.
    auto imported = importFileIn(app, f.path, f.size, f.mtime, w.folders, sidecars, dropped, into);
    std::lock_guard lk(st.mu);
    if (imported) {
      st.pending.erase(f.path);
      continue;
    }
    auto& p = st.pending.try_emplace(f.path, PendingFile{f.size, f.mtime, now}).first->second;
    ++p.failures;
    p.retryAt = now + importBackoff(p.failures);
    std::string text = imported.error().message();
    if (text != p.error)
      console::warnf("Cannot import {}: {} (tried again in {})", f.path, text,
                     base::goDuration(importBackoff(p.failures)));
    p.error = std::move(text);
  }

  forgetGonePaths(app, st, src, w, known, seen);
  db::bestEffort(app.db->exec("UPDATE sources SET last_scan = ? WHERE id = ?", base::unixSeconds(now), src.id));
  return {w.watchErr, std::nullopt};
}

// ---- One look at a source ----------------------------------------------------------------------

namespace scanner_impl {

// An existing folder that holds nothing where files were known: a mount point whose disk
// is not mounted, not a source whose every file went.
bool emptyWhereFilesWere(App& app, const ScanSrc& src) {
  DIR* d = ::opendir(src.path.c_str());
  if (!d) return false;
  bool empty = true;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") {
      empty = false;
      break;
    }
  }
  ::closedir(d);
  if (!empty) return false;
  int64_t known = 0;
  return app.db->queryRow("SELECT EXISTS (SELECT 1 FROM source_paths WHERE source_id = ?)", src.id).scan(known) && known;
}

SrcWatch& watchOf(ScannerState& st, const ScanSrc& src) {
  auto& w = st.srcs[src.id];
  if (w.path != src.path) w = SrcWatch{src.path};
  return w;
}

// The folders refused to sources followed by events are looked at alone once a minute: a
// source with one that opens now is walked again at this pass, which watches the folder.
void lookAtBlocked(App& app, base::SysTime now) {
  auto& st = scannerOf(app);
  std::vector<std::pair<int64_t, std::vector<std::string>>> looks;
  {
    std::lock_guard lk(st.mu);
    for (auto& [id, w] : st.srcs) {
      if (w.blocked.empty() || w.polled || w.offline || now - w.blockedLook < 60s) continue;
      w.blockedLook = now;
      looks.emplace_back(id, w.blocked);
    }
  }
  for (const auto& [id, folders] : looks) {
    bool opens = std::any_of(folders.begin(), folders.end(), [](const std::string& f) {
      DIR* d = ::opendir(f.c_str());
      if (d) ::closedir(d);
      return d != nullptr;
    });
    if (!opens) continue;
    std::lock_guard lk(st.mu);
    if (auto it = st.srcs.find(id); it != st.srcs.end()) it->second.dirty = true;
  }
}

// Whether the path is a folder the source's last walk was refused.
bool isBlocked(ScannerState& st, int64_t id, const std::string& path) {
  std::lock_guard lk(st.mu);
  auto it = st.srcs.find(id);
  return it != st.srcs.end() && std::binary_search(it->second.blocked.begin(), it->second.blocked.end(), path);
}

}  // namespace scanner_impl

void scanOne(App& app, const ScanSrc& src) {
  using namespace scanner_impl;
  auto& st = scannerOf(app);
  bool first = false, wasOffline = false, polled = false;
  {
    std::lock_guard lk(st.mu);
    auto& w = watchOf(st, src);
    first = w.scanned == base::SysTime{};
    wasOffline = w.offline;
    polled = w.polled;
  }
  struct stat facts{};
  bool offline = ::stat(src.path.c_str(), &facts) != 0 || !S_ISDIR(facts.st_mode) || emptyWhereFilesWere(app, src);
  if (offline && !wasOffline)
    console::warnf("Source {} is offline: its new files will wait until it comes back", console::bold(src.path));
  if (!offline && wasOffline) console::infof("Source {} is {}", console::bold(src.path), console::green("back online"));
  const bool decide = first || (wasOffline && !offline);
  if (decide) polled = !st.watcher || platform::networkFS(src.path);
  {
    std::lock_guard lk(st.mu);
    auto& w = watchOf(st, src);
    w.offline = offline;
    w.scanned = app.clock->now();
    if (decide) w.polled = polled;
  }
  if (offline) return;
  auto [watchErr, err] = scanSource(app, !polled, src);
  if (err) console::errorf("Scan of {} failed: {}", src.path, *err);
  if (!polled && watchErr) {
    console::warnf("Source {}: its changes cannot be followed ({}): looked at {}", console::bold(src.path), *watchErr,
                   everyText(pollEvery(app)));
    {
      std::lock_guard lk(st.mu);
      watchOf(st, src).polled = true;
    }
    unwatch(app, {src.path});
  }
}

bool settlePending(App& app, const ScanSrc& src) {
  auto& st = scannerOf(app);
  const auto now = app.clock->now();
  std::vector<std::string> paths;
  {
    std::lock_guard lk(st.mu);
    scanner_impl::eachInside(st.pending, src.path, [&](auto it) { paths.push_back(it->first); });
  }
  bool walkNeeded = false;
  for (const auto& p : paths) {
    struct stat facts{};
    bool ok = ::stat(p.c_str(), &facts) == 0 && S_ISREG(facts.st_mode);
    std::lock_guard lk(st.mu);
    auto it = st.pending.find(p);
    if (it == st.pending.end()) continue;
    if (!ok) {
      walkNeeded = true;
    } else if (it->second.size != int64_t(facts.st_size) || it->second.mtime != int64_t(facts.st_mtim.tv_sec)) {
      it->second = PendingFile{int64_t(facts.st_size), int64_t(facts.st_mtim.tv_sec), now};
    } else if (it->second.ready(now)) {
      walkNeeded = true;
    }
  }
  if (!walkNeeded) {
    std::lock_guard lk(st.mu);
    if (auto it = st.srcs.find(src.id); it != st.srcs.end()) it->second.scanned = now;
  }
  return walkNeeded;
}

// ---- A pass -------------------------------------------------------------------------------------

void scanDue(App& app) {
  using namespace scanner_impl;
  auto& st = scannerOf(app);
  std::lock_guard pass(st.busy);
  std::vector<ScanSrc> enabled;
  {
    auto rows = app.db->query("SELECT id, path, CASE WHEN direct THEN 'direct' ELSE mode END FROM sources "
                              "WHERE enabled ORDER BY id");
    if (!rows) {
      console::errorf("Cannot list the sources: {}", rows.error());
      return;
    }
    while (rows->next()) {
      ScanSrc s;
      if (rows->scan(s.id, s.path, s.mode)) enabled.push_back(std::move(s));
    }
    if (auto e = rows->err()) {
      console::errorf("Cannot list the sources: {}", *e);
      return;
    }
  }
  const auto now = app.clock->now();
  const auto interval = pollEvery(app);
  lookAtBlocked(app, now);
  struct DueSrc {
    ScanSrc src;
    bool quick;
  };
  std::vector<DueSrc> due;
  std::vector<std::string> dropped;
  {
    std::lock_guard lk(st.mu);
    const bool all = st.all;
    st.all = false;
    std::set<int64_t> seen;
    for (const auto& s : enabled) {
      seen.insert(s.id);
      auto& w = watchOf(st, s);
      bool hasPending = false;
      eachInside(st.pending, s.path, [&](auto) { hasPending = true; });
      if (!all && !w.due(now, interval, hasPending)) continue;
      bool quick = !all && !w.dirty && w.scanned != base::SysTime{} && !w.polled && !w.offline && hasPending;
      w.dirty = false;
      due.push_back({s, quick});
    }
    std::erase_if(st.srcs, [&](const auto& e) {
      if (seen.count(e.first)) return false;
      dropped.push_back(e.second.path);
      return true;
    });
  }
  unwatch(app, dropped);
  for (const auto& d : due) {
    if (app.ctx.done()) break;
    if (!d.quick || settlePending(app, d.src)) scanOne(app, d.src);
  }
  std::lock_guard lk(st.mu);
  ++st.passes;
}

// ---- The loops ----------------------------------------------------------------------------------

void startScanner(App& app) {
  auto st = app.scanner;
  if (!st) return;
  auto made = st->seams.makeWatcher ? st->seams.makeWatcher() : platform::newWatcher();
  if (made) {
    st->watcher = *made;
  } else {
    console::warnf("Changes in the sources cannot be followed ({}): they are looked at periodically", made.error());
  }
  std::weak_ptr<ScannerState> weak = st;

  if (st->watcher) {
    app.wg.go("watch loop", [&app, st, weak, w = st->watcher] {
      try {
        for (;;) {
          auto m = w->messages().recv(app.ctx);
          if (!m) return;  // closed, or the server stops
          if (m->error) {
            if (platform::isWatchOverflow(*m->error)) trigger(app);
            continue;
          }
          const auto& ev = *m->event;
          const bool moved = ev.ops & (platform::WatchCreate | platform::WatchRemove | platform::WatchRename);
          if (!moved && !(ev.ops & platform::WatchChmod)) continue;
          int64_t id = sourceOf(app, ev.path);
          if (id == 0) continue;
          // Of attribute changes only those of a refused folder count: it may be readable now.
          if (!moved && !scanner_impl::isBlocked(*st, id, ev.path)) continue;
          struct stat facts{};
          if ((ev.ops & platform::WatchCreate) && ::stat(ev.path.c_str(), &facts) == 0 && S_ISDIR(facts.st_mode))
            (void)w->add(ev.path);
          bool startTimer = false;
          {
            std::lock_guard lk(st->mu);
            if (auto it = st->srcs.find(id); it != st->srcs.end()) it->second.dirty = true;
            if (!st->debouncing) st->debouncing = startTimer = true;
          }
          // One pass 2 s after the first change of a burst.
          if (startTimer)
            app.clock->afterFunc(2s, [weak] {
              auto s = weak.lock();
              if (!s) return;
              {
                std::lock_guard lk(s->mu);
                s->debouncing = false;
              }
              s->kick.notify();
            });
        }
      } catch (...) {
        console::errorf("The watch loop crashed: {}", base::currentExceptionText());
      }
    });
  }

  st->kick.notify();
  app.wg.go("scan loop", [&app, st, weak] {
    for (;;) {
      bool waiting = false;
      {
        std::lock_guard lk(st->mu);
        waiting = !st->pending.empty();
      }
      auto timer = app.clock->afterFunc(waiting ? 3s : 15s, [weak] {
        if (auto s = weak.lock()) s->kick.notify();
      });
      while (!st->kick.wait(app.ctx, 1h))
        if (app.ctx.done()) break;
      timer->stop();
      if (app.ctx.done()) return;
      if (st->seams.setupDone && !st->seams.setupDone(app)) continue;
      auto release = hold(app, "source scan");
      try {
        scanDue(app);
      } catch (...) {
        console::errorf("Source scan crashed: {}", base::currentExceptionText());
      }
      release();
    }
  });
}

void closeScanner(App& app) {
  if (app.scanner && app.scanner->watcher) app.scanner->watcher->close();
}

}  // namespace brindel::server
