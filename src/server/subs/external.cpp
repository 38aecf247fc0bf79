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

void removeExternalSub(App& app, int64_t id) {
  struct stemFileOf {
    int64_t stem = 0, store = 0;
    std::string path;
  };
  std::vector<stemFileOf> files;
  for (db::Rows& r : db::rowsOf(*app.db, "SELECT id, store_id, path FROM stems WHERE ext_sub = ? ORDER BY id", id)) {
    stemFileOf f;
    if (r.scan(f.stem, f.store, f.path)) files.push_back(std::move(f));
  }
  if (auto r = app.db->exec("DELETE FROM stems WHERE ext_sub = ?", id); !r) {
    db::bestEffort(r);
    return;
  }
  for (const auto& f : files) {
    forgetStem(app, f.stem);
    removeStoredFile(app, f.store, f.path);
  }
  db::bestEffort(app.db->exec("DELETE FROM external_subs WHERE id = ?", id));
}

base::Result<std::string> subsDir(App& app, std::string_view fp) {
  const std::string dir = base::joinPath(base::joinPath(app.cfg.dataDir, "subtitles"), fp.substr(0, 2));
  if (auto r = platform::makeDirs(dir); !r) return base::fail(r.error());
  return dir;
}

std::vector<Job> jobsUnderWay(App& app, const std::vector<std::string>& kinds, int64_t ref, int64_t limit) {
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
