// The profiling database: profiling.db beside the main database, opened by its first user on
// one connection, its tables made and widened at each open, pruned every hour.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>

#include "db/db.h"
#include "db/pool.h"
#include "db/tx.h"
#include "server/admin/detail/admin.h"
#include "server/admin/detail/profiling.h"
#include "server/admin/profiling.h"
#include "server/core/app.h"

namespace brindel::server {

namespace {

// Run at every open. IF NOT EXISTS leaves an existing table as it is, so a new column of traces
// must also go into kLaterColumns to reach older files.
constexpr const char* kTables = R"(
CREATE TABLE IF NOT EXISTS traces (
  id TEXT PRIMARY KEY,
  user_id INTEGER,
  user TEXT,
  media_id INTEGER,
  title TEXT,
  device TEXT,
  remote INTEGER,
  started INTEGER,
  updated INTEGER,
  bytes INTEGER DEFAULT 0,
  ladder TEXT DEFAULT '',
  played TEXT DEFAULT '',
  frags INTEGER DEFAULT 0,
  link_bytes INTEGER DEFAULT 0,
  link_ms INTEGER DEFAULT 0,
  low_kbps INTEGER DEFAULT 0,
  first_ms INTEGER DEFAULT 0,
  stalls INTEGER DEFAULT 0,
  errors INTEGER DEFAULT 0,
  stall_ms INTEGER DEFAULT 0,
  stalls_video INTEGER DEFAULT 0,
  stalls_audio INTEGER DEFAULT 0,
  freezes INTEGER DEFAULT 0,
  freeze_ms INTEGER DEFAULT 0,
  watched_ms INTEGER DEFAULT 0
);
CREATE INDEX IF NOT EXISTS traces_started ON traces (started);
CREATE TABLE IF NOT EXISTS trace_parts (
  trace TEXT,
  seq INTEGER,
  data BLOB,
  PRIMARY KEY (trace, seq)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS served (
  session INTEGER, at INTEGER, stem INTEGER, piece INTEGER, track INTEGER, flags INTEGER,
  status INTEGER, ttfb INTEGER, ms INTEGER, bytes INTEGER, blocked INTEGER, end INTEGER
);
CREATE INDEX IF NOT EXISTS served_session ON served (session, at);
CREATE INDEX IF NOT EXISTS served_at ON served (at);
CREATE TABLE IF NOT EXISTS route_days (
  day INTEGER,
  route TEXT,
  n INTEGER,
  total REAL,
  max REAL,
  kb REAL,
  queries INTEGER,
  db REAL,
  hist BLOB,
  PRIMARY KEY (day, route)
) WITHOUT ROWID;
)";

// Appended to traces when an older file lacks them.
constexpr const char* kLaterColumns[] = {"session INTEGER DEFAULT 0", "t0 INTEGER DEFAULT 0",
                                         "errors INTEGER DEFAULT 0", "drive TEXT DEFAULT ''"};

// Past the range of 32 bits, hence int64_t.
constexpr int64_t kTraceKeepMs = 2592000000;  // 30 days
// As many days as routesSince can be asked for through its route.
constexpr int kRouteDaysKept = 730;

// The file and its journal files are the owner's alone: they hold user names and devices.
void ownerOnly(const std::string& path) {
  // Creating the file here with mode 0600 means SQLite never makes it with wider rights. Without
  // O_TRUNC an existing file keeps its content.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    std::filesystem::path p = path + suffix;
    if (std::filesystem::exists(p, ec))
      std::filesystem::permissions(p, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, ec);
  }
}

base::Result<void> widen(db::DB& d) {
  for (std::string_view def : kLaterColumns) {
    // The name is the text before the first space: "session" from "session INTEGER DEFAULT 0".
    std::string name(def.substr(0, def.find(' ')));
    int64_t has = 0;
    // SQLite has no IF NOT EXISTS for ADD COLUMN, so the column is looked up first. In a fresh
    // file "errors" is already there and is skipped.
    if (auto r = d.queryRow("SELECT COUNT(*) > 0 FROM pragma_table_info('traces') WHERE name = ?", name).scan(has); !r)
      return base::fail(r.error());
    if (has) continue;
    if (auto r = d.exec("ALTER TABLE traces ADD COLUMN " + std::string(def)); !r) return base::fail(r.error());
  }
  return {};
}

base::Result<std::shared_ptr<db::DB>> openTraces(const std::string& path) {
  ownerOnly(path);
  auto pool = db::Pool::make({db::fileURI(path), 1, 1, true, nullptr,
                              {"PRAGMA busy_timeout = 5000", "PRAGMA journal_mode = WAL", "PRAGMA synchronous = NORMAL"}});
  auto d = db::temporaryHandle(pool, path);
  auto made = [&]() -> base::Result<void> {
    if (auto r = pool->ping(); !r) return r;
    if (auto r = d->exec(kTables); !r) return base::fail(r.error());
    return widen(*d);
  }();
  // Closes the half-opened pool, so a later call to traces starts afresh.
  if (!made) {
    (void)pool->close();
    return base::fail(made.error());
  }
  // Again, because the -wal and -shm files may only have appeared while the tables were made.
  ownerOnly(path);
  return d;
}

}  // namespace

base::Result<std::shared_ptr<db::DB>> traces(App& app) {
  auto& t = profilingOf(app).traces;
  // Held through the opening, so two first users cannot open the file twice.
  std::lock_guard lk(t.mu);
  if (t.db) return t.db;
  // Keeps a late caller from opening the file for the first time after closeProfiling.
  if (t.closed) return base::fail(base::ErrorKind::Closed, "the profiling database is closed");
  auto d = openTraces(t.path);
  // A failure is not remembered: the next caller tries again.
  if (!d) return base::fail(d.error());
  t.db = *d;
  return t.db;
}

void deleteTrace(db::DB& d, std::string_view id) {
  // Parts first. If the second delete fails, the trace's row is still there for a later pruning to
  // find, whereas parts without their row would be named by nothing.
  db::bestEffort(d.exec("DELETE FROM trace_parts WHERE trace = ?", id));
  db::bestEffort(d.exec("DELETE FROM traces WHERE id = ?", id));
}

void pruneTraceBytes(db::DB& d) {
  int64_t sum = 0;
  if (!d.queryRow("SELECT COALESCE(SUM(bytes), 0) FROM traces").scan(sum) || sum <= kTraceBytes) return;
  std::vector<std::string> gone;
  {
    // Oldest first, taking no more than brings the sum back within the limit. The ids are
    // collected and the cursor closed before any delete, because the pool has a single connection
    // and the reading would still hold it.
    auto rows = d.query("SELECT id, bytes FROM traces ORDER BY started");
    if (!rows) return;
    while (sum > kTraceBytes && rows->next()) {
      std::string id;
      int64_t bytes = 0;
      if (!rows->scan(id, bytes)) continue;
      gone.push_back(std::move(id));
      sum -= bytes;
    }
    // A reading that broke off deletes nothing.
    if (rows->err()) return;
  }
  for (auto& id : gone) deleteTrace(d, id);
}

void pruneTraces(App& app) {
  auto& t = profilingOf(app).traces;
  std::shared_ptr<db::DB> d;
  {
    std::lock_guard lk(t.mu);
    // Takes the handle only if someone has opened it, so pruning never creates the file. The copy
    // keeps the handle alive once the lock is released.
    d = t.db;
  }
  if (!d) return;
  base::SysTime now = app.clock->now();
  int64_t cut = base::unixMillis(now) - kTraceKeepMs;
  // Must precede the delete from traces, whose rows tell which parts are old.
  db::bestEffort(d->exec("DELETE FROM trace_parts WHERE trace IN (SELECT id FROM traces WHERE updated < ?)", cut));
  db::bestEffort(d->exec("DELETE FROM traces WHERE updated < ?", cut));
  db::bestEffort(d->exec("DELETE FROM served WHERE at < ?", cut));
  db::bestEffort(d->exec("DELETE FROM route_days WHERE day < ?", int64_t(addDays(localDay(now), -kRouteDaysKept))));
  // Comes after the pruning by age, so the size limit weighs only what is left.
  pruneTraceBytes(*d);
}

void closeProfiling(App& app) {
  // profilingOf dereferences this pointer, so a server without the profiler must leave here.
  if (!adminOf(app).profiling) return;
  auto& t = profilingOf(app).traces;
  std::lock_guard lk(t.mu);
  t.closed = true;
  if (t.db) (void)t.db->close();
}

}  // namespace brindel::server
