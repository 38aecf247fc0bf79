/*
 * Keeps the list of source folders and ties their video files to media by content. importFileIn
 * takes a file's fingerprint, writes its path and, for new content, the media and its probe job in
 * one transaction, and only then tells other subsystems through the seams, each tested before it
 * is called. resolvePath goes the other way, from a fingerprint to a path that still exists,
 * through a short-lived cache guarded by the state's mu. The admin routes at the end check the
 * request's form and leave the work to the functions above them.
 */
#include "server/library/sources.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include "base/digest.h"
#include "base/fspath.h"
#include "base/jsonfields.h"
#include "base/text.h"
#include "console/console.h"
#include "db/settings.h"
#include "db/read.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "http/events.h"
#include "http/mux.h"
#include "meta/parse.h"
#include "platform/disk.h"
#include "server/core/app.h"
#include "server/jobs/jobsadmin.h"
#include "server/jobs/model.h"
#include "server/jobs/queue.h"
#include "server/jobs/runner.h"
#include "server/library/storednames.h"
#include "server/web/http.h"

namespace brindel::server {

namespace fs = std::filesystem;

// ---- Records -------------------------------------------------------------------------------

namespace {
// The names are the keys the admin routes give out. listSources fills the stored columns and the
// counts; online, watch, checking and the two rights counts are left to the describe seam.
constexpr base::Fields kSource{
    base::field("id", &Source::id),
    base::field("path", &Source::path),
    base::field("mode", &Source::mode),
    base::field("enabled", &Source::enabled),
    base::field("last_scan", &Source::lastScan),
    base::field("files", &Source::files),
    base::field("bytes", &Source::bytes),
    base::field("online", &Source::online),
    base::field("watch", &Source::watch),
    base::field("ready", &Source::ready),
    base::field("pending", &Source::pending),
    base::field("failed", &Source::failed),
    base::field("checking", &Source::checking),
    base::omitEmpty("read_only", &Source::readOnly),
    base::omitEmpty("unreadable", &Source::unreadable)};
}  // namespace

void to_json(base::Json& j, const Source& s) { kSource.write(j, s); }

namespace {
constexpr base::Fields kPrescanResult{
    base::field("files", &PrescanResult::files),
    base::field("bytes", &PrescanResult::bytes)};
}  // namespace

void to_json(base::Json& j, const PrescanResult& p) { kPrescanResult.write(j, p); }

// Lower-case and with the dot, because isVideoName compares a lower-cased ending that keeps its
// dot.
const std::vector<std::string>& videoExtensions() {
  static const std::vector<std::string> exts = {".mkv", ".mp4", ".m4v", ".avi", ".mov",  ".ts",  ".m2ts", ".mts", ".wmv",
                                                ".webm", ".mpg", ".mpeg", ".vob", ".ogv", ".flv", ".3gp", ".divx", ".mxf"};
  return exts;
}

// "Film.MKV" is a video and a name without a dot is not. A whole path works too: in "/a.mkv/film"
// the last dot gives ".mkv/film", which matches nothing.
bool isVideoName(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext = base::toLower(name.substr(dot));
  const auto& v = videoExtensions();
  return std::find(v.begin(), v.end(), ext) != v.end();
}

// Needs app.sources to be set already; the pointer is followed without a test.
SourcesState& sourcesOf(App& app) { return *app.sources; }

namespace sources_impl {

base::Error bad(int status, std::string msg) { return http::errStatus(status, std::move(msg)); }

// A path from outside cannot name a file when it holds a zero byte: every system call would
// see a shorter path than the one checked.
bool hasNul(std::string_view p) { return p.find('\0') != std::string_view::npos; }

// stat follows links, so a link to a folder counts as a folder. A path that cannot be looked at
// counts as none.
bool isDir(const std::string& p) {
  struct stat st{};
  return !hasNul(p) && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace sources_impl

// ---- Listing -------------------------------------------------------------------------------

base::Result<std::vector<Source>> listSources(App& app) {
  // The counts come from two grouped queries and are joined to the sources in memory by id, so
  // their number does not grow with the number of sources. A source without files or media has no
  // entry and keeps its zeros.
  struct Figures {
    int files = 0;
    int64_t bytes = 0;
    int total = 0, ready = 0, failed = 0;
  };
  std::map<int64_t, Figures> fig;
  db::DB& d = *app.db;
  for (db::Rows& r : db::rowsOf(d, "SELECT source_id, COUNT(*), COALESCE(SUM(size), 0) FROM source_paths GROUP BY source_id")) {
    int64_t id = 0;
    Figures f;
    if (r.scan(id, f.files, f.bytes)) fig[id] = f;
  }
  // The media counted for a source are those whose content still lies in it.
  for (db::Rows& r : db::rowsOf(
           d,
           "SELECT x.source_id, COUNT(*), SUM(x.ready), SUM(CASE WHEN x.ready = 0 AND EXISTS (SELECT 1 FROM jobs j "
           "WHERE j.kind IN ('probe', 'direct', 'normalize') AND j.ref = x.id AND j.state = 'failed') THEN 1 ELSE 0 END) "
           "FROM (SELECT m.id, m.source_id, (m.passes_done > 0 OR EXISTS (SELECT 1 FROM media_direct d WHERE d.media_id = "
           "m.id)) AS ready FROM media m WHERE m.source_id IS NOT NULL AND EXISTS (SELECT 1 FROM source_paths p WHERE "
           "p.source_id = m.source_id AND p.fp = m.fp)) x GROUP BY x.source_id")) {
    int64_t id = 0;
    int total = 0, ready = 0, failed = 0;
    if (!r.scan(id, total, ready, failed)) continue;
    Figures& f = fig[id];
    f.total = total;
    f.ready = ready;
    f.failed = failed;
  }
  // The direct mode is stored as a flag beside the mode "watch"; the CASE turns it back into the
  // single word that newSource accepts.
  auto rows = d.query("SELECT id, path, CASE WHEN direct THEN 'direct' ELSE mode END, enabled, COALESCE(last_scan, 0) "
                      "FROM sources ORDER BY id");
  if (!rows) return base::fail(rows.error());
  std::vector<Source> out;
  while (rows->next()) {
    Source s;
    if (auto sc = rows->scan(s.id, s.path, s.mode, s.enabled, s.lastScan); !sc) return base::fail(sc.error());
    if (auto it = fig.find(s.id); it != fig.end()) {
      s.files = it->second.files;
      s.bytes = it->second.bytes;
      s.ready = it->second.ready;
      s.failed = it->second.failed;
      // failed counts only media that are not ready, so nothing is subtracted twice: 10 media with
      // 7 ready and 1 failed leave 2 pending.
      s.pending = it->second.total - it->second.ready - it->second.failed;
    }
    out.push_back(std::move(s));
  }
  // A read that breaks off also ends the loop; without this test a shortened list would pass for
  // the full one.
  if (auto e = rows->err()) return base::fail(*e);
  if (auto& describe = sourcesOf(app).seams.describe)
    for (auto& s : out) describe(app, s);
  return out;
}

// Goes through the full list so that a single source carries the same counts and described state
// as in the listing.
base::Result<Source> getSource(App& app, int64_t id) {
  auto all = listSources(app);
  if (!all) return base::fail(all.error());
  for (auto& s : *all)
    if (s.id == id) return s;
  return base::fail(http::errNotFound());
}

// ---- Adding --------------------------------------------------------------------------------

base::Result<int64_t> newSource(App& app, std::string_view path, std::string_view mode) {
  using namespace sources_impl;
  // Cleaned before it is checked and stored, so that the same folder written in another way meets
  // the same row in the database.
  std::string p = base::cleanPath(base::trimSpace(path));
  if (!base::isAbsPath(p)) return base::fail(bad(400, "the path must be absolute"));
  if (!isDir(p)) return base::fail(bad(400, "directory not found: " + p));
  if (mode != "watch" && mode != "inbox" && mode != "direct")
    return base::fail(bad(400, "invalid mode (watch, inbox or direct)"));
  // Compared as written and with links resolved: a link must not smuggle a store or the
  // server's own folder into a source.
  const std::string real = platform::realPath(p);
  // Overlap counts in both directions and for both forms. If /films is a link to /store/a and
  // /store is a store, the written paths do not touch but the resolved ones do.
  auto clash = [&](const std::string& other) {
    return base::overlaps(p, other) || base::overlaps(real, platform::realPath(other));
  };
  for (const std::string& store : db::queryCol<std::string>(*app.db, "SELECT path FROM stores ORDER BY position, id"))
    if (clash(store)) return base::fail(bad(400, "a source cannot be (or contain) a store: " + store));
  std::error_code ec;
  // The configured data folder may be relative, and a relative text could not be compared with the
  // source's absolute path. If it cannot be made absolute, it is compared as configured.
  fs::path data = fs::absolute(app.cfg.dataDir, ec);
  if (clash(base::cleanPath(ec ? app.cfg.dataDir : data.string())))
    return base::fail(bad(400, "a source cannot contain the server data"));

  // The three modes become two columns: "watch" is stored as watch and 0, "inbox" as inbox and 0,
  // "direct" as watch and 1.
  auto ins = app.db->exec("INSERT INTO sources(path, mode, direct, created_at) VALUES (?, ?, ?, ?)", p,
                          mode == "inbox" ? "inbox" : "watch", mode == "direct" ? 1 : 0, jobNow(app));
  if (!ins) {
    // Whether the source exists already is left to the database's constraint instead of a query
    // beforehand, so two requests at the same moment cannot both add it. The case is told by the
    // word in the error's text.
    if (ins.error().message().find("UNIQUE") != std::string::npos)
      return base::fail(bad(409, "this source already exists"));
    return base::fail(ins.error());
  }
  // Asked for only after the row is written, so the scan can find the new source.
  if (auto& trigger = sourcesOf(app).seams.trigger) trigger(app);
  return ins->lastInsertId;
}

base::Result<Source> addSource(App& app, std::string_view path, std::string_view mode) {
  auto id = newSource(app, path, mode);
  if (!id) return base::fail(id.error());
  return getSource(app, *id);
}

// ---- Counting, vanished paths, the poll setting --------------------------------------------

base::Result<PrescanResult> prescan(App& app, const std::string& asked, base::Duration limit) {
  // Read as adding a source reads it: a relative path would count the server's own folder.
  const std::string path = base::cleanPath(base::trimSpace(asked));
  if (!base::isAbsPath(path)) return base::fail(sources_impl::bad(400, "the path must be absolute"));
  if (!sources_impl::isDir(path)) return base::fail(sources_impl::bad(400, "directory not found"));
  // A monotonic clock, so setting the system time neither shortens nor prolongs the count. When
  // the limit is passed, the figures reached so far are returned as the result, so for a large
  // tree they are a lower bound.
  const auto until = app.clock->mono() + limit;
  PrescanResult res;
  std::error_code ec;
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
  // An error from the iterator, even on opening the folder, ends the count and keeps what was
  // found; it is not reported to the caller.
  for (; !ec && it != end; it.increment(ec)) {
    if (app.clock->mono() > until) break;
    std::error_code e2;
    const fs::directory_entry& e = *it;
    std::string name = e.path().filename().string();
    // Folders, links to folders included, are entered only when they are real folders.
    if (e.is_directory(e2)) {
      if (e.is_symlink(e2) || name.starts_with(".")) it.disable_recursion_pending();
      continue;
    }
    // The name is tested first, which spares a stat for each file that is not a video.
    if (!isVideoName(name)) continue;
    struct stat st{};
    // stat follows links, so a link to a video file counts with the size of its target, while a
    // broken link is passed over.
    if (::stat(e.path().c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    res.files++;
    res.bytes += st.st_size;
  }
  return res;
}

// Call this after the paths have been removed or changed in the database: it reports only media
// whose content has no path left in any source, so content that still has a copy elsewhere is not
// mentioned.
void pathsGone(App& app, const std::vector<std::string>& fps) {
  if (fps.empty()) return;
  // The list travels as one JSON text, so the number of fingerprints is not bound by the limit on
  // query parameters.
  auto ids = db::queryCol<int64_t>(*app.db,
                                   "SELECT m.id FROM media m WHERE m.fp IN (SELECT value FROM json_each(?)) "
                                   "AND NOT EXISTS (SELECT 1 FROM source_paths p WHERE p.fp = m.fp) ORDER BY m.id",
                                   db::jsonString(fps));
  if (ids.empty()) return;
  if (auto& changed = sourcesOf(app).seams.onMediaChanged) changed(app, ids);
}

// A setting that is missing, unreadable or 0 gives 60 minutes, a negative one gives a zero
// duration, and any other is taken as minutes. Off is therefore stored as a negative number, as
// the poll route does.
base::Duration pollEvery(App& app) {
  base::Json v;
  int64_t m = 0;
  if (!db::getSetting(*app.db, "scan_interval", v) || !base::readValue(v, m) || m == 0) return std::chrono::minutes(60);
  if (m < 0) return base::Duration(0);
  return std::chrono::minutes(m);
}

// ---- Fingerprints ----------------------------------------------------------------------------

namespace sources_impl {

// These sizes are part of the fingerprint: changing one gives recorded files another fingerprint,
// and the next import would take them for new content. Above kWhole, two edges of 1 MiB and eight
// samples of 64 KiB are read, 2.5 MiB in all however large the file is.
constexpr int64_t kWhole = 3670016;  // at most this size, a file is hashed whole
constexpr int64_t kEdge = 1048576;   // the first and the last MiB of a larger file
constexpr int64_t kSample = 65536;   // each of the 8 samples between them
constexpr size_t kBuf = 65536;

// Closes the descriptor on every way out of a function. It must not be copied, or the same number
// would be closed twice.
struct Fd {
  int n = -1;
  ~Fd() {
    if (n >= 0) ::close(n);
  }
};

// Feeds len bytes from off (fewer when the file ends first) through the buffer.
base::Result<void> feed(int f, int64_t off, int64_t len, std::vector<char>& buf, base::Sha256& h, const std::string& path) {
  // pread takes its offset from the call, so the descriptor's own position does not matter and the
  // parts of a file can be read without seeking. A short read just moves off and len on by what
  // arrived.
  while (len > 0) {
    size_t want = size_t(std::min<int64_t>(len, int64_t(buf.size())));
    ssize_t n = ::pread(f, buf.data(), want, off);
    if (n < 0) {
      // A signal interrupted the call before it read anything; the same piece is asked for again.
      if (errno == EINTR) continue;
      return base::fail(base::errnoError("read " + path, errno));
    }
    if (n == 0) return {};  // the file ended early: what is there counts
    h.update(buf.data(), size_t(n));
    off += n;
    len -= n;
  }
  return {};
}

// The caller owns the descriptor. O_CLOEXEC keeps programs started by the server from inheriting
// it.
base::Result<int> openRead(const std::string& path) {
  if (hasNul(path)) return base::fail(base::ErrorKind::Invalid, "open " + path + ": invalid argument");
  int f = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f < 0) return base::fail(base::errnoError("open " + path, errno));
  return f;
}

}  // namespace sources_impl

// A file of 9,000,000 bytes is above kWhole: its first 1,048,576 bytes are hashed, then 65,536
// bytes at each of 1,000,000, 2,000,000 and so on to 8,000,000, then everything from 7,951,424 to
// the end. A change between those parts that keeps the size is not seen; fullHash reads
// everything.
base::Result<Fingerprint> fingerprint(const std::string& path) {
  using namespace sources_impl;
  auto opened = openRead(path);
  if (!opened) return base::fail(opened.error());
  Fd f{*opened};
  struct stat st{};
  // Asked of the open descriptor and not of the path, so the size belongs to the file being read
  // even if the path is replaced meanwhile.
  if (::fstat(f.n, &st) != 0) return base::fail(base::errnoError("stat " + path, errno));
  const int64_t size = st.st_size;
  base::Sha256 h;
  unsigned char be[8];
  // The size goes in first, highest byte first, so the result does not depend on the machine's
  // byte order: 258 gives six zero bytes, then 1 and 2. Large files of different length therefore
  // differ even where their sampled parts agree.
  for (int i = 0; i < 8; ++i) be[i] = static_cast<unsigned char>(uint64_t(size) >> (56 - 8 * i));
  h.update(be, sizeof be);
  std::vector<char> buf(kBuf);
  if (size <= kWhole) {
    if (auto r = feed(f.n, 0, size, buf, h, path); !r) return base::fail(r.error());
  } else {
    if (auto r = feed(f.n, 0, kEdge, buf, h, path); !r) return base::fail(r.error());
    for (int i = 1; i <= 8; ++i) {
      // The product is made in 128 bits, so it cannot overflow for any size that st_size can hold.
      int64_t off = int64_t((__int128(size) * i) / 9);
      if (auto r = feed(f.n, off, std::min(kSample, size - off), buf, h, path); !r) return base::fail(r.error());
    }
    if (auto r = feed(f.n, size - kEdge, kEdge, buf, h, path); !r) return base::fail(r.error());
  }
  auto d = h.sum();
  // Only the first 20 of the digest's 32 bytes are kept, as 40 hexadecimal digits.
  return Fingerprint{base::hexLower(d.data(), 20), size};
}

// The plain SHA-256 of the content, without the size in front, so it is not comparable with a
// fingerprint even for a small file. The time it takes grows with the whole file.
base::Result<std::string> fullHash(const std::string& path) {
  using namespace sources_impl;
  auto opened = openRead(path);
  if (!opened) return base::fail(opened.error());
  Fd f{*opened};
  base::Sha256 h;
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = ::read(f.n, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::errnoError("read " + path, errno));
    }
    if (n == 0) break;
    h.update(buf.data(), size_t(n));
  }
  auto d = h.sum();
  return base::hexLower(d.data(), d.size());
}

// ---- Import ----------------------------------------------------------------------------------

namespace sources_impl {

// The path relative to the source's folder, "/"-separated; the path itself when it does not
// lie inside the folder.
std::string relOf(const ImportSource& src, const std::string& path) {
  return base::relInside(src.path, path).value_or(path);
}

}  // namespace sources_impl

base::Result<void> importFileIn(App& app, const std::string& path, int64_t size, int64_t mtime,
                                const FolderFiles& folders, KnownSidecars& known, const DroppedKeys& dropped,
                                const ImportSource& src) {
  using namespace sources_impl;
  (void)size;  // the size measured by the fingerprint is the one recorded
  // The file is read before the transaction begins, so a slow disk does not keep the database
  // waiting.
  auto fpr = fingerprint(path);
  if (!fpr) return base::fail(fpr.error());
  const std::string& fp = fpr->fp;
  const int64_t now = jobNow(app);
  auto& seams = sourcesOf(app).seams;

  int64_t mediaId = 0;
  bool isNew = false, onlyHere = false;
  std::optional<std::string> oldFP;
  {
    auto tx = app.db->begin();
    if (!tx) return base::fail(tx.error());
    // Content seen before keeps its first row, and with it its first_seen time.
    if (auto r = tx->exec("INSERT INTO source_files(fp, size, first_seen) VALUES (?, ?, ?) ON CONFLICT(fp) DO NOTHING", fp,
                          fpr->size, now);
        !r)
      return base::fail(r.error());
    std::string was;
    // Read before the write below replaces it. No row means a path that is new to this source,
    // which is not an error.
    if (auto r = tx->queryRow("SELECT fp FROM source_paths WHERE source_id = ? AND path = ?", src.id, path).scan(was); r) {
      oldFP = was;
    } else if (!db::isNoRows(r.error())) {
      return base::fail(r.error());
    }
    if (auto r = tx->exec("INSERT INTO source_paths(source_id, path, fp, size, mtime, seen_at) VALUES (?, ?, ?, ?, ?, ?) "
                          "ON CONFLICT(source_id, path) DO UPDATE SET fp = excluded.fp, size = excluded.size, "
                          "mtime = excluded.mtime, seen_at = excluded.seen_at",
                          src.id, path, fp, fpr->size, mtime, now);
        !r)
      return base::fail(r.error());
    // The path just written is left out of the search, so onlyHere is true when no other path
    // holds this content.
    auto found = tx->queryRow("SELECT m.id, NOT EXISTS (SELECT 1 FROM source_paths p WHERE p.fp = m.fp AND p.path <> ?) "
                              "FROM media m WHERE m.fp = ?",
                              path, fp)
                     .scan(mediaId, onlyHere);
    if (!found && !db::isNoRows(found.error())) return base::fail(found.error());
    if (!found) {
      std::string rel = relOf(src, path);
      // A backslash in a name is turned into a separator before the name is parsed and stored.
      std::replace(rel.begin(), rel.end(), '\\', '/');
      meta::Parsed parsed = meta::parse(rel);
      auto ins = tx->exec("INSERT INTO media(fp, source_id, rel_path, kind_guess, parsed, delivery, created_at, updated_at) "
                          "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                          fp, src.id, rel, parsed.kind, db::jsonString(parsed), src.mode == "direct" ? "direct" : "encoded",
                          now, now);
      if (!ins) return base::fail(ins.error());
      mediaId = ins->lastInsertId;
      isNew = true;
      // The job is written in the same transaction as its media, so there is never a new media
      // without its probe or a probe for a media that was rolled back.
      if (auto j = enqueueIn(*tx, "probe", mediaId, "", 10); !j) return base::fail(j.error());
    }
    if (auto c = tx->commit(); !c) return base::fail(c.error());
  }
  // Only after the commit: a worker woken earlier would not find the job yet. What follows is
  // outside the transaction, so a failure there leaves the path and the media recorded.
  if (isNew && app.jobs) app.jobs->poke();
  // Known content whose only place is this path may just have come back, so its availability may
  // have changed. With another copy present nothing changed, and no one is told.
  if (!isNew && onlyHere && seams.onMediaChanged) seams.onMediaChanged(app, {mediaId});
  // The path now holds other content, so the old content may have lost its last place; pathsGone
  // checks that before telling anyone.
  if (oldFP && *oldFP != fp) pathsGone(app, {*oldFP});
  if (seams.sidecarsOf) seams.sidecarsOf(app, fp, path, folders, known, dropped);
  if (seams.rememberMovieHash) seams.rememberMovieHash(app, fp, path);

  if (!isNew) {
    // A media adopted from a store takes its source from the first place it shows up in.
    auto linked = app.db->exec("UPDATE media SET source_id = ?, rel_path = ? WHERE id = ? AND source_id IS NULL", src.id,
                               relOf(src, path), mediaId);
    if (!linked) return base::fail(linked.error());
    // Runs only when the update above took effect, which happens once for a media, since source_id
    // is no longer null afterwards.
    if (linked->rowsAffected > 0) canonicalize(app, mediaId);

    // A file moved away from its recorded place is recorded at its new one.
    std::optional<std::string> folder;
    std::string rel, ident;
    // The LEFT JOIN also returns a media without a source; its folder is then null, and the move
    // below is not considered.
    if (app.db->queryRow("SELECT s.path, m.rel_path, m.ident_state FROM media m LEFT JOIN sources s ON s.id = m.source_id "
                         "WHERE m.id = ?",
                         mediaId)
            .scan(folder, rel, ident) &&
        folder && !rel.empty()) {
      std::string place = (folder->ends_with('/') ? *folder : *folder + "/") + rel;
      struct stat st{};
      // Only ENOENT proves that the recorded place is empty. A refused or unreachable folder gives
      // another error and leaves the record alone, as does a second copy while the first still
      // exists. lstat does not follow links, so a link whose target is missing still counts as
      // present.
      if (place != path && ::lstat(place.c_str(), &st) != 0 && errno == ENOENT) {
        std::string now_rel = relOf(src, path);
        meta::Parsed parsed = meta::parse(now_rel);
        db::bestEffort(app.db->exec("UPDATE media SET source_id = ?, rel_path = ?, parsed = ?, kind_guess = ? WHERE id = ?",
                                    src.id, now_rel, db::jsonString(parsed), parsed.kind, mediaId));
        // An identity that is "manual" or "matched" survives the move; any other is looked for
        // again, since the new name may say more.
        if (ident != "manual" && ident != "matched" && seams.reidentify) db::bestEffort(seams.reidentify(app, {mediaId}));
      }
    }
    // Work that failed for good because the file had left the library goes on now it is back.
    if (auto gone = db::queryCol<int64_t>(*app.db, "SELECT id FROM jobs WHERE ref = ? AND state = 'failed' AND error = ?",
                                          mediaId, kSourceGone);
        !gone.empty())
      if (auto r = batchJobs(app, gone, "retry"); !r) console::warnf("{} not tried again: {}", path, r.error());
    // Known content whose analysis is missing or empty gets its probe again; without this it would
    // stay unanalysed, as only new content gets one above.
    int64_t unanalysed = 0;
    if (app.db->queryRow("SELECT analysis IS NULL OR analysis = '' FROM media WHERE id = ?", mediaId).scan(unanalysed) &&
        unanalysed) {
      if (auto j = enqueue(app, "probe", mediaId, "", 10); !j) return base::fail(j.error());
    }
    return {};
  }
  console::burst("new-media", "New file: {}", "{} new files found", std::string(base::baseName(path)));
  // Sent after the commit, so a client that asks for the media on this event finds it.
  if (app.events) app.events->publish("media", base::Json{{"id", mediaId}, {"state", "new"}});
  return {};
}

// ---- Resolving a fingerprint -----------------------------------------------------------------

namespace sources_impl {

constexpr size_t kCacheMax = 1024;
constexpr auto kCacheFresh = std::chrono::seconds(5);

// A cheap sign that the file is still the recorded one: it exists and has the same size. The
// content is not compared, so a replacement of equal length passes until the file is imported
// again.
bool hasSize(const std::string& path, int64_t size) {
  struct stat st{};
  return !hasNul(path) && ::stat(path.c_str(), &st) == 0 && st.st_size == size;
}

}  // namespace sources_impl

// Even a fresh cache hit is checked on disk, and one that fails falls through to the database.
// There the recorded places are tried from the latest seen to the oldest, so a second copy serves
// when the first has gone.
base::Result<std::string> resolvePath(App& app, std::string_view fp) {
  using namespace sources_impl;
  auto& st = sourcesOf(app);
  const std::string key(fp);
  // Copied out under the lock, so that the stat below, which may wait on a network share, runs
  // without holding it.
  std::optional<ResolvedPath> hit;
  {
    std::lock_guard lk(st.mu);
    if (auto it = st.cache.find(key); it != st.cache.end()) hit = it->second;
  }
  if (hit && app.clock->mono() - hit->at < kCacheFresh && hasSize(hit->path, hit->size)) {
    if (st.seams.used) st.seams.used(app, hit->sid);
    return hit->path;
  }
  auto rows = app.db->query("SELECT p.path, p.source_id, p.size FROM source_paths p JOIN sources s ON s.id = p.source_id "
                            "WHERE p.fp = ? ORDER BY p.seen_at DESC",
                            key);
  if (!rows) return base::fail(rows.error());
  while (rows->next()) {
    ResolvedPath c;
    if (!rows->scan(c.path, c.sid, c.size)) continue;
    if (!hasSize(c.path, c.size)) continue;
    // The query is ended before the lock is taken and the used seam is called, so neither runs
    // with it open.
    rows->close();
    c.at = app.clock->mono();
    {
      std::lock_guard lk(st.mu);
      // When the cache is full, entries of 5 seconds or more are dropped first. If all 1024 are
      // younger, the new one is not kept; the path is returned all the same, and the next call
      // asks the database again.
      if (st.cache.size() >= kCacheMax)
        std::erase_if(st.cache, [&](const auto& e) { return c.at - e.second.at >= kCacheFresh; });
      if (st.cache.size() < kCacheMax) st.cache[key] = c;
    }
    if (st.seams.used) st.seams.used(app, c.sid);
    return c.path;
  }
  return base::fail(base::ErrorKind::NotFound, "source unavailable");
}

// Needed when paths are removed from the database while the files stay on disk: the size check
// would still pass, and a cached entry would go on being served for up to 5 seconds.
void forgetResolved(App& app) {
  auto& st = sourcesOf(app);
  std::lock_guard lk(st.mu);
  st.cache.clear();
}

// ---- The folder browser ----------------------------------------------------------------------

namespace sources_impl {

// HOME may be unset or empty, for a service for example; then the account's own record is asked,
// and the root is the last resort.
std::string homeFolder() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir) return pw->pw_dir;
  return "/";
}

// "/a/b" gives "/a", "/a" gives "/", and "/" gives the empty text, as nothing lies above it. The
// path must be absolute and cleaned: fsSpace climbs with this and stops at "/".
std::string parentOf(const std::string& p) {
  if (p == "/") return "";
  size_t s = p.find_last_of('/');
  return s == 0 ? "/" : p.substr(0, s);
}

}  // namespace sources_impl

base::Result<base::Json> fsBrowse(std::string_view path) {
  using namespace sources_impl;
  std::string p = path.empty() ? homeFolder() : std::string(path);
  if (hasNul(p)) return base::fail(bad(400, "open: invalid argument"));
  p = base::cleanPath(p);
  // A relative path would be read from wherever the server happens to run.
  if (!base::isAbsPath(p)) return base::fail(bad(400, "the path must be absolute"));
  DIR* dir = ::opendir(p.c_str());
  if (!dir) return base::fail(bad(400, base::errnoError("open " + p, errno).message()));
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    // Leaves out hidden entries and, with the same test, "." and "..".
    if (name.empty() || name[0] == '.') continue;
    bool folder = e->d_type == DT_DIR;
    // Some file systems do not give an entry's type in the listing; only then is it asked for,
    // relative to the open folder.
    if (e->d_type == DT_UNKNOWN) {
      // Links are never listed as folders: a listing leads only into what lies below it.
      struct stat st{};
      folder = ::fstatat(::dirfd(dir), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    }
    if (folder) names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  base::Json out = base::Json::object();
  out["path"] = p;
  out["parent"] = parentOf(p);
  // Without subfolders the value is null and not an empty array, so a reader of the answer must
  // accept both.
  out["dirs"] = names.empty() ? base::Json(nullptr) : base::Json(names);
  return out;
}

// Works for a folder that does not exist yet by climbing to the nearest one that does: for
// "/disk/new/deep", where only /disk exists, the figures are those of /disk, and the path given
// back is "/disk".
base::Result<base::Json> fsSpace(std::string_view path) {
  using namespace sources_impl;
  std::string p = base::cleanPath(base::trimSpace(path));
  if (!base::isAbsPath(p) || hasNul(p)) return base::fail(bad(400, "the path must be absolute"));
  while (!isDir(p)) {
    if (p == "/") return base::fail(bad(400, "folder not found"));
    p = parentOf(p);
  }
  auto space = platform::diskFree(p);
  if (!space) return base::fail(bad(400, space.error().message()));
  base::Json out = base::Json::object();
  out["path"] = p;
  out["free"] = space->free;
  out["total"] = space->total;
  return out;
}

base::Result<base::Json> fsMkdir(std::string_view path, std::string_view name) {
  using namespace sources_impl;
  std::string n(base::trimSpace(name));
  // The name must be a single component, so that the new folder lies directly in the given one and
  // cannot lead elsewhere through ".." or a separator.
  if (n.empty() || n == "." || n == ".." || n.find_first_of("/\\") != std::string::npos || hasNul(n))
    return base::fail(bad(400, "invalid folder name"));
  std::string p = base::cleanPath(path);
  if (!base::isAbsPath(p) || !isDir(p)) return base::fail(bad(400, "folder not found: " + p));
  // The root already ends with the separator: "/" and "a" give "/a", not "//a".
  std::string made = p == "/" ? "/" + n : p + "/" + n;
  // The process's umask takes its bits off 0777. An existing name is learnt from mkdir itself,
  // without a look beforehand that could be out of date by then.
  if (::mkdir(made.c_str(), 0777) != 0) {
    if (errno == EEXIST) return base::fail(bad(409, "a folder with this name already exists"));
    return base::fail(bad(400, "cannot create the folder here: " + base::errnoError("mkdir " + made, errno).message()));
  }
  return fsBrowse(made);
}

// ---- Routes ----------------------------------------------------------------------------------

void apiSources(App& app, http::Mux& mux) {
  using namespace sources_impl;
  using Out = base::Result<base::Json>;
  auto admin = [&mux](const char* pattern, http::JsonFunc fn) { adminRoute(mux, pattern, std::move(fn)); };
  // The handlers outlive this call, so they copy a pointer to the App, which must live as long as
  // the mux serves them.
  App* a = &app;

  admin("GET /api/admin/sources", [a](http::Request&) -> Out {
    auto all = listSources(*a);
    if (!all) return base::fail(all.error());
    base::Json arr = base::Json::array();
    for (auto& s : *all) arr.push_back(s);
    return arr;
  });
  admin("POST /api/admin/sources", [a](http::Request& r) -> Out {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    auto path = http::memberOf<std::string>(*body, "path", "a text");
    if (!path) return base::fail(path.error());
    auto mode = http::memberOf<std::string>(*body, "mode", "a text");
    if (!mode) return base::fail(mode.error());
    // Missing members become empty texts, which newSource refuses with a 400 error.
    auto s = addSource(*a, path->value_or(""), mode->value_or(""));
    if (!s) return base::fail(s.error());
    return base::Json(*s);
  });
  admin("PATCH /api/admin/sources/{id}", [a](http::Request& r) -> Out {
    int64_t id = http::pathID(r, "id");
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    // Each value is wrapped twice: the outer result says whether the member was well formed, the
    // inner optional whether it was sent. A member that was not sent leaves its column as it is.
    auto enabled = http::memberOf<bool>(*body, "enabled", "true or false");
    if (!enabled) return base::fail(enabled.error());
    auto direct = http::memberOf<bool>(*body, "direct", "true or false");
    if (!direct) return base::fail(direct.error());
    // Only a watched folder plays its files as they are: an inbox keeps 0 without complaint.
    if (*direct)
      if (auto w = a->db->exec("UPDATE sources SET direct = ? WHERE id = ? AND mode = 'watch'", **direct, id); !w)
        return base::fail(w.error());
    if (*enabled)
      if (auto w = a->db->exec("UPDATE sources SET enabled = ? WHERE id = ?", **enabled, id); !w)
        return base::fail(w.error());
    // An unknown id makes the updates change no row without an error; the not-found answer comes
    // from here.
    auto s = getSource(*a, id);
    if (!s) return base::fail(s.error());
    return base::Json(*s);
  });
  admin("DELETE /api/admin/sources/{id}", [a](http::Request& r) -> Out {
    int64_t id = http::pathID(r, "id");
    std::vector<std::string> fps;
    auto done = inTx(*a, [&](db::Tx& tx) -> base::Result<void> {
      // Emptied at the start so that a repeated run of this function does not add the same
      // fingerprints again.
      fps.clear();
      // The fingerprints must be gathered while the rows are deleted, since nothing links them to
      // this source afterwards.
      auto rows = tx.query("DELETE FROM source_paths WHERE source_id = ? RETURNING fp", id);
      if (!rows) return base::fail(rows.error());
      while (rows->next()) fps.push_back(rows->str(0));
      if (auto e = rows->err()) return base::fail(*e);
      rows->close();
      auto gone = tx.exec("DELETE FROM sources WHERE id = ?", id);
      if (!gone) return base::fail(gone.error());
      // Returned as an error so that an unknown id ends the transaction without a commit.
      if (gone->rowsAffected == 0) return base::fail(http::errNotFound());
      return {};
    });
    // The cache is emptied first, so whoever pathsGone tells does not resolve a removed path from
    // it. If the transaction was undone, the paths are still recorded and pathsGone leaves their
    // media out.
    forgetResolved(*a);
    pathsGone(*a, fps);
    if (!done) return base::fail(done.error());
    return base::Json(nullptr);
  });
  admin("GET /api/admin/sources/poll", [a](http::Request&) -> Out {
    return base::Json{{"minutes", std::chrono::duration_cast<std::chrono::minutes>(pollEvery(*a)).count()}};
  });
  admin("PUT /api/admin/sources/poll", [a](http::Request& r) -> Out {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    auto minutes = http::memberOf<int64_t>(*body, "minutes", "a whole number");
    if (!minutes) return base::fail(minutes.error());
    int64_t m = minutes->value_or(0);
    // 10080 minutes are 7 days of 1440. Zero, or no value at all, means no periodic look.
    if (m != 0 && (m < 5 || m > 10080)) return base::fail(bad(400, "between 5 minutes and a week, or 0"));
    // Off is stored as -1 because pollEvery reads 0 as the default of 60 minutes: sending 0 stores
    // -1, and the GET route then shows 0 again, while 30 is stored and shown as 30.
    if (auto w = db::setSetting(*a->db, "scan_interval", base::Json(m == 0 ? -1 : m)); !w) return base::fail(w.error());
    return base::Json{{"minutes", m}};
  });
  admin("POST /api/admin/sources/scan", [a](http::Request&) -> Out {
    // Only asks for the scan; the answer does not wait for it and says nothing about its outcome.
    if (auto& trigger = sourcesOf(*a).seams.trigger) trigger(*a);
    return base::Json(nullptr);
  });
  admin("POST /api/admin/sources/prescan", [a](http::Request& r) -> Out {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    auto path = http::memberOf<std::string>(*body, "path", "a text");
    if (!path) return base::fail(path.error());
    auto res = prescan(*a, path->value_or(""));
    if (!res) return base::fail(res.error());
    return base::Json(*res);
  });
  admin("GET /api/admin/fs", [](http::Request& r) -> Out { return fsBrowse(r.query("path").value_or("")); });
  admin("GET /api/admin/fs/space", [](http::Request& r) -> Out { return fsSpace(r.query("path").value_or("")); });
  admin("POST /api/admin/fs/mkdir", [](http::Request& r) -> Out {
    auto body = http::readJSON(r);
    if (!body) return base::fail(body.error());
    auto path = http::memberOf<std::string>(*body, "path", "a text");
    if (!path) return base::fail(path.error());
    auto name = http::memberOf<std::string>(*body, "name", "a text");
    if (!name) return base::fail(name.error());
    return fsMkdir(path->value_or(""), name->value_or(""));
  });
}

}  // namespace brindel::server
