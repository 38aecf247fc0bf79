/*
 * Runs the database backups as queued jobs and gives administrators the routes around them. The
 * hourly trigger and the run route make no copy themselves: both queue a "backup" job, and
 * jobBackup then calls backupDB, which holds the App's backup turn for the whole copy. Settings
 * are asked for anew at each listing, download and trigger, so a saved change counts from the next
 * use. The listing takes its files from the folder and the state of the latest run from the jobs
 * table.
 */
#include "server/admin/detail/backups_api.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <re2/re2.h>

#include "base/jsonvalue.h"
#include "base/regex.h"
#include "db/db.h"
#include "db/settings.h"
#include "db/tx.h"
#include "http/api.h"
#include "http/body.h"
#include "http/files.h"
#include "http/mux.h"
#include "server/admin/backups.h"
#include "server/admin/detail/admin.h"
#include "server/admin/routes.h"
#include "server/core/app.h"
#include "server/core/backups.h"
#include "server/jobs/queue.h"
#include "server/jobs/tasks.h"
#include "server/web/http.h"

namespace brindel::server {

namespace fs = std::filesystem;

namespace {

base::Json settingsJSON(const BackupSettings& s) {
  return base::Json{{"dir", s.dir}, {"every_hours", s.every}, {"keep", s.keep}};
}

BackupSettings settingsOf(App& app) { return backupSettingsOf(*app.db, app.cfg.dataDir); }

// Makes the folder with its missing parents; a folder made here is the owner's alone (copies
// hold every secret of the server), one that was there keeps its permissions.
std::error_code makeFolder(const fs::path& dir) {
  std::error_code ec;
  // Asked before the folder is made: afterwards it exists either way, and a folder that was
  // already there would have its permissions changed.
  const bool was = fs::exists(dir, ec);
  ec.clear();
  fs::create_directories(dir, ec);
  if (ec) return ec;
  if (!was) fs::permissions(dir, fs::perms::owner_all, ec);
  return {};
}

// The setting is written last, after the body is read and the folder is there, so a refused
// request leaves the stored settings as they were. An empty dir skips the path check and makes no
// folder.
base::Result<base::Json> saveSettings(App& app, http::Request& r) {
  auto body = http::readJSON(r);
  if (!body) return base::fail(body.error());
  BackupSettings s;
  if (auto ok = http::memberInto(*body, "dir", "a text", s.dir); !ok) return base::fail(ok.error());
  if (auto ok = http::memberInto(*body, "every_hours", "an integer", s.every); !ok) return base::fail(ok.error());
  if (auto ok = http::memberInto(*body, "keep", "an integer", s.keep); !ok) return base::fail(ok.error());
  if (!s.dir.empty()) {
    if (!fs::path(s.dir).is_absolute()) return base::fail(http::errStatus(400, "the directory must be an absolute path"));
    if (auto ec = makeFolder(s.dir)) return base::fail(http::errStatus(400, ec.message()));
  }
  if (auto ok = db::setSetting(*app.db, "backups", settingsJSON(s)); !ok) return base::fail(ok.error());
  return settingsJSON(settingsOf(app));
}

base::Result<base::Json> backupNow(App& app) {
  auto job = enqueue(app, "backup", 0, "", 1);
  if (!job) return base::fail(job.error());
  auto task = startTask(app, "backup", 0, {*job}, {});
  if (!task) return base::fail(task.error());
  return base::Json{{"task", *task}};
}

void plainNotFound(http::ResponseWriter& w) { http::writeText(w, 404, "404 page not found\n"); }

// Serves a finished copy of the backup folder: the name is the last element of the path
// segment and must be a copy's name; only a regular file inside the folder is opened (no link
// followed), and anything else is the plain 404 before any file is touched.
void download(App& app, http::ResponseWriter& w, http::Request& r) {
  // Only letters, digits and hyphens may stand between the prefix and the ending:
  // "brindel-20-a.db" passes, "brindel-.db" and "brindel-a.b.db" do not. The name therefore also
  // needs no escaping inside the quoted header below.
  static const std::unique_ptr<RE2> copyName = base::mustCompile(R"(^brindel-[0-9A-Za-z-]+\.db$)");
  std::string_view seg = r.pathValue("name");
  if (auto slash = seg.rfind('/'); slash != std::string_view::npos) seg.remove_prefix(slash + 1);
  const std::string name(seg);
  if (!RE2::FullMatch(name, *copyName)) return plainNotFound(w);

  const std::string dir = settingsOf(app).dir;
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return plainNotFound(w);
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging the request before fstat can
  // turn it away.
  int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  ::close(dfd);
  if (fd < 0) return plainNotFound(w);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return plainNotFound(w);
  }
  w.header().set("Content-Disposition", "attachment; filename=\"" + name + "\"");
  w.header().set("Content-Type", "application/vnd.sqlite3");
  http::FileContent content(fd, int64_t(st.st_size));
  http::serveContent(w, r, name, base::fromUnixSeconds(st.st_mtime), content);
  ::close(fd);
}

}  // namespace

// A second caller waits here until the first copy has ended. The mutex is not recursive, so a
// caller must not already hold backupTurn.
base::Result<std::string> backupDB(App& app, const std::string& suffix) {
  std::lock_guard turn(adminOf(app).backupTurn);
  return backupDB(*app.db, app.cfg.dataDir, suffix);
}

base::Result<void> jobBackup(App& app, const base::Context&, Job&) {
  auto p = backupDB(app, "");
  if (!p) return base::fail(p.error());
  return {};
}

void scheduledBackup(App& app) {
  const BackupSettings s = settingsOf(app);
  int64_t last = 0;
  db::getSetting(*app.db, "backup_last", last);
  // With every = 24 the limit is 86400 seconds: a copy 86399 seconds old is left alone, one of
  // 86400 queues a job. A last of 0 counts from 1970, so a server without a recorded copy is due
  // at once.
  if (jobNow(app) - last < s.every * 3600) return;
  db::bestEffort(enqueue(app, "backup", 0, "", 30));
}

base::Json backupListing(App& app) {
  const BackupSettings s = settingsOf(app);
  base::Json files = base::Json::array();
  std::vector<std::string> names = backupNames(s.dir);
  for (auto it = names.rbegin(); it != names.rend(); ++it) {
    struct stat st {};
    // A copy can vanish between the reading of the names and this look; it is then left out and
    // the listing goes on.
    if (::lstat((fs::path(s.dir) / *it).c_str(), &st) != 0) continue;
    files.push_back(base::Json{{"name", *it}, {"size", int64_t(st.st_size)}, {"at", int64_t(st.st_mtime)}});
  }
  int64_t last = 0;
  db::getSetting(*app.db, "backup_last", last);
  base::Json out{{"settings", settingsJSON(s)}, {"files", files}, {"last", last}, {"running", false}};
  std::string state;
  std::optional<std::string> error;
  // Only the newest job counts, so an old failure disappears from the answer once another backup
  // is queued. A queued job already shows as running, and without a job the answer stays at false
  // with no error.
  if (app.db->queryRow("SELECT state, error FROM jobs WHERE kind = 'backup' ORDER BY id DESC LIMIT 1").scan(state, error)) {
    out["running"] = state == "queued" || state == "running";
    if (state == "failed") out["error"] = error.value_or("");
  }
  return out;
}

void apiBackups(App& app, http::Mux& mux) {
  using Out = base::Result<base::Json>;
  App* a = &app;
  adminRoute(mux, "GET /api/admin/backups", [a](http::Request&) -> Out { return backupListing(*a); });
  adminRoute(mux, "PUT /api/admin/backups", [a](http::Request& r) -> Out { return saveSettings(*a, r); });
  adminRoute(mux, "POST /api/admin/backups/run", [a](http::Request&) -> Out { return backupNow(*a); });
  // This handler writes a file instead of returning JSON, so it is routed directly and wrapped
  // here; download itself does not ask who is calling.
  mux.route("GET /api/admin/backups/{name}",
            requireUser(requireAdmin([a](http::ResponseWriter& w, http::Request& r) { download(*a, w, r); })));
}

}  // namespace brindel::server
