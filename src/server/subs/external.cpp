/*
 * Keeps the external_subs rows and the stems made from them in step, and gives the rest of the
 * room its queueing, folder and job-listing helpers. Both removing and replacing a row follow the
 * same path: read the stems' file paths while their rows still exist, delete the stem rows, and
 * only then touch caches and disk. Replacing does the database part in one transaction, while
 * removing uses separate statements. The audio number is shifted by one on its way out of the
 * table and back again on its way in.
 */
#include "server/subs/external.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "base/fspath.h"
#include "base/jsonvalue.h"
#include "console/console.h"
#include "db/db.h"
#include "db/tx.h"
#include "platform/disk.h"
#include "server/core/app.h"
#include "server/jobs/queue.h"
#include "server/jobs/rows.h"
#include "server/jobs/runner.h"
#include "server/library/stores.h"
#include "server/playback/stems.h"

namespace brindel::server {

const console::Logger& subsLog() {
  static const console::Logger l{"subtitles"};
  return l;
}

std::vector<ExtSub> externalSubsArgs(App& app, SqlCondition cond, db::Args args) {
  std::vector<ExtSub> out;
  if (!app.db) return out;
  // The audio column holds a stream index or NULL, and index 0 is a real stream, so it is read as
  // index + 1: stream 0 gives 1, stream 2 gives 3, NULL gives 0.
  std::string sql =
      "SELECT id, fp, origin, path, COALESCE(ext_id, ''), lang, forced, sdh, COALESCE(audio + 1, 0), "
      "COALESCE(title, '') FROM external_subs WHERE ";
  sql += cond.text;
  sql += " ORDER BY id";
  auto rows = app.db->queryArgs(sql, args);
  if (!rows) {
    db::readFailed(rows.error(), std::source_location::current());
    return {};
  }
  while (rows->next()) {
    ExtSub e;
    if (!rows->scan(e.id, e.fp, e.origin, e.path, e.extID, e.lang, e.forced, e.sdh, e.audio, e.title)) continue;
    out.push_back(std::move(e));
  }
  // The loop also ends when reading breaks off, so the error is asked for afterwards; the rows
  // read until then are dropped, and a caller gets the whole selection or nothing.
  if (auto e = rows->err()) {
    db::readFailed(*e, std::source_location::current());
    return {};
  }
  return out;
}

void enqueueSubs(App& app, int64_t media) {
  if (auto r = enqueue(app, "subs", media, "", 15); !r)
    subsLog().warnf("{}: subtitle files not queued: {}", mediaTag(app, media), r.error().message());
}

namespace external_impl {

struct StemFileOf {
  int64_t stem = 0, store = 0;
  std::string path;
};

// The stems made from the rows.
std::vector<StemFileOf> stemFilesOf(db::Dbtx& d, const std::vector<int64_t>& rows) {
  std::vector<StemFileOf> files;
  for (db::Rows& r : db::rowsOf(d,
                                "SELECT id, store_id, path FROM stems WHERE ext_sub IN (SELECT value FROM json_each(?)) "
                                "ORDER BY id",
                                db::jsonString(rows))) {
    StemFileOf f;
    if (r.scan(f.stem, f.store, f.path)) files.push_back(std::move(f));
  }
  return files;
}

// After their rows are gone: the caches forget the stems, their files and emptied folders go.
void removeStemFiles(App& app, const std::vector<StemFileOf>& files) {
  for (const auto& f : files) {
    forgetStem(app, f.stem);
    removeStoredFile(app, f.store, f.path);
  }
}

}  // namespace external_impl

void removeExternalSub(App& app, int64_t id) {
  using namespace external_impl;
  // Must come before the DELETE, because the stem rows are what names the store and path of each
  // file.
  const std::vector<StemFileOf> files = stemFilesOf(*app.db, {id});
  if (auto r = app.db->exec("DELETE FROM stems WHERE ext_sub = ?", id); !r) {
    db::bestEffort(r);
    return;
  }
  removeStemFiles(app, files);
  // Runs last: if the stem deletion fails, the early return keeps this row, so the remaining stems
  // still point to an existing one.
  db::bestEffort(app.db->exec("DELETE FROM external_subs WHERE id = ?", id));
}

base::Result<int64_t> replaceExternalSub(App& app, const ExtSub& row, std::string_view release) {
  using namespace external_impl;
  // Filled inside the transaction but used only after it succeeded, since deleted files could not
  // be brought back by a rollback.
  std::vector<StemFileOf> files;
  int64_t id = 0;
  const int64_t now = jobNow(app);
  auto r = inTx(app, [&](db::Tx& tx) -> base::Result<void> {
    auto earlier = db::queryCol<int64_t>(tx, "SELECT id FROM external_subs WHERE fp = ? AND path = ?", row.fp, row.path);
    files = stemFilesOf(tx, earlier);
    if (!earlier.empty()) {
      const std::string ids = db::jsonString(earlier);
      if (auto d = tx.exec("DELETE FROM stems WHERE ext_sub IN (SELECT value FROM json_each(?))", ids); !d)
        return base::fail(d.error());
      if (auto d = tx.exec("DELETE FROM external_subs WHERE id IN (SELECT value FROM json_each(?))", ids); !d)
        return base::fail(d.error());
    }
    // Undoes the shift of the reader: audio 1 is stored as stream 0, while audio 0 becomes -1 and
    // so NULL.
    auto ins = tx.exec(
        "INSERT INTO external_subs(fp, origin, path, lang, forced, sdh, ext_id, release, audio, title, added_at) "
        "VALUES (?, ?, ?, ?, ?, ?, NULLIF(?, ''), NULLIF(?, ''), NULLIF(?, -1), NULLIF(?, ''), ?)",
        row.fp, row.origin, row.path, row.lang, row.forced, row.sdh, row.extID, release, row.audio - 1, row.title, now);
    if (!ins) return base::fail(ins.error());
    id = ins->lastInsertId;
    return {};
  });
  if (!r) return base::fail(r.error());
  removeStemFiles(app, files);
  return id;
}

base::Result<std::string> subsDir(App& app, std::string_view fp) {
  // The first two characters spread the files over subfolders: a fingerprint starting with "ab"
  // goes to subtitles/ab.
  const std::string dir = base::joinPath(base::joinPath(app.cfg.dataDir, "subtitles"), fp.substr(0, 2));
  if (auto r = platform::makeDirs(dir); !r) return base::fail(r.error());
  return dir;
}

std::vector<Job> jobsUnderWay(App& app, const std::vector<std::string>& kinds, int64_t ref, int64_t limit) {
  // The runner's jobs are indexed by id before the table is read; a job found only in the table,
  // such as a queued one, keeps its stored progress and stage.
  std::map<int64_t, Job> live;
  if (app.jobs)
    for (Job& j : liveJobs(*app.jobs)) live.emplace(j.id, std::move(j));
  std::vector<Job> out = jobsWhere(app,
                                   "kind IN (SELECT value FROM json_each(?)) AND ref = ? AND state IN ('queued', "
                                   "'running') ORDER BY id",
                                   limit, {db::Value(db::jsonString(kinds)), db::Value(ref)});
  for (Job& j : out) {
    auto it = live.find(j.id);
    if (it == live.end()) continue;
    j.progress = it->second.progress;
    j.stage = it->second.stage;
  }
  return out;
}

}  // namespace brindel::server
