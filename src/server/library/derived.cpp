/*
 * Keeps data derived from media as files in the data directory, sorted by kind and then by the
 * first two characters of the name. A name begins with the media's fp, optionally followed by "-"
 * and more, and the sweep relies on this to find files whose media row is gone. Reading, writing
 * and sweeping share one path builder, and the listing walks the same two folder levels. Blobs
 * still held in two database tables are moved into such files, and a table is dropped only after
 * its rows are accounted for.
 */
#include "server/library/derived.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/atomicfile.h"
#include "base/clock.h"
#include "base/fspath.h"
#include "console/console.h"
#include "db/db.h"
#include "db/tx.h"
#include "platform/disk.h"
#include "server/core/app.h"

namespace brindel::server {

namespace derived_impl {

std::string root(App& app) { return base::joinPath(app.cfg.dataDir, "derived"); }

// The entries of a folder of that type (folders or regular files), without "." and "..".
std::vector<std::string> entries(const std::string& dir, bool folders) {
  // A folder that cannot be opened gives an empty list, the same as an empty folder.
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n == "." || n == "..") continue;
    struct stat st{};
    // Links are not followed, so a link is neither a folder nor a regular file here and is left
    // out; the sweep therefore never walks through one.
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (folders ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode)) out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

}  // namespace derived_impl

// Kind "levels" and name "ab12-3" give derived/levels/ab/ab12-3. An empty name gives an empty
// path, which reading and writing both turn into an error.
std::string derivedPath(App& app, std::string_view kind, std::string_view name) {
  if (name.empty()) return "";
  return base::joinPath(base::joinPath(base::joinPath(derived_impl::root(app), kind), name.substr(0, 2)), name);
}

base::Result<std::string> getDerived(App& app, std::string_view kind, std::string_view name) {
  std::string p = derivedPath(app, kind, name);
  if (p.empty()) return base::fail(base::ErrorKind::NotFound, "no file to keep it for");
  auto bytes = base::readFile(p);
  // An empty file counts as absent, in step with the listing, and other read failures are reported
  // the same way.
  if (!bytes || bytes->empty()) return base::fail(base::errnoError("open " + p, ENOENT));
  return bytes;
}

base::Result<void> putDerived(App& app, std::string_view kind, std::string_view name, std::string_view bytes) {
  std::string p = derivedPath(app, kind, name);
  if (p.empty()) return base::fail(base::ErrorKind::Invalid, "no file to keep it for");
  // The two-character folder may not exist yet, so it is made before the write.
  if (auto r = platform::makeDirs(base::dirName(p)); !r) return r;
  return base::writeFileAtomic(p, bytes, 0664);
}

DerivedListing derivedFiles(App& app, std::string_view kind) {
  using namespace derived_impl;
  DerivedListing out;
  const std::string top = base::joinPath(root(app), kind);
  const int64_t now = base::unixSeconds(app.clock->now());
  for (const auto& sub : entries(top, true)) {
    const std::string dir = base::joinPath(top, sub);
    for (const auto& name : entries(dir, false)) {
      struct stat st{};
      const std::string p = base::joinPath(dir, name);
      if (::stat(p.c_str(), &st) != 0) continue;
      if (base::isAtomicTemp(name)) {
        // A younger temporary file may still be in the middle of a write, so only one untouched
        // for over an hour is a leftover.
        if (now - int64_t(st.st_mtime) > 3600) out.leftovers.push_back(p);
      } else if (st.st_size > 0) {
        out.names.insert(name);
      }
    }
  }
  return out;
}

// The files are listed before the media are read. In the other order, a media added in between
// with its file would be missing from the set, and its new file would be deleted.
void sweepDerived(App& app) {
  std::vector<std::string> drop;
  std::vector<std::pair<std::string, std::set<std::string>>> kinds;
  for (const auto& kind : derived_impl::entries(derived_impl::root(app), true)) {
    auto l = derivedFiles(app, kind);
    drop.insert(drop.end(), l.leftovers.begin(), l.leftovers.end());
    kinds.emplace_back(kind, std::move(l.names));
  }
  // Only a whole list of media may decide that a file's media is gone.
  std::set<std::string> fps;
  {
    auto rows = app.db->query("SELECT fp FROM media");
    // Leaving here, or at a later read error, deletes nothing at all, not even the leftovers
    // already gathered.
    if (!rows) return;
    while (rows->next()) {
      std::string fp;
      if (!rows->scan(fp)) return;
      fps.insert(std::move(fp));
    }
    if (rows->err()) return;
  }
  for (const auto& [kind, names] : kinds)
    for (const auto& name : names)
      if (!fps.count(name.substr(0, name.find('-')))) drop.push_back(derivedPath(app, kind, name));
  for (const auto& p : drop) ::unlink(p.c_str());
}

bool tableExists(App& app, std::string_view name) {
  int64_t one = 0;
  return static_cast<bool>(
      app.db->queryRow("SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?", std::string(name)).scan(one));
}

// True only when the table was dropped. Table and query are joined into the SQL as they stand, so
// they must be fixed text; the query gives the name first and the bytes second.
bool derivedOut(App& app, std::string_view table, std::string_view kind, std::string_view query) {
  if (!tableExists(app, table)) return false;
  const auto have = derivedFiles(app, kind).names;
  int64_t want = 0;
  if (!app.db->queryRow("SELECT COUNT(*) FROM (" + std::string(query) + ")").scan(want)) return false;
  int64_t counted = 0;
  {
    auto rows = app.db->query(query);
    if (!rows) return false;
    while (rows->next()) {
      std::string name = rows->str(0);
      // A file already on the disk is not written again but still counts, so a run that stopped
      // halfway can be taken up by the next one.
      if (!have.count(name)) {
        if (auto w = putDerived(app, kind, name, rows->text(1)); !w) {
          console::warnf("{} not moved to the disk: {}", kind, w.error());
          return false;
        }
      }
      ++counted;
    }
    // An error also ends the loop, so it must be told apart from the end of the rows before the
    // table may go.
    if (rows->err()) return false;
  }
  // The count taken beforehand is a second guard: the table stays unless as many rows were walked
  // as the query promised.
  if (counted != want) return false;
  return app.db->exec("DROP TABLE " + std::string(table)).has_value();
}

void dataOut(App& app) {
  bool levels = derivedOut(app, "track_levels_moving", "levels",
                           "SELECT m.fp || '-' || t.track, t.levels FROM track_levels_moving t "
                           "JOIN media m ON m.id = t.media_id");
  bool direct = derivedOut(app, "media_direct_moving", "direct",
                           "SELECT m.fp, d.zdirect FROM media_direct_moving d JOIN media m ON m.id = d.media_id");
  // Both moves have run by now, so the second is not skipped when the first succeeds. Compacting
  // is only worth it after a drop, and its failure undoes nothing.
  if (levels || direct) db::bestEffort(app.db->compact());
}

}  // namespace brindel::server
